// libtessel-modbus.so: the exported entry points and self-registration of
// the Modbus TCP driver.
//
// DllRegisterServer writes under HKEY_CLASSES_ROOT (tessel/toolkit/
// driver_component.h): the ProgIDs "Tessel.ModbusTcp.1" and "Tessel.ModbusTcp"
// (with CurVer), the CLSID key with ProgID, VersionIndependentProgID,
// InprocServer32 (this library, ThreadingModel Both), the display name
// "Tessel Modbus TCP Driver" as UserName, and the driver category.
#include "modbus_driver.h"
#include "tessel/com.h"
#include "tessel/toolkit/driver_component.h"

using tessel::modbus::CLSID_TesselModbusTcp;
namespace registration = tessel::registration;

namespace {

const registration::ClassEntries kClass{
    CLSID_TesselModbusTcp,       u"Tessel.ModbusTcp.1",       u"Tessel.ModbusTcp",
    u"Tessel Modbus TCP Driver", u"Tessel Modbus TCP Driver",
};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return tessel::GetDriverClassObject<tessel::modbus::CModbusDriver>(kClass, rclsid, riid, ppv);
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
