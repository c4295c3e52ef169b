// libtessel-testcomponent.so: one creatable class (ITesselTestValue), a class
// factory, the lock count behind DllCanUnloadNow and self-registration.
#include "components/test_component.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

namespace {

// Live objects plus LockServer(TRUE) calls not yet matched.
std::atomic<LONG> g_lockCount{0};

class TestValue final : public ITesselTestValue {
public:
    TestValue() { ++g_lockCount; }
    ~TestValue() { --g_lockCount; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ITesselTestValue) {
            *ppv = static_cast<ITesselTestValue*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetValue(LONG* pValue) override {
        if (pValue == nullptr) return E_POINTER;
        *pValue = kTestComponentValue;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLockCount(LONG* pCount) override {
        if (pCount == nullptr) return E_POINTER;
        *pCount = g_lockCount.load();
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// A static factory: its references do not keep the library loaded, only
// LockServer does, as for the usual in-process servers.
class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* object = new (std::nothrow) TestValue;
        if (object == nullptr) return E_OUTOFMEMORY;
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) {
            ++g_lockCount;
        } else {
            --g_lockCount;
        }
        return S_OK;
    }
};

Factory g_factory;

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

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
    return g_factory.QueryInterface(riid, ppv);
}

TESSEL_API HRESULT DllCanUnloadNow() { return g_lockCount.load() == 0 ? S_OK : S_FALSE; }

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
        {clsidKey + u"\\InprocServer32", nullptr, Widen(info.dli_fname)},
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
