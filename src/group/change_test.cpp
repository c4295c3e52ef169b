// The change test of the update scan (see change_test.h).
#include "group/change_test.h"

#include <cmath>
#include <cstring>

#include "group/array_values.h"
#include "io/value_conversion.h"

namespace {

// A number of a VARIANT: integers kept whole (so a deadband of 0 compares
// them exactly), floating values and currency as double, except that two
// currency values compare by their scaled integers.
struct Number {
    enum class Kind : unsigned char { None, Signed, Unsigned, Real, Currency };
    Kind kind = Kind::None;
    union {
        LONGLONG i = 0;
        ULONGLONG u;
        double d;
    };
};

inline Number ToNumber(const VARIANT& v) {
    Number n;
    switch (v.vt) {
        case VT_I1:
            n.kind = Number::Kind::Signed;
            n.i = v.cVal;
            break;
        case VT_I2:
            n.kind = Number::Kind::Signed;
            n.i = v.iVal;
            break;
        case VT_I4:
            n.kind = Number::Kind::Signed;
            n.i = v.lVal;
            break;
        case VT_INT:
            n.kind = Number::Kind::Signed;
            n.i = v.intVal;
            break;
        case VT_I8:
            n.kind = Number::Kind::Signed;
            n.i = v.llVal;
            break;
        case VT_UI1:
            n.kind = Number::Kind::Unsigned;
            n.u = v.bVal;
            break;
        case VT_UI2:
            n.kind = Number::Kind::Unsigned;
            n.u = v.uiVal;
            break;
        case VT_UI4:
            n.kind = Number::Kind::Unsigned;
            n.u = v.ulVal;
            break;
        case VT_UINT:
            n.kind = Number::Kind::Unsigned;
            n.u = v.uintVal;
            break;
        case VT_UI8:
            n.kind = Number::Kind::Unsigned;
            n.u = v.ullVal;
            break;
        case VT_R4:
            n.kind = Number::Kind::Real;
            n.d = v.fltVal;
            break;
        case VT_R8:
            n.kind = Number::Kind::Real;
            n.d = v.dblVal;
            break;
        case VT_CY:
            n.kind = Number::Kind::Currency;
            n.i = v.cyVal.int64;
            break;
        default:
            break;
    }
    return n;
}

inline bool IsWhole(Number::Kind k) {
    return k == Number::Kind::Signed || k == Number::Kind::Unsigned;
}

inline __int128 Whole(const Number& n) {
    return n.kind == Number::Kind::Unsigned ? static_cast<__int128>(n.u)
                                            : static_cast<__int128>(n.i);
}

inline double Real(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Signed:
            return static_cast<double>(n.i);
        case Number::Kind::Unsigned:
            return static_cast<double>(n.u);
        case Number::Kind::Currency:
            return static_cast<double>(n.i) / 10000.0;
        default:
            return n.d;
    }
}

// Changed when the new value lies outside old +- (|old| x scale + absolute).
// A negative band (a group deadband below 0, stored as given) makes every
// value a change, as the comparison with the band's ends always did.
inline bool IsNumberChanged(const Number& oldValue, const Number& newValue, double scale,
                            double absolute) {
    const bool bWhole = IsWhole(oldValue.kind) && IsWhole(newValue.kind);
    if (bWhole ||
        (oldValue.kind == Number::Kind::Currency && newValue.kind == Number::Kind::Currency)) {
        // Exact: the difference of two 64-bit integers fits 128 bits.  (The
        // band is worked out only when it matters: the usual value has not
        // moved at all.)
        const __int128 diff = bWhole ? Whole(newValue) - Whole(oldValue)
                                     : static_cast<__int128>(newValue.i) - oldValue.i;
        if (diff == 0 && scale >= 0.0 && absolute >= 0.0) return false;
        const double magnitude =
            bWhole ? std::fabs(Real(oldValue)) : std::fabs(static_cast<double>(oldValue.i));
        // (currency compares its scaled integers: an absolute band scales too)
        const double band = magnitude * scale + (bWhole ? absolute : absolute * 10000.0);
        const double d = static_cast<double>(diff);
        return d > band || d < -band;
    }
    const double before = Real(oldValue);
    const double after = Real(newValue);
    const bool oldNaN = std::isnan(before);
    const bool newNaN = std::isnan(after);
    if (oldNaN || newNaN) return oldNaN != newNaN;
    if (std::isinf(before) || std::isinf(after)) return before != after;
    const double band = std::fabs(before) * scale + absolute;
    const double d = after - before;
    return d > band || d < -band;
}

