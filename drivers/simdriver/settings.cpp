#include "settings.h"

#include <iterator>

#include "properties.h"
#include "tessel/opcda.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/strings.h"

namespace tessel::simdriver {

namespace {

constexpr SettingInfo kSettings[] = {
    {u"IndexOffset", u"IndexOffset", kDispIndexOffset, VT_I2, OPC_READABLE | OPC_WRITEABLE},
    {u"Latency", u"Latency", kDispLatency, VT_I4, OPC_READABLE | OPC_WRITEABLE},
    {u"ReadCalls", u"ReadCalls", kDispReadCalls, VT_I4, OPC_READABLE},
};
constexpr LONG kSettingCount = static_cast<LONG>(std::size(kSettings));

HRESULT CopyText(const char16_t* text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = SysAllocString(text);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

class CSimSetting final : public ComObject<CSimSetting, IDriverSetting> {
  public:
    explicit CSimSetting(const SettingInfo& info) : m_info(info) {}

    HRESULT STDMETHODCALLTYPE GetPropertyName(BSTR* pbstrName) override {
        return CopyText(m_info.property, pbstrName);
    }
    HRESULT STDMETHODCALLTYPE GetName(BSTR* pbstrName) override {
        return CopyText(m_info.name, pbstrName);
    }
    HRESULT STDMETHODCALLTYPE GetAccessRights(DWORD* pdwAccessRights) override {
        if (pdwAccessRights == nullptr) return E_POINTER;
        *pdwAccessRights = m_info.accessRights;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDispID(DISPID* pDispID) override {
        if (pDispID == nullptr) return E_POINTER;
        *pDispID = m_info.dispid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataType(VARTYPE* pvtType) override {
        if (pvtType == nullptr) return E_POINTER;
        *pvtType = m_info.type;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved12() override { return E_NOTIMPL; }

  private:
    const SettingInfo& m_info;  // an entry of kSettings
};

class CSimSettingList final : public ComObject<CSimSettingList, IDriverSettingList> {
  public:
    // vIndex: a number 1..Count (any type that converts to VT_I4), or a
    // name compared without case.
    HRESULT STDMETHODCALLTYPE Item(VARIANT vIndex, IDriverSetting** ppSetting) override {
        if (ppSetting == nullptr) return E_POINTER;
        *ppSetting = nullptr;
        const SettingInfo* found = nullptr;
        if (vIndex.vt == VT_BSTR) {
            for (const SettingInfo& s : kSettings) {
                if (EqualsNoCase(View(vIndex.bstrVal), s.name)) found = &s;
            }
        } else {
            Variant number;
            if (FAILED(VariantChangeType(&number, &vIndex, 0, VT_I4))) return E_INVALIDARG;
            if (number.lVal >= 1 && number.lVal <= kSettingCount)
                found = &kSettings[number.lVal - 1];
        }
        if (found == nullptr) return E_INVALIDARG;
        ComPtr<CSimSetting> setting;
        HRESULT hr = CreateComObject(&setting, *found);
        if (FAILED(hr)) return hr;
        return setting.CopyTo(ppSetting);
    }
    HRESULT STDMETHODCALLTYPE Count(LONG* plCount) override {
        if (plCount == nullptr) return E_POINTER;
        *plCount = kSettingCount;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
};

}  // namespace

HRESULT CreateSettingList(IDriverSettingList** ppList) {
    if (ppList == nullptr) return E_POINTER;
    *ppList = nullptr;
    ComPtr<CSimSettingList> list;
    HRESULT hr = CreateComObject(&list);
    if (FAILED(hr)) return hr;
    return list.CopyTo(ppList);
}

}  // namespace tessel::simdriver
