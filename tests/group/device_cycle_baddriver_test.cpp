// The device cycle against a driver that answers wrongly on purpose
// (components/bad_driver.*): counts and positions outside the block, failed
// and throwing block queries, reads that fail without saying which value,
// answers that are no order.  Every call must come back with a clear code
// per item, nothing read or written outside a buffer (the sanitizer builds
// check that), and no crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/bad_driver.h"
#include "support/item_helpers.h"
#include "support/server_fixture.h"
#include "tessel/toolkit/strings.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;

class BadDriverTest : public ComTest {
  protected:
    static void SetUpTestSuite() {
        ComTest::SetUpTestSuite();
        ASSERT_EQ(RegisterComponent(TESSEL_TEST_BAD_DRIVER), S_OK);
    }
    void Start(const char16_t* progId) {
        sim = SimServer::Start(progId);
        ASSERT_TRUE(sim) << sim.error;
        items = sim.AddGroup();
        ASSERT_TRUE(items);
    }
    void TearDown() override {
        items.Reset();
        sim = SimServer{};
        ComTest::TearDown();
    }
    void SetMode(LONG mode) {
        ASSERT_EQ(PutProperty(sim.driver.Get(), u"Mode", Variant(mode)), S_OK);
    }

    SimServer sim;
    ComPtr<IOPCItemMgt> items;
};

struct BadCase {
    const char* name;
    const char16_t* progId;
    LONG mode;
    // Expected errors of N1, N2, N3, N10 (read in that order, one block).
    HRESULT errors[4];
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class BadDriverReadTest : public BadDriverTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadDriverReadTest, EveryItemGetsAResult) {
    const BadCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(c.progId));
    auto added = AddItems(items.Get(), {{u"N1"}, {u"N2"}, {u"N3"}, {u"N10"}});
    ASSERT_EQ(added.hr, S_OK);
    SetMode(c.mode);
    auto read = SyncRead(items.Get(), OPC_DS_DEVICE, added.handles);
    ASSERT_TRUE(read.hr == S_OK || read.hr == S_FALSE) << std::hex << read.hr;
    ASSERT_EQ(read.entries.size(), 4u);
    const SHORT address[] = {1, 2, 3, 10};
    bool anyFailed = false;
    for (std::size_t i = 0; i < 4; ++i) {
        const ReadEntry& e = read.entries[i];
        EXPECT_EQ(e.error, c.errors[i]) << i;
        anyFailed = anyFailed || FAILED(e.error);
        if (SUCCEEDED(e.error)) {
            EXPECT_EQ(e.wQuality, OPC_QUALITY_GOOD) << i;
            ASSERT_EQ(e.value.vt, VT_I2) << i;
            EXPECT_EQ(e.value.iVal, address[i]) << i;
        } else {
            EXPECT_EQ(e.wQuality, OPC_QUALITY_BAD) << i;
            EXPECT_EQ(e.value.vt, VT_EMPTY) << i;
        }
    }
    EXPECT_EQ(read.hr, anyFailed ? S_FALSE : S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BadDriverReadTest,
    ::testing::Values(
        BadCase{"behaving", kBadDriverProgId, kBadModeNone, {S_OK, S_OK, S_OK, S_OK}},
        BadCase{
            "behaving_no_index", kBadDriverNoIndexProgId, kBadModeNone, {S_OK, S_OK, S_OK, S_OK}},
        // A count below 1 leaves a block of one value: only the head fits.
        BadCase{"negative_count",
                kBadDriverProgId,
                kBadModeNegativeCount,
                {S_OK, E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED}},
        BadCase{"zero_count",
                kBadDriverProgId,
                kBadModeZeroCount,
                {S_OK, E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED}},
        // Without IDriver2 the position is the count itself.
        BadCase{"negative_count_no_index",
                kBadDriverNoIndexProgId,
                kBadModeNegativeCount,
                {E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED}},
        // A large count is a large block, read once, in bounds.
        BadCase{"huge_count", kBadDriverProgId, kBadModeHugeCount, {S_OK, S_OK, S_OK, S_OK}},
        BadCase{"huge_position",
                kBadDriverProgId,
                kBadModeHugePosition,
                {E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED}},
        BadCase{"negative_position",
                kBadDriverProgId,
                kBadModeNegativePosition,
                {E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED}},
        // A failed join leaves the item out with the driver's answer.
        BadCase{"join_fails",
                kBadDriverProgId,
                kBadModeJoinFails,
                {S_OK, E_NOTIMPL, E_NOTIMPL, E_NOTIMPL}},
        // A throwing Read fails its block (throwing queries: below).
        BadCase{
            "read_throws", kBadDriverProgId, kBadModeThrowInRead, {E_FAIL, E_FAIL, E_FAIL, E_FAIL}},
        // A block refused as a whole without per-value errors fails every
        // member; the operation kind left in errors[0] is no success.
        BadCase{"read_fails_silently",
                kBadDriverProgId,
                kBadModeReadFailsSilently,
                {E_FAIL, E_FAIL, E_FAIL, E_FAIL}},
        BadCase{"leaves_kind", kBadDriverProgId, kBadModeLeavesKind, {E_FAIL, S_OK, S_OK, S_OK}}),
    [](const auto& info) { return std::string(info.param.name); });

