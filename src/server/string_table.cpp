#include "server/string_table.h"

#include <algorithm>
#include <iterator>

namespace {

struct StringEntry {
    UINT id;
    LPCWSTR text;
};

// Sorted by id.
constexpr StringEntry kStrings[] = {
    {IDS_VENDOR, u"Valtor 2024"},
};

static_assert(std::is_sorted(std::begin(kStrings), std::end(kStrings),
                             [](const StringEntry& a, const StringEntry& b) {
                                 return a.id < b.id;
                             }));

}  // namespace

LPCWSTR FindServerString(UINT id) noexcept {
    auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                               [](const StringEntry& e, UINT key) { return e.id < key; });
    return it != std::end(kStrings) && it->id == id ? it->text : nullptr;
}
