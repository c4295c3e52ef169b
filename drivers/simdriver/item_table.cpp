#include "item_table.h"

#include <new>

namespace tessel::simdriver {

namespace {

using namespace item_slot;

DWORD MakeHandle(std::uint32_t number, std::uint16_t generation) {
    return (static_cast<DWORD>(generation & kGenerationMask) << kSlotBits) | number;
}

}  // namespace

ItemTable::SlotWord ItemTable::s_unusedChunk[kChunkSlots] = {};

ItemTable::ItemTable() {
    for (auto& chunk : m_chunks) chunk.store(s_unusedChunk, std::memory_order_relaxed);
}

ItemTable::~ItemTable() {
    for (auto& chunk : m_chunks) {
        SlotWord* words = chunk.load(std::memory_order_relaxed);
        if (words != s_unusedChunk) delete[] words;
    }
}

HRESULT ItemTable::Add(const ItemInfo& info, DWORD* handle) {
    std::lock_guard<std::mutex> lock(m_lock);
    try {
        std::uint32_t number = 0;
        if (!m_free.empty()) {
            number = m_free.back();
            m_free.pop_back();
        } else {
            if (m_slotCount >= kMaxSlots) return E_OUTOFMEMORY;
            number = m_slotCount + 1;
            std::atomic<SlotWord*>& chunk = m_chunks[number >> kChunkBits];
            if (chunk.load(std::memory_order_relaxed) == s_unusedChunk) {
                // Zeroed words: unused slots of generation 0.
                SlotWord* words = new SlotWord[kChunkSlots]();
                chunk.store(words, std::memory_order_release);
            }
            m_slotCount = number;
        }
        SlotWord& slot = WordOf(number);
        const std::uint16_t generation = GenerationOf(slot.load(std::memory_order_relaxed));
        slot.store(PackSlot(info, generation), std::memory_order_release);
        *handle = MakeHandle(number, generation);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

bool ItemTable::Remove(DWORD handle) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::uint64_t word = 0;
    if (!Lookup(handle, &word)) return false;
    const std::uint32_t number = handle & kSlotMask;
    const std::uint16_t next =
        static_cast<std::uint16_t>((GenerationOf(word) + 1) & kGenerationMask);
    WordOf(number).store(static_cast<std::uint64_t>(next) << kGenerationShift,
                         std::memory_order_release);
    try {
        m_free.push_back(number);
    } catch (const std::bad_alloc&) {
        // The slot stays unused for good; nothing else is lost.
    }
    return true;
}

void ItemTable::SetActive(const DWORD* handles, DWORD count, bool active) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (DWORD i = 0; i < count; ++i) {
        std::uint64_t word = 0;
        if (!Lookup(handles[i], &word)) continue;
        WordOf(handles[i] & kSlotMask)
            .store(active ? word | kActiveBit : word & ~kActiveBit, std::memory_order_release);
    }
}

std::size_t ItemTable::Count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_slotCount - m_free.size();
}

std::size_t ItemTable::ActiveCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::size_t n = 0;
    for (std::uint32_t number = 1; number <= m_slotCount; ++number) {
        const std::uint64_t w = WordOf(number).load(std::memory_order_relaxed);
        n += (w & kUsedBit) != 0 && (w & kActiveBit) != 0 ? 1 : 0;
    }
    return n;
}

}  // namespace tessel::simdriver
