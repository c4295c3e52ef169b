// IServerAdmin (and IServerAdmin2, the same table) of COpcServer: each entry
// forwards to the driver part (CDriverProxy), which checks its pointers and
// takes the server lock where the driver changes.
//
// GetInstalledDrivers lists the driver category through the category
// manager (driver_discovery.h); Get/SetConfiguration hand the configuration
// text out and apply it (src/config/).
#include <string>

#include "driver/driver_discovery.h"
#include "server/opc_server.h"

HRESULT STDMETHODCALLTYPE COpcServer::GetDriverConnected(LONG* plConnected) {
    return m_driver.GetDriverConnected(plConnected);
}

HRESULT STDMETHODCALLTYPE COpcServer::ConnectDriver(BOOL bConnect) {
    return m_driver.ConnectDriver(bConnect);
}

HRESULT STDMETHODCALLTYPE COpcServer::GetInstalledDrivers(VARIANT* pvDrivers) {
    return ::GetInstalledDrivers(m_catidDrivers, pvDrivers);
}

HRESULT STDMETHODCALLTYPE COpcServer::LoadDriver(BSTR bstrProgID) {
    return m_driver.LoadDriver(bstrProgID);
}

HRESULT STDMETHODCALLTYPE COpcServer::UnloadDriver(LONG lReserved) {
    return m_driver.UnloadDriver(lReserved);
}

HRESULT STDMETHODCALLTYPE COpcServer::GetDriverDispatch(IDispatch** ppDispatch) {
    return m_driver.GetDriverDispatch(ppDispatch);
}

HRESULT STDMETHODCALLTYPE COpcServer::GetDriverName(BSTR* pbstrName) {
    return m_driver.GetDriverName(pbstrName);
}

HRESULT STDMETHODCALLTYPE COpcServer::GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) {
    // Both pointers are checked before the driver is asked.
    if (pbstrName == nullptr || pbstrInfo == nullptr) return E_POINTER;
    return m_driver.GetDriverInfo(pbstrName, pbstrInfo);
}

HRESULT STDMETHODCALLTYPE COpcServer::SetConfiguration(BSTR bstrText) {
    // The text is applied from a copy of its own (a null BSTR is empty).
    std::u16string text;
    try {
        if (bstrText != nullptr) text.assign(bstrText, SysStringLen(bstrText));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return ApplyConfiguration(text);
}

HRESULT STDMETHODCALLTYPE COpcServer::GetConfiguration(BSTR* pbstrText) {
    if (pbstrText == nullptr) return E_POINTER;
    *pbstrText = nullptr;
    std::u16string text;
    const HRESULT hr = BuildConfiguration(text);
    // Only a complete text is handed out: S_FALSE (no driver, or no
    // IDispatch of it) leaves the output null.
    if (hr != S_OK) return hr;
    *pbstrText = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *pbstrText != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE COpcServer::SetDriverSetting(WORD wSetting, VARIANT vValue) {
    return m_driver.SetDriverSetting(wSetting, &vValue);
}

HRESULT STDMETHODCALLTYPE COpcServer::GetDriverSetting(WORD wSetting, VARIANT* pvValue) {
    return m_driver.GetDriverSetting(wSetting, pvValue);
}

HRESULT STDMETHODCALLTYPE COpcServer::LoadDriverObject(IUnknown* pDriver) {
    return m_driver.LoadDriverObject(pDriver);
}

HRESULT STDMETHODCALLTYPE COpcServer::IsSubstituteActive(VARIANT_BOOL* pbActive) {
    return m_driver.IsSubstituteActive(pbActive);
}

HRESULT STDMETHODCALLTYPE COpcServer::UseSubstitute(SHORT nUse) {
    return m_driver.UseSubstitute(nUse);
}
