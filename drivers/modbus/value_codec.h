// Register words <-> VARIANT values.  A register is a 16-bit word as
// libmodbus hands it over (the wire's big-endian byte order already
// undone).  Values of two or four registers take their words in the
// driver's word order: HighFirst puts the most significant word in the
// lowest register (the Modbus convention), LowFirst the least significant.
#pragma once

#include <cstdint>

#include "item_address.h"
#include "tessel/com.h"

namespace tessel::modbus {

enum class WordOrder : std::uint8_t { HighFirst = 0, LowFirst = 1 };

// Sets *out (treated as holding no resources) to the value of the type in
// words[0 .. RegisterWidth(type) - 1].
void DecodeRegisters(RegisterType type, WordOrder order, const std::uint16_t* words, VARIANT* out);

// Converts `value` to the type (VariantChangeType rules: overflow and
// mismatch are errors) and writes its words.  S_OK or the conversion's
// failure.
HRESULT EncodeRegisters(RegisterType type, WordOrder order, const VARIANT& value,
                        std::uint16_t* words);

// A VARIANT as a coil value (VT_BOOL rules).
HRESULT EncodeBit(const VARIANT& value, std::uint8_t* bit);

}  // namespace tessel::modbus