// Throwing block queries: every join question fails, so each item but the
// first of the (unsorted) list is left out with E_FAIL.
TEST_F(BadDriverTest, ThrowingQueriesLeaveOneBlockOfOne) {
    ASSERT_NO_FATAL_FAILURE(Start(kBadDriverProgId));
    auto added = AddItems(items.Get(), {{u"N1"}, {u"N2"}, {u"N3"}});
    SetMode(kBadModeThrowInBlocks);
    auto read = SyncRead(items.Get(), OPC_DS_DEVICE, added.handles);
    int ok = 0;
    for (const auto& e : read.entries) {
        if (SUCCEEDED(e.error))
            ++ok;
        else
            EXPECT_EQ(e.error, E_FAIL);
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(read.hr, S_FALSE);
}

// Answers that are no order: the sort ends, each item gets a result, and a
// value delivered is the item's own.
TEST_F(BadDriverTest, ComparisonsThatAreNoOrder) {
    ASSERT_NO_FATAL_FAILURE(Start(kBadDriverProgId));
    std::vector<ItemDef> defs;
    for (int i = 0; i < 300; ++i) defs.push_back({u"N" + tessel::ToUtf16(std::to_string(i % 50))});
    auto added = AddItems(items.Get(), defs);
    ASSERT_EQ(added.hr, S_OK);
    SetMode(kBadModeRandomOrder);
    for (int round = 0; round < 5; ++round) {
        auto read = SyncRead(items.Get(), OPC_DS_DEVICE, added.handles);
        ASSERT_EQ(read.entries.size(), defs.size());
        for (std::size_t i = 0; i < defs.size(); ++i) {
            const ReadEntry& e = read.entries[i];
            if (FAILED(e.error)) continue;
            ASSERT_EQ(e.value.vt, VT_I2);
            EXPECT_EQ(e.value.iVal, static_cast<SHORT>(i % 50));
        }
    }
}

TEST_F(BadDriverTest, StringsStandAloneWhateverTheDriverSays) {
    ASSERT_NO_FATAL_FAILURE(Start(kBadDriverProgId));
    auto added = AddItems(items.Get(), {{u"N1"}, {u"S5"}, {u"N2"}});
    ASSERT_EQ(added.hr, S_OK);
    SetMode(kBadModeHugeCount);
    const LONG before = GetLong(sim.driver.Get(), u"ReadCalls");
    auto read = SyncRead(items.Get(), OPC_DS_DEVICE, added.handles);
    EXPECT_EQ(read.hr, S_OK);
    EXPECT_EQ(GetLong(sim.driver.Get(), u"ReadCalls") - before, 2) << "N1+N2, S5";
    ASSERT_EQ(read.entries[1].value.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(read.entries[1].value.bstrVal), u"S-value");
}

TEST_F(BadDriverTest, FailingAndThrowingWritesAnswerTheFailure) {
    ASSERT_NO_FATAL_FAILURE(Start(kBadDriverProgId));
    auto added = AddItems(items.Get(), {{u"N1"}, {u"N2"}});
    for (LONG mode : {kBadModeThrowInRead, kBadModeReadFailsSilently}) {
        SetMode(mode);
        auto write = SyncWrite(items.Get(), added.handles, {Variant(SHORT{1}), Variant(SHORT{2})});
        EXPECT_EQ(write.hr, E_FAIL) << mode;
        EXPECT_TRUE(write.errors.empty()) << "a failed call hands out no array";
    }
    SetMode(kBadModeThrowInBlocks);
    auto write = SyncWrite(items.Get(), added.handles, {Variant(SHORT{1}), Variant(SHORT{2})});
    EXPECT_EQ(write.hr, S_OK) << "a throwing join query splits the block; both are written";
}

TEST_F(BadDriverTest, AThrowingAddItemRefusesTheItem) {
    ASSERT_NO_FATAL_FAILURE(Start(kBadDriverProgId));
    SetMode(kBadModeThrowInAddItem);
    auto added = AddItems(items.Get(), {{u"N1"}, {u"N2"}});
    EXPECT_EQ(added.hr, S_FALSE);
    EXPECT_EQ(added.errors[0], OPC_E_INVALIDITEMID);
    EXPECT_EQ(added.errors[1], OPC_E_INVALIDITEMID);
    auto v = ValidateItems(items.Get(), {{u"N1"}});
    EXPECT_EQ(v.errors[0], OPC_E_UNKNOWNITEMID);
}

}  // namespace
