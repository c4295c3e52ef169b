// Item IDs of the Modbus TCP driver and the arithmetic of its blocks.
//
//   [unit.]TABLE<n>[:TYPE]
//     unit   0..247 or 255 (decimal); without it the driver's UnitId
//     TABLE  HR holding register, IR input register, CO coil, DI discrete
//            input (letters in any case)
//     n      0-based address, 0..65535
//     TYPE   registers only: I2, UI2 (default), I4, UI4, R4 (two
//            registers), R8 (four registers)
//
// ParseItemId checks the syntax only; the driver adds the unit default and
// the array element count (ItemSpec below).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tessel/com.h"

namespace tessel::modbus {

enum class Table : std::uint8_t {
    Coils = 0,
    DiscreteInputs = 1,
    HoldingRegisters = 2,
    InputRegisters = 3
};

// Value types of register items.  The order is part of the block layout
// (see SlotCode), so new types go at the end.
enum class RegisterType : std::uint8_t { UI2 = 0, I2 = 1, UI4 = 2, I4 = 3, R4 = 4, R8 = 5 };
inline constexpr int kRegisterTypeCount = 6;

inline constexpr std::uint32_t kAddressCount = 65536;
inline constexpr int kNoUnit = -1;

inline bool IsBitTable(Table t) {
    return t == Table::Coils || t == Table::DiscreteInputs;
}
inline bool IsWritable(Table t) {
    return t == Table::Coils || t == Table::HoldingRegisters;
}

// Registers one value of the type occupies.
std::uint32_t RegisterWidth(RegisterType type);
VARTYPE VarTypeOf(RegisterType type);
// The register type of a VARTYPE, if it is one of the six.
std::optional<RegisterType> RegisterTypeOf(VARTYPE vt);

// What an ID names, before defaults are applied.
struct ParsedId {
    int unit = kNoUnit;  // kNoUnit: not given
    Table table = Table::HoldingRegisters;
    std::uint32_t address = 0;
    std::optional<RegisterType> type;  // not given: UI2 for registers
};

// Parses an ID (without the server's array braces); nullopt when malformed.
std::optional<ParsedId> ParseItemId(std::u16string_view id);

// True for the unit numbers Modbus TCP can address (0..247, 255).
inline bool IsValidUnit(long unit) {
    return (unit >= 0 && unit <= 247) || unit == 255;
}

// One registered item: a scalar, or an array of `elements` values.
struct ItemSpec {
    std::uint8_t unit = 1;
    Table table = Table::HoldingRegisters;
    RegisterType type = RegisterType::UI2;  // registers only
    std::uint32_t address = 0;              // first register or bit
    std::uint32_t elements = 0;             // 0: scalar

    // Registers (bits) one value covers.
    std::uint32_t ValueWidth() const { return IsBitTable(table) ? 1 : RegisterWidth(type); }
    // Registers (bits) the whole item covers.
    std::uint32_t Span() const { return ValueWidth() * (elements == 0 ? 1 : elements); }
    std::uint32_t LastAddress() const { return address + Span() - 1; }
    bool IsArray() const { return elements != 0; }
    // The canonical type the server sees (element type | VT_ARRAY for arrays).
    VARTYPE CanonicalType() const;
};

// Read blocks of register items.  The values of a block are slots, one
// per (last register, type) pair counted from the head's first register:
//     code(item) = (item.LastAddress() - head.address) * 6 + type
//     slot(item) = code(item) - code(head)
// Items are ordered by last register and then type, so slots grow with the
// order, the head sits at slot 0, a block of one item has one value, and
// from the head and the slot count alone the driver knows which registers
// to read (head.address .. last register of the highest slot) and which
// type each slot decodes.  Bit blocks have one slot per bit.
std::int64_t SlotCode(const ItemSpec& item, std::uint32_t headAddress);
inline std::int64_t SlotOf(const ItemSpec& item, const ItemSpec& head) {
    return SlotCode(item, head.address) - SlotCode(head, head.address);
}

// Orders items for the server: unit, table, last register (bit), type,
// then scalars before arrays and shorter arrays first.  -1, 0 or +1.
int CompareSpecs(const ItemSpec& a, const ItemSpec& b);

}  // namespace tessel::modbus
