#include "value_codec.h"

#include <cstring>

#include "tessel/toolkit/values.h"

namespace tessel::modbus {

namespace {

// The value's words, most significant first, from the registers.
std::uint64_t Gather(const std::uint16_t* words, std::uint32_t count, WordOrder order) {
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint16_t w = order == WordOrder::HighFirst ? words[i] : words[count - 1 - i];
        v = (v << 16) | w;
    }
    return v;
}

void Scatter(std::uint64_t v, std::uint32_t count, WordOrder order, std::uint16_t* words) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto w = static_cast<std::uint16_t>(v >> (16 * (count - 1 - i)));
        words[order == WordOrder::HighFirst ? i : count - 1 - i] = w;
    }
}

}  // namespace

void DecodeRegisters(RegisterType type, WordOrder order, const std::uint16_t* words, VARIANT* out) {
    // Called once per value of every scan: no calls, one switch.
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    out->vt = VarTypeOf(type);
    switch (type) {
        case RegisterType::UI2:
            out->uiVal = words[0];
            break;
        case RegisterType::I2:
            out->iVal = static_cast<SHORT>(words[0]);
            break;
        case RegisterType::UI4:
            out->ulVal = static_cast<ULONG>(Gather(words, 2, order));
            break;
        case RegisterType::I4:
            out->lVal = static_cast<LONG>(static_cast<std::uint32_t>(Gather(words, 2, order)));
            break;
        case RegisterType::R4: {
            const auto bits = static_cast<std::uint32_t>(Gather(words, 2, order));
            std::memcpy(&out->fltVal, &bits, sizeof bits);
            break;
        }
        case RegisterType::R8: {
            const std::uint64_t bits = Gather(words, 4, order);
            std::memcpy(&out->dblVal, &bits, sizeof bits);
            break;
        }
    }
}

HRESULT EncodeRegisters(RegisterType type, WordOrder order, const VARIANT& value,
                        std::uint16_t* words) {
    Variant converted;
    const VARTYPE vt = VarTypeOf(type);
    const VARIANT* source = &value;
    if (value.vt != vt) {
        HRESULT hr = VariantChangeType(&converted, &value, 0, vt);
        if (FAILED(hr)) return hr;
        source = &converted;
    }
    std::uint64_t v = 0;
    switch (type) {
        case RegisterType::UI2:
            v = source->uiVal;
            break;
        case RegisterType::I2:
            v = static_cast<std::uint16_t>(source->iVal);
            break;
        case RegisterType::UI4:
            v = source->ulVal;
            break;
        case RegisterType::I4:
            v = static_cast<std::uint32_t>(source->lVal);
            break;
        case RegisterType::R4: {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &source->fltVal, sizeof bits);
            v = bits;
            break;
        }
        case RegisterType::R8:
            std::memcpy(&v, &source->dblVal, sizeof v);
            break;
    }
    Scatter(v, RegisterWidth(type), order, words);
    return S_OK;
}

HRESULT EncodeBit(const VARIANT& value, std::uint8_t* bit) {
    if (value.vt == VT_BOOL) {
        *bit = value.boolVal != VARIANT_FALSE ? 1 : 0;
        return S_OK;
    }
    Variant converted;
    HRESULT hr = VariantChangeType(&converted, &value, 0, VT_BOOL);
    if (FAILED(hr)) return hr;
    *bit = converted.boolVal != VARIANT_FALSE ? 1 : 0;
    return S_OK;
}

}  // namespace tessel::modbus
