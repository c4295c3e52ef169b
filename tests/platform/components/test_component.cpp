// libtessel-testcomponent.so: one creatable class (ITesselTestValue) on the
// toolkit's object root and class factory, DllCanUnloadNow from the module
// lock count, and self-registration.
#include "components/test_component.h"

#include <dlfcn.h>

#include <string>

#include "tessel/toolkit/object.h"
#include "tessel/toolkit/strings.h"

namespace {

class TestValue final : public tessel::ComObject<TestValue, ITesselTestValue> {
  public:
    HRESULT STDMETHODCALLTYPE GetValue(LONG* pValue) override {
        if (pValue == nullptr) return E_POINTER;
        *pValue = kTestComponentValue;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLockCount(LONG* pCount) override {
        if (pCount == nullptr) return E_POINTER;
        *pCount = tessel::ModuleLockCount();
        return S_OK;
    }
};

// Sets the string value `name` (null: default) of HKCR\`path`.
LONG SetString(const std::u16string& path, const char16_t* name, const std::u16string& value) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return rc;
}

}  // namespace

TESSEL_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_TesselTestComponent) return CLASS_E_CLASSNOTAVAILABLE;
    return tessel::GetClassFactory<TestValue>(riid, ppv);
}

TESSEL_API HRESULT DllCanUnloadNow() {
    return tessel::ModuleCanUnloadNow();
}

TESSEL_API HRESULT DllRegisterServer() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 ||
        info.dli_fname == nullptr) {
        return E_FAIL;
    }
    const std::u16string clsidKey = kTestComponentClsidKey;
    const std::u16string clsid = clsidKey.substr(6);
    const std::u16string progId = kTestComponentProgId;
    const std::u16string viProgId = kTestComponentVersionIndependentProgId;
    struct Entry {
        std::u16string key;
        const char16_t* name;
        std::u16string value;
    };
    const Entry entries[] = {
        {progId, nullptr, u"Tessel test component"},
        {progId + u"\\CLSID", nullptr, clsid},
        {viProgId, nullptr, u"Tessel test component"},
        {viProgId + u"\\CLSID", nullptr, clsid},
        {viProgId + u"\\CurVer", nullptr, progId},
        {clsidKey, nullptr, u"Tessel test component"},
        {clsidKey + u"\\ProgID", nullptr, progId},
        {clsidKey + u"\\VersionIndependentProgID", nullptr, viProgId},
        {clsidKey + u"\\InprocServer32", nullptr, tessel::ToUtf16(info.dli_fname)},
        {clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Both"},
    };
    for (const Entry& e : entries) {
        if (SetString(e.key, e.name, e.value) != ERROR_SUCCESS) return SELFREG_E_CLASS;
    }
    return S_OK;
}

TESSEL_API HRESULT DllUnregisterServer() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kTestComponentClsidKey);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kTestComponentProgId);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kTestComponentVersionIndependentProgId);
    return S_OK;
}
