// Item IDs of the simulation driver: a bank letter and a decimal address.
//
//   R<n> VT_I2   L<n> VT_I4   F<n> VT_R4   D<n> VT_R8   B<n> VT_BOOL
//   S<n> VT_BSTR C<n> VT_I4 (counter)   W<n> VT_R8 (sine, n >= 1)
//   X<n> VT_I2 (register R(n + setting 0))
//
// Letters are case-insensitive, n is 0..65535 written with decimal digits
// only (no sign, no blanks; leading zeros are allowed).  ParseItemAddress is
// the one place that decides what the driver accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/com.h"

namespace tessel::simdriver {

// The banks in device order: CompareItems sorts by this order, then by
// address.  The first six (R..S) are the ones a shared store holds.
enum class Bank : std::uint8_t { R = 0, L, F, D, B, S, C, W, X };

inline constexpr unsigned kBankCount = 9;
inline constexpr unsigned kStoreBankCount = 6;  // R, L, F, D, B, S
inline constexpr std::uint32_t kAddressCount = 65536;

struct ItemAddress {
    Bank bank = Bank::R;
    WORD address = 0;
};

// Parses a whole item ID ("R12", "w60", "S0"); false for anything else.
bool ParseItemAddress(std::u16string_view text, ItemAddress* out);

// The item ID text of an address, upper-case: "R12".
std::u16string FormatItemAddress(ItemAddress a);

// The canonical type of a bank's values.
VARTYPE CanonicalType(Bank bank);

// True for R, L, F, D and B: plain memory whose consecutive addresses join
// one block.
inline bool IsJoinableBank(Bank bank) {
    return bank == Bank::R || bank == Bank::L || bank == Bank::F || bank == Bank::D ||
           bank == Bank::B;
}

// True for the banks that live in the memory image (private or shared).
inline bool IsStoreBank(Bank bank) {
    return static_cast<unsigned>(bank) < kStoreBankCount;
}

// A sorted set of addresses, for the FailItems property.
class AddressSet {
  public:
    // Parses a comma-separated list of item IDs (blanks around entries are
    // ignored, empty entries skipped).  False, leaving the set unchanged,
    // when any entry is not a valid item ID.
    bool Parse(std::u16string_view list);
    bool Contains(ItemAddress a) const;
    bool Empty() const { return m_keys.empty(); }

  private:
    std::vector<std::uint32_t> m_keys;  // (bank << 16) | address, sorted, unique
};

}  // namespace tessel::simdriver
