// The item keys of one device: each item ID interned once, its key (the
// index + 1, so that 0 is never a key) stable for the device's life, with
// what the server answered for it in the device's I/O group (canonical
// type, rights, error, server handle).
//
// Any thread; one leaf lock, held only to copy records in or out (never
// across a server call).
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessel/client/item_group.h"
#include "tessel/daemon/device.h"

namespace tessel::daemon {

struct ItemRecord {
    std::string id;
    VARTYPE canonical = VT_EMPTY;
    DWORD rights = 0;
    HRESULT error = S_OK;
    OPCHANDLE io = 0;  // server handle in the I/O group; 0 while not added
};

class ItemTable {
  public:
    // The key of each ID, interned when new; `added` receives the keys
    // that have no I/O handle yet (new ones, or ones refused before).
    std::vector<ItemKey> Intern(const std::vector<std::string>& ids, std::vector<ItemKey>& added);
    // Every key (for adding all items to a new server).
    std::vector<ItemKey> AllKeys() const;
    bool Valid(ItemKey key) const;
    // Copies of the records (an unknown key gives a record with
    // OPC_E_INVALIDHANDLE).
    std::vector<ItemRecord> Records(const std::vector<ItemKey>& keys) const;
    std::vector<std::string> Ids(const std::vector<ItemKey>& keys) const;
    // Stores the server's answer for key.
    void SetResult(ItemKey key, const client::ItemInfo& info);
    // Every item loses its I/O handle and gets `error` (no server).
    void ClearServer(HRESULT error);
    std::size_t Size() const;

  private:
    // Guards m_records and m_byId; a leaf: nothing is taken while it is held.
    mutable std::mutex m_lock;
    std::vector<ItemRecord> m_records;  // key - 1
    std::unordered_map<std::string, ItemKey> m_byId;
};

}  // namespace tessel::daemon
