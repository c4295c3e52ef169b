// CDriverEventSink: the server's IDriverEvents sink, advised on the loaded
// driver's connection point.  OnDriverEvent passes code and text unchanged
// to the server's IServerEvents sinks.
//
// The sink is a counted object of its own: the driver part holds one
// reference, the driver's connection point another while advised.  A driver
// may still hold (and call) the sink after Unadvise or after the server is
// gone, so the way back to the server goes through a Rundown that Detach()
// closes; later events are accepted and dropped.
//
// QueryInterface answers IUnknown and the event IID given to Advise, every
// other IID with E_FAIL and a null pointer.
#pragma once

#include <atomic>
#include <mutex>

#include "driver/driver_proxy.h"
#include "driver/rundown.h"
#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/toolkit/com_ptr.h"

class CDriverEventSink final : public IDriverEvents {
  public:
    // A new sink with one reference, relaying to host.
    static tessel::ComPtr<CDriverEventSink> Create(IDriverProxyHost& host);

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // IDriverEvents
    HRESULT STDMETHODCALLTYPE OnDriverEvent(LONG lCode, BSTR bstrText) override;

    // Unadvises first, then advises on pDriver's connection point for
    // iidEvents.  Failures are accepted silently (the driver then has no
    // events).  Called by the driver-changing operations only, which the
    // server lock serialises.
    void Advise(IUnknown* pDriver, REFIID iidEvents);
    // Unadvises the stored cookie and lets the driver go; failures ignored.
    void Unadvise();
    // Cuts the way back to the server and waits for events being relayed on
    // other threads.  Later events are dropped.
    void Detach();

  private:
    explicit CDriverEventSink(IDriverProxyHost& host);
    ~CDriverEventSink();

    IID EventIid();

    std::atomic<ULONG> m_cRef{1};
    // m_pDriver and m_dwCookie are used only by Advise/Unadvise, which the
    // server lock serialises.
    tessel::ComPtr<IUnknown> m_pDriver;
    DWORD m_dwCookie = 0;
    // Guards m_iidEvents, which QueryInterface reads on driver threads.  A
    // leaf lock.
    std::mutex m_csIid;
    IID m_iidEvents = IID_IDriverEvents;
    // The owning server; reached only inside m_owner.
    IDriverProxyHost* m_pServer;
    Rundown m_owner;
};
