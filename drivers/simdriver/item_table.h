// The registered items of one driver instance and their 32-bit handles.
//
// Every AddItem gets a fresh handle, also for an address registered before
// (the server registers one address once per item of every group).  A handle
// is (generation << 20) | (slot + 1): never 0, and a handle kept after
// RemoveItem no longer matches once its slot is reused, so stale handles are
// refused instead of reaching another item.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "item_id.h"

namespace tessel::simdriver {

struct ItemInfo {
    ItemAddress address;
    // Array items: the element count (>= 1); 0 for a scalar item.
    WORD elements = 0;
};

class ItemTable {
  public:
    // E_OUTOFMEMORY when the table is full (about a million items).
    HRESULT Add(const ItemInfo& info, DWORD* handle);
    // False for a handle that is not registered.
    bool Remove(DWORD handle);
    bool Find(DWORD handle, ItemInfo* info) const;
    // Both handles under one lock; false when either is not registered.
    bool FindPair(DWORD a, DWORD b, ItemInfo* infoA, ItemInfo* infoB) const;
    // Marks items active or inactive; unknown handles (and 0) are skipped.
    void SetActive(const DWORD* handles, DWORD count, bool active);
    // The number of registered and of active items.
    std::size_t Count() const;
    std::size_t ActiveCount() const;

  private:
    struct Slot {
        ItemInfo info;
        std::uint16_t generation = 0;
        bool used = false;
        bool active = false;
    };
    const Slot* Lookup(DWORD handle) const;
    Slot* Lookup(DWORD handle) {
        return const_cast<Slot*>(static_cast<const ItemTable*>(this)->Lookup(handle));
    }

    // Guards m_slots and m_free.  A leaf lock: nothing is called under it.
    mutable std::shared_mutex m_lock;
    std::vector<Slot> m_slots;
    std::vector<std::uint32_t> m_free;
};

}  // namespace tessel::simdriver