// A DECIMAL value in its shortest form: the fraction's trailing zeros
// dropped and zero without sign, so two equal values have equal keys
// (1.50 and 1.5, -0 and 0).
struct DecimalKey {
    unsigned __int128 magnitude = 0;
    int scale = 0;
    bool negative = false;
    bool operator==(const DecimalKey&) const = default;
};

// False for a DECIMAL that is none (a scale above 28 or a bad sign).
bool ToDecimalKey(const DECIMAL& d, DecimalKey* pKey) {
    if (d.scale > 28 || (d.sign & static_cast<BYTE>(~DECIMAL_NEG)) != 0) return false;
    unsigned __int128 m = (static_cast<unsigned __int128>(d.Hi32) << 64) | d.Lo64;
    int scale = d.scale;
    while (scale > 0 && m % 10 == 0) {
        m /= 10;
        --scale;
    }
    pKey->magnitude = m;
    pKey->scale = m == 0 ? 0 : scale;
    pKey->negative = m != 0 && d.sign != 0;
    return true;
}

// The exact value of a number as a DECIMAL key (the other number converted
// by the runtime's rule); false when it has none (NaN, an infinity, out of
// the DECIMAL range).
bool DecimalKeyOf(const VARIANT& v, DecimalKey* pKey) {
    if (v.vt == VT_DECIMAL) return ToDecimalKey(v.decVal, pKey);
    VARIANT d;
    VariantInit(&d);
    // (a number converts without allocating; nothing to clear)
    if (FAILED(VariantChangeType(&d, &v, 0, VT_DECIMAL))) return false;
    return ToDecimalKey(d.decVal, pKey);
}

// The rule when either of two numbers is a VT_DECIMAL: the same value
// (compared exactly) is no change; with a band of 0 (or below) any
// difference is one, with a wider band the values are compared as doubles.
// The caller has made sure both are numbers.
bool IsDecimalChanged(const VARIANT& oldValue, const VARIANT& newValue, double scale,
                      double absolute) {
    const bool bBand = scale > 0.0 || absolute > 0.0;
    if (scale >= 0.0 && absolute >= 0.0) {
        DecimalKey before;
        DecimalKey after;
        if (DecimalKeyOf(oldValue, &before) && DecimalKeyOf(newValue, &after) && before == after) {
            return false;
        }
    }
    if (!bBand || scale < 0.0 || absolute < 0.0) return true;
    VARIANT a;
    VARIANT b;
    VariantInit(&a);
    VariantInit(&b);
    if (FAILED(VariantChangeType(&a, &oldValue, 0, VT_R8)) ||
        FAILED(VariantChangeType(&b, &newValue, 0, VT_R8))) {
        return true;
    }
    Number x;
    Number y;
    x.kind = y.kind = Number::Kind::Real;
    x.d = a.dblVal;
    y.d = b.dblVal;
    return IsNumberChanged(x, y, scale, absolute);
}

// Whether v is a number of the change rule or a VT_DECIMAL.
inline bool IsNumberOrDecimal(const VARIANT& v) {
    return v.vt == VT_DECIMAL || ToNumber(v).kind != Number::Kind::None;
}

bool IsArrayChanged(const VARIANT& oldValue, const VARIANT& newValue, FLOAT fPercentDeadband);

// The rules of the types that are no numbers (the numbers are done).
inline bool IsOtherChanged(const VARIANT& oldValue, const VARIANT& newValue,
                           FLOAT fPercentDeadband) {
    if ((oldValue.vt & VT_ARRAY) != 0) return IsArrayChanged(oldValue, newValue, fPercentDeadband);
    switch (oldValue.vt) {
        case VT_BOOL:
            if (newValue.vt != VT_BOOL) return true;
            return (oldValue.boolVal != 0) != (newValue.boolVal != 0);
        case VT_DATE:
        case VT_BSTR:
            return !AreValuesEqual(oldValue, newValue);
        case VT_ERROR:
            return newValue.vt != VT_ERROR || newValue.scode != oldValue.scode;
        case VT_DISPATCH:
        case VT_UNKNOWN:
            return newValue.vt != oldValue.vt || newValue.punkVal != oldValue.punkVal;
        default:
            return true;
    }
}

