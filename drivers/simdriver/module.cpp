// libtessel-simdriver.so: the exported entry points and self-registration.
//
// DllRegisterServer writes under HKEY_CLASSES_ROOT:
//   Tessel.SimDriver.1                    = "Tessel Simulation Driver"
//   Tessel.SimDriver.1\CLSID              = {38AC0906-6D65-4B75-9CEE-B9908495F2AE}
//   Tessel.SimDriver                      = "Tessel Simulation Driver"
//   Tessel.SimDriver\CLSID                = {38AC0906-...}
//   Tessel.SimDriver\CurVer               = Tessel.SimDriver.1
//   CLSID\{38AC0906-...}                  = "Tessel Simulation Driver"
//   CLSID\{...}\ProgID                    = Tessel.SimDriver.1
//   CLSID\{...}\VersionIndependentProgID  = Tessel.SimDriver
//   CLSID\{...}\InprocServer32            = absolute path of this library,
//                                           ThreadingModel = Both
//   CLSID\{...}\UserName                  = "Tessel Simulation Driver"
//   CLSID\{...}\Implemented Categories\{CATID_TesselDrivers}
// The category entry goes through the standard component category manager;
// when that cannot be created the key is written directly.
#include "sim_driver.h"
#include "tessel/com.h"
#include "tessel/toolkit/driver_component.h"

using tessel::simdriver::CLSID_TesselSimDriver;
namespace registration = tessel::registration;

namespace {

const registration::ClassEntries kClass{
    CLSID_TesselSimDriver,       u"Tessel.SimDriver.1",       u"Tessel.SimDriver",
    u"Tessel Simulation Driver", u"Tessel Simulation Driver",
};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return tessel::GetDriverClassObject<tessel::simdriver::CSimDriver>(kClass, rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() {
    return tessel::ModuleCanUnloadNow();
}

STDAPI DllRegisterServer() {
    return tessel::RegisterDriverClass(kClass);
}

STDAPI DllUnregisterServer() {
    return tessel::UnregisterDriverClass(kClass);
}
