// The update scan of 100,000 active items on the simulation driver
// (R0..R65535 and L0..L34463, blocks of 64 values, values unchanged between
// scans, deadband 0), in items per second on the one thread that scans,
// against a baseline loop in the same benchmark that only copies the same
// values out of a plain array into VARIANT blocks and compares each with a
// cached VARIANT by the same change test.
//
// Counters: items_per_second (the scan), baseline_items_per_second, and
// ratio = scan time / baseline time (goal: at most 2).
//
// The server object is created in this process from the server library
// itself (not through the module), so the benchmark can call the group's
// Scan() directly; the driver is loaded by ProgID as usual.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "group/change_test.h"
#include "group/opc_group.h"
#include "server/opc_server.h"
#include "server_env.h"
#include "smoke.h"

namespace {

constexpr DWORD kItems = 100000;
constexpr DWORD kBlock = 64;

struct ScanSetup {
    tessel::ComPtr<IOPCServer> server;
    tessel::ComPtr<IOPCItemMgt> items;
    COpcGroup* group = nullptr;
    bool ok = false;

    ScanSetup() {
        if (!bench::Env().ok) return;
        if (FAILED(tessel::CreateComInstance<COpcServer>(IID_IOPCServer, server.put_void()))) {
            return;
        }
        auto admin = server.As<IServerAdmin>();
        tessel::Bstr progId(u"Tessel.SimDriver");
        if (!admin || FAILED(admin->LoadDriver(progId.get())) ||
            FAILED(admin->ConnectDriver(TRUE))) {
            return;
        }
        for (int i = 0; i < 2500; ++i) {
            LONG connected = 0;
            if (SUCCEEDED(admin->GetDriverConnected(&connected)) && connected != 0) break;
            tessel::Sleep(2);
        }
        // Active, with a period long enough that its own thread stays out of
        // the way after the first scan.
        DWORD revised = 0;
        OPCHANDLE hGroup = 0;
        if (FAILED(server->AddGroup(u"scan", TRUE, 3600000, 0, nullptr, nullptr, 0x409, &hGroup,
                                    &revised, IID_IOPCItemMgt,
                                    reinterpret_cast<LPUNKNOWN*>(items.put())))) {
            return;
        }
        group = static_cast<COpcGroup*>(items.As<IOPCGroupStateMgt>().Get());
        std::vector<std::u16string> ids(kItems);
        std::vector<OPCITEMDEF> defs(kItems);
        for (DWORD i = 0; i < kItems; ++i) {
            const std::string address =
                i < 65536 ? "R" + std::to_string(i) : "L" + std::to_string(i - 65536);
            ids[i].assign(address.begin(), address.end());
            defs[i] = OPCITEMDEF{};
            defs[i].szItemID = ids[i].data();
            defs[i].bActive = TRUE;
            defs[i].hClient = i + 1;
        }
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        const HRESULT hr = items->AddItems(kItems, defs.data(), &results, &errors);
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        if (hr != S_OK) return;
        group->Scan();  // builds the active-item array, reads every value once
        group->Scan();
        ok = true;
    }
};

ScanSetup& Setup() {
    static ScanSetup setup;
    return setup;
}

// The baseline: the same number of values copied from a plain array into
// VARIANT blocks of 64 (what the driver's Read does) and each compared with
// its cached VARIANT by the scan's change test, copied when changed.
double BaselineSeconds() {
    std::vector<SHORT> device(kItems, 0);
    std::vector<tessel::Variant> cache(kItems);
    for (auto& v : cache) {
        v.vt = VT_I2;
        v.iVal = 0;
    }
    std::vector<VARIANT> block(kBlock);
    const auto start = std::chrono::steady_clock::now();
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        for (DWORD head = 0; head < kItems; head += kBlock) {
            const DWORD n = std::min<DWORD>(kBlock, kItems - head);
            for (DWORD k = 0; k < n; ++k) {
                VariantInit(&block[k]);
                block[k].vt = VT_I2;
                block[k].iVal = device[head + k];
            }
            for (DWORD k = 0; k < n; ++k) {
                if (IsValueChangedBy(cache[head + k], block[k], 0.0f)) {
                    VariantCopy(&cache[head + k], &block[k]);
                }
                VariantClear(&block[k]);
            }
        }
        benchmark::DoNotOptimize(cache.data());
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / kRounds;
}

void BM_Scan100kActiveItems(benchmark::State& state) {
    ScanSetup& s = Setup();
    if (!s.ok) {
        state.SkipWithError("no server with 100,000 items on the simulation driver");
        return;
    }
    const double baseline = BaselineSeconds();
    double scanned = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        s.group->Scan();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        scanned += elapsed.count();
    }
    const double perScan = scanned / static_cast<double>(state.iterations());
    state.counters["items_per_second"] =
        benchmark::Counter(static_cast<double>(kItems) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["baseline_items_per_second"] = static_cast<double>(kItems) / baseline;
    state.counters["ratio"] = perScan / baseline;
}
BENCHMARK(BM_Scan100kActiveItems)->Unit(benchmark::kMillisecond)->MinTime(bench::MinTime(1.0));

// The same update scan with every 100th item on a sampling rate of its own
// (100 ms): the pass then reads a selection of the list, copied per scan.
// Counter: items_per_second of the whole group, comparable with the scan
// above.
void BM_Scan100kWith1PercentSampled(benchmark::State& state) {
    ScanSetup& s = Setup();
    if (!s.ok) {
        state.SkipWithError("no server with 100,000 items on the simulation driver");
        return;
    }
    std::vector<OPCHANDLE> handles;
    {
        tessel::ComPtr<IEnumOPCItemAttributes> items;
        if (FAILED(s.items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                             reinterpret_cast<LPUNKNOWN*>(items.put())))) {
            state.SkipWithError("no item enumerator");
            return;
        }
        OPCITEMATTRIBUTES* attributes = nullptr;
        ULONG fetched = 0;
        for (ULONG i = 0; items->Next(1, &attributes, &fetched) == S_OK && fetched == 1; ++i) {
            if (i % 100 == 0) handles.push_back(attributes->hServer);
            CoTaskMemFree(attributes->szItemID);
            CoTaskMemFree(attributes->szAccessPath);
            CoTaskMemFree(attributes->pBlob);
            VariantClear(&attributes->vEUInfo);
            CoTaskMemFree(attributes);
        }
    }
    const auto n = static_cast<DWORD>(handles.size());
    std::vector<DWORD> rates(n, 100);
    DWORD* revised = nullptr;
    HRESULT* errors = nullptr;
    if (FAILED(s.group->SetItemSamplingRate(n, handles.data(), rates.data(), &revised, &errors))) {
        state.SkipWithError("SetItemSamplingRate failed");
        return;
    }
    CoTaskMemFree(revised);
    CoTaskMemFree(errors);
    s.group->Scan();  // rebuilds the list with the schedule
    for (auto _ : state) s.group->Scan();
    state.counters["items_per_second"] =
        benchmark::Counter(static_cast<double>(kItems) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    (void)s.group->ClearItemSamplingRate(n, handles.data(), &errors);
    CoTaskMemFree(errors);
}
BENCHMARK(BM_Scan100kWith1PercentSampled)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench::MinTime(1.0));

}  // namespace

BENCHMARK_MAIN();
