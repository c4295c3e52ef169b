// ParseArrayItemID: the array form of item IDs, name{count}suffix.
//
// An item ID goes to the driver unchanged, except when it names an array:
// "R100{10}s" asks the driver for the name "R100" as an array of 10 values
// of VT_I2.  The rules:
//   - the closing brace is the last '}' of the ID; the opening brace is the
//     nearest '{' before it, searched backwards down to the second
//     character (an ID starting with '{', such as "{5}", is no array);
//   - the count is the text between the braces, an optional sign and
//     decimal digits: empty means 1, a value below 1 means 1; other text,
//     or a count above 65535 (the driver's counts are 16-bit), means the ID
//     is no array;
//   - the suffix is the text after the closing brace, compared without
//     case: "s" VT_I2, "us" VT_UI2, "l" VT_I4, "ul" VT_UI4, "f" VT_R4,
//     "b" VT_BOOL; any other suffix (none, "pUnk", "pDisp" ...) keeps the
//     type the caller passed in;
//   - the element type always gets VT_ARRAY added.
//
//     ArrayItemID a = ParseArrayItemID(u"R100{10}s", VT_EMPTY);
//     // a.bArray, a.strName == u"R100", a.dwCount == 10, a.vtType == VT_ARRAY | VT_I2
#pragma once

#include <string>
#include <string_view>

#include "tessel/com/oleauto.h"

struct ArrayItemID {
    // The ID has the array form; the other fields are meaningful only then.
    bool bArray = false;
    // Text before the opening brace: the address the driver registers.
    std::u16string strName;
    // Element count, 1..65535.
    DWORD dwCount = 0;
    // Element type with VT_ARRAY set.
    VARTYPE vtType = VT_EMPTY;
};

ArrayItemID ParseArrayItemID(std::u16string_view itemID, VARTYPE vtType);
