#include "item_address.h"

#include "tessel/toolkit/strings.h"

namespace tessel::modbus {

namespace {

struct TypeName {
    std::u16string_view name;
    RegisterType type;
};
constexpr TypeName kTypeNames[] = {
    {u"ui2", RegisterType::UI2}, {u"i2", RegisterType::I2}, {u"ui4", RegisterType::UI4},
    {u"i4", RegisterType::I4},   {u"r4", RegisterType::R4}, {u"r8", RegisterType::R8},
};

struct TableName {
    std::u16string_view name;
    Table table;
};
constexpr TableName kTableNames[] = {
    {u"hr", Table::HoldingRegisters},
    {u"ir", Table::InputRegisters},
    {u"co", Table::Coils},
    {u"di", Table::DiscreteInputs},
};

// A decimal number of 1..5 digits (leading zeros allowed up to 5 digits).
std::optional<std::uint32_t> ParseNumber(std::u16string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - u'0');
    }
    return value;
}

}  // namespace

std::optional<RegisterType> RegisterTypeOf(VARTYPE vt) {
    switch (vt) {
        case VT_UI2:
            return RegisterType::UI2;
        case VT_I2:
            return RegisterType::I2;
        case VT_UI4:
            return RegisterType::UI4;
        case VT_I4:
            return RegisterType::I4;
        case VT_R4:
            return RegisterType::R4;
        case VT_R8:
            return RegisterType::R8;
        default:
            return std::nullopt;
    }
}

std::optional<ParsedId> ParseItemId(std::u16string_view id) {
    ParsedId parsed;
    const std::u16string lower = FoldCase(id);
    std::u16string_view rest = lower;

    // unit.
    if (const auto dot = rest.find(u'.'); dot != std::u16string_view::npos) {
        const auto unit = ParseNumber(rest.substr(0, dot));
        if (!unit || !IsValidUnit(static_cast<long>(*unit))) return std::nullopt;
        parsed.unit = static_cast<int>(*unit);
        rest.remove_prefix(dot + 1);
    }
    // :TYPE
    std::u16string_view typeText;
    bool hasType = false;
    if (const auto colon = rest.find(u':'); colon != std::u16string_view::npos) {
        typeText = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
        hasType = true;
    }
    // TABLE<n>
    if (rest.size() < 3) return std::nullopt;
    const std::u16string_view tableText = rest.substr(0, 2);
    bool found = false;
    for (const TableName& t : kTableNames) {
        if (t.name == tableText) {
            parsed.table = t.table;
            found = true;
        }
    }
    if (!found) return std::nullopt;
    const auto address = ParseNumber(rest.substr(2));
    if (!address || *address >= kAddressCount) return std::nullopt;
    parsed.address = *address;

    if (hasType) {
        if (IsBitTable(parsed.table)) return std::nullopt;  // bits have no type suffix
        for (const TypeName& t : kTypeNames) {
            if (t.name == typeText) parsed.type = t.type;
        }
        if (!parsed.type) return std::nullopt;
    }
    return parsed;
}

VARTYPE ItemSpec::CanonicalType() const {
    const VARTYPE element = IsBitTable(table) ? static_cast<VARTYPE>(VT_BOOL) : VarTypeOf(type);
    return IsArray() ? static_cast<VARTYPE>(element | VT_ARRAY) : element;
}

int CompareSpecs(const ItemSpec& a, const ItemSpec& b) {
    const std::uint64_t ka = SortKey(a);
    const std::uint64_t kb = SortKey(b);
    return ka < kb ? -1 : (kb < ka ? 1 : 0);
}

}  // namespace tessel::modbus
