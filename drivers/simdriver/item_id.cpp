#include "item_id.h"

#include <algorithm>

namespace tessel::simdriver {

namespace {

constexpr char kLetters[kBankCount + 1] = "RLFDBSCWX";

std::uint32_t KeyOf(ItemAddress a) {
    return (static_cast<std::uint32_t>(a.bank) << 16) | a.address;
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

}  // namespace

bool ParseItemAddress(std::u16string_view text, ItemAddress* out) {
    if (text.size() < 2) return false;
    char16_t letter = text[0];
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
    unsigned bank = 0;
    while (bank < kBankCount && kLetters[bank] != letter) ++bank;
    if (bank == kBankCount) return false;
    std::uint32_t value = 0;
    for (char16_t c : text.substr(1)) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - u'0');
        if (value >= kAddressCount) return false;
    }
    ItemAddress a{static_cast<Bank>(bank), static_cast<WORD>(value)};
    // A sine wave needs a period of at least one second.
    if (a.bank == Bank::W && a.address == 0) return false;
    if (out != nullptr) *out = a;
    return true;
}

std::u16string FormatItemAddress(ItemAddress a) {
    std::u16string text(1, static_cast<char16_t>(kLetters[static_cast<unsigned>(a.bank)]));
    std::string digits = std::to_string(a.address);
    text.append(digits.begin(), digits.end());
    return text;
}

VARTYPE CanonicalType(Bank bank) {
    switch (bank) {
        case Bank::R:
        case Bank::X:
            return VT_I2;
        case Bank::L:
        case Bank::C:
            return VT_I4;
        case Bank::F:
            return VT_R4;
        case Bank::D:
        case Bank::W:
            return VT_R8;
        case Bank::B:
            return VT_BOOL;
        case Bank::S:
            return VT_BSTR;
    }
    return VT_EMPTY;
}

bool AddressSet::Parse(std::u16string_view list) {
    std::vector<std::uint32_t> keys;
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(u',', pos);
        if (comma == std::u16string_view::npos) comma = list.size();
        std::u16string_view entry = list.substr(pos, comma - pos);
        while (!entry.empty() && IsBlank(entry.front())) entry.remove_prefix(1);
        while (!entry.empty() && IsBlank(entry.back())) entry.remove_suffix(1);
        if (!entry.empty()) {
            ItemAddress a;
            if (!ParseItemAddress(entry, &a)) return false;
            keys.push_back(KeyOf(a));
        }
        pos = comma + 1;
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    m_keys = std::move(keys);
    return true;
}

bool AddressSet::Contains(ItemAddress a) const {
    return std::binary_search(m_keys.begin(), m_keys.end(), KeyOf(a));
}

}  // namespace tessel::simdriver
