// libtessel-seriallink-testdriver.so: see serial_link_driver.h.
#include "components/serial_link_driver.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "tessel/driver.h"
#include "tessel/toolkit/dispatch.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/strings.h"

namespace {

class SerialLinkDriver final
    : public tessel::ComObject<SerialLinkDriver, IDriver, tessel::DispatchImpl> {
  public:
    SerialLinkDriver() {
        SetDispatchProperties(
            u"SerialLink",
            {
                {u"Port", 1, VT_BSTR,
                 [this](tessel::Variant& v) {
                     std::lock_guard lock(m_cs);
                     v = tessel::Variant(std::u16string_view(m_port));
                     return S_OK;
                 },
                 [this](const VARIANT& v) {
                     std::lock_guard lock(m_cs);
                     m_port.assign(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal));
                     ++m_puts;
                     return S_OK;
                 }},
                {u"Timeout", 2, VT_I4, Getter(m_timeout), Setter(m_timeout)},
                {u"Parity", 3, VT_I2, Getter(m_parity), Setter(m_parity)},
                {u"StopBits", 4, VT_I2, Getter(m_stopBits), Setter(m_stopBits)},
                tessel::DispatchProperty(u"PutCount", 5, VT_I4,
                                         [this](tessel::Variant& v) {
                                             v = tessel::Variant(static_cast<LONG>(m_puts.load()));
                                             return S_OK;
                                         })
                    .Hidden(),
            });
    }

    // ---- IDriver ---------------------------------------------------------
    HRESULT STDMETHODCALLTYPE GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) override {
        if (pbstrName == nullptr || pbstrInfo == nullptr) return E_POINTER;
        *pbstrName = SysAllocString(u"SerialLink");
        *pbstrInfo = SysAllocString(u"2.10");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsConnected(LONG* plConnected) override {
        if (plConnected == nullptr) return E_POINTER;
        *plConnected = m_connected.load() ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Connect(LONG lConnect) override {
        m_connected.store(lConnect != 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetItemIDs(VARIANT* pvItemIDs, LONG* plCount) override {
        if (pvItemIDs != nullptr) VariantInit(pvItemIDs);
        if (plCount != nullptr) *plCount = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RemoveItem(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CompareItems(DWORD, DWORD, SHORT* pnOrder) override {
        if (pnOrder != nullptr) *pnOrder = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CanJoinBlock(DWORD, DWORD, LONG* plStop, SHORT* pnCount) override {
        if (plStop != nullptr) *plStop = 1;
        if (pnCount != nullptr) *pnCount = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Read(DWORD, DWORD, VARIANT*, DWORD*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Write(DWORD, DWORD, VARIANT*, DWORD*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE SetItemType(DWORD, VARTYPE*) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddItem(BSTR, VARTYPE*, DWORD* phItem, WORD) override {
        if (phItem != nullptr) *phItem = 0;
        return E_FAIL;
    }

  private:
    template <class T>
    tessel::DispatchProperty::Getter Getter(std::atomic<T>& field) {
        return [&field](tessel::Variant& v) {
            v = tessel::Variant(field.load());
            return S_OK;
        };
    }
    template <class T>
    tessel::DispatchProperty::Setter Setter(std::atomic<T>& field) {
        return [this, &field](const VARIANT& v) {
            if constexpr (sizeof(T) == sizeof(SHORT)) {
                field.store(v.iVal);
            } else {
                field.store(v.lVal);
            }
            ++m_puts;
            return S_OK;
        };
    }

    // Guards m_port; a leaf lock.
    std::mutex m_cs;
    std::u16string m_port;
    std::atomic<LONG> m_timeout{0};
    std::atomic<SHORT> m_parity{0};
    std::atomic<SHORT> m_stopBits{0};
    std::atomic<LONG> m_puts{0};
    std::atomic<bool> m_connected{false};
};

std::u16string GuidText(REFGUID guid) {
    OLECHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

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
    if (rclsid != CLSID_SerialLinkTestDriver) return CLASS_E_CLASSNOTAVAILABLE;
    return tessel::GetClassFactory<SerialLinkDriver>(riid, ppv);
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
    const std::u16string clsid = GuidText(CLSID_SerialLinkTestDriver);
    const std::u16string clsidKey = u"CLSID\\" + clsid;
    const std::u16string progId = kSerialLinkProgId;
    struct Entry {
        std::u16string key;
        const char16_t* name;
        std::u16string value;
    };
    const Entry entries[] = {
        {progId, nullptr, u"Serial Link test driver"},
        {progId + u"\\CLSID", nullptr, clsid},
        {clsidKey, nullptr, u"Serial Link test driver"},
        {clsidKey + u"\\ProgID", nullptr, progId},
        {clsidKey + u"\\UserName", nullptr, u"Serial Link test driver"},
        {clsidKey + u"\\InprocServer32", nullptr, tessel::ToUtf16(info.dli_fname)},
        {clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Both"},
    };
    for (const Entry& e : entries) {
        if (SetString(e.key, e.name, e.value) != ERROR_SUCCESS) return SELFREG_E_CLASS;
    }
    return S_OK;
}

TESSEL_API HRESULT DllUnregisterServer() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"CLSID\\" + GuidText(CLSID_SerialLinkTestDriver)).c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kSerialLinkProgId);
    return S_OK;
}
