// IOPCItemMgt::AddItems of 10,000 and 100,000 items in one call on a server
// with the simulation driver (items/s and ns per item; the time per item
// must stay flat as the group grows), against a baseline of the driver's
// own IDriver::AddItem for the same IDs, which every added item costs.
#include <benchmark/benchmark.h>

#include <vector>

#include "server_env.h"

namespace {

struct Definitions {
    std::vector<std::u16string> ids;
    std::vector<OPCITEMDEF> defs;
    explicit Definitions(std::size_t n) : ids(n), defs(n) {
        for (std::size_t i = 0; i < n; ++i) {
            ids[i] = bench::MemoryItemID(i);
            defs[i] = OPCITEMDEF{};
            defs[i].szAccessPath = const_cast<LPWSTR>(u"");
            defs[i].szItemID = ids[i].data();
            defs[i].bActive = TRUE;
            defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
        }
    }
};

void BM_AddItems(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    tessel::ComPtr<IOPCServer> server = bench::ServerWithSimDriver();
    if (!server) {
        state.SkipWithError("no server with the simulation driver");
        return;
    }
    Definitions d(n);
    for (auto _ : state) {
        state.PauseTiming();
        OPCHANDLE hGroup = 0;
        tessel::ComPtr<IOPCItemMgt> items = bench::NewGroup(server.Get(), &hGroup);
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        state.ResumeTiming();

        const HRESULT hr = items->AddItems(static_cast<DWORD>(n), d.defs.data(), &results, &errors);

        state.PauseTiming();
        if (hr != S_OK) state.SkipWithError("AddItems failed");
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        items.Reset();
        server->RemoveGroup(hGroup, TRUE);  // unregisters every item, untimed
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["ns_per_item"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_AddItems)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the driver alone registers the same IDs (and frees them again,
// untimed).
void BM_DriverAddItemBaseline(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    if (!bench::Env().ok) {
        state.SkipWithError("no environment");
        return;
    }
    CLSID clsid{};
    tessel::ComPtr<IDriver> driver;
    if (FAILED(CLSIDFromProgID(u"Tessel.SimDriver", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDriver,
                                driver.put_void()))) {
        state.SkipWithError("no driver");
        return;
    }
    std::vector<tessel::Bstr> ids;
    for (std::size_t i = 0; i < n; ++i) ids.emplace_back(bench::MemoryItemID(i));
    std::vector<DWORD> handles(n);
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) {
            VARTYPE vt = VT_EMPTY;
            driver->AddItem(ids[i].get(), &vt, &handles[i], 0);
        }
        state.PauseTiming();
        for (DWORD h : handles) driver->RemoveItem(h);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DriverAddItemBaseline)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
