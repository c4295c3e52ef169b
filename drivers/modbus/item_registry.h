// The driver's registered items: handle -> ItemSpec, the active flags, and
// for every unit and table how many items cover each register (bit), which
// the block rule uses to find gaps.
//
// Every registration gets its own handle (1, 2, 3 ...; 0 is never used), so
// the same ID can be registered any number of times; a removed handle is
// handed out again by a later registration.  Handles index a vector, so the
// lookups of the server's sort and block loops cost no hashing.  Every
// method is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "item_address.h"
#include "tessel/com.h"

namespace tessel::modbus {

class ItemRegistry {
  public:
    // The new handle; E_OUTOFMEMORY when the table is exhausted.
    HRESULT Add(const ItemSpec& spec, DWORD* handle);
    bool Remove(DWORD handle);
    bool Find(DWORD handle, ItemSpec* spec) const;
    bool FindPair(DWORD a, DWORD b, ItemSpec* specA, ItemSpec* specB) const;
    void SetActive(const DWORD* handles, DWORD count, bool active);
    std::size_t Count() const;
    std::size_t ActiveCount() const;

    // The longest run of registers (bits) of the unit's table, strictly
    // between `from` and `to`, that no registered item covers.
    std::uint32_t LongestUncoveredRun(std::uint8_t unit, Table table, std::uint32_t from,
                                      std::uint32_t to) const;

  private:
    struct Entry {
        ItemSpec spec;
        bool used = false;
        bool active = false;
    };
    const Entry* FindLocked(DWORD handle) const {
        return handle != 0 && handle < m_items.size() && m_items[handle].used ? &m_items[handle]
                                                                              : nullptr;
    }
    using Coverage = std::vector<std::uint32_t>;  // kAddressCount counters
    static int CoverageKey(std::uint8_t unit, Table table) {
        return unit * 4 + static_cast<int>(table);
    }
    void Cover(const ItemSpec& spec, int delta);

    // Guards every member below.  A leaf lock: nothing is called under it.
    mutable std::mutex m_mutex;
    std::vector<Entry> m_items;  // index = handle; [0] unused
    std::vector<DWORD> m_free;   // removed handles, reused last-in first-out
    std::map<int, std::unique_ptr<Coverage>> m_coverage;
    std::size_t m_count = 0;
    std::size_t m_active = 0;
};

}  // namespace tessel::modbus
