// The pieces every driver component repeats: the IDriver4..IDriver entry
// with the reserved positions stubbed, and the bodies of DllRegisterServer
// and DllUnregisterServer for one class in the driver category.
//
//   class CMyDriver final
//       : public tessel::ComObject<CMyDriver, tessel::DriverInterfaces,
//                                  IDriverItemsActivation, tessel::DispatchImpl,
//                                  tessel::ConnectionPointContainer<IDriverEvents>> {
//     public:
//       // the IDriver..IDriver4 methods of the contract, nothing reserved
//   };
//
//   namespace {
//   const tessel::registration::ClassEntries kClass{
//       CLSID_MyDriver, u"Maker.Driver.1", u"Maker.Driver", u"Maker Driver", u"Maker Driver"};
//   }
//   STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
//       return tessel::GetDriverClassObject<CMyDriver>(kClass, rclsid, riid, ppv);
//   }
//   STDAPI DllCanUnloadNow() { return tessel::ModuleCanUnloadNow(); }
//   STDAPI DllRegisterServer() { return tessel::RegisterDriverClass(kClass); }
//   STDAPI DllUnregisterServer() { return tessel::UnregisterDriverClass(kClass); }
//
// DriverInterfaces answers IID_IDriver4, IID_IDriver3, IID_IDriver2 and
// IID_IDriver with one vtable (tessel::Alias), so a driver lists it once;
// the server never calls the ReservedN positions, which keep the vtable
// layout of tessel/driver.h, and they answer E_NOTIMPL.
//
// GetDriverClassObject is the body of DllGetClassObject for the one class
// of `entries`: E_POINTER for a null ppv, CLASS_E_CLASSNOTAVAILABLE for
// another CLSID, otherwise the class factory of T.
//
// RegisterDriverClass writes the class entries of tessel/toolkit/
// registration.h (with the UserName display name) for the library that
// holds `entries` (so pass an object of the driver's own library) and
// registers the class in CATID_TesselDrivers; UnregisterDriverClass removes
// both.  They answer S_OK or SELFREG_E_CLASS and let no exception out.
#pragma once

#include <string>

#include "tessel/driver.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/registration.h"

namespace tessel {

struct DriverInterfaces : Alias<IDriver4, IDriver3, IDriver2, IDriver> {
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved18() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved20() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved21() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved22() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved23() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved24() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved25() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved26() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved27() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved28() override { return E_NOTIMPL; }
};

inline constexpr char16_t kDriverCategoryDescription[] = u"Tessel communication drivers";

inline HRESULT RegisterDriverClass(const registration::ClassEntries& entries) noexcept {
    try {
        std::u16string library;
        if (!registration::LibraryPathOf(&entries, &library)) return SELFREG_E_CLASS;
        if (registration::WriteClassEntries(entries, library) != ERROR_SUCCESS) {
            return SELFREG_E_CLASS;
        }
        return registration::RegisterClassCategory(entries.clsid, CATID_TesselDrivers,
                                                   kDriverCategoryDescription);
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

inline HRESULT UnregisterDriverClass(const registration::ClassEntries& entries) noexcept {
    try {
        registration::UnregisterClassCategory(entries.clsid, CATID_TesselDrivers);
        registration::DeleteClassEntries(entries);
        return S_OK;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

template <class T>
HRESULT GetDriverClassObject(const registration::ClassEntries& entries, REFCLSID rclsid,
                             REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != entries.clsid) return CLASS_E_CLASSNOTAVAILABLE;
    return GetClassFactory<T>(riid, ppv);
}

}  // namespace tessel
