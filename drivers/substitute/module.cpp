// Exports of libtessel-substitute.so: class object, unload check and
// self-registration (CLSID, InprocServer32 with ThreadingModel "Both",
// ProgIDs).  The companion is not a driver and is not put in the driver
// category.
#include <string>

#include "substitute_driver.h"
#include "tessel/toolkit/registration.h"

namespace registration = tessel::registration;

namespace {

const registration::ClassEntries kClass{
    CLSID_TesselDriverSubstitute,
    u"Tessel.DriverSubstitute.1",
    u"Tessel.DriverSubstitute",
    u"Tessel driver substitute",
};

}  // namespace

TESSEL_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_TesselDriverSubstitute) return CLASS_E_CLASSNOTAVAILABLE;
    return tessel::GetClassFactory<CSubstituteDriver>(riid, ppv);
}

TESSEL_API HRESULT DllCanUnloadNow() {
    return tessel::ModuleCanUnloadNow();
}

TESSEL_API HRESULT DllRegisterServer() {
    try {
        std::u16string library;
        if (!registration::LibraryPathOf(&kClass, &library)) return E_FAIL;
        return registration::WriteClassEntries(kClass, library) == ERROR_SUCCESS
                   ? S_OK
                   : SELFREG_E_CLASS;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

TESSEL_API HRESULT DllUnregisterServer() {
    try {
        registration::DeleteClassEntries(kClass);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}
