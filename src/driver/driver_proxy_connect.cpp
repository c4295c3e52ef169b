// CDriverProxy: connecting and disconnecting the driver.
#include "driver/driver_proxy.h"
#include "driver/driver_proxy_state.h"
#include "tessel/opcerror.h"

HRESULT CDriverProxy::State::ConnectDriverLocked(BOOL bConnect) {
    if (bConnect) {
        // A driver that is already connected needs no thread.
        if (QueryConnected(ActiveDriver().Get()) != 0) return S_OK;
        return m_connect.Start(m_dwRetryPeriodMs.load());
    }
    // Stop the thread before disconnecting, so that no attempt of it can
    // reconnect the driver after Connect(0) or overwrite the state below.
    // The result of the stop does not change the outcome: a thread that
    // does not end in time reports nothing more.
    m_connect.Stop(ConnectThread::kRetryPeriodMs);
    HRESULT hr = S_OK;
    if (tessel::ComPtr<IDriver> driver = ActiveDriver()) hr = driver->Connect(0);
    m_host.SetServerState(FAILED(hr) ? kStateFailed : kStateSuspended);
    m_bDriverConnected = FALSE;
    return hr;
}

HRESULT CDriverProxy::ConnectDriver(BOOL bConnect) {
    State& s = *m_state;
    if (s.m_bShutDown) return E_FAIL;
    try {
        ServerLockScope lock(s.m_host);
        if (s.IsShutDownLocked()) return E_FAIL;
        return s.ConnectDriverLocked(bConnect);
    } catch (...) {
        return TESSEL_E_DRIVERLOADFAILED;
    }
}

tessel::ComPtr<IDriver> CDriverProxy::State::ActiveDriverForConnect() {
    return ActiveDriver();
}

void CDriverProxy::State::ReportConnectResult(bool bConnected) {
    // The state first: a client that sees the driver connected must also see
    // the server running.
    m_host.SetServerState(bConnected ? kStateRunning : kStateFailed);
    m_bDriverConnected = bConnected ? TRUE : FALSE;
}

void CDriverProxy::State::FireConnectEvent(LPCOLESTR pszText) {
    m_host.FireServerEvent(0, pszText);
}
