// Exports of libtessel-substitute.so: class object, unload check and
// self-registration (CLSID, InprocServer32 with ThreadingModel "Both",
// ProgIDs).  The companion is not a driver and is not put in the driver
// category.
#include <dlfcn.h>

#include <string>

#include "substitute_driver.h"
#include "tessel/toolkit/strings.h"

namespace {

constexpr OLECHAR kProgId[] = u"Tessel.DriverSubstitute.1";
constexpr OLECHAR kVersionIndependentProgId[] = u"Tessel.DriverSubstitute";
constexpr OLECHAR kDescription[] = u"Tessel driver substitute";

std::u16string ClsidText() {
    OLECHAR sz[40] = {};
    StringFromGUID2(CLSID_TesselDriverSubstitute, sz, 40);
    return sz;
}

LONG SetString(const std::u16string& key, const OLECHAR* name, const std::u16string& value) {
    HKEY hKey = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_WRITE, nullptr, &hKey, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(OLECHAR)));
    RegCloseKey(hKey);
    return rc;
}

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
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 || !info.dli_fname)
            return E_FAIL;
        const std::u16string clsid = ClsidText();
        const std::u16string clsidKey = u"CLSID\\" + clsid;
        const std::u16string progId = kProgId;
        const std::u16string viProgId = kVersionIndependentProgId;
        struct Entry {
            std::u16string key;
            const OLECHAR* name;
            std::u16string value;
        };
        const Entry entries[] = {
            {clsidKey, nullptr, kDescription},
            {clsidKey + u"\\InprocServer32", nullptr, tessel::ToUtf16(info.dli_fname)},
            {clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Both"},
            {clsidKey + u"\\ProgID", nullptr, progId},
            {clsidKey + u"\\VersionIndependentProgID", nullptr, viProgId},
            {progId, nullptr, kDescription},
            {progId + u"\\CLSID", nullptr, clsid},
            {viProgId, nullptr, kDescription},
            {viProgId + u"\\CLSID", nullptr, clsid},
            {viProgId + u"\\CurVer", nullptr, progId},
        };
        for (const Entry& e : entries) {
            if (SetString(e.key, e.name, e.value) != ERROR_SUCCESS) return SELFREG_E_CLASS;
        }
        return S_OK;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

TESSEL_API HRESULT DllUnregisterServer() {
    try {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"CLSID\\" + ClsidText()).c_str());
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kVersionIndependentProgId);
        return S_OK;
    } catch (...) {
        return E_FAIL;
    }
}
