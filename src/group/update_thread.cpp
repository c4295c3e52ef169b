// The update thread of COpcGroup: once per update period it scans the
// group's active items and, when anything changed, delivers the changes.
//
// Timing of one turn: t0 = tick; if the group is active, Scan() and the
// delivery of changed items; elapsed = tick - t0 (0 when the counter
// wrapped).  Within the period the thread waits out the rest of it;
// otherwise it lets a running asynchronous transaction finish (polling every
// 5 ms) and waits 25 ms.  The update event ends a wait early (activation,
// new items, destruction).  An inactive group's thread only waits one period
// per turn.
#include "group/opc_group.h"

namespace {

// The thread's membership of the multithreaded apartment.
class ApartmentScope {
  public:
    ApartmentScope() : m_bJoined(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~ApartmentScope() {
        if (m_bJoined) CoUninitialize();
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;
    explicit operator bool() const { return m_bJoined; }

  private:
    bool m_bJoined;
};

// Wait after an overrun period, and the poll step for a running transaction.
constexpr DWORD kOverrunWait = 25;
constexpr DWORD kAsyncPollStep = 5;

}  // namespace

void COpcGroup::UpdateThread() {
    ApartmentScope apartment;
    if (!apartment) return;  // the group then never scans

    while (m_bRunning.load()) {
        const DWORD t0 = tessel::GetTickCount();
        if (m_bActive.load()) {
            Scan();
            if (HasChangedItems() && !DeliverOnUpdateThread()) {
                return;  // the group is gone: touch nothing of it
            }
        }
        const DWORD t1 = tessel::GetTickCount();
        const DWORD elapsed = t1 >= t0 ? t1 - t0 : 0;
        const DWORD rate = m_dwUpdateRate.load();
        DWORD wait = 0;
        if (elapsed < rate) {
            wait = rate - elapsed;
        } else {
            wait = kOverrunWait;
            while (m_bAsyncBusy.load() && m_bRunning.load()) tessel::Sleep(kAsyncPollStep);
        }
        m_hUpdateEvent.Wait(wait);
    }
}

bool COpcGroup::HasChangedItems() {
    tessel::Lock lock(m_csItems);
    for (const auto& [handle, item] : m_mapItems) {
        (void)handle;
        if (item->m_bChanged) return true;
    }
    return false;
}

bool COpcGroup::DeliverOnUpdateThread() {
    // A client may release its last reference from inside a callback; the
    // thread's own reference keeps the group alive until the delivery is
    // over.  A count already at 0 means the destructor is running on another
    // thread and waits for this one: nothing is delivered then.
    if (!m_refs.TryAddRef()) return true;
    m_bUpdatePending.store(TRUE);
    UpdateClientsTimed();
    if (!IsRemoved() && m_pHost) {
        if (GroupHostLink::Use host{*m_pHost}) host->NoteUpdateTime();
    }
    return Release() != 0;
}

DWORD COpcGroup::Scan() {
    if (IsRemoved() || !m_pHost) return 0;
    // The use of the server lasts the whole scan, so the server cannot go
    // while this scan holds its scan lock.
    GroupHostLink::Use host{*m_pHost};
    if (!host) return 0;
    host->LockScan();
    const DWORD t0 = tessel::GetTickCount();

    // ---- Scan hook -----------------------------------------------------
    // The item scan goes here: with the driver connected, rebuild the
    // active-item array when dirty and read the active items in driver
    // blocks, mark changed values (percent deadband) and refresh the system
    // variables; without a connection, turn good qualities to
    // NOT_CONNECTED.  Until items exist there is nothing to read.
    // ---------------------------------------------------------------------

    m_dwGroupScanTime.store(tessel::GetTickCount() - t0);
    host->UnlockScan();
    return 0;
}

void COpcGroup::UpdateClients() {
    // ---- Delivery hook -------------------------------------------------
    // The data callbacks and the OPC DA 1.0 advise send every active changed
    // item here, converted to the requested types, and clear the marks.
    // Until they exist the marks are simply cleared.  Rules for the sinks'
    // calls: build the arrays and clear the marks under m_csItems, then
    // call the sinks with no lock held and without touching the items
    // again; a client may call the server, or remove this group with force
    // (which empties the item table), from inside its callback.
    // ---------------------------------------------------------------------
    {
        tessel::Lock lock(m_csItems);
        for (auto& [handle, item] : m_mapItems) {
            (void)handle;
            item->m_bChanged = FALSE;
        }
    }
    m_bUpdatePending.store(FALSE);
}

void COpcGroup::UpdateClientsTimed() {
    bool bDebug = false;
    if (!IsRemoved() && m_pHost) {
        if (GroupHostLink::Use host{*m_pHost}) bDebug = host->GetDebugFlag() != 0;
    }
    if (!bDebug) {
        UpdateClients();
        return;
    }
    LARGE_INTEGER start{};
    LARGE_INTEGER stop{};
    tessel::QueryPerformanceCounter(&start);
    UpdateClients();
    tessel::QueryPerformanceCounter(&stop);
    if (m_liPerfFrequency > 0) {
        m_fUpdateClientsTime.store(
            static_cast<FLOAT>(static_cast<double>(stop.QuadPart - start.QuadPart) /
                               static_cast<double>(m_liPerfFrequency)));
    }
}
