// Fuzz target: text -> number, boolean, currency, DECIMAL and date through
// VariantChangeType.
//
// The input is tried twice, as one character per byte and (for an even
// length) as raw UTF-16LE, against every scalar target type.  Besides
// memory errors (AddressSanitizer) it checks two properties and aborts on a
// violation:
//   - a text that converts to VT_R8 converts back to text and again to the
//     same double (to the 15 significant digits the text carries);
//   - a text that converts to VT_DATE converts back to text and again to a
//     DATE within half a second (dates are written to the second).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tessel/com.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

void RoundTripR8(const VARIANT& r8) {
    VARIANT text, back;
    VariantInit(&text);
    VariantInit(&back);
    Check(VariantChangeType(&text, &r8, 0, VT_BSTR) == S_OK);
    Check(VariantChangeType(&back, &text, 0, VT_R8) == S_OK);
    const double a = r8.dblVal;
    const double b = back.dblVal;
    Check(a == b || std::fabs(a - b) <= std::fabs(a) * 1e-14);
    VariantClear(&text);
    VariantClear(&back);
}

void RoundTripDate(const VARIANT& date) {
    VARIANT text, back;
    VariantInit(&text);
    VariantInit(&back);
    Check(VariantChangeType(&text, &date, 0, VT_BSTR) == S_OK);
    Check(VariantChangeType(&back, &text, 0, VT_DATE) == S_OK);
    // Compare as continuous time: before day 0 the fraction counts forward.
    auto linear = [](double d) { return d >= 0 ? d : std::trunc(d) + (std::trunc(d) - d); };
    Check(std::fabs(linear(back.date) - linear(date.date)) <= 0.5 / 86400 + 1e-9);
    VariantClear(&text);
    VariantClear(&back);
}

void TryAll(const char16_t* text, std::size_t n) {
    VARIANT src;
    VariantInit(&src);
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocStringLen(text, static_cast<UINT>(n));
    if (src.bstrVal == nullptr) return;
    static constexpr VARTYPE kTargets[] = {VT_I1, VT_UI1,  VT_I2,   VT_UI2,     VT_I4,  VT_UI4,
                                           VT_I8, VT_UI8,  VT_INT,  VT_UINT,    VT_R4,  VT_R8,
                                           VT_CY, VT_DATE, VT_BOOL, VT_DECIMAL, VT_BSTR};
    for (VARTYPE vt : kTargets) {
        VARIANT out;
        VariantInit(&out);
        if (VariantChangeType(&out, &src, 0, vt) == S_OK) {
            if (vt == VT_R8) RoundTripR8(out);
            if (vt == VT_DATE) RoundTripDate(out);
            // Every successful result converts on to text.
            VARIANT again;
            VariantInit(&again);
            Check(VariantChangeType(&again, &out, 0, VT_BSTR) == S_OK);
            VariantClear(&again);
        }
        VariantClear(&out);
    }
    VariantClear(&src);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    std::vector<char16_t> wide(data, data + size);
    TryAll(wide.data(), wide.size());
    if (size % 2 == 0) {
        std::vector<char16_t> raw(size / 2);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            raw[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        }
        TryAll(raw.data(), raw.size());
    }
    return 0;
}
