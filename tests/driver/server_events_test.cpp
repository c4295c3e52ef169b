// The driver part seen by a client: a server created by ProgID, driven
// through IServerAdmin, heard through IServerEvents.
#include "driver_test_support.h"
#include "tessel/com/ocidl.h"
#include "tessel/opcda.h"

namespace drivertest {
namespace {

// Drives a real server object as a client would: IServerAdmin loads, connects and unloads the
// driver, EventSink records what arrives over the connection point, and ServerState reads the
// published status. Connecting goes on after ConnectDriver returns, so the tests wait for an event
// or a state instead of checking at once, and the sink locks its list. The states expected are 3
// without a driver, 4 with one loaded but not connected, 2 after a failed connect and 1 once
// connected.
class EventSink final : public tessel::ComObject<EventSink, IServerEvents> {
  public:
    HRESULT STDMETHODCALLTYPE OnServerEvent(LONG lCode, LPCWSTR szText) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back({lCode, szText ? szText : u""});
        return S_OK;
    }
    std::size_t Count(std::u16string_view text) {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const auto& e : m_events) n += e.text == text ? 1 : 0;
        return n;
    }
    std::vector<RecordedEvent> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

  private:
    // Guards m_events.
    std::mutex m_mutex;
    std::vector<RecordedEvent> m_events;
};

class ServerEventsTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        server = tessel::test::NewServer();
        ASSERT_TRUE(server);
        admin = server.As<IServerAdmin>();
        // Skipping here also skips the test body, but GoogleTest still runs TearDown, which
        // therefore has to cope with a null point and a zero cookie.
        if (!admin) GTEST_SKIP() << "the server does not offer IServerAdmin yet";
        auto container = server.As<IConnectionPointContainer>();
        ASSERT_TRUE(container);
        ASSERT_EQ(container->FindConnectionPoint(IID_IServerEvents, point.put()), S_OK);
        sink = tessel::MakeComObject<EventSink>();
        ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
    }
    void TearDown() override {
        if (point && cookie) point->Unadvise(cookie);
        // The references are dropped before the base TearDown, because the objects must be gone
        // before the test's apartment is left.
        point.Reset();
        admin.Reset();
        server.Reset();
        DriverTest::TearDown();
    }
    DWORD ServerState() {
        OPCSERVERSTATUS* status = nullptr;
        // Zero means the status could not be read. The tests expect states 1 to 4, so a failed
        // call cannot pass for one of them.
        if (FAILED(server->GetStatus(&status)) || !status) return 0;
        const DWORD dwState = status->dwServerState;
        // The status block and its vendor string are separate allocations that the caller owns.
        // The string goes first because its pointer is stored in the block.
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
        return dwState;
    }

    tessel::ComPtr<IOPCServer> server;
    tessel::ComPtr<IServerAdmin> admin;
    tessel::ComPtr<IConnectionPoint> point;
    tessel::ComPtr<EventSink> sink;
    DWORD cookie = 0;
};

TEST_F(ServerEventsTest, ConnectWithoutDriverTellsEverySinkOnce) {
    EXPECT_EQ(ServerState(), 3u);
    ASSERT_EQ(admin->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return sink->Count(TESSEL_EVENT_NODRIVER) == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return ServerState() == 2u; }));
    // Leaves time for a surplus event to arrive. The check that follows counts the whole list, so
    // a second event with any text would fail it.
    tessel::Sleep(50);
    auto events = sink->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0);
}

// One failed attempt, the retry after 2000 ms succeeds.
TEST_F(ServerEventsTest, AFailedConnectIsReportedAndRetried) {
    REQUIRE_SIMDRIVER();
    tessel::Bstr progId(u"Tessel.SimDriver");
    ASSERT_EQ(admin->LoadDriver(progId.get()), S_OK);
    EXPECT_EQ(ServerState(), 4u);
    tessel::ComPtr<IDispatch> dispatch;
    ASSERT_EQ(admin->GetDriverDispatch(dispatch.put()), S_OK);
    // The failure count has to be set before ConnectDriver, or the first attempt could already
    // succeed.
    ASSERT_EQ(PutProperty(dispatch.Get(), u"ConnectFailures", tessel::Variant(LONG{1})), S_OK);
    ASSERT_EQ(admin->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return sink->Count(TESSEL_EVENT_CONNECTFAILED) == 1; }));
    EXPECT_EQ(ServerState(), 2u);
    // The limit of 4000 ms covers the 2000 ms pause before the retry and leaves about as much
    // again for a slow machine.
    ASSERT_TRUE(WaitUntil([&] { return ServerState() == 1u; }, 4000ms));
    LONG lConnected = 0;
    EXPECT_EQ(admin->GetDriverConnected(&lConnected), S_OK);
    EXPECT_EQ(lConnected, 1);
    EXPECT_EQ(sink->Count(TESSEL_EVENT_CONNECTFAILED), 1u);

    EXPECT_EQ(admin->ConnectDriver(FALSE), S_OK);
    EXPECT_EQ(ServerState(), 4u);
    EXPECT_EQ(admin->UnloadDriver(0), S_OK);
    EXPECT_EQ(ServerState(), 3u);
}

// Releasing the server while its connect thread retries: the thread is
// stopped and no event arrives afterwards.
TEST_F(ServerEventsTest, ReleasingTheServerStopsTheRetries) {
    REQUIRE_SIMDRIVER();
    tessel::Bstr progId(u"Tessel.SimDriver");
    ASSERT_EQ(admin->LoadDriver(progId.get()), S_OK);
    tessel::ComPtr<IDispatch> dispatch;
    ASSERT_EQ(admin->GetDriverDispatch(dispatch.put()), S_OK);
    // With the driver offline the connect fails, and the first failure event shows that the server
    // has a retry pending when it is released.
    ASSERT_EQ(PutProperty(dispatch.Get(), u"Online", tessel::Variant(false)), S_OK);
    ASSERT_EQ(admin->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return sink->Count(TESSEL_EVENT_CONNECTFAILED) == 1; }));
    cookie = 0;  // the server drops its sinks itself
    // The other interface pointers go before the server pointer, since a reference left in one of
    // them could keep the server alive past its Reset.
    point.Reset();
    admin.Reset();
    server.Reset();  // the last reference: the server is destroyed here
    const auto n = sink->Events().size();
    // Longer than the 2000 ms retry period, so a connect thread that survived the release would
    // have made another attempt and added an event by now.
    tessel::Sleep(2300);
    EXPECT_EQ(sink->Events().size(), n);
}

}  // namespace
}  // namespace drivertest
