// The object root: a class lists its interfaces once and gets
// QueryInterface, AddRef and Release, an atomic reference count and its share
// of the module lock count.
//
//   class CFoo : public tessel::ComObject<CFoo, IFoo, IBar> {
//   public:
//       HRESULT FinalConstruct();    // optional: runs after construction
//       void FinalRelease();         // optional: runs before destruction (also
//                                    // after a failed FinalConstruct)
//       // IFoo, IBar methods ...
//   };
//   tessel::ComPtr<CFoo> foo = tessel::MakeComObject<CFoo>(args...);
//
// Each listed entry answers its own IID (tessel::uuidof); IUnknown is
// answered by the first entry, which is therefore the object's identity.
// Entries with more IIDs:
//   tessel::Alias<IPersistFile, IPersist>   IPersistFile's vtable also answers
//                                           IID_IPersist (any base of it)
//   entries that define `static void* TesselQueryEntry(Self*, REFIID)`
//                                           answer what that returns (the
//                                           toolkit's DispatchImpl and
//                                           ConnectionPointContainer do this)
// A class may also define
//   HRESULT QueryInterfaceExtra(REFIID riid, void** ppv);
// for IIDs no entry answers (a part object or tear-off that delegates its
// counting to this object); it follows the QueryInterface contract, AddRef
// included.  Two IIDs for one vtable are declared as an interface deriving
// from the other and listed with Alias; never hand out one interface's
// vtable as an unrelated type (the compiler may devirtualise the call).
// The hooks must be accessible to ComObject (public, or declare ComObject a
// friend).
//
// Objects live on the heap and die at their last Release: create them only
// with MakeComObject / CreateComObject / CreateComInstance.
//
// Module lock count: every ComObject (unless the class declares
// `static constexpr bool kCountsModuleLock = false;`) raises the count of the
// module it is compiled into for its lifetime, and ClassFactory::LockServer
// holds it too; a component's DllCanUnloadNow returns
// tessel::ModuleCanUnloadNow().  The counter is private to each shared
// object (hidden visibility), so every component .so counts its own objects.
#pragma once

#include <atomic>
#include <concepts>
#include <new>
#include <type_traits>
#include <utility>

#include "tessel/com/unknwn.h"
#include "tessel/toolkit/com_ptr.h"

