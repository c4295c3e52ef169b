// The link to the device goes down and comes back while a group scans.  The
// clients see each quality change once: good -> not connected (0x08) when
// the driver reports itself disconnected between scans, good -> device
// failure (0x0C) when a read fails inside a scan, and good (0xC0) again when
// the link returns.  The driver's own events reach the server's sinks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "tessel/opcerror.h"

namespace faults {
namespace {

using namespace tessel::test;

class LinkFaultTest : public FaultTest {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Start());
        group = sim.AddGroup(TRUE, 20);
        ASSERT_TRUE(group);
        sink = tessel::MakeComObject<RecordingDataSink>();
        ASSERT_NE(AdviseDataSink(group.Get(), sink.Get()), 0u);
        added = AddItems(group.Get(), {{u"R1"}, {u"R2"}, {u"R30"}});
        ASSERT_EQ(added.hr, S_OK);
        ASSERT_TRUE(WaitForQuality(OPC_QUALITY_GOOD)) << "the first scan reports the items good";
    }
    void TearDown() override {
        group.Reset();
        sink.Reset();
        FaultTest::TearDown();
    }

    // Number of data-change reports per client handle with this quality.
    std::map<OPCHANDLE, int> Reports(WORD wQuality) const {
        std::map<OPCHANDLE, int> n;
        for (const auto& call : sink->Calls()) {
            if (call.kind != CallbackCall::DataChange) continue;
            for (const auto& item : call.items)
                n[item.hClient] += item.wQuality == wQuality ? 1 : 0;
        }
        return n;
    }
    // Every item reported at least once with the quality.
    bool WaitForQuality(WORD wQuality) const {
        return sink->WaitFor(
            [&](const std::vector<CallbackCall>& calls) {
                std::map<OPCHANDLE, bool> seen;
                for (const auto& call : calls) {
                    if (call.kind != CallbackCall::DataChange) continue;
                    for (const auto& item : call.items)
                        if (item.wQuality == wQuality) seen[item.hClient] = true;
                }
                return seen.size() == added.handles.size();
            },
            kWaitMs);
    }
    // Lets the group scan a few more times (counted by the driver calls
    // every scan makes) so that a repeated report would show.
    void LetScansRun(const char16_t* counter) {
        const LONG start = Counter(counter);
        ASSERT_TRUE(WaitUntil([&] { return Counter(counter) >= start + 5; }));
    }
    void ExpectReportedOnce(WORD wQuality) const {
        const auto n = Reports(wQuality);
        for (std::size_t i = 0; i < added.handles.size(); ++i) {
            const OPCHANDLE hClient = static_cast<OPCHANDLE>(i + 1);
            EXPECT_EQ(n.count(hClient) ? n.at(hClient) : 0, 1)
                << "client handle " << hClient << " quality 0x" << std::hex << wQuality;
        }
    }
    WORD CacheQuality(std::size_t i) const {
        auto cache = SyncRead(group.Get(), OPC_DS_CACHE, {added.handles[i]});
        return cache.entries.empty() ? 0xFFFF : cache.entries[0].wQuality;
    }

    ComPtr<IOPCItemMgt> group;
    ComPtr<RecordingDataSink> sink;
    AddedItems added;
};

struct LinkCase {
    const char* name;
    const char16_t* fault;    // armed to bring the fault
    WORD wReported;           // the quality reported once
    WORD wCacheWhileDown;     // the cache quality once the scans settle
    const char16_t* counter;  // a call every scan makes in that state
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkDownTest : public LinkFaultTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkDownTest, EachChangeIsReportedOnce) {
    const LinkCase& c = GetParam();
    sink->Clear();
    ASSERT_NO_FATAL_FAILURE(Arm(c.fault));
    ASSERT_TRUE(WaitForQuality(c.wReported));
    ASSERT_NO_FATAL_FAILURE(LetScansRun(c.counter));
    ExpectReportedOnce(c.wReported);
    for (std::size_t i = 0; i < added.handles.size(); ++i)
        EXPECT_EQ(CacheQuality(i), c.wCacheWhileDown) << i;

    // The link returns: one good report per item, with its value.
    sink->Clear();
    ASSERT_NO_FATAL_FAILURE(Arm(u"none"));
    ASSERT_NO_FATAL_FAILURE(SetOnline(true));
    ASSERT_TRUE(WaitForQuality(OPC_QUALITY_GOOD));
    ASSERT_NO_FATAL_FAILURE(LetScansRun(u"ReadCalls"));
    ExpectReportedOnce(OPC_QUALITY_GOOD);
    for (const auto& call : sink->Calls()) {
        for (const auto& item : call.items) {
            const LONG expected[] = {1, 2, 30};
            ASSERT_EQ(item.value.vt, VT_I4);
            EXPECT_EQ(item.value.lVal, expected[item.hClient - 1]);
        }
    }
}

