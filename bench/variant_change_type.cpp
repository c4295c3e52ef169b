// VariantChangeType throughput for the pairs an OPC server converts most:
// VT_I2, VT_I4, VT_R4, VT_R8 and VT_BOOL among each other and to and from
// VT_BSTR, one conversion per iteration into a reused destination (so each
// BSTR result frees the previous one, as a read loop does).
//
// Measured against two baselines in the same program:
//   - BM_Baseline_VariantCopy: VariantCopy of a VT_I4, the cheapest call
//     through the library's VARIANT handling (call overhead plus clear);
//   - BM_Baseline_ToCharsBstr: std::to_chars of a double with 15 digits
//     plus SysAllocString/SysFreeString, the floor for number -> text.
// Targets: 30 million conversions/s per core for numeric pairs, 3 million
// for pairs with VT_BSTR (items_per_second in the output).
#include <benchmark/benchmark.h>

#include <charconv>
#include <vector>

#include "tessel/com.h"

namespace {

VARIANT Make(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    switch (vt) {
        case VT_I2:
            v.iVal = -1234;
            break;
        case VT_I4:
            v.lVal = 123456;
            break;
        case VT_R4:
            v.fltVal = 3.25f;
            break;
        case VT_R8:
            v.dblVal = 12345.678901;
            break;
        case VT_BOOL:
            v.boolVal = VARIANT_TRUE;
            break;
        default:
            break;
    }
    return v;
}

// Text sources: a typical value of each numeric type, written as text.
VARIANT MakeText(VARTYPE target) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    switch (target) {
        case VT_I2:
            v.bstrVal = SysAllocString(u"-1234");
            break;
        case VT_I4:
            v.bstrVal = SysAllocString(u"123456");
            break;
        case VT_R4:
            v.bstrVal = SysAllocString(u"3.25");
            break;
        case VT_R8:
            v.bstrVal = SysAllocString(u"12345.678901");
            break;
        default:
            v.bstrVal = SysAllocString(u"True");
            break;
    }
    return v;
}

void Convert(benchmark::State& state, VARIANT src, VARTYPE to) {
    VARIANT dst;
    VariantInit(&dst);
    for (auto _ : state) {
        const HRESULT hr = VariantChangeType(&dst, &src, 0, to);
        benchmark::DoNotOptimize(hr);
        benchmark::DoNotOptimize(dst);
    }
    state.SetItemsProcessed(state.iterations());
    VariantClear(&dst);
    VariantClear(&src);
}

void BM_Numeric(benchmark::State& state) {
    Convert(state, Make(static_cast<VARTYPE>(state.range(0))),
            static_cast<VARTYPE>(state.range(1)));
}

void BM_ToText(benchmark::State& state) {
    Convert(state, Make(static_cast<VARTYPE>(state.range(0))), VT_BSTR);
}

void BM_FromText(benchmark::State& state) {
    const auto to = static_cast<VARTYPE>(state.range(0));
    Convert(state, MakeText(to), to);
}

void NumericPairs(benchmark::internal::Benchmark* b) {
    const int types[] = {VT_I2, VT_I4, VT_R4, VT_R8, VT_BOOL};
    for (int from : types) {
        for (int to : types) {
            if (from != to) b->Args({from, to});
        }
    }
    b->ArgNames({"from", "to"});
}

void TextPairs(benchmark::internal::Benchmark* b) {
    for (int t : {VT_I2, VT_I4, VT_R4, VT_R8, VT_BOOL}) b->Arg(t);
    b->ArgName("type");
}

BENCHMARK(BM_Numeric)->Apply(NumericPairs);
BENCHMARK(BM_ToText)->Apply(TextPairs);
BENCHMARK(BM_FromText)->Apply(TextPairs);

void BM_Baseline_VariantCopy(benchmark::State& state) {
    VARIANT src = Make(VT_I4);
    VARIANT dst;
    VariantInit(&dst);
    for (auto _ : state) {
        benchmark::DoNotOptimize(VariantCopy(&dst, &src));
        benchmark::DoNotOptimize(dst);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_VariantCopy);

void BM_Baseline_ToCharsBstr(benchmark::State& state) {
    double value = 12345.678901;
    char buf[64];
    char16_t wide[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
        const auto n = static_cast<std::size_t>(r.ptr - buf);
        for (std::size_t i = 0; i < n; ++i) wide[i] = static_cast<char16_t>(buf[i]);
        BSTR b = SysAllocStringLen(wide, static_cast<UINT>(n));
        benchmark::DoNotOptimize(b);
        SysFreeString(b);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_ToCharsBstr);

}  // namespace

BENCHMARK_MAIN();
