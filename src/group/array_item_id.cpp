// The array form of item IDs; the rules are in array_item_id.h.
#include "group/array_item_id.h"

#include "tessel/toolkit/strings.h"

namespace {

constexpr DWORD kMaxArrayCount = 0xFFFF;

// The count between the braces: true with *pCount for an empty text or an
// optional sign followed by digits; false for anything else or a count
// beyond the driver's 16-bit range.
bool ParseCount(std::u16string_view text, DWORD* pCount) {
    if (text.empty()) {
        *pCount = 1;
        return true;
    }
    bool bNegative = false;
    if (text.front() == u'+' || text.front() == u'-') {
        bNegative = text.front() == u'-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    DWORD value = 0;  // saturates just above the 16-bit range
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<DWORD>(c - u'0');
        if (value > kMaxArrayCount) value = kMaxArrayCount + 1;
    }
    if (!bNegative && value > kMaxArrayCount) return false;
    *pCount = bNegative || value == 0 ? 1 : static_cast<DWORD>(value);
    return true;
}

VARTYPE SuffixType(std::u16string_view suffix, VARTYPE vtDefault) {
    struct Row {
        std::u16string_view suffix;
        VARTYPE vt;
    };
    static constexpr Row kRows[] = {
        {u"s", VT_I2},   {u"us", VT_UI2}, {u"l", VT_I4},
        {u"ul", VT_UI4}, {u"f", VT_R4},   {u"b", VT_BOOL},
    };
    const std::u16string lower = tessel::FoldCase(suffix);
    for (const Row& row : kRows) {
        if (lower == row.suffix) return row.vt;
    }
    return vtDefault;
}

}  // namespace

ArrayItemID ParseArrayItemID(std::u16string_view itemID, VARTYPE vtType) {
    ArrayItemID result;
    const std::size_t close = itemID.rfind(u'}');
    if (close == std::u16string_view::npos || close < 2) return result;
    // The opening brace: backwards from the closing one, down to index 1.
    std::size_t open = std::u16string_view::npos;
    for (std::size_t i = close; i-- > 1;) {
        if (itemID[i] == u'{') {
            open = i;
            break;
        }
    }
    if (open == std::u16string_view::npos) return result;

    DWORD dwCount = 0;
    if (!ParseCount(itemID.substr(open + 1, close - open - 1), &dwCount)) return result;

    result.bArray = true;
    result.strName.assign(itemID.substr(0, open));
    result.dwCount = dwCount;
    result.vtType = static_cast<VARTYPE>(SuffixType(itemID.substr(close + 1), vtType) | VT_ARRAY);
    return result;
}
