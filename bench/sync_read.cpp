// IOPCSyncIO::Read of 10,000 items in one call on a server with the
// simulation driver: from the device (157 driver reads of 64 values, the
// handles given scrambled, so the read sorts them with the driver's
// CompareItems, or already in the driver's order) and from the cache
// (items/s), against a baseline of the same 157 block reads made on the
// driver directly.
#include <benchmark/benchmark.h>

#include <vector>

#include "server_env.h"

namespace {

constexpr DWORD kItems = 10000;
constexpr DWORD kBlock = 64;

struct ReadSetup {
    tessel::ComPtr<IOPCServer> server;
    tessel::ComPtr<IOPCItemMgt> items;
    tessel::ComPtr<IOPCSyncIO> io;
    std::vector<OPCHANDLE> handles;  // in the order the items were added (scrambled)
    std::vector<OPCHANDLE> ordered;  // by address, the driver's order
    bool ok = false;

    ReadSetup() {
        server = bench::ServerWithSimDriver();
        if (!server) return;
        OPCHANDLE hGroup = 0;
        items = bench::NewGroup(server.Get(), &hGroup);
        io = items.As<IOPCSyncIO>();
        if (!io) return;
        std::vector<std::u16string> ids(kItems);
        std::vector<OPCITEMDEF> defs(kItems);
        for (DWORD i = 0; i < kItems; ++i) {
            // R0..R9999 given in a scrambled order, so the read sorts them.
            const DWORD address = (i * 7919u) % kItems;
            std::string digits = std::to_string(address);
            ids[i] = u"R";
            ids[i].append(digits.begin(), digits.end());
            defs[i] = OPCITEMDEF{};
            defs[i].szItemID = ids[i].data();
            defs[i].bActive = TRUE;
            defs[i].hClient = i + 1;
        }
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        if (items->AddItems(kItems, defs.data(), &results, &errors) != S_OK) return;
        ordered.resize(kItems);
        for (DWORD i = 0; i < kItems; ++i) {
            handles.push_back(results[i].hServer);
            ordered[(i * 7919u) % kItems] = results[i].hServer;
        }
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        ok = true;
    }
};

ReadSetup& Setup() {
    static ReadSetup setup;
    return setup;
}

void ReadAll(benchmark::State& state, OPCDATASOURCE source, bool bInOrder = false) {
    ReadSetup& s = Setup();
    std::vector<OPCHANDLE>& handles = bInOrder ? s.ordered : s.handles;
    if (!s.ok) {
        state.SkipWithError("no server with the simulation driver");
        return;
    }
    for (auto _ : state) {
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        const HRESULT hr = s.io->Read(source, kItems, handles.data(), &states, &errors);
        if (hr != S_OK) state.SkipWithError("Read failed");
        state.PauseTiming();
        for (DWORD i = 0; states != nullptr && i < kItems; ++i) VariantClear(&states[i].vDataValue);
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
}

void BM_SyncReadDevice(benchmark::State& state) {
    ReadAll(state, OPC_DS_DEVICE);
}
void BM_SyncReadDeviceInOrder(benchmark::State& state) {
    ReadAll(state, OPC_DS_DEVICE, true);
}
void BM_SyncReadCache(benchmark::State& state) {
    ReadAll(state, OPC_DS_CACHE);
}
BENCHMARK(BM_SyncReadDevice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncReadDeviceInOrder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SyncReadCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the driver's own block reads of R0..R9999 (64 values each).
void BM_DriverBlockReadBaseline(benchmark::State& state) {
    if (!bench::Env().ok) {
        state.SkipWithError("no environment");
        return;
    }
    CLSID clsid{};
    tessel::ComPtr<IDriver> driver;
    if (FAILED(CLSIDFromProgID(u"Tessel.SimDriver", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDriver,
                                driver.put_void())) ||
        driver->Connect(1) != S_OK) {
        state.SkipWithError("no driver");
        return;
    }
    std::vector<DWORD> heads;
    for (DWORD a = 0; a < kItems; a += kBlock) {
        std::string digits = std::to_string(a);
        std::u16string id = u"R";
        id.append(digits.begin(), digits.end());
        tessel::Bstr bstr(id);
        VARTYPE vt = VT_EMPTY;
        DWORD h = 0;
        driver->AddItem(bstr.get(), &vt, &h, 0);
        heads.push_back(h);
    }
    std::vector<VARIANT> values(kBlock);
    std::vector<DWORD> errors(kBlock);
    for (auto _ : state) {
        DWORD left = kItems;
        for (DWORD h : heads) {
            const DWORD n = left < kBlock ? left : kBlock;
            for (DWORD i = 0; i < n; ++i) {
                VariantInit(&values[i]);
                values[i].vt = VT_I2;
            }
            errors[0] = TESSEL_DRIVER_OP_READ;
            driver->Read(h, n, values.data(), errors.data());
            left -= n;
        }
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_DriverBlockReadBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
