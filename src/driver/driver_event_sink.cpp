// The driver event sink: relays a driver's events to the server's clients.
#include "driver/driver_event_sink.h"

#include <new>

#include "tessel/com/ocidl.h"
#include "tessel/toolkit/object.h"

tessel::ComPtr<CDriverEventSink> CDriverEventSink::Create(IDriverProxyHost& host) {
    tessel::ComPtr<CDriverEventSink> sink;
    // The count starts at one in the member initialiser, and Attach takes that reference over
    // without adding another.
    sink.Attach(new (std::nothrow) CDriverEventSink(host));
    return sink;
}

// A driver may keep the sink beyond the server; the module stays loaded
// while it exists.
CDriverEventSink::CDriverEventSink(IDriverProxyHost& host) : m_pServer(&host) {
    tessel::ModuleLock();
}

CDriverEventSink::~CDriverEventSink() {
    tessel::ModuleUnlock();
}

IID CDriverEventSink::EventIid() {
    std::lock_guard lock(m_csIid);
    return m_iidEvents;
}

HRESULT STDMETHODCALLTYPE CDriverEventSink::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == EventIid()) {
        *ppv = static_cast<IDriverEvents*>(this);
        AddRef();
        return S_OK;
    }
    return E_FAIL;
}

ULONG STDMETHODCALLTYPE CDriverEventSink::AddRef() {
    // Relaxed order is enough here, because whoever adds a reference already holds one that keeps
    // the object alive.
    return m_cRef.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG STDMETHODCALLTYPE CDriverEventSink::Release() {
    // The thread that drops the last reference must see the other threads' earlier writes before
    // it deletes the object, hence acquire and release.
    const ULONG n = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
}

HRESULT STDMETHODCALLTYPE CDriverEventSink::OnDriverEvent(LONG lCode, BSTR bstrText) {
    try {
        if (RundownGuard use{m_owner}) {
            m_pServer->FireServerEvent(lCode, bstrText ? bstrText : u"");
        }
    } catch (...) {
        // A failing relay must not reach the driver.
    }
    return S_OK;
}

void CDriverEventSink::Advise(IUnknown* pDriver, REFIID iidEvents) {
    // Must run before m_iidEvents changes: Unadvise looks up the old connection point by the IID
    // stored with the old driver.
    Unadvise();
    if (!pDriver) return;
    m_pDriver = pDriver;
    {
        // Stored before the Advise call below, during which a connection point normally queries
        // the sink for this interface; QueryInterface would refuse an IID not yet stored.
        std::lock_guard lock(m_csIid);
        m_iidEvents = iidEvents;
    }
    tessel::ComPtr<IConnectionPointContainer> container;
    if (FAILED(pDriver->QueryInterface(IID_IConnectionPointContainer, container.put_void())) ||
        !container)
        return;
    tessel::ComPtr<IConnectionPoint> point;
    if (FAILED(container->FindConnectionPoint(iidEvents, point.put())) || !point) return;
    DWORD dwCookie = 0;
    if (SUCCEEDED(point->Advise(static_cast<IDriverEvents*>(this), &dwCookie)))
        m_dwCookie = dwCookie;
}

void CDriverEventSink::Unadvise() {
    if (!m_pDriver) return;
    // The members are emptied first, so a repeated call finds nothing to do, while the local
    // reference keeps the driver alive until its connection point has been told. A cookie of 0
    // means that no advise succeeded.
    tessel::ComPtr<IUnknown> driver = std::move(m_pDriver);
    const DWORD dwCookie = std::exchange(m_dwCookie, 0);
    if (dwCookie == 0) return;
    tessel::ComPtr<IConnectionPointContainer> container;
    if (FAILED(driver->QueryInterface(IID_IConnectionPointContainer, container.put_void())) ||
        !container)
        return;
    tessel::ComPtr<IConnectionPoint> point;
    if (FAILED(container->FindConnectionPoint(EventIid(), point.put())) || !point) return;
    point->Unadvise(dwCookie);
}

void CDriverEventSink::Detach() {
    m_owner.Close();
}
