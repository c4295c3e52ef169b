// IOPCAsyncIO (OPC DA 1.0) as a client sees it: the connection checks, the
// group's transaction ids, and the completions that arrive as streams at
// the IAdviseSink advised for the request's format, decoded here the way
// an OPC DA 1.0 client reads them.
#include <gtest/gtest.h>

#include <algorithm>

#include "async_test_support.h"
#include "support/item_helpers.h"
#include "support/server_fixture.h"

namespace tessel::test::asyncio {
namespace {

// Each test starts its own server and gets an unadvised sink. Advising is left to the test, so
// that it can first see what a request answers without a connection and then pick the stream
// format it needs.
class AsyncIO1Test : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        if (!HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
        sim = SimServer::Start();
        ASSERT_TRUE(sim) << sim.error;
        stream = MakeComObject<RecordingAdviseSink>();
        ASSERT_TRUE(stream);
    }
    void TearDown() override {
        // The group reference goes before the server it came from, and the base class is torn down
        // last, the reverse of SetUp.
        group.Reset();
        sim = SimServer{};
        ComTest::TearDown();
    }

    // Returns the server handles in the order of defs, or an empty vector if the group was not
    // created or defs is empty. The tests below expect client handles 1, 2, ... by position. The
    // group is inactive unless asked for otherwise.
    std::vector<OPCHANDLE> MakeGroup(const std::vector<ItemDef>& defs, BOOL bActive = FALSE) {
        group = sim.AddGroup(bActive);
        EXPECT_TRUE(group);
        if (!group || defs.empty()) return {};
        auto added = AddItems(group.Get(), defs);
        EXPECT_EQ(added.hr, S_OK);
        return added.handles;
    }

    // The streams that carry transaction id (subscription updates have 0).
    std::vector<ReceivedStream> StreamsOf(DWORD dwTransactionID, bool bWrite) {
        // bWrite must fit the stream being looked for, because the write header has a layout of
        // its own. A stream too short for its header decodes to id 0, the same as a subscription
        // update.
        std::vector<ReceivedStream> out;
        for (auto& s : stream->Streams()) {
            DWORD id = 0;
            if (bWrite) {
                id = DecodeWriteStream(s.bytes).header.dwTransactionID;
            } else {
                // Passing false is fine even for streams with time stamps: the decoder copies the
                // header before it looks at the items, and only the id is used here.
                id = DecodeDataStream(s.bytes, false).header.dwTransactionID;
            }
            if (id == dwTransactionID) out.push_back(s);
        }
        return out;
    }