// The bytes of one array element of type vt as a VARIANT that borrows them
// (never cleared); false for VT_VARIANT, a type no array holds, or a size
// that is not the type's.
bool ElementAsVariant(VARTYPE vt, const void* element, std::size_t size, VARIANT* pOut) {
    return size == tessel::ArrayElementSize(vt) && ElementView(vt, element, pOut);
}

bool IsArrayChanged(const VARIANT& oldValue, const VARIANT& newValue, FLOAT fPercentDeadband) {
    if (newValue.vt != oldValue.vt || (oldValue.vt & VT_BYREF) != 0) return true;
    const SAFEARRAY* a = oldValue.parray;
    const SAFEARRAY* b = newValue.parray;
    if (a == nullptr || b == nullptr) return a != b;
    if (a->cDims != b->cDims || a->cbElements != b->cbElements) return true;
    std::size_t count = a->cDims == 0 ? 0 : 1;
    for (USHORT d = 0; d < a->cDims; ++d) {
        if (a->rgsabound[d].cElements != b->rgsabound[d].cElements) return true;
        count *= a->rgsabound[d].cElements;
    }
    if (count == 0) return false;
    if (a->pvData == nullptr || b->pvData == nullptr) return true;
    const VARTYPE vt = static_cast<VARTYPE>(oldValue.vt & VT_TYPEMASK);
    const auto* pa = static_cast<const unsigned char*>(a->pvData);
    const auto* pb = static_cast<const unsigned char*>(b->pvData);
    const std::size_t size = a->cbElements;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* ea = pa + i * size;
        const unsigned char* eb = pb + i * size;
        if (vt == VT_VARIANT) {
            if (size != sizeof(VARIANT)) return true;
            if (IsValueChangedBy(*reinterpret_cast<const VARIANT*>(ea),
                                 *reinterpret_cast<const VARIANT*>(eb), fPercentDeadband)) {
                return true;
            }
            continue;
        }
        VARIANT fresh;
        if (!ElementAsVariant(vt, eb, size, &fresh)) return true;
        if (IsElementChangedBy(vt, ea, size, fresh, fPercentDeadband)) return true;
    }
    return false;
}

}  // namespace

bool IsValueChangedBy(const VARIANT& oldValue, const VARIANT& newValue, FLOAT fPercentDeadband) {
    if (fPercentDeadband >= 0.0f && IsSameNumber(oldValue, newValue)) return false;
    const double scale = static_cast<double>(fPercentDeadband) / 100.0;
    const Number before = ToNumber(oldValue);
    if (before.kind == Number::Kind::None) {
        if (oldValue.vt == VT_DECIMAL) {
            return !IsNumberOrDecimal(newValue) || IsDecimalChanged(oldValue, newValue, scale, 0.0);
        }
        return IsOtherChanged(oldValue, newValue, fPercentDeadband);
    }
    const Number after = ToNumber(newValue);
    if (after.kind == Number::Kind::None) {
        return newValue.vt != VT_DECIMAL || IsDecimalChanged(oldValue, newValue, scale, 0.0);
    }
    return IsNumberChanged(before, after, scale, 0.0);
}

bool IsValueChangedByItemDeadband(const VARIANT& oldValue, const VARIANT& newValue, double dBand) {
    const Number before = ToNumber(oldValue);
    if (before.kind == Number::Kind::None) {
        if (oldValue.vt == VT_DECIMAL) {
            return !IsNumberOrDecimal(newValue) || IsDecimalChanged(oldValue, newValue, 0.0, dBand);
        }
        return IsOtherChanged(oldValue, newValue, 0.0f);
    }
    const Number after = ToNumber(newValue);
    if (after.kind == Number::Kind::None) {
        return newValue.vt != VT_DECIMAL || IsDecimalChanged(oldValue, newValue, 0.0, dBand);
    }
    return IsNumberChanged(before, after, 0.0, dBand);
}

bool IsElementChangedBy(VARTYPE vt, const void* element, std::size_t size, const VARIANT& newValue,
                        FLOAT fPercentDeadband) {
    if (vt == VT_VARIANT) {
        if (size != sizeof(VARIANT)) return true;
        return IsValueChangedBy(*static_cast<const VARIANT*>(element), newValue, fPercentDeadband);
    }
    VARIANT old;
    if (!ElementAsVariant(vt, element, size, &old)) return true;
    return IsValueChangedBy(old, newValue, fPercentDeadband);
}
