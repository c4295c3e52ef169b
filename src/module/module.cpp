// libtesselhalde.so: the exported entry points of the in-process server and
// its one class factory.
//
// The module lock count (tessel::ModuleLockCount) counts every live object
// of this library (servers, groups, enumerators), the explicit
// LockServer(TRUE) calls, and the class factory while a client holds it.
// DllCanUnloadNow answers S_OK only when it is 0.
#include "server/module_state.h"
#include "server/opc_server.h"
#include "tessel/server.h"
#include "tessel/toolkit/object.h"

namespace {

// The class factory of the server object: made on the first request and
// kept for the life of the library, so every caller gets the same one.  It
// holds the module lock while any outside reference to it exists.
class CServerClassFactory final : public tessel::ComObject<CServerClassFactory, IClassFactory> {
  public:
    // The factory lives as long as the library; only its outside references
    // count (AddRef/Release below).
    static constexpr bool kCountsModuleLock = false;

    ULONG STDMETHODCALLTYPE AddRef() override {
        const ULONG refs = m_outsideRefs.fetch_add(1, std::memory_order_relaxed) + 1;
        if (refs == 1) tessel::ModuleLock();
        return refs;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG refs = m_outsideRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (refs == 0) tessel::ModuleUnlock();
        return refs;
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                             void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        // Construct, then query; a failed query destroys the new object.
        return tessel::CreateComInstance<COpcServer>(riid, ppvObject);
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        auto& locks = tessel::ModuleServerLocks();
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
        // An unlock without a lock would let the library go while objects
        // live: refused.
        return E_UNEXPECTED;
    }

  private:
    std::atomic<ULONG> m_outsideRefs{0};
};

CServerClassFactory& ServerClassFactory() {
    // Made once, thread-safely, by the first request.
    static CServerClassFactory factory;
    return factory;
}

// The module start time is taken when the library is loaded.
struct ModuleInit {
    ModuleInit() { InitModuleStartTime(); }
} g_moduleInit;

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_TesselHalde) return CLASS_E_CLASSNOTAVAILABLE;
    return ServerClassFactory().QueryInterface(riid, ppv);
}

STDAPI DllCanUnloadNow() {
    return tessel::ModuleCanUnloadNow();
}
