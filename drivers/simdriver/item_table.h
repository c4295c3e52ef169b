// The registered items of one driver instance and their 32-bit handles.
//
// Every AddItem gets a fresh handle, also for an address registered before
// (the server registers one address once per item of every group).  A
// handle is (generation << 20) | slot number (1 and up): never 0, and a
// handle kept after RemoveItem no longer matches once its slot is reused,
// so stale handles are refused instead of reaching another item.
//
// Lookups take no lock.  The server asks about every item of every block
// of every scan (CanJoinBlock, GetBlockIndex), so a lookup is a few loads:
// each slot is one 64-bit atomic word (address, bank, element count,
// generation, used and active bits), found by the handle's slot number in
// fixed chunks that are published once and never move or go away while
// the table lives.  A lookup therefore sees either the whole old or the
// whole new state of a slot, never a torn one.  Add, Remove and SetActive
// are serialised by a mutex and publish each slot with one atomic store.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "item_id.h"

namespace tessel::simdriver {

struct ItemInfo {
    ItemAddress address;
    // Array items: the element count (>= 1); 0 for a scalar item.
    WORD elements = 0;
};

// The handle and slot-word formats (used by ItemTable only).
namespace item_slot {

inline constexpr unsigned kSlotBits = 20;
inline constexpr std::uint32_t kSlotMask = (1u << kSlotBits) - 1;
inline constexpr std::uint32_t kMaxSlots = kSlotMask - 1;  // slot numbers 1 to kMaxSlots
inline constexpr std::uint16_t kGenerationMask = 0xFFF;

// One slot as a 64-bit word: address in bits 0-15, bank in 16-23, element
// count in 24-39, generation in 40-51, used bit 52, active bit 53.  A
// zeroed word is an unused slot of generation 0.
inline constexpr unsigned kBankShift = 16;
inline constexpr unsigned kElementsShift = 24;
inline constexpr unsigned kGenerationShift = 40;
inline constexpr std::uint64_t kUsedBit = std::uint64_t{1} << 52;
inline constexpr std::uint64_t kActiveBit = std::uint64_t{1} << 53;

inline std::uint16_t GenerationOf(std::uint64_t word) {
    return static_cast<std::uint16_t>((word >> kGenerationShift) & kGenerationMask);
}

inline std::uint64_t PackSlot(const ItemInfo& info, std::uint16_t generation) {
    return static_cast<std::uint64_t>(info.address.address) |
           (static_cast<std::uint64_t>(info.address.bank) << kBankShift) |
           (static_cast<std::uint64_t>(info.elements) << kElementsShift) |
           (static_cast<std::uint64_t>(generation & kGenerationMask) << kGenerationShift) |
           kUsedBit;
}

inline ItemInfo UnpackSlot(std::uint64_t word) {
    ItemInfo info;
    info.address.address = static_cast<WORD>(word & 0xFFFF);
    info.address.bank = static_cast<Bank>((word >> kBankShift) & 0xFF);
    info.elements = static_cast<WORD>((word >> kElementsShift) & 0xFFFF);
    return info;
}

}  // namespace item_slot

class ItemTable {
  public:
    ItemTable();
    ~ItemTable();
    ItemTable(const ItemTable&) = delete;
    ItemTable& operator=(const ItemTable&) = delete;

    // E_OUTOFMEMORY when the table is full (about a million items).
    HRESULT Add(const ItemInfo& info, DWORD* handle);
    // False for a handle that is not registered.
    bool Remove(DWORD handle);
    bool Find(DWORD handle, ItemInfo* info) const;
    // Both handles; false when either is not registered.
    bool FindPair(DWORD a, DWORD b, ItemInfo* infoA, ItemInfo* infoB) const;
    // Marks items active or inactive; unknown handles (and 0) are skipped.
    void SetActive(const DWORD* handles, DWORD count, bool active);
    // The number of registered and of active items.
    std::size_t Count() const;
    std::size_t ActiveCount() const;

    // Slot words per chunk; the chunks cover every slot number a handle
    // can carry (its low 20 bits).
    static constexpr unsigned kChunkBits = 12;
    static constexpr std::uint32_t kChunkSlots = 1u << kChunkBits;
    static constexpr std::uint32_t kChunkCount = (item_slot::kSlotMask >> kChunkBits) + 1;

  private:
    using SlotWord = std::atomic<std::uint64_t>;
    static_assert(SlotWord::is_always_lock_free);

    // The word of slot number n (0 to kSlotMask).  No lock; only the
    // writers (under m_lock) store through it, and only into chunks they
    // allocated.
    SlotWord& WordOf(std::uint32_t n) const {
        SlotWord* words = m_chunks[n >> kChunkBits].load(std::memory_order_acquire);
        return words[n & (kChunkSlots - 1)];
    }
    // The state of a handle's slot when the handle is registered: true and
    // *word set.
    bool Lookup(DWORD handle, std::uint64_t* word) const;

    // One chunk of zeroed words, never written, shared by every table: the
    // chunks not yet allocated point to it, so a lookup needs no test for
    // them (every slot there reads as unused).
    static SlotWord s_unusedChunk[kChunkSlots];

    // The chunks, published with release stores under m_lock and read with
    // acquire loads without it; each is allocated once and freed by the
    // destructor only.  Slot number 0 is never handed out (handle 0 names
    // nothing), so its word stays 0.
    std::array<std::atomic<SlotWord*>, kChunkCount> m_chunks;

    // Serialises Add, Remove and SetActive (the only writers of the slot
    // words and of m_chunks) and guards m_slotCount and m_free.  A leaf
    // lock: nothing is called under it.  Lookups never take it.
    mutable std::mutex m_lock;
    std::uint32_t m_slotCount = 0;      // slot numbers handed out so far (1 to m_slotCount)
    std::vector<std::uint32_t> m_free;  // slot numbers free for reuse
};

// The lookups are inline: the block questions of a scan ask them for every
// item.

inline bool ItemTable::Lookup(DWORD handle, std::uint64_t* word) const {
    using namespace item_slot;
    const std::uint64_t w = WordOf(handle & kSlotMask).load(std::memory_order_acquire);
    // Used, and of the generation the handle carries (its top 12 bits).
    constexpr std::uint64_t kStateMask =
        kUsedBit | (std::uint64_t{kGenerationMask} << kGenerationShift);
    const std::uint64_t expected =
        kUsedBit | (static_cast<std::uint64_t>(handle >> kSlotBits) << kGenerationShift);
    if ((w & kStateMask) != expected) return false;
    *word = w;
    return true;
}

inline bool ItemTable::Find(DWORD handle, ItemInfo* info) const {
    std::uint64_t word = 0;
    if (!Lookup(handle, &word)) return false;
    *info = item_slot::UnpackSlot(word);
    return true;
}

inline bool ItemTable::FindPair(DWORD a, DWORD b, ItemInfo* infoA, ItemInfo* infoB) const {
    std::uint64_t wordA = 0;
    std::uint64_t wordB = 0;
    if (!Lookup(a, &wordA) || !Lookup(b, &wordB)) return false;
    *infoA = item_slot::UnpackSlot(wordA);
    *infoB = item_slot::UnpackSlot(wordB);
    return true;
}

}  // namespace tessel::simdriver
