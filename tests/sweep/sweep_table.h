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
// A row's lambda owns whatever the server hands back (the holders below
// free it), so a leak checker sees only the server's own leaks.  Rows may
// add EXPECTs of their own (out pointers cleared on failure); a failure
// there is reported under the row's name too.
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

// A task-memory block the server hands out (strings, plain arrays).
template <class T>
struct TaskOut {
    T* p = nullptr;
    TaskOut() = default;
    TaskOut(const TaskOut&) = delete;
    TaskOut& operator=(const TaskOut&) = delete;
    ~TaskOut() { CoTaskMemFree(p); }
    T** put() {
        CoTaskMemFree(p);
        p = nullptr;
        return &p;
    }
};

// An OPCITEMSTATE array of n entries (values cleared).
struct StatesOut {
    OPCITEMSTATE* p = nullptr;
    DWORD n = 0;
    explicit StatesOut(DWORD count) : n(count) {}
    StatesOut(const StatesOut&) = delete;
    StatesOut& operator=(const StatesOut&) = delete;
    ~StatesOut() {
        if (p == nullptr) return;
        for (DWORD i = 0; i < n; ++i) VariantClear(&p[i].vDataValue);
        CoTaskMemFree(p);
    }
};

// An OPCITEMRESULT array of n entries (blobs freed).
struct ItemResultsOut {
    OPCITEMRESULT* p = nullptr;
    DWORD n = 0;
    explicit ItemResultsOut(DWORD count) : n(count) {}
    ItemResultsOut(const ItemResultsOut&) = delete;
    ItemResultsOut& operator=(const ItemResultsOut&) = delete;
    ~ItemResultsOut() {
        if (p == nullptr) return;
        for (DWORD i = 0; i < n; ++i) CoTaskMemFree(p[i].pBlob);
        CoTaskMemFree(p);
    }
};

// A VARIANT array of n entries.
struct VariantsOut {
    VARIANT* p = nullptr;
    DWORD n = 0;
    explicit VariantsOut(DWORD count) : n(count) {}
    VariantsOut(const VariantsOut&) = delete;
    VariantsOut& operator=(const VariantsOut&) = delete;
    ~VariantsOut() {
        if (p == nullptr) return;
        for (DWORD i = 0; i < n; ++i) VariantClear(&p[i]);
        CoTaskMemFree(p);
    }
};

// An array of n task-memory strings.
struct StringsOut {
    LPWSTR* p = nullptr;
    DWORD n = 0;
    explicit StringsOut(DWORD count = 0) : n(count) {}
    StringsOut(const StringsOut&) = delete;
    StringsOut& operator=(const StringsOut&) = delete;
    ~StringsOut() {
        if (p == nullptr) return;
        for (DWORD i = 0; i < n; ++i) CoTaskMemFree(p[i]);
        CoTaskMemFree(p);
    }
};

// A BSTR out parameter.
struct BstrOut {
    BSTR p = nullptr;
    BstrOut() = default;
    BstrOut(const BstrOut&) = delete;
    BstrOut& operator=(const BstrOut&) = delete;
    ~BstrOut() { SysFreeString(p); }
};

// A VARIANT out parameter.
struct VariantOut {
    VARIANT v;
    VariantOut() { VariantInit(&v); }
    VariantOut(const VariantOut&) = delete;
    VariantOut& operator=(const VariantOut&) = delete;
    ~VariantOut() { VariantClear(&v); }
};

// An interface out parameter of any type, released at the end.
struct UnknownOut {
    IUnknown* p = nullptr;
    UnknownOut() = default;
    UnknownOut(const UnknownOut&) = delete;
    UnknownOut& operator=(const UnknownOut&) = delete;
    ~UnknownOut() {
        if (p != nullptr) p->Release();
    }
    void** put_void() { return reinterpret_cast<void**>(&p); }
    IUnknown** put() { return &p; }
};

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
