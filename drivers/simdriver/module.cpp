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
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "sim_driver.h"
#include "tessel/com.h"
#include "tessel/toolkit/strings.h"

using tessel::simdriver::CLSID_TesselSimDriver;

namespace {

constexpr const char16_t* kProgId = u"Tessel.SimDriver.1";
constexpr const char16_t* kVersionIndependentProgId = u"Tessel.SimDriver";
constexpr const char16_t* kDescription = u"Tessel Simulation Driver";
constexpr const char16_t* kDisplayName = u"Tessel Simulation Driver";
constexpr const char16_t* kCategoryDescription = u"Tessel communication drivers";

std::u16string GuidText(REFGUID guid) {
    OLECHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// Sets the string value `name` (null: default) of HKCR\`path`.
LONG SetString(const std::u16string& path, const char16_t* name, std::u16string_view value) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    const std::u16string text(value);
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return rc;
}

// The absolute path of this library.
bool LibraryPath(std::u16string* path) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryPath), &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) return false;
    *path = tessel::ToUtf16(resolved);
    return true;
}

// Joins the multithreaded apartment for the duration of a registration
// call, when the caller has not done so.
class ApartmentScope {
  public:
    ApartmentScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ApartmentScope() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;

  private:
    HRESULT m_hr;
};

HRESULT RegisterCategory(const std::u16string& clsidKey) {
    tessel::ComPtr<ICatRegister> categories;
    if (SUCCEEDED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_ICatRegister, categories.put_void()))) {
        CATEGORYINFO info{};
        info.catid = CATID_TesselDrivers;
        info.lcid = 0x409;
        std::char_traits<char16_t>::copy(info.szDescription, kCategoryDescription,
                                         std::char_traits<char16_t>::length(kCategoryDescription));
        categories->RegisterCategories(1, &info);
        CATID catid = CATID_TesselDrivers;
        HRESULT hr = categories->RegisterClassImplCategories(CLSID_TesselSimDriver, 1, &catid);
        if (SUCCEEDED(hr)) return hr;
    }
    HKEY key = nullptr;
    const std::u16string path =
        clsidKey + u"\\Implemented Categories\\" + GuidText(CATID_TesselDrivers);
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) return SELFREG_E_CLASS;
    RegCloseKey(key);
    return S_OK;
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_TesselSimDriver) return CLASS_E_CLASSNOTAVAILABLE;
    return tessel::GetClassFactory<tessel::simdriver::CSimDriver>(riid, ppv);
}

STDAPI DllCanUnloadNow() {
    return tessel::ModuleCanUnloadNow();
}

STDAPI DllRegisterServer() {
    try {
        std::u16string library;
        if (!LibraryPath(&library)) return SELFREG_E_CLASS;
        ApartmentScope apartment;
        const std::u16string clsid = GuidText(CLSID_TesselSimDriver);
        const std::u16string clsidKey = u"CLSID\\" + clsid;
        const std::u16string progId = kProgId;
        const std::u16string viProgId = kVersionIndependentProgId;
        struct Entry {
            std::u16string key;
            const char16_t* name;
            std::u16string_view value;
        };
        const Entry entries[] = {
            {progId, nullptr, kDescription},
            {progId + u"\\CLSID", nullptr, clsid},
            {viProgId, nullptr, kDescription},
            {viProgId + u"\\CLSID", nullptr, clsid},
            {viProgId + u"\\CurVer", nullptr, progId},
            {clsidKey, nullptr, kDescription},
            {clsidKey + u"\\ProgID", nullptr, progId},
            {clsidKey + u"\\VersionIndependentProgID", nullptr, viProgId},
            {clsidKey + u"\\InprocServer32", nullptr, library},
            {clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Both"},
            {clsidKey + u"\\" + TESSEL_DRIVER_USERNAME_KEY, nullptr, kDisplayName},
        };
        for (const Entry& e : entries) {
            if (SetString(e.key, e.name, e.value) != ERROR_SUCCESS) return SELFREG_E_CLASS;
        }
        return RegisterCategory(clsidKey);
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

STDAPI DllUnregisterServer() {
    try {
        ApartmentScope apartment;
        tessel::ComPtr<ICatRegister> categories;
        if (SUCCEEDED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr,
                                       CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                       categories.put_void()))) {
            CATID catid = CATID_TesselDrivers;
            categories->UnRegisterClassImplCategories(CLSID_TesselSimDriver, 1, &catid);
        }
        const std::u16string clsidKey = u"CLSID\\" + GuidText(CLSID_TesselSimDriver);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, clsidKey.c_str());
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kVersionIndependentProgId);
        return S_OK;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}