    SimServer sim;
    ComPtr<RecordingAdviseSink> stream;
    ComPtr<IOPCItemMgt> group;
};

TEST_F(AsyncIO1Test, ConnectionChecks) {
    // The group is active because the last check deactivates it and expects a refresh to be
    // refused for that reason alone.
    auto h = MakeGroup({{u"R1"}}, TRUE);
    const DWORD dataTime = FormatNumber(OPCSTMFORMATDATATIME);
    const DWORD data = FormatNumber(OPCSTMFORMATDATA);
    const DWORD writeComplete = FormatNumber(OPCSTMFORMATWRITECOMPLETE);
    ASSERT_NE(dataTime, 0u);
    ASSERT_NE(data, dataTime);

    struct Case {
        const char* what;
        HRESULT expected;
        HRESULT actual;
    };
    {
        // The requests run while this array is built, in the order listed, and the loop below only
        // compares the results. With nothing advised yet, a number that is no data format answers
        // E_INVALIDARG, not CONNECT_E_NOCONNECTION, so the format is judged before the connection.
        const Case cases[] = {
            {"read, no sink", CONNECT_E_NOCONNECTION,
             AsyncRead1(group.Get(), dataTime, OPC_DS_CACHE, h).hr},
            {"read, not a data format", E_INVALIDARG,
             AsyncRead1(group.Get(), writeComplete, OPC_DS_CACHE, h).hr},
            {"read, any number", E_INVALIDARG, AsyncRead1(group.Get(), 12345, OPC_DS_CACHE, h).hr},
            {"refresh, no sink", CONNECT_E_NOCONNECTION,
             AsyncRefresh1(group.Get(), data, OPC_DS_CACHE).hr},
            {"write, no sink", CONNECT_E_NOCONNECTION,
             AsyncWrite1(group.Get(), writeComplete, h, {Variant(SHORT{1})}).hr},
        };
        for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
    }
    // One sink serves two formats here. OPCSTMFORMATDATA stays unadvised, so the refresh below
    // must fail although the other data format is connected.
    ASSERT_NE(AdviseStream(group.Get(), OPCSTMFORMATDATATIME, stream->GetUnknown()), 0u);
    ASSERT_NE(AdviseStream(group.Get(), OPCSTMFORMATWRITECOMPLETE, stream->GetUnknown()), 0u);
    {
        // A write naming a data format answers CONNECT_E_NOCONNECTION even though that format is
        // advised, whereas a read naming the write format answered E_INVALIDARG above.
        const Case cases[] = {
            {"write to a data format", CONNECT_E_NOCONNECTION,
             AsyncWrite1(group.Get(), dataTime, h, {Variant(SHORT{1})}).hr},
            {"read of the advised format", S_OK,
             AsyncRead1(group.Get(), dataTime, OPC_DS_CACHE, h).hr},
            {"refresh of the other data format", CONNECT_E_NOCONNECTION,
             AsyncRefresh1(group.Get(), data, OPC_DS_CACHE).hr},
        };
        for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
    }
    // The connection for dataTime is still in place, so the E_FAIL can only come from the inactive
    // group.
    ASSERT_EQ(SetGroupActive(group.Get(), FALSE), S_OK);
    EXPECT_EQ(AsyncRefresh1(group.Get(), dataTime, OPC_DS_CACHE).hr, E_FAIL) << "inactive";
}

// Ids come from the group's counter (2, 3, ...); every accepted OPC DA 2.0
// request advances it too.
TEST_F(AsyncIO1Test, TransactionIdsComeFromTheGroupCounter) {
    auto h = MakeGroup({{u"R1"}});
    const DWORD dataTime = AdviseStream(group.Get(), OPCSTMFORMATDATATIME, stream->GetUnknown());
    ASSERT_NE(dataTime, 0u);
    EXPECT_EQ(AsyncRead1(group.Get(), dataTime, OPC_DS_DEVICE, h).dwID, 2u);
    EXPECT_EQ(AsyncRead1(group.Get(), dataTime, OPC_DS_DEVICE, h).dwID, 3u);
    // The client's own transaction id 500 does not show in the counter, but the request takes
    // number 4, which is why the next read gets 5.
    EXPECT_EQ(AsyncRead2(group.Get(), h, 500).hr, S_OK);
    EXPECT_EQ(AsyncRead1(group.Get(), dataTime, OPC_DS_DEVICE, h).dwID, 5u);
    // Handle 0 is no item of the group, so nothing is queued: the id keeps the initial value from
    // AsyncRequest and the counter stands still, which the following read proves by getting 6 and
    // not 7.
    auto refused = AsyncRead1(group.Get(), dataTime, OPC_DS_DEVICE, {0});
    EXPECT_EQ(refused.hr, S_FALSE);
    EXPECT_EQ(refused.dwID, 0xDEADBEEFu);
    EXPECT_EQ(AsyncRead1(group.Get(), dataTime, OPC_DS_DEVICE, h).dwID, 6u);
}

TEST_F(AsyncIO1Test, ReadCompletesWithTheDataStreamOfItsItems) {
    auto h = MakeGroup({{u"R1"}, {u"L2", VT_R8}});
    // Known values go in first, so that the device read has something to compare. L2 is written as
    // the LONG 4 but was added with VT_R8, so it must come back as the double 4.0.
    ASSERT_EQ(SyncWrite(group.Get(), h, {Variant(SHORT{3}), Variant(LONG{4})}).hr, S_OK);
    const DWORD dataTime = AdviseStream(group.Get(), OPCSTMFORMATDATATIME, stream->GetUnknown());
    ASSERT_NE(dataTime, 0u);
    auto read = AsyncRead1(group.Get(), dataTime, OPC_DS_DEVICE, h);
    ASSERT_EQ(read.hr, S_OK);
    ASSERT_TRUE(stream->WaitFor(1));
    auto streams = StreamsOf(read.dwID, false);
    ASSERT_EQ(streams.size(), 1u);
    // The value AdviseStream returned serves both as the connection in the request and as the
    // format number in the stream.
    EXPECT_EQ(streams[0].dwFormat, dataTime);
    DecodedData decoded = DecodeDataStream(streams[0].bytes, true);
    ASSERT_TRUE(decoded.ok);
    // The sink takes its byte count from GlobalSize, so this also demands a memory block exactly
    // as long as the stream.
    EXPECT_EQ(decoded.header.dwSize, streams[0].bytes.size());
    EXPECT_EQ(decoded.header.hClientGroup, kClientGroup);
    EXPECT_EQ(decoded.header.hrStatus, S_OK);
    ASSERT_EQ(decoded.items.size(), 2u);
    EXPECT_EQ(decoded.items[0].hClient, 1u);
    EXPECT_EQ(decoded.items[0].vt, VT_I2);
    EXPECT_EQ(decoded.items[0].number, 3.0);
    EXPECT_EQ(decoded.items[0].wQuality, OPC_QUALITY_GOOD);
    // A missing time stamp would leave the zero FILETIME that DecodedItem starts with.
    EXPECT_NE(decoded.items[0].ftTimeStamp.dwHighDateTime, 0u);
    EXPECT_EQ(decoded.items[1].hClient, 2u);
    EXPECT_EQ(decoded.items[1].vt, VT_R8);
    EXPECT_EQ(decoded.items[1].number, 4.0);
}

TEST_F(AsyncIO1Test, WriteCompletesWithTheWriteCompleteStream) {
    auto h = MakeGroup({{u"R7"}, {u"R8"}});
    const DWORD writeComplete =
        AdviseStream(group.Get(), OPCSTMFORMATWRITECOMPLETE, stream->GetUnknown());
    ASSERT_NE(writeComplete, 0u);
    // The text "x" cannot become the type of R8, yet the call itself answers S_OK: the conversion
    // error is reported only in the completion stream.
    auto write = AsyncWrite1(group.Get(), writeComplete, h, {Variant(SHORT{17}), Variant(u"x")});
    ASSERT_EQ(write.hr, S_OK);
    ASSERT_TRUE(stream->WaitFor(1));
    auto streams = StreamsOf(write.dwID, true);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].dwFormat, writeComplete);
    DecodedWrite decoded = DecodeWriteStream(streams[0].bytes);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.header.hClientGroup, kClientGroup);
    // S_FALSE stands for a partial failure; the item errors tell which one failed.
    EXPECT_EQ(decoded.header.hrStatus, S_FALSE);
    ASSERT_EQ(decoded.items.size(), 2u);
    EXPECT_EQ(decoded.items[0].hClient, 1u);
    EXPECT_EQ(decoded.items[0].dwError, S_OK);
    EXPECT_EQ(decoded.items[1].hClient, 2u);
    EXPECT_EQ(decoded.items[1].dwError, DISP_E_TYPEMISMATCH);
    // The failed neighbour must not have held back the good item, so 17 is read back from the
    // device.
    auto read = SyncRead(group.Get(), OPC_DS_DEVICE, {h[0]});
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].value.iVal, 17);
}

