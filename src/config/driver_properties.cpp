#include "config/driver_properties.h"

#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/values.h"

namespace {

constexpr LCID kReadLocale = 0x0800;  // LOCALE_SYSTEM_DEFAULT
constexpr LCID kPutLocale = 0x0400;   // LOCALE_USER_DEFAULT

// The type information's function table entries, released on scope exit.
class FuncDescScope {
  public:
    FuncDescScope(ITypeInfo* info, UINT index) : m_info(info) {
        if (FAILED(info->GetFuncDesc(index, &m_desc))) m_desc = nullptr;
    }
    ~FuncDescScope() {
        if (m_desc != nullptr) m_info->ReleaseFuncDesc(m_desc);
    }
    FuncDescScope(const FuncDescScope&) = delete;
    FuncDescScope& operator=(const FuncDescScope&) = delete;
    const FUNCDESC* get() const noexcept { return m_desc; }

  private:
    ITypeInfo* m_info;
    FUNCDESC* m_desc = nullptr;
};

UINT FunctionCount(ITypeInfo* info) {
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr)) || attr == nullptr) return 0;
    const UINT count = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    return count;
}

// The property's value as text; empty when the get or the conversion fails.
std::u16string PropertyText(IDispatch* pDispatch, MEMBERID memid) {
    DISPPARAMS noArgs{};
    tessel::Variant result;
    if (FAILED(pDispatch->Invoke(memid, IID_NULL, kReadLocale, DISPATCH_PROPERTYGET, &noArgs,
                                 &result, nullptr, nullptr))) {
        return {};
    }
    if (FAILED(result.ChangeType(VT_BSTR)) || result.vt != VT_BSTR) return {};
    if (result.bstrVal == nullptr) return {};
    return std::u16string(result.bstrVal, SysStringLen(result.bstrVal));
}

}  // namespace

std::vector<ConfigProperty> ReadDriverProperties(IDispatch* pDispatch) {
    std::vector<ConfigProperty> properties;
    if (pDispatch == nullptr) return properties;
    tessel::ComPtr<ITypeInfo> info;
    if (FAILED(pDispatch->GetTypeInfo(0, kReadLocale, info.put())) || !info) return properties;

    const UINT count = FunctionCount(info.Get());
    for (UINT i = 0; i < count; ++i) {
        MEMBERID memid = 0;
        {
            FuncDescScope desc(info.Get(), i);
            if (desc.get() == nullptr) continue;
            if (desc.get()->invkind != INVOKE_PROPERTYGET) continue;
            if ((desc.get()->wFuncFlags & FUNCFLAG_FHIDDEN) != 0) continue;
            memid = desc.get()->memid;
        }
        tessel::Bstr name;
        if (FAILED(info->GetDocumentation(memid, name.put(), nullptr, nullptr, nullptr))) {
            name.Attach(nullptr);
        }
        properties.push_back({std::u16string(name.view()), PropertyText(pDispatch, memid)});
    }
    return properties;
}

void PutDriverProperty(IDispatch* pDispatch, const std::u16string& name,
                       const std::u16string& value) {
    if (pDispatch == nullptr) return;
    std::u16string nameCopy = name;
    LPOLESTR names[] = {nameCopy.data()};
    DISPID dispid = 0;
    if (FAILED(pDispatch->GetIDsOfNames(IID_NULL, names, 1, kPutLocale, &dispid))) return;

    tessel::Variant argument{std::u16string_view(value)};
    if (argument.vt != VT_BSTR) return;  // out of memory
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{};
    params.rgvarg = &argument;
    params.rgdispidNamedArgs = &named;
    params.cArgs = 1;
    params.cNamedArgs = 1;
    (void)pDispatch->Invoke(dispid, IID_NULL, kPutLocale, DISPATCH_PROPERTYPUT, &params, nullptr,
                            nullptr, nullptr);
}
