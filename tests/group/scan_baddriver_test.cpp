// The update scan against a driver that answers wrongly on purpose
// (components/bad_driver.*): counts and positions outside the block, failed
// and throwing queries and reads.  An active group scans through every
// fault without reading or writing outside a buffer (the sanitizer builds
// check that) and without crashing; once the driver behaves again the
// items are reported good with their values.
#include <gtest/gtest.h>

#include <vector>

#include "components/bad_driver.h"
#include "support/data_sinks.h"
#include "support/item_helpers.h"
#include "support/server_fixture.h"
#include "tessel/toolkit/sync.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;

class ScanBadDriverTest : public ComTest, public ::testing::WithParamInterface<const char16_t*> {
  protected:
    static void SetUpTestSuite() {
        ComTest::SetUpTestSuite();
        ASSERT_EQ(RegisterComponent(TESSEL_TEST_BAD_DRIVER), S_OK);
    }
    void TearDown() override {
        group.Reset();
        sim = SimServer{};
        ComTest::TearDown();
    }
    SimServer sim;
    ComPtr<IOPCItemMgt> group;
};

TEST_P(ScanBadDriverTest, ScansSurviveEveryFaultAndRecover) {
    sim = SimServer::Start(GetParam());
    ASSERT_TRUE(sim) << sim.error;
    group = sim.AddGroup(TRUE, 20);
    ASSERT_TRUE(group);
    auto sink = tessel::MakeComObject<RecordingDataSink>();
    ASSERT_NE(AdviseDataSink(group.Get(), sink.Get()), 0u);
    auto added = AddItems(group.Get(), {{u"N1", VT_EMPTY, TRUE, 0, 1},
                                        {u"N2", VT_EMPTY, TRUE, 0, 2},
                                        {u"S1", VT_EMPTY, TRUE, 0, 3},
                                        {u"N3", VT_EMPTY, TRUE, 0, 4},
                                        {u"N10", VT_EMPTY, TRUE, 0, 5},
                                        {u"N0{4}", VT_EMPTY, TRUE, 0, 6}});
    ASSERT_EQ(added.hr, S_OK);
    for (LONG mode = kBadModeNegativeCount; mode <= kBadModeRandomOrder; ++mode) {
        ASSERT_EQ(PutProperty(sim.driver.Get(), u"Mode", Variant(mode)), S_OK);
        tessel::Sleep(80);  // a few scans in this mode
    }
    ASSERT_EQ(PutProperty(sim.driver.Get(), u"Mode", Variant(LONG{kBadModeNone})), S_OK);
    // The scans bring values and qualities back: N1 reads 1, N10 reads 10.
    bool recovered = false;
    for (int i = 0; i < 300 && !recovered; ++i) {
        auto cache = SyncRead(group.Get(), OPC_DS_CACHE, {added.handles[0], added.handles[4]});
        recovered = cache.entries.size() == 2 && cache.entries[0].wQuality == OPC_QUALITY_GOOD &&
                    cache.entries[0].value.vt == VT_I2 && cache.entries[0].value.iVal == 1 &&
                    cache.entries[1].wQuality == OPC_QUALITY_GOOD &&
                    cache.entries[1].value.vt == VT_I2 && cache.entries[1].value.iVal == 10;
        if (!recovered) tessel::Sleep(10);
    }
    EXPECT_TRUE(recovered);
    EXPECT_GT(sink->CallCount(), 0u);
}

// The device reads of a client ask the driver's blocks on every read:
// whatever the driver answered while it misbehaved, the reads after it
// behaves again bring every value.
TEST_P(ScanBadDriverTest, DeviceReadsRecoverAfterEveryFault) {
    sim = SimServer::Start(GetParam());
    ASSERT_TRUE(sim) << sim.error;
    group = sim.AddGroup(FALSE, 1000);
    ASSERT_TRUE(group);
    auto added = AddItems(group.Get(), {{u"N1", VT_EMPTY, TRUE, 0, 1},
                                        {u"N2", VT_EMPTY, TRUE, 0, 2},
                                        {u"N3", VT_EMPTY, TRUE, 0, 3},
                                        {u"N10", VT_EMPTY, TRUE, 0, 4}});
    ASSERT_EQ(added.hr, S_OK);
    const std::vector<OPCHANDLE> all = added.handles;
    const std::vector<OPCHANDLE> some(all.begin(), all.begin() + 3);
    const auto readsEveryValue = [&](const std::vector<OPCHANDLE>& handles) {
        auto read = SyncRead(group.Get(), OPC_DS_DEVICE, handles);
        const SHORT expected[] = {1, 2, 3, 10};
        if (read.entries.size() != handles.size()) return false;
        for (std::size_t i = 0; i < handles.size(); ++i) {
            const ReadEntry& e = read.entries[i];
            if (e.error != S_OK || e.value.vt != VT_I2 || e.value.iVal != expected[i]) return false;
        }
        return true;
    };
    for (LONG mode = kBadModeNegativeCount; mode <= kBadModeRandomOrder; ++mode) {
        ASSERT_EQ(PutProperty(sim.driver.Get(), u"Mode", Variant(LONG{kBadModeNone})), S_OK);
        ASSERT_TRUE(readsEveryValue(all)) << "before mode " << mode;
        // A selection read for the first time in the bad mode: its blocks
        // are asked while the driver misbehaves.
        ASSERT_EQ(PutProperty(sim.driver.Get(), u"Mode", Variant(mode)), S_OK);
        (void)SyncRead(group.Get(), OPC_DS_DEVICE, some);
        (void)SyncRead(group.Get(), OPC_DS_DEVICE, some);
        ASSERT_EQ(PutProperty(sim.driver.Get(), u"Mode", Variant(LONG{kBadModeNone})), S_OK);
        // (one read more before the check, as a client would retry)
        (void)SyncRead(group.Get(), OPC_DS_DEVICE, some);
        EXPECT_TRUE(readsEveryValue(some)) << "after mode " << mode;
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutBlockIndex, ScanBadDriverTest,
                         ::testing::Values(kBadDriverProgId, kBadDriverNoIndexProgId));

}  // namespace