TEST_F(AsyncIO1Test, RefreshCompletesWithTheDataStreamOfTheActiveItems) {
    auto h = MakeGroup({{u"R1"}, {u"R2", VT_EMPTY, FALSE}, {u"R3"}}, TRUE);
    const DWORD data = AdviseStream(group.Get(), OPCSTMFORMATDATA, stream->GetUnknown());
    ASSERT_NE(data, 0u);
    auto refresh = AsyncRefresh1(group.Get(), data, OPC_DS_DEVICE);
    ASSERT_EQ(refresh.hr, S_OK);
    std::vector<ReceivedStream> streams;
    // The group is active and advised, so subscription updates with id 0 may arrive first and
    // waiting for one stream is not enough. Each turn waits up to 50 ms for one more stream and
    // then searches them all again; 200 turns give about 10 s.
    for (int i = 0; i < 200 && streams.empty(); ++i) {
        stream->WaitFor(stream->Streams().size() + 1, std::chrono::milliseconds(50));
        streams = StreamsOf(refresh.dwID, false);
    }
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].dwFormat, data);
    DecodedData decoded = DecodeDataStream(streams[0].bytes, false);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.header.dwSize, streams[0].bytes.size());
    std::vector<OPCHANDLE> refreshed;  // in item table order
    for (const auto& item : decoded.items) refreshed.push_back(item.hClient);
    std::sort(refreshed.begin(), refreshed.end());
    EXPECT_EQ(refreshed, (std::vector<OPCHANDLE>{1, 3})) << "the active items only";
}

}  // namespace
}  // namespace tessel::test::asyncio
