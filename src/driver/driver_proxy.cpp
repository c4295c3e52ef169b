// CDriverProxy: loading and unloading the driver, and the read-only
// operations.  Connecting is in driver_proxy_connect.cpp, the companion in
// driver_proxy_substitute.cpp.
#include "driver/driver_proxy.h"

#include <new>
#include <utility>

#include "driver/driver_class_name.h"
#include "driver/driver_proxy_state.h"
#include "tessel/com/oaidl.h"
#include "tessel/opcerror.h"

namespace {

// Context of the driver object LoadDriver creates and of the companion:
// in-process server, in-process handler, local server and remote server.
constexpr DWORD kCreateContext = 0x17;

}  // namespace

// ---------------------------------------------------------------------------
// State

CDriverProxy::State::State(IDriverProxyHost& host)
    : m_host(host),
      m_pEventSink(CDriverEventSink::Create(host)),
      m_pDriverSettingsTable(std::make_unique<CDriverSettingsTable>()),
      m_connect(*this) {
    // The companion is optional: without it the substitute operations fail.
    tessel::ComPtr<IDriverSubstitute> substitute;
    if (SUCCEEDED(CoCreateInstance(CLSID_TesselDriverSubstitute, nullptr, kCreateContext,
                                   IID_IDriverSubstitute, substitute.put_void())))
        m_pSubstitute = std::move(substitute);
}

CDriverProxy::State::~State() = default;

// This getter and the three below return a counted copy taken under m_csRefs. The caller can then
// call the object without holding the lock, and an unload on another thread cannot destroy it
// during the call.
tessel::ComPtr<IDriver> CDriverProxy::State::LoadedDriver() {
    std::lock_guard lock(m_csRefs);
    return m_pLoadedDriver;
}

tessel::ComPtr<IDriver> CDriverProxy::State::ActiveDriver() {
    std::lock_guard lock(m_csRefs);
    return m_pActiveDriver;
}

tessel::ComPtr<IDispatch> CDriverProxy::State::DriverDispatch() {
    std::lock_guard lock(m_csRefs);
    return m_pDriverDispatch;
}

tessel::ComPtr<IDriverSubstitute> CDriverProxy::State::Substitute() {
    std::lock_guard lock(m_csRefs);
    return m_pSubstitute;
}

void CDriverProxy::State::SetActiveDriver(tessel::ComPtr<IDriver> driver) {
    std::lock_guard lock(m_csRefs);
    if (m_pActiveDriver.Get() == driver.Get()) return;
    m_pActiveDriver.Swap(driver);
    // The old reference leaves with `driver`, after the lock.
}

// The two locals are declared before the lock guard and so are destroyed after it. If these are
// the last references, the driver's own cleanup code runs with m_csRefs already free.
void CDriverProxy::State::ReleaseLoadedDriver() {
    tessel::ComPtr<IDriver> driver;
    tessel::ComPtr<IDispatch> dispatch;
    std::lock_guard lock(m_csRefs);
    driver.Swap(m_pLoadedDriver);
    dispatch.Swap(m_pDriverDispatch);
    // With the flag cleared, the next LoadDriver for the same class does a real load instead of
    // taking its shortcut.
    m_bLoadedByClsid = false;
}

// A missing driver and a failing IsConnected both count as not connected (0); otherwise the
// driver's own value is passed on unchanged.
LONG CDriverProxy::State::QueryConnected(IDriver* pDriver) {
    if (!pDriver) return 0;
    LONG lConnected = 0;
    if (FAILED(pDriver->IsConnected(&lConnected))) return 0;
    return lConnected;
}

void CDriverProxy::State::BindSubstitute(IDriver* pDriver) {
    if (tessel::ComPtr<IDriverSubstitute> substitute = Substitute())
        substitute->BindDriver(pDriver);
}

