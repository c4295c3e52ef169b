// ParseArrayItemID: the array form name{count}suffix of item IDs.
#include <gtest/gtest.h>

#include <string>

#include "group/array_item_id.h"
#include "support/item_helpers.h"

namespace {

using tessel::test::ArrayOf;

struct ArrayCase {
    const char16_t* id;
    VARTYPE vtIn;
    bool bArray;
    const char16_t* name;
    DWORD count;
    VARTYPE vtOut;
};

class ArrayItemIdTest : public ::testing::TestWithParam<ArrayCase> {};

TEST_P(ArrayItemIdTest, Parses) {
    const ArrayCase& c = GetParam();
    const ArrayItemID a = ParseArrayItemID(c.id, c.vtIn);
    ASSERT_EQ(a.bArray, c.bArray);
    if (!c.bArray) return;
    EXPECT_EQ(a.strName, c.name);
    EXPECT_EQ(a.dwCount, c.count);
    EXPECT_EQ(a.vtType, c.vtOut);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ArrayItemIdTest,
    ::testing::Values(
        // the suffix table, compared without case
        ArrayCase{u"R100{10}s", VT_EMPTY, true, u"R100", 10, ArrayOf(VT_I2)},
        ArrayCase{u"R100{10}US", VT_EMPTY, true, u"R100", 10, ArrayOf(VT_UI2)},
        ArrayCase{u"L5{3}l", VT_EMPTY, true, u"L5", 3, ArrayOf(VT_I4)},
        ArrayCase{u"L5{3}uL", VT_EMPTY, true, u"L5", 3, ArrayOf(VT_UI4)},
        ArrayCase{u"F1{2}f", VT_EMPTY, true, u"F1", 2, ArrayOf(VT_R4)},
        ArrayCase{u"B1{2}B", VT_EMPTY, true, u"B1", 2, ArrayOf(VT_BOOL)},
        // no suffix, an unknown one, and the two pointer suffixes keep the given type
        ArrayCase{u"D100{10}", VT_R8, true, u"D100", 10, ArrayOf(VT_R8)},
        ArrayCase{u"D100{10}x", VT_I4, true, u"D100", 10, ArrayOf(VT_I4)},
        ArrayCase{u"D100{10}pUnk", VT_EMPTY, true, u"D100", 10, ArrayOf(VT_EMPTY)},
        ArrayCase{u"D100{10}pDisp", VT_I2, true, u"D100", 10, ArrayOf(VT_I2)},
        // counts: empty, negative, zero and signed mean at least 1
        ArrayCase{u"D100{}", VT_I2, true, u"D100", 1, ArrayOf(VT_I2)},
        ArrayCase{u"D100{-3}", VT_I2, true, u"D100", 1, ArrayOf(VT_I2)},
        ArrayCase{u"D100{0}", VT_I2, true, u"D100", 1, ArrayOf(VT_I2)},
        ArrayCase{u"D100{+4}", VT_I2, true, u"D100", 4, ArrayOf(VT_I2)},
        ArrayCase{u"D{65535}", VT_I2, true, u"D", 65535, ArrayOf(VT_I2)},
        ArrayCase{u"D{-99999999999}", VT_I2, true, u"D", 1, ArrayOf(VT_I2)},
        // the last closing brace and the nearest opening brace before it
        ArrayCase{u"A{1}B{2}s", VT_EMPTY, true, u"A{1}B", 2, ArrayOf(VT_I2)},
        ArrayCase{u"A{x{3}", VT_EMPTY, true, u"A{x", 3, ArrayOf(VT_EMPTY)},
        // not arrays: opening brace first, no braces, bad count text, too large
        ArrayCase{u"{5}", VT_I2, false, nullptr, 0, 0},
        ArrayCase{u"R100", VT_I2, false, nullptr, 0, 0},
        ArrayCase{u"R100}", VT_I2, false, nullptr, 0, 0},
        ArrayCase{u"R{1a}", VT_I2, false, nullptr, 0, 0},
        ArrayCase{u"R{-}", VT_I2, false, nullptr, 0, 0},
        ArrayCase{u"R{65536}", VT_I2, false, nullptr, 0, 0},
        ArrayCase{u"", VT_I2, false, nullptr, 0, 0}));

}  // namespace