namespace tessel {

// ---------------------------------------------------------------------------
// Module lock count

__attribute__((visibility("hidden"))) inline std::atomic<LONG>& ModuleObjectCount() noexcept {
    static std::atomic<LONG> count{0};
    return count;
}
__attribute__((visibility("hidden"))) inline std::atomic<LONG>& ModuleServerLocks() noexcept {
    static std::atomic<LONG> count{0};
    return count;
}
inline void ModuleLock() noexcept {
    ModuleObjectCount().fetch_add(1, std::memory_order_relaxed);
}
inline void ModuleUnlock() noexcept {
    ModuleObjectCount().fetch_sub(1, std::memory_order_acq_rel);
}
// Live objects plus LockServer locks of this module.
inline LONG ModuleLockCount() noexcept {
    return ModuleObjectCount().load(std::memory_order_acquire) +
           ModuleServerLocks().load(std::memory_order_acquire);
}
// What DllCanUnloadNow answers: S_OK when nothing holds the module.
inline HRESULT ModuleCanUnloadNow() noexcept {
    return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

// ---------------------------------------------------------------------------
// Interface entries

// Entry that inherits Itf and answers its IID and the IIDs of Also..., each
// of which must be a base of Itf (so they share Itf's vtable).
template <class Itf, class... Also>
struct Alias : Itf {
    static_assert((std::is_base_of_v<Also, Itf> && ...), "an alias must be a base interface");
    static void* TesselQueryEntry(Alias* self, REFIID riid) noexcept {
        Itf* itf = self;
        if (riid == uuidof<Itf>()) return itf;
        void* found = nullptr;
        (void)((riid == uuidof<Also>() ? (found = static_cast<Also*>(itf), true) : false) || ...);
        return found;
    }
};

namespace detail {

template <class B>
concept HasEntryQuery = requires(B* b, REFIID riid) {
    { B::TesselQueryEntry(b, riid) } -> std::same_as<void*>;
};

template <class B>
void* QueryEntry(B* self, REFIID riid) noexcept {
    if constexpr (HasEntryQuery<B>) {
        return B::TesselQueryEntry(self, riid);
    } else {
        return riid == uuidof<B>() ? static_cast<void*>(self) : nullptr;
    }
}

template <class T>
constexpr bool CountsModuleLock() {
    if constexpr (requires { T::kCountsModuleLock; }) {
        return T::kCountsModuleLock;
    } else {
        return true;
    }
}

template <class First, class...>
struct FirstOf {
    using type = First;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// The object root

template <class Derived, class... Entries>
class ComObject : public Entries... {
    static_assert(sizeof...(Entries) > 0, "list at least one interface");
    using First = typename detail::FirstOf<Entries...>::type;

  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        void* found = nullptr;
        if (riid == IID_IUnknown) {
            found = GetUnknown();
        } else {
            (void)((found = detail::QueryEntry<Entries>(static_cast<Entries*>(this), riid)) || ...);
        }
        if (found) {
            AddRef();
            *ppv = found;
            return S_OK;
        }
        if constexpr (requires(Derived & d, const IID& r, void** pp) {
                          d.QueryInterfaceExtra(r, pp);
                      }) {
            return static_cast<Derived*>(this)->QueryInterfaceExtra(riid, ppv);
        }
        return E_NOINTERFACE;
    }
    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(uuidof<Q>(), reinterpret_cast<void**>(pp));
    }

    ULONG STDMETHODCALLTYPE AddRef() override {
        return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            // A stray AddRef/Release pair inside FinalRelease or the
            // destructor must not start a second destruction.
            m_refCount.store(1, std::memory_order_relaxed);
            if constexpr (requires(Derived & d) { d.FinalRelease(); }) {
                static_cast<Derived*>(this)->FinalRelease();
            }
            delete this;
        }
        return left;
    }

    // The identity of the object: the IUnknown of its first entry.
    IUnknown* GetUnknown() noexcept { return static_cast<First*>(this); }

    // The current count, for tests and diagnostics.
    ULONG GetRefCount() const noexcept { return m_refCount.load(std::memory_order_relaxed); }

    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

  protected:
    ComObject() noexcept {
        if constexpr (detail::CountsModuleLock<Derived>()) ModuleLock();
    }
    virtual ~ComObject() {
        if constexpr (detail::CountsModuleLock<Derived>()) ModuleUnlock();
    }

  private:
    std::atomic<ULONG> m_refCount{0};
};

// ---------------------------------------------------------------------------
// Creation

// Creates T (which derives from ComObject) and runs its FinalConstruct; the
// object with one reference, through *out.  Returns E_OUTOFMEMORY, the
// failure of FinalConstruct, or E_FAIL when the constructor throws.
template <class T, class... Args>
HRESULT CreateComObject(ComPtr<T>* out, Args&&... args) noexcept {
    if (!out) return E_POINTER;
    out->Reset();
    ComPtr<T> object;
    try {
        object = ComPtr<T>(new T(std::forward<Args>(args)...));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    if constexpr (requires(T & t) { t.FinalConstruct(); }) {
        const HRESULT hr = object->FinalConstruct();
        if (FAILED(hr)) return hr;  // the release runs FinalRelease and deletes
    }
    *out = std::move(object);
    return S_OK;
}

// As CreateComObject; null on any failure.
template <class T, class... Args>
ComPtr<T> MakeComObject(Args&&... args) noexcept {
    ComPtr<T> object;
    CreateComObject<T>(&object, std::forward<Args>(args)...);
    return object;
}

// Creates T and QueryInterfaces it for riid: the body of CreateInstance.
template <class T, class... Args>
HRESULT CreateComInstance(REFIID riid, void** ppv, Args&&... args) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComPtr<T> object;
    const HRESULT hr = CreateComObject<T>(&object, std::forward<Args>(args)...);
    if (FAILED(hr)) return hr;
    return object->QueryInterface(riid, ppv);
}

// ---------------------------------------------------------------------------
// Class factory

// The class factory of a component class T (default-constructible
// ComObject).  DllGetClassObject returns one per call:
//   if (rclsid == CLSID_Foo) return tessel::GetClassFactory<CFoo>(riid, ppv);
template <class T>
class ClassFactory : public ComObject<ClassFactory<T>, IClassFactory> {
  public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                             void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        return CreateComInstance<T>(riid, ppvObject);
    }

    // Locks count for the whole module; an unlock without a lock is refused.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        auto& locks = ModuleServerLocks();
        if (fLock) {
            locks.fetch_add(1, std::memory_order_relaxed);
            return S_OK;
        }
        LONG current = locks.load(std::memory_order_relaxed);
        while (current > 0) {
            if (locks.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
                return S_OK;
            }
        }
        return E_UNEXPECTED;
    }
};

template <class T>
HRESULT GetClassFactory(REFIID riid, void** ppv) noexcept {
    return CreateComInstance<ClassFactory<T>>(riid, ppv);
}

}  // namespace tessel
