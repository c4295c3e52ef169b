// Conversion between UTF-16 and the 8-bit code page of configuration files.
//
// Configuration files are plain 8-bit text in the ANSI code page of the US
// English system, Windows-1252: one byte per character, no byte-order mark.
//
//     std::string bytes = ToAnsiText(u"Port=COM1:\r\n");   // 12 bytes
//     std::u16string text = FromAnsiText(bytes);
//
// Writing: a character the code page lacks becomes one "?" (a surrogate
// pair counts as one character, an unpaired surrogate too).  Reading: every
// byte maps to one UTF-16 unit; the five bytes the code page leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the control characters of
// the same number, so that they survive a round trip.
#pragma once

#include <string>
#include <string_view>

// UTF-16 -> Windows-1252.
std::string ToAnsiText(std::u16string_view text);

// Windows-1252 -> UTF-16.
std::u16string FromAnsiText(std::string_view bytes);