// Call with the server lock held. The previous driver is unloaded before the new object is
// examined, so a null or unsuitable object leaves no driver loaded rather than the old one. Once
// IDriver is obtained, the driver is published, given its options and checked for IDispatch, and
// only then connected to the groups and the event sink.
HRESULT CDriverProxy::State::LoadDriverObjectLocked(IUnknown* pObject) {
    UnloadDriverLocked();
    if (!pObject) {
        BindSubstitute(nullptr);
        return E_POINTER;
    }

    tessel::ComPtr<IDriver> driver;
    HRESULT hr = pObject->QueryInterface(IID_IDriver, driver.put_void());
    if (FAILED(hr) || !driver) {
        BindSubstitute(nullptr);
        // A query that reports success but hands back no pointer still has to reach the caller as
        // a failure.
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    {
        std::lock_guard lock(m_csRefs);
        m_pLoadedDriver = driver;
    }

    // Options first; their results do not matter.
    if (auto options = driver.As<IDriverOptions>()) {
        options->BeginOptions(1);
        tessel::Bstr name(u"SupportModem");
        tessel::Variant value(false);
        options->SetOption(name.get(), value);
    }

    tessel::ComPtr<IDispatch> dispatch;
    hr = driver->QueryInterface(IID_IDispatch, dispatch.put_void());
    if (SUCCEEDED(hr) && !dispatch) hr = E_NOINTERFACE;
    if (FAILED(hr)) {
        // Dropping the local reference lets the unload release the driver fully, and makes the two
        // shared calls after this branch pass null instead of a rejected driver.
        driver.Reset();
        UnloadDriverLocked();
        // Set after the unload, which leaves kStateNoConfig behind and would otherwise overwrite
        // the failed state.
        m_host.SetServerState(kStateFailed);
    } else {
        {
            std::lock_guard lock(m_csRefs);
            m_pDriverDispatch = dispatch;
        }
        m_host.SetServerState(kStateSuspended);
        m_host.AttachDriverToGroups(driver.Get());
        SetActiveDriver(driver);
        // Advised last, so the groups and the active driver are already in place when the driver's
        // first event is relayed.
        m_pEventSink->Advise(driver.Get(), IID_IDriverEvents);
    }
    m_pDriverSettingsTable->Attach(driver.Get());
    BindSubstitute(driver.Get());
    return hr;
}

// Call with the server lock held. It also serves when nothing is loaded, as on the first load, and
// then just resets the state, the groups and the companion.
HRESULT CDriverProxy::State::UnloadDriverLocked() {
    // Comes first, while the loaded and active references are still in place.
    ConnectDriverLocked(FALSE);
    m_pEventSink->Unadvise();
    ReleaseLoadedDriver();
    m_host.SetServerState(kStateNoConfig);
    {
        std::lock_guard lock(m_csRefs);
        m_strDriverName.clear();
    }
    m_host.AttachDriverToGroups(nullptr);
    SetActiveDriver(nullptr);
    m_pDriverSettingsTable->Attach(nullptr);
    // The companion lets the unloaded driver go too, so that nothing keeps
    // the driver object (and its device) alive after the unload.
    BindSubstitute(nullptr);
    return S_OK;
}

// ---------------------------------------------------------------------------
// CDriverProxy

CDriverProxy::CDriverProxy(IDriverProxyHost& host) : m_state(std::make_unique<State>(host)) {}

CDriverProxy::~CDriverProxy() {
    Shutdown();
}

void CDriverProxy::Shutdown() {
    State& s = *m_state;
    // A second call (the destructor after the server's own call) must not
    // touch the host, which is being destroyed by then.
    if (s.m_bShutDown) return;
    try {
        ServerLockScope lock(s.m_host);
        // The exchange under the server lock decides which of two racing calls does the work. Load
        // and unload operations test the flag under the same lock, so none can begin after this
        // point.
        if (s.m_bShutDown.exchange(true)) return;
        // A thread that does not end in time is cut off from the server and
        // left to finish its Connect call on its own reference.
        s.m_connect.Stop(10000);
        // Closing before the unload ensures that a connect thread still busy in the driver cannot
        // report into the state being torn down.
        s.m_connect.Close();
        s.UnloadDriverLocked();
    } catch (...) {
        // Destruction goes on regardless.
    }
    // Runs after the server lock is released, because Detach waits for events being relayed on
    // other threads, and such an event may itself need that lock. The Unadvise that follows finds
    // nothing to do after a normal unload, but still lets the driver go if an exception cut the
    // block above short.
    s.m_pEventSink->Detach();
    s.m_pEventSink->Unadvise();
    tessel::ComPtr<IDriverSubstitute> substitute;
    {
        std::lock_guard lock(s.m_csRefs);
        // Swapped into a local so that the companion is released at the end of the function,
        // outside m_csRefs.
        substitute.Swap(s.m_pSubstitute);
    }
}

HRESULT CDriverProxy::LoadDriver(LPCOLESTR bstrProgID) {
    State& s = *m_state;
    if (s.m_bShutDown) return E_FAIL;
    try {
        ServerLockScope lock(s.m_host);
        // Tested again because Shutdown may have completed while this call waited for the server
        // lock; the test before the lock only saves that wait.
        if (s.IsShutDownLocked()) return E_FAIL;
        // A ProgID that does not resolve goes on with the null CLSID, so the
        // failure surfaces as the creation failure below.
        CLSID clsid = GUID_NULL;
        HRESULT hrResolve = CLSIDFromProgID(bstrProgID, &clsid);
        if (FAILED(hrResolve)) {
            clsid = GUID_NULL;
            hrResolve = S_OK;
        }
        std::u16string name;
        if (!ReadDriverDisplayName(clsid, name)) name = bstrProgID ? bstrProgID : u"";

        {
            std::lock_guard refs(s.m_csRefs);
            // Loading the class that is already loaded keeps the running driver and its
            // connection: a second LoadDriver with the same ProgID returns here. A driver passed
            // in through LoadDriverObject never has the flag set, so it is replaced even when its
            // class is the same.
            if (s.m_bLoadedByClsid && clsid == s.m_clsidDriver && s.m_pLoadedDriver &&
                s.m_pDriverDispatch)
                return hrResolve;
        }

        s.m_host.SetServerState(kStateFailed);
        s.UnloadDriverLocked();
        {
            std::lock_guard refs(s.m_csRefs);
            // Recorded before the object is created, so GetDriverClsid names the class last
            // attempted even if creation fails. The unload has cleared m_bLoadedByClsid, so a
            // retry does not mistake that class for a loaded one.
            s.m_clsidDriver = clsid;
        }

        tessel::ComPtr<IUnknown> object;
        // Asking for IID_IDispatch at creation makes a class without automation support fail here,
        // before any driver state is set up.
        const HRESULT hrCreate =
            CoCreateInstance(clsid, nullptr, kCreateContext, IID_IDispatch, object.put_void());
        if (FAILED(hrCreate)) return hrCreate;
        if (!object) return E_NOINTERFACE;

        const HRESULT hr = s.LoadDriverObjectLocked(object.Get());
        if (SUCCEEDED(hr)) {
            // Only now, because LoadDriverObjectLocked starts with an unload that clears both the
            // name and the flag.
            std::lock_guard refs(s.m_csRefs);
            s.m_strDriverName = std::move(name);
            s.m_bLoadedByClsid = true;
        }
        return hr;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CDriverProxy::LoadDriverObject(IUnknown* pObject) {
    State& s = *m_state;
    if (s.m_bShutDown) return E_FAIL;
    try {
        ServerLockScope lock(s.m_host);
        if (s.IsShutDownLocked()) return E_FAIL;
        // The name and the by-CLSID flag stay cleared on this path, so GetDriverName returns an
        // empty string for such a driver.
        return s.LoadDriverObjectLocked(pObject);
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CDriverProxy::UnloadDriver(LONG /*lReserved*/) {
    State& s = *m_state;
    if (s.m_bShutDown) return S_FALSE;
    try {
        ServerLockScope lock(s.m_host);
        if (s.IsShutDownLocked()) return S_FALSE;
        return s.UnloadDriverLocked();
    } catch (...) {
        return S_FALSE;
    }
}

HRESULT CDriverProxy::GetDriverConnected(LONG* plConnected) {
    if (!plConnected) return E_POINTER;
    *plConnected = 0;
    try {
        *plConnected = State::QueryConnected(m_state->ActiveDriver().Get());
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CDriverProxy::GetDriverDispatch(IDispatch** ppDispatch) {
    if (!ppDispatch) return E_POINTER;
    *ppDispatch = nullptr;
    tessel::ComPtr<IDispatch> dispatch = m_state->DriverDispatch();
    // Having no driver is reported as S_FALSE with a null pointer, not as an error; on S_OK the
    // caller owns the reference and must release it.
    if (!dispatch) return S_FALSE;
    *ppDispatch = dispatch.Detach();
    return S_OK;
}

HRESULT CDriverProxy::GetDriverName(BSTR* pbstrName) {
    if (!pbstrName) return E_POINTER;
    *pbstrName = nullptr;
    try {
        std::u16string name;
        {
            // Copied under the lock so that the string allocation happens outside it. An empty
            // name still yields a valid zero-length BSTR and S_OK; a null result means that memory
            // ran out.
            std::lock_guard lock(m_state->m_csRefs);
            name = m_state->m_strDriverName;
        }
        *pbstrName = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
        return *pbstrName ? S_OK : E_OUTOFMEMORY;
    } catch (...) {
        return S_FALSE;
    }
}

HRESULT CDriverProxy::GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) {
    if (!pbstrName || !pbstrInfo) return E_POINTER;
    *pbstrName = nullptr;
    *pbstrInfo = nullptr;
    try {
        tessel::ComPtr<IDriver> driver = m_state->LoadedDriver();
        if (!driver) return S_FALSE;
        // Called on a counted reference without the server lock, so an unload may go on meanwhile;
        // the driver's own result is returned as it is.
        return driver->GetDriverInfo(pbstrName, pbstrInfo);
    } catch (...) {
        return S_FALSE;
    }
}

HRESULT CDriverProxy::SetDriverSetting(WORD wId, const VARIANT* pValue) {
    if (!pValue) return E_POINTER;
    try {
        auto settings = m_state->LoadedDriver().As<IDriverSettings>();
        if (!settings) return E_NOTIMPL;
        const HRESULT hr = settings->SetSetting(wId, *pValue);
        // Only a setting the driver accepted marks the groups; a refused one leaves them as they
        // were.
        if (SUCCEEDED(hr)) m_state->m_host.MarkGroupsActiveListDirty();
        return hr;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CDriverProxy::GetDriverSetting(WORD wId, VARIANT* pValue) {
    if (!pValue) return E_POINTER;
    try {
        auto settings = m_state->LoadedDriver().As<IDriverSettings>();
        if (!settings) return E_NOTIMPL;
        return settings->GetSetting(wId, pValue);
    } catch (...) {
        return E_FAIL;
    }
}

// Asks the driver itself on each call, and turns an exception into 0 since there is no error
// channel. IsDriverConnectedFlag below instead reads the recorded flag without calling the driver.
LONG CDriverProxy::IsDriverConnected() {
    try {
        return State::QueryConnected(m_state->ActiveDriver().Get());
    } catch (...) {
        return 0;
    }
}

bool CDriverProxy::HasLoadedDriver() {
    std::lock_guard lock(m_state->m_csRefs);
    return static_cast<bool>(m_state->m_pLoadedDriver);
}

HRESULT CDriverProxy::GetActiveDriver(IDriver** ppDriver) {
    if (!ppDriver) return E_POINTER;
    *ppDriver = m_state->ActiveDriver().Detach();
    return *ppDriver ? S_OK : S_FALSE;
}

HRESULT CDriverProxy::GetLoadedDriver(IDriver** ppDriver) {
    if (!ppDriver) return E_POINTER;
    *ppDriver = m_state->LoadedDriver().Detach();
    return *ppDriver ? S_OK : S_FALSE;
}

bool CDriverProxy::IsDriverConnectedFlag() const {
    return m_state->m_bDriverConnected.load() != 0;
}

CLSID CDriverProxy::GetDriverClsid() {
    std::lock_guard lock(m_state->m_csRefs);
    return m_state->m_clsidDriver;
}

CDriverSettingsTable& CDriverProxy::GetDriverSettingsTable() {
    // Loading and unloading reattach this table rather than replace it, so the reference outlives
    // driver changes but not the proxy.
    return *m_state->m_pDriverSettingsTable;
}

void CDriverProxy::SetConnectRetryPeriodForTesting(DWORD dwMilliseconds) {
    // A run already started is not affected, since it holds its own constant copy of the period.
    m_state->m_dwRetryPeriodMs = dwMilliseconds;
}
