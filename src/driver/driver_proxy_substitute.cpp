// CDriverProxy: letting the companion component stand in for the driver.
#include "driver/driver_proxy.h"
#include "driver/driver_proxy_state.h"

// Takes its two references without the server lock, so the answer is a snapshot that a concurrent
// UseSubstitute can overtake.
HRESULT CDriverProxy::IsSubstituteActive(VARIANT_BOOL* pbActive) {
    if (!pbActive) return E_POINTER;
    *pbActive = VARIANT_FALSE;
    try {
        tessel::ComPtr<IDriverSubstitute> substitute = m_state->Substitute();
        tessel::ComPtr<IDriver> active = m_state->ActiveDriver();
        // Compares object identity, because two interface pointers of one object may differ in
        // value.
        if (!substitute || !active || !tessel::IsSameObject(substitute.Get(), active.Get()))
            return S_OK;
        LONG lUsage = 0;
        if (SUCCEEDED(substitute->GetUsage(&lUsage)) && lUsage > 0) *pbActive = VARIANT_TRUE;
    } catch (...) {
        *pbActive = VARIANT_FALSE;
    }
    return S_OK;
}

HRESULT CDriverProxy::UseSubstitute(SHORT nUse) {
    State& s = *m_state;
    if (s.m_bShutDown) return E_FAIL;
    try {
        ServerLockScope lock(s.m_host);
        if (s.IsShutDownLocked()) return E_FAIL;
        tessel::ComPtr<IDriverSubstitute> substitute = s.Substitute();
        tessel::ComPtr<IDriver> loaded = s.LoadedDriver();
        if (!substitute || !loaded) return E_FAIL;
        // The companion's IDriver is looked up before anything changes, so
        // a companion without one leaves the server as it was.
        tessel::ComPtr<IDriver> companion;
        const HRESULT hrQuery = substitute->QueryInterface(IID_IDriver, companion.put_void());
        if (FAILED(hrQuery) || !companion) return E_FAIL;

        // One sink serves both drivers, so it leaves the old one before the switch and is advised
        // on the new one last.
        s.m_pEventSink->Unadvise();
        tessel::ComPtr<IDriver> newDriver = nUse ? companion : loaded;
        tessel::ComPtr<IDriver> oldDriver = nUse ? loaded : companion;
        substitute->SetActive(nUse);
        // Must be read before SetActiveDriver, while ActiveDriver() still returns the outgoing
        // driver.
        const LONG lWasConnected = State::QueryConnected(s.ActiveDriver().Get());
        s.m_host.AttachDriverToGroups(newDriver.Get());
        s.SetActiveDriver(newDriver);
        // Acts on the active driver, hence after the swap. If the outgoing driver was connected,
        // this starts the connect thread unless the new driver is connected already; otherwise it
        // stops the thread and calls Connect(0).
        s.ConnectDriverLocked(lWasConnected != 0 ? TRUE : FALSE);
        oldDriver->Connect(0);
        s.m_pEventSink->Advise(newDriver.Get(), IID_IDriverEvents);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}
