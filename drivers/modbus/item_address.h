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
// (see SlotGroup), so new types go at the end.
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
inline constexpr std::uint8_t kRegisterWidths[kRegisterTypeCount] = {1, 1, 2, 2, 2, 4};
constexpr std::uint32_t RegisterWidth(RegisterType type) {
    const auto t = static_cast<unsigned>(type);
    return t < kRegisterTypeCount ? kRegisterWidths[t] : 1;
}
constexpr VARTYPE VarTypeOf(RegisterType type) {
    switch (type) {
        case RegisterType::UI2:
            return VT_UI2;
        case RegisterType::I2:
            return VT_I2;
        case RegisterType::UI4:
            return VT_UI4;
        case RegisterType::I4:
            return VT_I4;
        case RegisterType::R4:
            return VT_R4;
        case RegisterType::R8:
            return VT_R8;
    }
    return VT_UI2;
}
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

// Read blocks of register items.  The values of a block are slots in
// groups of kSlotGroupSize (the registers of the longest read): group 0
// holds the head's type, groups 1..5 the other five types in their order.
// Slot o of a group is the value of that type whose last register is o
// registers past the head's last register:
//     slot(item) = SlotGroup(item.type, head.type) * kSlotGroupSize
//                  + (item.LastAddress() - head.LastAddress())
// The head sits at slot 0, and a block of the head's type alone has one
// value per register.  A block's value count is
//     BlockValueCount(highest group of any member, last member's offset)
// so from the head and the count alone the driver knows the registers to
// read (head.address .. head.LastAddress() + offset) and which type and
// registers each slot decodes.  Bit blocks have one slot per bit.
inline constexpr std::uint32_t kSlotGroupSize = 125;

constexpr int SlotGroup(RegisterType type, RegisterType headType) {
    const int t = static_cast<int>(type);
    const int h = static_cast<int>(headType);
    return t == h ? 0 : (t < h ? t + 1 : t);
}
// The type of a slot group (0 .. kRegisterTypeCount - 1).
constexpr RegisterType SlotGroupType(int group, RegisterType headType) {
    const int h = static_cast<int>(headType);
    if (group == 0) return headType;
    return static_cast<RegisterType>(group - 1 < h ? group - 1 : group);
}
constexpr std::uint32_t BlockValueCount(int topGroup, std::uint32_t lastOffset) {
    return static_cast<std::uint32_t>(topGroup) * kSlotGroupSize + lastOffset + 1;
}

// Orders items for the server: unit, table, last register (bit), type,
// then scalars before arrays and shorter arrays first.  -1, 0 or +1.
int CompareSpecs(const ItemSpec& a, const ItemSpec& b);

// The order of CompareSpecs as one number (61 bits): unit, table, last
// register, type (0 for bits) and element count, from the most significant
// bits down.  For registered items (last register below kAddressCount).
inline std::uint64_t SortKey(const ItemSpec& s) {
    const std::uint64_t type = IsBitTable(s.table) ? 0 : static_cast<std::uint64_t>(s.type);
    return (std::uint64_t{s.unit} << 53) | (static_cast<std::uint64_t>(s.table) << 51) |
           (std::uint64_t{s.LastAddress() & 0xFFFF} << 35) | (type << 32) |
           std::uint64_t{s.elements};
}

// An ItemSpec as its SortKey: one word that stays in a register, for the
// block questions the server asks several times per item and scan.
class ItemKey {
  public:
    ItemKey() = default;
    explicit ItemKey(std::uint64_t key) : m_key(key) {}
    explicit ItemKey(const ItemSpec& spec) : m_key(SortKey(spec)) {}

    std::uint64_t Key() const { return m_key; }
    std::uint8_t Unit() const { return static_cast<std::uint8_t>(m_key >> 53); }
    Table GetTable() const { return static_cast<Table>((m_key >> 51) & 3); }
    // Equal for items of one unit and table.
    std::uint32_t UnitTable() const { return static_cast<std::uint32_t>(m_key >> 51); }
    std::uint32_t LastAddress() const { return static_cast<std::uint32_t>(m_key >> 35) & 0xFFFF; }
    RegisterType Type() const { return static_cast<RegisterType>((m_key >> 32) & 7); }
    std::uint32_t Elements() const { return static_cast<std::uint32_t>(m_key); }
    bool IsArray() const { return Elements() != 0; }
    bool IsBits() const { return IsBitTable(GetTable()); }
    std::uint32_t Span() const {
        const std::uint32_t width = IsBits() ? 1 : RegisterWidth(Type());
        return width * (IsArray() ? Elements() : 1);
    }
    std::uint32_t Address() const { return LastAddress() + 1 - Span(); }

    ItemSpec Spec() const {
        ItemSpec spec;
        spec.unit = Unit();
        spec.table = GetTable();
        spec.type = Type();
        spec.elements = Elements();
        spec.address = Address();
        return spec;
    }

  private:
    std::uint64_t m_key = 0;
};

// The item's slot in a block headed by `head` (same unit and table); for
// registers negative when the item ends before the head's last register.
inline std::int64_t SlotOf(ItemKey item, ItemKey head) {
    const std::int64_t offset = static_cast<std::int64_t>(item.LastAddress()) -
                                static_cast<std::int64_t>(head.LastAddress());
    if (item.IsBits() || offset < 0) return offset;
    return static_cast<std::int64_t>(SlotGroup(item.Type(), head.Type())) * kSlotGroupSize + offset;
}

}  // namespace tessel::modbus
