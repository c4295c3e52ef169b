// CGroupRegistry: the groups of one server object.
//
// Each registered group is held by one counted reference (the registry's)
// under its server handle, a unique nonzero 32-bit value from the
// registry's handle table.  The table itself is guarded by the server lock
// m_csServer, which the caller holds for every operation marked so.
//
// Group threads need the registry too (IsAnyGroupBusy for a scan that gives
// way to client work, MarkAllActiveListDirty after a driver setting
// changed), but must never take m_csServer: RemoveGroup holds it while it
// waits for a group's threads.  For them the registry keeps a second view,
// a vector of plain group pointers under a small leaf lock of its own.  A
// group is in that view only while the registry holds its reference: it is
// added after the reference is stored and withdrawn before the reference is
// handed back, both under the leaf lock, so a thread walking the view under
// that lock always sees live groups.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "group/handle_table.h"
#include "group/opc_group.h"
#include "tessel/toolkit/com_ptr.h"

class CGroupRegistry {
  public:
    CGroupRegistry() = default;
    CGroupRegistry(const CGroupRegistry&) = delete;
    CGroupRegistry& operator=(const CGroupRegistry&) = delete;

    // ---- under the server lock -------------------------------------------

    // A fresh handle for a group about to be created.
    OPCHANDLE ReserveHandle() { return m_mapGroups.Reserve(); }

    // Stores the registry's reference under hServerGroup (from
    // ReserveHandle).  False, storing nothing, when the handle is in use or
    // memory runs out.
    bool Register(OPCHANDLE hServerGroup, tessel::ComPtr<COpcGroup> group);

    // Withdraws the group and hands the registry's reference to the caller;
    // null when hServerGroup is not registered.
    tessel::ComPtr<COpcGroup> Unregister(OPCHANDLE hServerGroup);

    using GroupMap = HandleTable<tessel::ComPtr<COpcGroup>>::Map;
    // Withdraws every group (server destruction); the caller gets the
    // registry's references.
    GroupMap UnregisterAll();

    // The registered group named exactly `name` (case-sensitive), or null.
    COpcGroup* FindByName(std::u16string_view name) const;

    std::size_t Count() const { return m_mapGroups.size(); }

    // Sum of the groups' last scan times, milliseconds.
    DWORD SumScanTimes() const;

    // Calls fn(COpcGroup&) for every registered group.
    template <class Fn>
    void ForEach(Fn&& fn) const {
        for (const auto& [handle, group] : m_mapGroups) {
            (void)handle;
            fn(*group);
        }
    }

    // ---- from any thread, without the server lock ------------------------

    // TRUE at the first registered group whose IsBusy is TRUE.
    BOOL IsAnyBusy() const;

    // MarkActiveListDirty on every registered group.
    void MarkAllActiveListDirty() const;

  private:
    // The registry proper; guarded by the server lock.
    HandleTable<tessel::ComPtr<COpcGroup>> m_mapGroups{17};
    // Guards m_arrThreadView only.  A leaf lock: under it only the groups'
    // atomic flags are read or set.
    mutable std::mutex m_csThreadView;
    std::vector<COpcGroup*> m_arrThreadView;
};
