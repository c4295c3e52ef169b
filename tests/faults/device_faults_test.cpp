// Reads and writes against a driver whose Read, Write and block questions
// fail, throw or answer out of range.  Every call comes back with a code
// per item, the values that are delivered are the items' own, and the
// server keeps working once the fault is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_fixture.h"
#include "tessel/opcerror.h"

namespace faults {
namespace {

using namespace tessel::test;

class DeviceFaultTest : public FaultTest {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Start());
        group = sim.AddGroup();
        ASSERT_TRUE(group);
        // R1..R3 form one block, R40 one of its own.
        added = AddItems(group.Get(), {{u"R1"}, {u"R2"}, {u"R3"}, {u"R40"}});
        ASSERT_EQ(added.hr, S_OK);
    }
    void TearDown() override {
        group.Reset();
        FaultTest::TearDown();
    }

    // The values the driver reads when it behaves.
    static constexpr LONG kValues[4] = {1, 2, 3, 40};

    ComPtr<IOPCItemMgt> group;
    AddedItems added;
};

// What a read answers per item: S_OK (good, the item's value) or a failure.
enum class Outcome { Good, Failed };

struct ReadFaultCase {
    const char* name;
    const char16_t* fault;
    HRESULT hrCall;      // the call's result
    Outcome outcome[4];  // R1, R2, R3, R40
    HRESULT error[4];    // the error of a failed entry (S_OK: any failure)
};

