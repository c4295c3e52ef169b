// Simulation driver: one IDriver::Read of a 64-value R block (values/s), on
// private banks and on a shared store, against a baseline loop that fills
// the same 64 VARIANTs from a plain array (the cost of the VARIANT copy
// alone).
//
// The driver is registered in a private registry (TESSEL_REGISTRY in a
// temporary folder, XDG_RUNTIME_DIR for the store) and created by ProgID.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/toolkit/com_ptr.h"

namespace {

constexpr DWORD kBlock = 64;

struct Environment {
    std::string root;
    bool ok = false;
    Environment() {
        std::string pattern = "/tmp/tessel-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        root = pattern;
        std::filesystem::create_directory(root + "/run");
        std::filesystem::permissions(root + "/run", std::filesystem::perms::owner_all);
        setenv("TESSEL_REGISTRY", (root + "/registry.reg").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        void* lib = dlopen(TESSEL_LIB_DIR "/libtessel-simdriver.so", RTLD_NOW | RTLD_LOCAL);
        auto reg = lib ? reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer")) : nullptr;
        ok = reg != nullptr && reg() == S_OK &&
             SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    }
    ~Environment() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
};

Environment& Env() {
    static Environment env;
    return env;
}

tessel::ComPtr<IDriver> MakeDriver(const char16_t* store, DWORD* head) {
    tessel::ComPtr<IDriver> driver;
    CLSID clsid{};
    if (!Env().ok || FAILED(CLSIDFromProgID(u"Tessel.SimDriver", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDriver,
                                driver.put_void())) ||
        driver->Connect(1) != S_OK) {
        return nullptr;
    }
    if (store[0] != 0) {
        tessel::ComPtr<IDispatch> dispatch = driver.As<IDispatch>();
        LPOLESTR names[1] = {const_cast<LPOLESTR>(u"Store")};
        DISPID id = 0;
        tessel::Variant value(store);
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{&value, &named, 1, 1};
        if (!dispatch || FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id)) ||
            FAILED(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr,
                                    nullptr, nullptr))) {
            return nullptr;
        }
    }
    tessel::Bstr address(u"R100");
    VARTYPE vt = VT_EMPTY;
    if (FAILED(driver->AddItem(address.get(), &vt, head, 0))) return nullptr;
    return driver;
}

void ReadBlock(benchmark::State& state, const char16_t* store) {
    DWORD head = 0;
    tessel::ComPtr<IDriver> driver = MakeDriver(store, &head);
    if (!driver) {
        state.SkipWithError("driver not available");
        return;
    }
    VARIANT values[kBlock];
    DWORD errors[kBlock];
    for (auto _ : state) {
        for (VARIANT& v : values) v.vt = VT_I2;
        errors[0] = TESSEL_DRIVER_OP_SCAN;
        HRESULT hr = driver->Read(head, kBlock, values, errors);
        benchmark::DoNotOptimize(hr);
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["values/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * kBlock), benchmark::Counter::kIsRate);
}

void BM_SimDriverReadPrivate(benchmark::State& state) {
    ReadBlock(state, u"");
}
void BM_SimDriverReadShared(benchmark::State& state) {
    ReadBlock(state, u"bench");
}

// Baseline: the same VARIANT fill from a plain array, without the driver.
void BM_VariantFillBaseline(benchmark::State& state) {
    SHORT memory[kBlock] = {};
    VARIANT values[kBlock];
    for (auto _ : state) {
        for (DWORD i = 0; i < kBlock; ++i) {
            values[i].vt = VT_I2;
            values[i].iVal = memory[i];
        }
        benchmark::DoNotOptimize(values);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

BENCHMARK(BM_SimDriverReadPrivate);
BENCHMARK(BM_SimDriverReadPrivate)->Threads(4)->UseRealTime();
BENCHMARK(BM_SimDriverReadShared);
BENCHMARK(BM_VariantFillBaseline);

}  // namespace

BENCHMARK_MAIN();
