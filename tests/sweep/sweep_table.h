// Tables of bad-argument calls and the code each must answer.
//
// A row names the case, calls one method and says which HRESULT the server
// must return.  RunSweep runs a table in order and reports every row that
// answers anything else, with the row's name and both codes in hex:
//
//     RunSweep({
//         {"GetStatus(null)", [&] { return server->GetStatus(nullptr); }, E_POINTER},
//     });
//
// A row's lambda owns whatever the server hands back (the array holders
// below, tessel::Bstr, tessel::Variant and ComPtr free it), so a leak
// checker sees only the server's own leaks.  Rows may add EXPECTs of their
// own (out pointers cleared on failure); a failure there is reported under
// the row's name too.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/server_fixture.h"
#include "tessel/com.h"
#include "tessel/opcda.h"
#include "tessel/toolkit/com_ptr.h"

namespace tessel::test::sweep {

struct SweepCase {
    std::string name;
    std::function<HRESULT()> call;
    HRESULT expected;
};

inline std::string HrText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

inline void RunSweep(const std::vector<SweepCase>& table) {
    for (const SweepCase& row : table) {
        SCOPED_TRACE(row.name);
        const HRESULT hr = row.call();
        EXPECT_EQ(HrText(hr), HrText(row.expected)) << "row: " << row.name;
    }
}

// True once the server module answers DllCanUnloadNow with S_OK (every
// object it made is gone), polling for at most timeoutMs: a sweep that
// leaves a reference behind fails here.
inline bool ModuleUnloadable(unsigned timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (CallModuleExport(ServerModulePath(), "DllCanUnloadNow") == S_OK) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A task-memory array the server hands out, owned by the row: Cleanup runs
// on each of the first n elements (those the call was asked for), then the
// block is freed.  With no count and no cleanup it holds a plain block (a
// string, an array of numbers) and put() hands out its address:
//
//     TaskOut<HRESULT> errors;              // m->RemoveItems(n, h, errors.put())
//     VariantsOut data(3);                  // props->GetItemProperties(..., &data.p, ...)
template <class T, class Cleanup = tessel::NoCleanup>
struct ArrayOut {
    T* p = nullptr;
    DWORD n = 0;
    explicit ArrayOut(DWORD count = 0) : n(count) {}
    ArrayOut(const ArrayOut&) = delete;
    ArrayOut& operator=(const ArrayOut&) = delete;
    ~ArrayOut() { Free(); }
    T** put() {
        Free();
        return &p;
    }

  private:
    void Free() {
        if (p == nullptr) return;
        Cleanup cleanup;
        for (DWORD i = 0; i < n; ++i) cleanup(p[i]);
        CoTaskMemFree(p);
        p = nullptr;
    }
};

// Cleanups for the elements of item states and item results.
struct ClearStateValue {
    void operator()(OPCITEMSTATE& state) const noexcept { VariantClear(&state.vDataValue); }
};
struct FreeResultBlob {
    void operator()(OPCITEMRESULT& result) const noexcept { CoTaskMemFree(result.pBlob); }
};

template <class T>
using TaskOut = ArrayOut<T>;
using StatesOut = ArrayOut<OPCITEMSTATE, ClearStateValue>;
using ItemResultsOut = ArrayOut<OPCITEMRESULT, FreeResultBlob>;
using VariantsOut = ArrayOut<VARIANT, tessel::ClearVariant>;
using StringsOut = ArrayOut<LPWSTR, tessel::FreeTaskString>;

// An object that offers nothing but IUnknown: the sink that does not
// implement the interface a connection point asks for.
class BareUnknown final : public IUnknown {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }
    ULONG Refs() const { return m_refs; }

  private:
    ULONG m_refs = 1;  // owned by the test (a stack object)
};

}  // namespace tessel::test::sweep
