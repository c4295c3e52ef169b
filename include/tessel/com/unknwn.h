// IUnknown, IClassFactory, IMalloc, the standard enumerators and the
// interface-identifier plumbing shared by every interface declaration.
#pragma once

#include "tessel/com/error.h"
#include "tessel/com/types.h"

#include <type_traits>

// Declares an interface identifier as a constant usable anywhere.
#define TESSEL_DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

namespace tessel {
// Maps an interface type to its IID, so templates (smart pointers, object
// roots, IID_PPV_ARGS) can find it: `tessel::uuidof<IOPCServer>()`.
template <class T>
struct InterfaceTraits;
template <class T>
constexpr const IID& uuidof() noexcept {
    return InterfaceTraits<T>::iid;
}
}  // namespace tessel

// Binds an interface type to its IID constant; place at global scope.
#define TESSEL_INTERFACE_IID(Itf, iidConst)      \
    template <>                                  \
    struct tessel::InterfaceTraits<Itf> {        \
        static constexpr const IID& iid = iidConst; \
    }

// Argument pair for QueryInterface-style calls: IID_PPV_ARGS(&pItf).
#define IID_PPV_ARGS(pp) \
    ::tessel::uuidof<std::remove_pointer_t<std::remove_pointer_t<decltype(pp)>>>(), reinterpret_cast<void**>(pp)

TESSEL_DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IMalloc, 0x00000002, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IEnumUnknown, 0x00000100, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IEnumString, 0x00000101, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IEnumGUID, 0x0002E000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
#define IID_IEnumCLSID IID_IEnumGUID

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

    // Typed QueryInterface, as the standard headers offer it.
    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(::tessel::uuidof<Q>(), reinterpret_cast<void**>(pp));
    }

protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;
TESSEL_INTERFACE_IID(IUnknown, IID_IUnknown);

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                     void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
using LPCLASSFACTORY = IClassFactory*;
TESSEL_INTERFACE_IID(IClassFactory, IID_IClassFactory);

struct IMalloc : IUnknown {
    virtual void* STDMETHODCALLTYPE Alloc(SIZE_T cb) = 0;
    virtual void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) = 0;
    virtual void STDMETHODCALLTYPE Free(void* pv) = 0;
    virtual SIZE_T STDMETHODCALLTYPE GetSize(void* pv) = 0;
    virtual int STDMETHODCALLTYPE DidAlloc(void* pv) = 0;
    virtual void STDMETHODCALLTYPE HeapMinimize() = 0;
};
TESSEL_INTERFACE_IID(IMalloc, IID_IMalloc);

struct IEnumUnknown : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumUnknown** ppenum) = 0;
};
TESSEL_INTERFACE_IID(IEnumUnknown, IID_IEnumUnknown);

struct IEnumString : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumString** ppenum) = 0;
};
using LPENUMSTRING = IEnumString*;
TESSEL_INTERFACE_IID(IEnumString, IID_IEnumString);

struct IEnumGUID : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, GUID* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumGUID** ppenum) = 0;
};
using IEnumCLSID = IEnumGUID;
using IEnumCATID = IEnumGUID;
using LPENUMGUID = IEnumGUID*;
TESSEL_INTERFACE_IID(IEnumGUID, IID_IEnumGUID);
