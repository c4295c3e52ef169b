// One OPC group of the session with the items a command works on.
//
//   ItemGroup group(session, {.active = false});
//   std::vector<ItemInfo> items = group.Add({"R1", "W10"}, VT_EMPTY);
//   std::vector<ItemState> states = group.Read(OPC_DS_DEVICE, items);
//
// Each item's client handle is its index in the list given to Add, so a
// data callback can find the item again.  Items that the server refused
// keep their error (and server handle 0) and are skipped by Read and Write.
// The destructor releases the group's interfaces and removes the group.
#pragma once

#include <string>
#include <vector>

#include "session.h"

namespace tessel::cli {

struct ItemInfo {
    std::string id;
    OPCHANDLE server = 0;
    VARTYPE canonical = VT_EMPTY;
    VARTYPE requested = VT_EMPTY;
    DWORD rights = 0;
    HRESULT error = S_OK;
};

struct ItemState {
    Variant value;
    WORD quality = 0;
    FILETIME time{};
    HRESULT error = S_OK;
};

struct GroupOptions {
    bool active = false;
    DWORD rate = 1000;      // requested update rate, ms
    float deadband = 0.0F;  // percent
};

class ItemGroup {
  public:
    ItemGroup(Session& session, GroupOptions options);
    ItemGroup(const ItemGroup&) = delete;
    ItemGroup& operator=(const ItemGroup&) = delete;
    ~ItemGroup();

    // Adds the items (client handle = index), requested type vt for each.
    // Per-item failures are kept in ItemInfo::error; a failure of the
    // whole call throws Failure.
    std::vector<ItemInfo> Add(const std::vector<std::string>& ids, VARTYPE vt);
    // Sync read of the good items of `items`, one state per item (refused
    // items keep their AddItems error).
    std::vector<ItemState> Read(OPCDATASOURCE source, const std::vector<ItemInfo>& items);
    // Sync write: values[i] for items[i]; one error per item.
    std::vector<HRESULT> Write(const std::vector<ItemInfo>& items,
                               const std::vector<Variant>& values);

    IOPCItemMgt* Items() const noexcept { return m_items.Get(); }
    template <class Q>
    ComPtr<Q> As() const noexcept {
        return m_items.As<Q>();
    }
    DWORD RevisedRate() const noexcept { return m_rate; }
    OPCHANDLE ServerHandle() const noexcept { return m_handle; }
    Session& Owner() const noexcept { return m_session; }

  private:
    Session& m_session;
    ComPtr<IOPCItemMgt> m_items;
    OPCHANDLE m_handle = 0;
    DWORD m_rate = 0;
};

}  // namespace tessel::cli
