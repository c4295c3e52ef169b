#include "item_table.h"

#include <mutex>
#include <new>

namespace tessel::simdriver {

namespace {

constexpr unsigned kSlotBits = 20;
constexpr std::uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr std::uint32_t kMaxSlots = kSlotMask - 1;  // slot + 1 must fit the mask
constexpr std::uint16_t kGenerationMask = 0xFFF;

DWORD MakeHandle(std::uint32_t slot, std::uint16_t generation) {
    return (static_cast<DWORD>(generation & kGenerationMask) << kSlotBits) | (slot + 1);
}

}  // namespace

const ItemTable::Slot* ItemTable::Lookup(DWORD handle) const {
    const std::uint32_t index = handle & kSlotMask;
    if (index == 0 || index > m_slots.size()) return nullptr;
    const Slot& slot = m_slots[index - 1];
    if (!slot.used || (handle >> kSlotBits) != (slot.generation & kGenerationMask)) return nullptr;
    return &slot;
}

HRESULT ItemTable::Add(const ItemInfo& info, DWORD* handle) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    try {
        std::uint32_t index = 0;
        if (!m_free.empty()) {
            index = m_free.back();
            m_free.pop_back();
        } else {
            if (m_slots.size() >= kMaxSlots) return E_OUTOFMEMORY;
            m_slots.emplace_back();
            index = static_cast<std::uint32_t>(m_slots.size() - 1);
        }
        Slot& slot = m_slots[index];
        slot.info = info;
        slot.used = true;
        slot.active = false;
        *handle = MakeHandle(index, slot.generation);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

bool ItemTable::Remove(DWORD handle) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    Slot* found = Lookup(handle);
    if (found == nullptr) return false;
    const std::uint32_t index = (handle & kSlotMask) - 1;
    Slot& slot = *found;
    slot.used = false;
    slot.active = false;
    slot.generation = static_cast<std::uint16_t>((slot.generation + 1) & kGenerationMask);
    try {
        m_free.push_back(index);
    } catch (const std::bad_alloc&) {
        // The slot stays unused for good; nothing else is lost.
    }
    return true;
}

bool ItemTable::Find(DWORD handle, ItemInfo* info) const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    const Slot* slot = Lookup(handle);
    if (slot == nullptr) return false;
    *info = slot->info;
    return true;
}

bool ItemTable::FindPair(DWORD a, DWORD b, ItemInfo* infoA, ItemInfo* infoB) const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    const Slot* slotA = Lookup(a);
    const Slot* slotB = Lookup(b);
    if (slotA == nullptr || slotB == nullptr) return false;
    *infoA = slotA->info;
    *infoB = slotB->info;
    return true;
}

void ItemTable::SetActive(const DWORD* handles, DWORD count, bool active) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    for (DWORD i = 0; i < count; ++i) {
        if (Slot* slot = Lookup(handles[i])) slot->active = active;
    }
}

std::size_t ItemTable::Count() const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_slots.size() - m_free.size();
}

std::size_t ItemTable::ActiveCount() const {
    std::shared_lock<std::shared_mutex> lock(m_lock);
    std::size_t n = 0;
    for (const Slot& slot : m_slots) n += slot.used && slot.active ? 1 : 0;
    return n;
}

}  // namespace tessel::simdriver
