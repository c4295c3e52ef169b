// The update thread of COpcGroup: once per update period it scans the
// group's active items and, when anything changed, delivers the changes.
//
// Timing of one turn: t0 = tick; if the group is active, Scan() and the
// delivery of changed items; elapsed = tick - t0 (0 when the counter
// wrapped).  Within the period the thread waits out the rest of it;
// otherwise it lets a running asynchronous transaction finish (polling every
// 5 ms) and waits 25 ms.  The update event ends a wait early (activation,
// new items, destruction).  An inactive group's thread only waits one period
// per turn.  A keep-alive in force (keep_alive.cpp) and a sampling pass of
// items with rates of their own (item_sampling.cpp) end a wait when they
// are due; the thread sends or runs it and waits out the rest of the
// period, so the scans keep the update rate.  Every tick and timed wait
// comes from the group's UpdateClock.
#include <algorithm>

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

    // Milliseconds of the period still to wait before the next scan turn; a
    // wait that a keep-alive or a sampling pass cut short goes on with the
    // rest, so the scan keeps the update rate.
    DWORD remaining = 0;
    while (m_bRunning.load()) {
        const DWORD t0 = m_pClock->Now();
        DWORD wait = 0;
        if (remaining == 0) {
            if (m_bActive.load()) {
                Scan();
                if (HasChangedItems() && !DeliverOnUpdateThread()) {
                    return;  // the group is gone: touch nothing of it
                }
            }
            if (!KeepAliveOnUpdateThread()) return;  // the group is gone
            const DWORD t1 = m_pClock->Now();
            const DWORD elapsed = t1 >= t0 ? t1 - t0 : 0;
            const DWORD rate = m_dwUpdateRate.load();
            if (elapsed < rate) {
                wait = rate - elapsed;
            } else {
                wait = kOverrunWait;
                while (m_async.IsExecuting() && m_bRunning.load()) tessel::Sleep(kAsyncPollStep);
            }
        } else {
            if (m_bActive.load()) SampleOnUpdateThread();
            if (!KeepAliveOnUpdateThread()) return;  // the group is gone
            const DWORD spent = m_pClock->Now() - t0;
            wait = spent < remaining ? remaining - spent : 0;
        }
        const DWORD start = m_pClock->Now();
        const DWORD until = std::min(KeepAliveWait(start, wait), SamplingWait(start, wait));
        const bool bSignalled = m_pClock->Wait(m_hUpdateEvent, until);
        const DWORD slept = m_pClock->Now() - start;
        remaining = bSignalled || slept >= wait ? 0 : wait - slept;
    }
}

bool COpcGroup::HasChangedItems() {
    ItemTable::Locked table(m_table);
    for (const auto& [handle, item] : table.Items()) {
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

// Scan lives in scan.cpp (the scan itself in scanner.cpp), UpdateClients in src/io/data_callbacks.cpp.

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
    const LONGLONG frequency = m_device.Frequency();
    if (frequency > 0) {
        m_fUpdateClientsTime.store(static_cast<FLOAT>(
            static_cast<double>(stop.QuadPart - start.QuadPart) / static_cast<double>(frequency)));
    }
}
