// The module's string table: the server's fixed English (United States,
// LCID 0x0409) texts, looked up by numeric id.
//
//     LPCWSTR vendor = LoadServerString(IDS_VENDOR);   // never null
//
// Id 2 is the vendor line that GetStatus reports and registration writes
// under the ProgID's OPC\Vendor key.  The error texts of GetErrorString
// (ids 63000 to 63014 and 63029 to 63038) and the configuration keywords
// (63015 to 63028) join the same table.
#pragma once

#include "tessel/com.h"

// The vendor line: the maker's name and a year.
inline constexpr UINT IDS_VENDOR = 2;

// The text stored under id, or null when the table has no such id.  The
// text is static and zero-terminated.
LPCWSTR FindServerString(UINT id) noexcept;

// The text stored under id, or the empty string when there is none.
inline LPCWSTR LoadServerString(UINT id) noexcept {
    LPCWSTR text = FindServerString(id);
    return text != nullptr ? text : u"";
}
