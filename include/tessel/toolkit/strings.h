// UTF-16 text helpers shared by the runtime, the server and the drivers.
//
//   tessel::EqualsNoCase(u"BlockSize", u"BLOCKSIZE")  -> true
//   tessel::ToUtf8(u"R1")                             -> "R1"
//   tessel::ToUtf16("Füllstand")                      -> u"Füllstand"
//   tessel::CoTaskStrDup(u"text")                      -> task-memory copy
//
// Case folding covers the letters of ASCII, Latin-1, Greek and Cyrillic;
// every other character compares exactly.  No locale is consulted, so the
// results are the same on every machine.
#pragma once

#include <string>
#include <string_view>

#include "tessel/com/objbase.h"
#include "tessel/toolkit/export.h"

namespace tessel {

// Length of a zero-terminated UTF-16 string; 0 for null.
inline std::size_t StrLen(const char16_t* s) noexcept {
    return s ? std::char_traits<char16_t>::length(s) : 0;
}

// A view of a zero-terminated UTF-16 string; empty for null.
inline std::u16string_view View(const char16_t* s) noexcept {
    return {s ? s : u"", StrLen(s)};
}

// The lower-case form of one UTF-16 unit, for comparisons without case.
TESSEL_TOOLKIT_API char16_t FoldCase(char16_t c) noexcept;

// A copy of the text with every unit folded by FoldCase.
TESSEL_TOOLKIT_API std::u16string FoldCase(std::u16string_view text);

// True when both texts are equal without regard to case.
TESSEL_TOOLKIT_API bool EqualsNoCase(std::u16string_view a, std::u16string_view b) noexcept;

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
TESSEL_TOOLKIT_API std::string ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16; malformed sequences become U+FFFD.
TESSEL_TOOLKIT_API std::u16string ToUtf16(std::string_view text);

// A zero-terminated copy in COM task memory, for strings handed to a client
// (free with CoTaskMemFree).  Null when out of memory.
TESSEL_TOOLKIT_API LPWSTR CoTaskStrDup(std::u16string_view text) noexcept;

}  // namespace tessel