void PrintTo(const ReadFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadFaultTest : public DeviceFaultTest,
                      public ::testing::WithParamInterface<ReadFaultCase> {};

constexpr Outcome G = Outcome::Good;
constexpr Outcome F = Outcome::Failed;

TEST_P(ReadFaultTest, EveryEntryGetsItsOwnAnswer) {
    const ReadFaultCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Arm(c.fault));
    auto read = SyncRead(group.Get(), OPC_DS_DEVICE, added.handles);
    EXPECT_EQ(read.hr, c.hrCall) << std::hex << read.hr;
    ASSERT_EQ(read.entries.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const ReadEntry& e = read.entries[i];
        if (c.outcome[i] == Outcome::Good) {
            EXPECT_EQ(e.error, S_OK) << i << std::hex << " " << e.error;
            EXPECT_EQ(e.wQuality, OPC_QUALITY_GOOD) << i;
            ASSERT_EQ(e.value.vt, VT_I4) << i;
            EXPECT_EQ(e.value.lVal, kValues[i]) << i;
        } else {
            EXPECT_TRUE(FAILED(e.error)) << i << std::hex << " " << e.error;
            if (c.error[i] != S_OK) {
                EXPECT_EQ(e.error, c.error[i]) << i << std::hex << " " << e.error;
            }
            EXPECT_EQ(e.wQuality, OPC_QUALITY_BAD) << i;
            EXPECT_EQ(e.value.vt, VT_EMPTY) << i;
        }
    }
    // The fault is gone: the same read is good again.
    ASSERT_NO_FATAL_FAILURE(Arm(u"none"));
    ASSERT_NO_FATAL_FAILURE(SetOnline(true));
    auto again = SyncRead(group.Get(), OPC_DS_DEVICE, added.handles);
    EXPECT_EQ(again.hr, S_OK);
    for (std::size_t i = 0; i < again.entries.size(); ++i) {
        EXPECT_EQ(again.entries[i].error, S_OK) << i;
        EXPECT_EQ(again.entries[i].value.lVal, kValues[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadFaultTest,
    ::testing::Values(
        ReadFaultCase{"read_fails", u"Read:fail", S_FALSE, {F, F, F, F}, {}},
        ReadFaultCase{
            "read_throws", u"Read:throw", S_FALSE, {F, F, F, F}, {E_FAIL, E_FAIL, E_FAIL, E_FAIL}},
        // The first block fails, the second is read.
        ReadFaultCase{"first_read_fails", u"Read:fail:1", S_FALSE, {F, F, F, G}, {}},
        ReadFaultCase{
            "first_read_throws", u"Read:throw:1", S_FALSE, {F, F, F, G}, {E_FAIL, E_FAIL, E_FAIL}},
        // The link goes down inside the first Read: that block and every
        // later one fail with the driver's answer.
        ReadFaultCase{"read_drops_link",
                      u"Read:drop",
                      S_FALSE,
                      {F, F, F, F},
                      {TESSEL_E_DRV_NOTCONNECTED, TESSEL_E_DRV_NOTCONNECTED,
                       TESSEL_E_DRV_NOTCONNECTED, TESSEL_E_DRV_NOTCONNECTED}},
        // A failed or throwing join question leaves the next item out with
        // that answer; the head is still read.
        ReadFaultCase{"join_fails",
                      u"CanJoinBlockEx:fail",
                      S_FALSE,
                      {G, F, F, F},
                      {S_OK, E_FAIL, E_FAIL, E_FAIL}},
        ReadFaultCase{"join_throws",
                      u"CanJoinBlockEx:throw",
                      S_FALSE,
                      {G, F, F, F},
                      {S_OK, E_FAIL, E_FAIL, E_FAIL}},
        // A count far beyond the items is one large block, read in bounds.
        ReadFaultCase{"join_count_huge", u"CanJoinBlockEx:range", S_OK, {G, G, G, G}, {}},
        // A count below 1 leaves a block of the head alone; the others do
        // not fit into it.
        ReadFaultCase{"join_count_negative", u"CanJoinBlockEx:negative", S_FALSE, {G, F, F, F}, {}},
        // Positions outside the block, failed or thrown: no value is taken
        // from outside it, every member of that block fails (the head's own
        // position is asked too); a block of one needs no position.
        ReadFaultCase{"position_huge",
                      u"GetBlockIndexEx:range",
                      S_FALSE,
                      {F, F, F, G},
                      {E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED}},
        ReadFaultCase{"position_negative",
                      u"GetBlockIndexEx:negative",
                      S_FALSE,
                      {F, F, F, G},
                      {E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED}},
        ReadFaultCase{"position_fails", u"GetBlockIndexEx:fail", S_FALSE, {F, F, F, G}, {}},
        ReadFaultCase{"position_throws", u"GetBlockIndexEx:throw", S_FALSE, {F, F, F, G}, {}},
        // Answers of the order question that are no order, failing or
        // throwing: the sort ends and each item still gets its own value.
        ReadFaultCase{"order_out_of_range", u"CompareItems:range", S_OK, {G, G, G, G}, {}},
        ReadFaultCase{"order_throws", u"CompareItems:throw", S_OK, {G, G, G, G}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes: a block refused as a whole is the call's answer; a join question
// that fails splits the block, every item is still written and its entry
// holds the result of its own write.
struct WriteFaultCase {
    const char* name;
    const char16_t* fault;
    HRESULT hrCall;
    bool bWritten;  // the driver holds the new values afterwards
};

void PrintTo(const WriteFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class WriteFaultTest : public DeviceFaultTest,
                       public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFaultTest, TheCallSaysWhatHappened) {
    const WriteFaultCase& c = GetParam();
    const std::vector<OPCHANDLE> handles(added.handles.begin(), added.handles.begin() + 3);
    ASSERT_NO_FATAL_FAILURE(Arm(c.fault));
    auto write =
        SyncWrite(group.Get(), handles, {Variant(LONG{11}), Variant(LONG{12}), Variant(LONG{13})});
    EXPECT_EQ(write.hr, c.hrCall) << std::hex << write.hr;
    if (SUCCEEDED(write.hr)) {
        ASSERT_EQ(write.errors.size(), 3u);
        for (HRESULT e : write.errors) EXPECT_EQ(e, S_OK);
    } else {
        EXPECT_TRUE(write.errors.empty()) << "a failed call hands out no array";
    }
    ASSERT_NO_FATAL_FAILURE(Arm(u"none"));
    ASSERT_NO_FATAL_FAILURE(SetOnline(true));
    auto read = SyncRead(group.Get(), OPC_DS_DEVICE, handles);
    ASSERT_EQ(read.entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read.entries[i].value.lVal, c.bWritten ? 11 + LONG(i) : kValues[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteFaultTest,
    ::testing::Values(WriteFaultCase{"write_fails", u"Write:fail", E_FAIL, false},
                      WriteFaultCase{"write_throws", u"Write:throw", E_FAIL, false},
                      WriteFaultCase{"write_drops_link", u"Write:drop", TESSEL_E_DRV_NOTCONNECTED,
                                     false},
                      WriteFaultCase{"join_fails", u"CanJoinBlockEx:fail", S_OK, true},
                      WriteFaultCase{"join_throws", u"CanJoinBlockEx:throw", S_OK, true},
                      WriteFaultCase{"join_count_huge", u"CanJoinBlockEx:range", S_OK, true},
                      WriteFaultCase{"order_throws", u"CompareItems:throw", S_OK, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The same faults through IOPCAsyncIO2: the completion carries the per-item
// errors, and a transaction is completed exactly once.
TEST_F(DeviceFaultTest, AsyncReadAndWriteCompleteWithTheDriversErrors) {
    auto sink = tessel::MakeComObject<RecordingDataSink>();
    ASSERT_NE(AdviseDataSink(group.Get(), sink.Get()), 0u);
    ASSERT_NO_FATAL_FAILURE(Arm(u"Read:fail:1;Write:throw"));

    auto read = AsyncRead2(group.Get(), added.handles, 21);
    ASSERT_EQ(read.hr, S_OK);
    auto write = AsyncWrite2(group.Get(), {added.handles[0]}, {Variant(LONG{5})}, 22);
    ASSERT_EQ(write.hr, S_OK);
    ASSERT_TRUE(sink->WaitFor(
        [](const auto& calls) {
            return FindCall(calls, CallbackCall::ReadComplete, 21) &&
                   FindCall(calls, CallbackCall::WriteComplete, 22);
        },
        kWaitMs));
    const auto calls = sink->Calls();
    const CallbackCall* r = FindCall(calls, CallbackCall::ReadComplete, 21);
    ASSERT_EQ(r->items.size(), 4u);
    EXPECT_EQ(r->hrMasterError, S_FALSE);
    for (const auto& item : r->items) {
        const bool bFirstBlock = item.hClient != 4;  // R40 is client handle 4
        if (bFirstBlock) {
            EXPECT_TRUE(FAILED(item.error)) << item.hClient;
            EXPECT_EQ(item.wQuality, OPC_QUALITY_BAD) << item.hClient;
        } else {
            EXPECT_EQ(item.error, S_OK);
            EXPECT_EQ(item.wQuality, OPC_QUALITY_GOOD);
            EXPECT_EQ(item.value.lVal, 40);
        }
    }
    const CallbackCall* w = FindCall(calls, CallbackCall::WriteComplete, 22);
    ASSERT_EQ(w->items.size(), 1u);
    EXPECT_TRUE(FAILED(w->hrMasterError) || w->hrMasterError == S_FALSE)
        << std::hex << w->hrMasterError;
    EXPECT_TRUE(FAILED(w->items[0].error)) << std::hex << w->items[0].error;
    // Nothing is completed twice.
    std::size_t completions = 0;
    for (const auto& c : sink->Calls()) completions += c.kind != CallbackCall::DataChange ? 1 : 0;
    EXPECT_EQ(completions, 2u);
}

// The driver's IsConnected fails or throws: the server takes the driver for
// disconnected; nothing is read or written and each write entry says so.
TEST_F(DeviceFaultTest, AFailingIsConnectedCountsAsNotConnected) {
    for (const char16_t* fault : {u"IsConnected:fail", u"IsConnected:throw"}) {
        ASSERT_NO_FATAL_FAILURE(Arm(fault));
        const LONG reads = Counter(u"ReadCalls");
        auto read = SyncRead(group.Get(), OPC_DS_DEVICE, added.handles);
        EXPECT_EQ(read.hr, S_OK);
        for (const auto& e : read.entries) EXPECT_NE(e.wQuality, OPC_QUALITY_GOOD);
        auto write = SyncWrite(group.Get(), {added.handles[0]}, {Variant(LONG{9})});
        EXPECT_EQ(write.hr, S_FALSE);
        ASSERT_EQ(write.errors.size(), 1u);
        EXPECT_EQ(write.errors[0], TESSEL_E_DRV_NOTCONNECTED);
        EXPECT_EQ(Counter(u"ReadCalls"), reads);
        EXPECT_EQ(Counter(u"WriteCalls"), 0);
        // The administrative query passes a throwing driver on as E_FAIL.
        LONG lConnected = -1;
        const HRESULT hr = sim.admin->GetDriverConnected(&lConnected);
        EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << std::hex << hr;
        EXPECT_EQ(lConnected, 0);
    }
}

}  // namespace
}  // namespace faults
