// Owning wrappers for COM references, task memory, BSTRs and VARIANTs:
// with these no code calls Release, CoTaskMemFree, SysFreeString or
// VariantClear by hand.
//
//   tessel::ComPtr<IOPCServer> server;
//   HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
//                                 IID_IOPCServer, server.put_void());
//   auto common = server.As<IOPCCommon>();      // QueryInterface, null on failure
//   if (common) common->SetClientName(u"me");
//   return server.CopyTo(ppServer);             // AddRef'd out-parameter
//
// This header also brings TaskMem (tessel/toolkit/task_mem.h) and Bstr /
// Variant (tessel/toolkit/values.h).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "tessel/com/unknwn.h"
#include "tessel/toolkit/task_mem.h"
#include "tessel/toolkit/values.h"

namespace tessel {

// A counted reference to a COM interface (or to a class implementing one).
// Copies AddRef, destruction Releases; moves transfer without either.
template <class T>
class ComPtr {
  public:
    using InterfaceType = T;

    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes a new reference to p (AddRef).  Use Attach to adopt one.
    ComPtr(T* p) noexcept : m_p(p) { InternalAddRef(); }
    ComPtr(const ComPtr& other) noexcept : m_p(other.m_p) { InternalAddRef(); }
    ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(const ComPtr<U>& other)
    noexcept : m_p(other.Get()) { InternalAddRef(); }
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(ComPtr<U>&& other)
    noexcept : m_p(other.Detach()) {}
    ~ComPtr() { InternalRelease(); }

    ComPtr& operator=(const ComPtr& other) noexcept {
        ComPtr(other).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        ComPtr(std::move(other)).Swap(*this);
        return *this;
    }
    ComPtr& operator=(T* p) noexcept {
        ComPtr(p).Swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // Address for an out-parameter, after releasing the current reference:
    //   factory->CreateInstance(nullptr, IID_IFoo, foo.put_void());
    T** put() noexcept {
        Reset();
        return &m_p;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
    T** ReleaseAndGetAddressOf() noexcept { return put(); }
    // Address of the pointer without releasing (for in/out parameters).
    T** GetAddressOf() noexcept { return &m_p; }

    // Adopts a reference without AddRef.
    void Attach(T* p) noexcept {
        InternalRelease();
        m_p = p;
    }
    // Gives up the reference without Release.
    [[nodiscard]] T* Detach() noexcept { return std::exchange(m_p, nullptr); }
    void Reset() noexcept {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    void Swap(ComPtr& other) noexcept { std::swap(m_p, other.m_p); }

    // Hands an AddRef'd copy to an out-parameter; E_POINTER for null pp.
    template <class U>
    requires std::is_convertible_v<T*, U*> HRESULT CopyTo(U** pp)
    const noexcept {
        if (!pp) return E_POINTER;
        *pp = m_p;
        if (m_p) m_p->AddRef();
        return S_OK;
    }
    // QueryInterface into an out-parameter.
    HRESULT CopyTo(REFIID riid, void** ppv) const noexcept {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!m_p) return E_NOINTERFACE;
        return m_p->QueryInterface(riid, ppv);
    }

    // QueryInterface for Q: the new reference, or null.
    template <class Q>
    ComPtr<Q> As() const noexcept {
        ComPtr<Q> q;
        if (m_p) m_p->QueryInterface(uuidof<Q>(), q.put_void());
        return q;
    }
    // QueryInterface for Q with the HRESULT.
    template <class Q>
    HRESULT As(ComPtr<Q>* out) const noexcept {
        if (!out) return E_POINTER;
        out->Reset();
        if (!m_p) return E_NOINTERFACE;
        return m_p->QueryInterface(uuidof<Q>(), out->put_void());
    }

  private:
    void InternalAddRef() const noexcept {
        if (m_p) m_p->AddRef();
    }
    void InternalRelease() noexcept {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }

    T* m_p = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) noexcept {
    return a.Get() == b.Get();
}
template <class T>
bool operator==(const ComPtr<T>& a, std::nullptr_t) noexcept {
    return a.Get() == nullptr;
}

// True when both pointers name the same COM object (same IUnknown).
inline bool IsSameObject(IUnknown* a, IUnknown* b) noexcept {
    if (a == b) return true;
    if (!a || !b) return false;
    ComPtr<IUnknown> ua, ub;
    a->QueryInterface(IID_IUnknown, ua.put_void());
    b->QueryInterface(IID_IUnknown, ub.put_void());
    return ua && ua == ub;
}

}  // namespace tessel
