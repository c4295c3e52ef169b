// The VARTYPE name table of the debug lines.
#include "io/var_type_names.h"

#include <gtest/gtest.h>

#include <string>

#include "tessel/com/oleauto.h"

namespace {

// Checks that a VARTYPE is turned into the text shown in debug lines. Plain types index the name
// table directly, and a gap in the numbering shows its own number. Values past the end of the
// table are composed from flag names and the remaining base type.
TEST(VarTypeNamesTest, TableRowsFollowTheAutomationNames) {
    struct Row {
        VARTYPE vt;
        const char16_t* name;
    };
    const Row rows[] = {
        {0, u"VT_EMPTY"},   {2, u"VT_I2"},        {8, u"VT_BSTR"},
        {11, u"VT_BOOL"},   {14, u"VT_DECIMAL"},  {15, u"15"},
        {16, u"VT_I1"},     {21, u"VT_UI8"},      {24, u"VT_VOID"},
        {31, u"VT_LPWSTR"}, {32, u"32"},          {35, u"35"},
        {36, u"VT_RECORD"}, {37, u"37"},          {38, u"38"},
        {63, u"63"},        {64, u"VT_FILETIME"}, {68, u"VT_STREAMED_OBJECT"},
        {72, u"VT_CLSID"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(std::u16string(VarTypeNames[r.vt]), r.name) << r.vt;
        EXPECT_EQ(VarTypeName(r.vt), r.name) << r.vt;
    }
    // Every row is a name or its own number.
    for (std::size_t i = 0; i < kVarTypeNameCount; ++i) {
        // A null row would crash the string construction that follows, so it ends the test here.
        ASSERT_NE(VarTypeNames[i], nullptr) << i;
        const std::u16string name = VarTypeNames[i];
        if (name.rfind(u"VT_", 0) != 0) {
            std::u16string digits;
            for (char c : std::to_string(i)) digits += static_cast<char16_t>(c);
            EXPECT_EQ(name, digits) << i;
        }
    }
}

TEST(VarTypeNamesTest, ValuesBeyondTheTableGetComposedNames) {
    EXPECT_EQ(VarTypeName(VT_ARRAY | VT_I2), u"VT_ARRAY|VT_I2");
    EXPECT_EQ(VarTypeName(VT_BYREF | VT_VARIANT), u"VT_BYREF|VT_VARIANT");
    EXPECT_EQ(VarTypeName(VT_ARRAY | VT_BYREF | VT_R8), u"VT_ARRAY|VT_BYREF|VT_R8");
    EXPECT_EQ(VarTypeName(VT_VECTOR | 15), u"VT_VECTOR|15");
    EXPECT_EQ(VarTypeName(73), u"73");
    // 4095 is 0xFFF, which has no flag bit set and lies past the table, so only the number
    // remains.
    EXPECT_EQ(VarTypeName(VT_BSTR_BLOB), u"4095");
    // 0xFFFF sets all four flag bits, which are named from the lowest, 0x1000, to the highest,
    // 0x8000, and leaves 0xFFF.
    EXPECT_EQ(VarTypeName(VT_ILLEGAL), u"VT_VECTOR|VT_ARRAY|VT_BYREF|VT_RESERVED|4095");
}

}  // namespace
