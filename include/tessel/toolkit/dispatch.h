// IDispatch with type information from a property table, for drivers and
// other components that expose named properties.
//
//   class CSimDriver : public tessel::ComObject<CSimDriver, IDriver4, ..., tessel::DispatchImpl> {
//   public:
//       CSimDriver() {
//           SetDispatchProperties(u"SimDriver", {
//               {u"BlockSize", 1, VT_I4,
//                [this](tessel::Variant& v) { v = tessel::Variant(m_blockSize); return S_OK; },
//                [this](const VARIANT& v) { return SetBlockSize(v.lVal); }},
//               tessel::DispatchProperty(u"ReadCalls", 10, VT_I4, getReadCalls).Hidden(),
//           });
//       }
//   };
//
// IDispatch:
//   GetIDsOfNames  names compared without case (riid must be IID_NULL);
//                  DISP_E_UNKNOWNNAME for unknown names and for every name
//                  after the first (properties take no named arguments).
//   Invoke         DISPATCH_PROPERTYGET (also DISPATCH_METHOD with no
//                  arguments): the getter's value converted to the declared
//                  type.  DISPATCH_PROPERTYPUT/PUTREF: exactly one argument
//                  (named DISPID_PROPERTYPUT or unnamed), converted to the
//                  declared type with VariantChangeType before the setter
//                  sees it; a failed conversion returns its error with
//                  *puArgErr = 0.  DISP_E_MEMBERNOTFOUND for an unknown
//                  DISPID and for a put without setter; DISP_E_BADPARAMCOUNT,
//                  DISP_E_PARAMNOTFOUND, DISP_E_NONAMEDARGS for wrong
//                  arguments; a failing getter or setter returns its own
//                  HRESULT; an exception becomes DISP_E_EXCEPTION (EXCEPINFO
//                  scode E_FAIL).  VT_VARIANT properties take any value as is.
// ITypeInfo (GetTypeInfo(0)): TKIND_DISPATCH with one FUNCDESC per getter
//   (INVOKE_PROPERTYGET, result type vt) and one per setter
//   (INVOKE_PROPERTYPUT, one VT parameter), in table order, with
//   FUNCFLAG_FHIDDEN for hidden properties; GetDocumentation/GetNames give
//   the names (MEMBERID_NIL: the type name), GetIDsOfNames and Invoke work
//   as above (Invoke's pvInstance is the object's IDispatch*), the Release*
//   functions free what the Get* functions returned.  Everything else
//   answers E_NOTIMPL.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/com/oaidl.h"
#include "tessel/toolkit/export.h"
#include "tessel/toolkit/values.h"

namespace tessel {

struct DispatchProperty {
    using Getter = std::function<HRESULT(Variant& value)>;
    using Setter = std::function<HRESULT(const VARIANT& value)>;

    DispatchProperty() = default;
    DispatchProperty(std::u16string name, DISPID dispid, VARTYPE vt, Getter get, Setter put = {})
        : name(std::move(name)), dispid(dispid), vt(vt), get(std::move(get)), put(std::move(put)) {}

    // Marks the property hidden (FUNCFLAG_FHIDDEN): `{...}.Hidden()`.
    DispatchProperty Hidden() && {
        hidden = true;
        return std::move(*this);
    }
    // Sets the doc string GetDocumentation returns.
    DispatchProperty Describe(std::u16string text) && {
        description = std::move(text);
        return std::move(*this);
    }

    std::u16string name;
    DISPID dispid = 0;
    VARTYPE vt = VT_EMPTY;
    // Fills the value (any type; converted to vt afterwards).  Required.
    Getter get;
    // Receives the value already converted to vt.  Empty: read-only.
    Setter put;
    bool hidden = false;
    std::u16string description;  // GetDocumentation's doc string
};

// The immutable description of a property table, shared by the dispatch
// object and its type information.
struct DispatchTypeData;

// Creates an ITypeInfo over a property table (the accessors are ignored).
TESSEL_TOOLKIT_API HRESULT CreateDispatchTypeInfo(std::u16string typeName,
                                                  const std::vector<DispatchProperty>& properties,
                                                  const GUID& typeGuid, ITypeInfo** ppTypeInfo);

// An IDispatch entry for tessel::ComObject; it answers IID_IDispatch.
class TESSEL_TOOLKIT_API DispatchImpl : public IDispatch {
  public:
    static void* TesselQueryEntry(DispatchImpl* self, REFIID riid) noexcept;

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                            LCID lcid, DISPID* rgDispId) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                     DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                     EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  protected:
    DispatchImpl() noexcept;
    ~DispatchImpl();

    // Installs the table; call once, from the constructor or FinalConstruct,
    // before the object is handed out.  E_INVALIDARG when a property has no
    // getter or when names (without case) or DISPIDs repeat.
    HRESULT SetDispatchProperties(std::u16string typeName, std::vector<DispatchProperty> properties,
                                  const GUID& typeGuid = GUID_NULL);

  private:
    std::shared_ptr<const DispatchTypeData> m_type;
    std::vector<DispatchProperty> m_properties;
};

}  // namespace tessel
