// IOPCGroupStateMgt2 of COpcGroup: the keep-alive of a subscription.
//
// With a keep-alive time T in force, the update thread sends every
// IOPCDataCallback sink an OnDataChange of no items (transaction id 0,
// S_OK, S_OK) whenever no OnDataChange went to the sinks for T ms: the
// change pass and the refreshes restart the timer (NoteDataCallback), so a
// subscription that delivers data gets no keep-alives.  None is sent while
// the group is inactive or its callbacks are disabled (SetEnable(FALSE)),
// and the timer starts again when the subscription is back on.  The update
// thread's wait ends when the keep-alive is due, so it does not wait for
// the next update period.  The sinks are called with no group lock held.
#include <vector>

#include "group/opc_group.h"

namespace {

// The shortest keep-alive granted, ms (the shortest update rate).
constexpr DWORD kMinKeepAlive = COpcGroup::kMinUpdateRate;

}  // namespace

HRESULT STDMETHODCALLTYPE COpcGroup::SetKeepAlive(DWORD dwKeepAliveTime,
                                                  DWORD* pdwRevisedKeepAliveTime) {
    if (IsRemoved()) return E_FAIL;
    if (pdwRevisedKeepAliveTime == nullptr) return E_POINTER;
    const DWORD revised =
        dwKeepAliveTime != 0 && dwKeepAliveTime < kMinKeepAlive ? kMinKeepAlive : dwKeepAliveTime;
    m_callbacks.SetKeepAlive(revised, m_pClock->Now());  // the timer starts now
    *pdwRevisedKeepAliveTime = revised;
    // The thread's wait follows the new time (the wake-up is a scan turn).
    // Set, not Pulse: a thread that is scanning right now sees it at its
    // next wait.
    m_hUpdateEvent.Set();
    return revised == dwKeepAliveTime ? S_OK : OPC_S_UNSUPPORTEDRATE;
}

HRESULT STDMETHODCALLTYPE COpcGroup::GetKeepAlive(DWORD* pdwKeepAliveTime) {
    if (IsRemoved()) return E_FAIL;
    if (pdwKeepAliveTime == nullptr) return E_POINTER;
    *pdwKeepAliveTime = m_callbacks.KeepAlive();
    return S_OK;
}

DWORD COpcGroup::KeepAliveWait(DWORD now, DWORD limit) noexcept {
    // Off: the timer restarts, and the thread looks again one keep-alive
    // time later (SetEnable does not wake it).
    const bool bOn = m_bActive.load() && m_bEnable.load() && !IsRemoved();
    return m_callbacks.KeepAliveWait(now, limit, bOn);
}

bool COpcGroup::KeepAliveOnUpdateThread() {
    // Due: 0 ms left (a limit of 1 tells "not yet" from "now").
    if (m_callbacks.KeepAlive() == 0 || KeepAliveWait(m_pClock->Now(), 1) != 0) return true;
    if (!m_refs.TryAddRef()) return true;
    std::vector<tessel::ComPtr<IOPCDataCallback>> sinks;
    try {
        sinks = ConnectionPointFor<IOPCDataCallback>().Sinks();
    } catch (...) {
        // out of memory: the next turn tries again
    }
    NoteDataCallback();
    const OPCHANDLE hClientGroup = m_hClientGroup.load();
    // Non-null arrays for the count of 0.
    OPCHANDLE handle = 0;
    VARIANT value;
    VariantInit(&value);
    WORD quality = 0;
    FILETIME time{};
    HRESULT error = S_OK;
    for (const auto& sink : sinks) {
        HRESULT hr = E_FAIL;
        try {
            hr = sink->OnDataChange(0, hClientGroup, S_OK, S_OK, 0, &handle, &value, &quality,
                                    &time, &error);
        } catch (...) {
            hr = E_FAIL;
        }
        if (hr != S_OK) break;  // the change pass's rule
    }
    sinks.clear();
    return Release() != 0;
}