const LinkCase kLinkCases[] = {
    // Down between scans: the scan finds the driver disconnected.  The link
    // goes down in the scan's own connected question, before it reads
    // anything.  (Taken down from the test thread, it may go down after that
    // question and before the read: that is the next case, and the items
    // then never report 0x08.)
    {"link_down", u"IsConnected:drop:1", OPC_QUALITY_NOT_CONNECTED, OPC_QUALITY_NOT_CONNECTED,
     u"IsConnectedCalls"},
    // Down inside a scan, after its connected question and before its first
    // read: that read fails and takes every item with it (device failure),
    // the next scans find the driver disconnected; a bad item turning "not
    // connected" is no news and is not reported again.  (A drop in a later
    // block's read would leave the items of the blocks before it good.)
    {"link_drops_mid_scan", u"PrepareScan:drop:1", OPC_QUALITY_DEVICE_FAILURE,
     OPC_QUALITY_NOT_CONNECTED, u"IsConnectedCalls"},
    // The link stays up but every read fails.
    {"reads_fail", u"Read:fail", OPC_QUALITY_DEVICE_FAILURE, OPC_QUALITY_DEVICE_FAILURE,
     u"ReadCalls"},
    {"reads_throw", u"Read:throw", OPC_QUALITY_DEVICE_FAILURE, OPC_QUALITY_DEVICE_FAILURE,
     u"ReadCalls"},
};

INSTANTIATE_TEST_SUITE_P(Faults, LinkDownTest, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The driver's link events reach every IServerEvents sink, once each, with
// the driver's code and text.
TEST_F(LinkFaultTest, DriverEventsReachTheServersSinks) {
    ASSERT_NO_FATAL_FAILURE(Arm(u"Read:drop:1"));
    ASSERT_TRUE(WaitUntil([&] { return events->Count(kFaultEventLinkLostText) == 1; }));
    ASSERT_NO_FATAL_FAILURE(SetOnline(true));
    ASSERT_TRUE(WaitUntil([&] { return events->Count(kFaultEventLinkRestoredText) == 1; }));
    EXPECT_EQ(events->Count(kFaultEventLinkLostText, kFaultEventLinkLost), 1u);
    EXPECT_EQ(events->Count(kFaultEventLinkRestoredText, kFaultEventLinkRestored), 1u);
}

// A scan whose PrepareScan fails or throws reads nothing; once it behaves
// the scans go on.
TEST_F(LinkFaultTest, PrepareScanFaultsSkipTheScan) {
    for (const char16_t* fault : {u"PrepareScan:fail", u"PrepareScan:throw"}) {
        ASSERT_NO_FATAL_FAILURE(Arm(fault));
        ASSERT_NO_FATAL_FAILURE(LetScansRun(u"PrepareScanCalls"));
        const LONG reads = Counter(u"ReadCalls");
        ASSERT_NO_FATAL_FAILURE(LetScansRun(u"PrepareScanCalls"));
        EXPECT_EQ(Counter(u"ReadCalls"), reads) << "no read while PrepareScan fails";
        ASSERT_NO_FATAL_FAILURE(Arm(u"none"));
        ASSERT_NO_FATAL_FAILURE(LetScansRun(u"ReadCalls"));
    }
    for (std::size_t i = 0; i < added.handles.size(); ++i)
        EXPECT_EQ(CacheQuality(i), OPC_QUALITY_GOOD);
}

// While the link is down a client's device read reads nothing and a write
// is refused per item.
TEST_F(LinkFaultTest, ClientIoWhileTheLinkIsDown) {
    ASSERT_NO_FATAL_FAILURE(SetOnline(false));
    // A scan that had found the link up before it went down may still be
    // reading; once a scan has marked the items not connected, none reads.
    ASSERT_TRUE(WaitUntil([&] {
        for (std::size_t i = 0; i < added.handles.size(); ++i)
            if (CacheQuality(i) != OPC_QUALITY_NOT_CONNECTED) return false;
        return true;
    }));
    const LONG reads = Counter(u"ReadCalls");
    auto read = SyncRead(group.Get(), OPC_DS_DEVICE, added.handles);
    EXPECT_EQ(read.hr, S_OK);
    auto write = SyncWrite(group.Get(), {added.handles[0]}, {Variant(LONG{7})});
    EXPECT_EQ(write.hr, S_FALSE);
    ASSERT_EQ(write.errors.size(), 1u);
    EXPECT_EQ(write.errors[0], TESSEL_E_DRV_NOTCONNECTED);
    EXPECT_EQ(Counter(u"ReadCalls"), reads);
    EXPECT_EQ(Counter(u"WriteCalls"), 0);
}

}  // namespace
}  // namespace faults
