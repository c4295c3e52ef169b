// Link loss: the server process dies, the driver reports IsConnected 0 and
// an event, and reconnects by itself once the server is back.
#include <atomic>
#include <mutex>
#include <vector>

#include "modbus_fixture.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/strings.h"

namespace tessel::modbustest {
namespace {

// Records the driver's events.
class EventRecorder final : public ComObject<EventRecorder, IDriverEvents> {
  public:
    // Code and text are appended under one lock, so the same index in both vectors belongs to one
    // event, and a test can poll while an event is being delivered.
    HRESULT STDMETHODCALLTYPE OnDriverEvent(LONG lCode, BSTR bstrText) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codes.push_back(lCode);
        m_texts.emplace_back(View(bstrText));
        return S_OK;
    }
    // Returns a copy, so the caller searches it without holding the lock.
    std::vector<LONG> Codes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }
    // Recorded codes are never removed: once a code has arrived this stays true, and a repeat of
    // the same code cannot be told from the first.
    bool Has(LONG code) {
        const auto codes = Codes();
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }

  private:
    std::mutex m_mutex;  // guards the vectors; a leaf lock
    std::vector<LONG> m_codes;
    std::vector<std::u16string> m_texts;
};

// Each test owns its server instead of using SharedServer(), because it kills the process and
// restarts it. The driver is configured and its events subscribed in SetUp, but connecting is left
// to the test.
class ModbusLinkTest : public test::ComTest {
  protected:
    static void SetUpTestSuite() { UseRegisteredDriver(); }
    void SetUp() override {
        ComTest::SetUp();
        if (!m_server.Start()) TESSEL_SKIP_WITHOUT_MODBUS_SERVER(m_server.Error());
        m_driver = NewDriver();
        ASSERT_TRUE(m_driver);
        ASSERT_EQ(PutText(m_driver.Get(), u"Port", ToUtf16(std::to_string(m_server.Port()))), S_OK);
        ASSERT_EQ(PutText(m_driver.Get(), u"ReconnectInterval", u"100"), S_OK);
        ASSERT_EQ(PutText(m_driver.Get(), u"Timeout", u"3000"), S_OK);
        m_events = MakeComObject<EventRecorder>();
        auto container = m_driver.As<IConnectionPointContainer>();
        ASSERT_EQ(container->FindConnectionPoint(IID_IDriverEvents, m_point.put()), S_OK);
        // Subscribed before any Connect, so that the first connected event is recorded too. The
        // cookie is what Unadvise needs later.
        ASSERT_EQ(m_point->Advise(m_events->GetUnknown(), &m_cookie), S_OK);
    }
    void TearDown() override {
        // m_point is null when SetUp skipped before reaching it, or when the test has already
        // unsubscribed.
        if (m_point) m_point->Unadvise(m_cookie);
        m_point.Reset();
        m_driver.Reset();
        m_server.Stop();
        ComTest::TearDown();
    }
    // A failed IsConnected call counts as not connected.
    bool Connected() {
        LONG l = 0;
        return SUCCEEDED(m_driver->IsConnected(&l)) && l != 0;
    }

    ModbusTestServer m_server;
    ComPtr<IDriver> m_driver;
    ComPtr<EventRecorder> m_events;
    ComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
};

TEST_F(ModbusLinkTest, LostLinkIsReportedAndRestoredInTheBackground) {
    ASSERT_EQ(m_driver->Connect(1), S_OK);
    EXPECT_TRUE(m_events->Has(1));  // connected
    TestItem item = AddItem(m_driver.Get(), u"IR77");
    ASSERT_EQ(ReadBlock(m_driver.Get(), item.handle, 1, VT_UI2).errors[0], 0u);

    // The driver keeps the Port it was given in SetUp, so the restarted server has to listen on
    // this same number to be found again.
    const int port = m_server.Port();
    m_server.Stop();
    // The next request finds the connection gone.
    BlockRead read = ReadBlock(m_driver.Get(), item.handle, 1, VT_UI2);
    // The loss must show both in the call's result and in the error of the single value.
    EXPECT_EQ(read.hr, TESSEL_E_DRV_NOTCONNECTED);
    EXPECT_EQ(read.errors[0], static_cast<DWORD>(TESSEL_E_DRV_NOTCONNECTED));
    EXPECT_FALSE(Connected());
    EXPECT_TRUE(WaitFor([&] { return m_events->Has(4); }));  // link lost

    // Reconnect attempts fail quietly while the server is away.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(Connected());
    ASSERT_TRUE(m_server.Start(port)) << m_server.Error();
    // Nothing calls Connect here; only the driver's own attempts can make this true.
    EXPECT_TRUE(WaitFor([&] { return Connected(); }, 10000));
    EXPECT_TRUE(WaitFor([&] { return m_events->Has(5); }));  // restored
    read = ReadBlock(m_driver.Get(), item.handle, 1, VT_UI2);
    EXPECT_EQ(read.errors[0], 0u);
    // Register IR77 is expected to hold 77, so this checks real data after the reconnect, not just
    // a clean error code.
    EXPECT_EQ(read.values[0].uiVal, 77);
    // Neither the first Connect(1) nor the failed attempts during the outage may count.
    EXPECT_EQ(GetText(m_driver.Get(), u"Reconnects"), u"1");
}

TEST_F(ModbusLinkTest, DisconnectStopsReconnecting) {
    ASSERT_EQ(m_driver->Connect(1), S_OK);
    TestItem item = AddItem(m_driver.Get(), u"HR1");
    const int port = m_server.Port();
    m_server.Stop();
    // The result is ignored; the read is there to make the driver notice the dead connection.
    ReadBlock(m_driver.Get(), item.handle, 1, VT_UI2);
    ASSERT_TRUE(WaitFor([&] { return m_events->Has(4); }));
    // Disconnects while the link is already down, which must still succeed.
    ASSERT_EQ(m_driver->Connect(0), S_OK);
    ASSERT_TRUE(m_server.Start(port)) << m_server.Error();
    // The server is reachable again on the old port, so an attempt still running would get through
    // during this pause and show up as a connection or as event 5.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(Connected());
    EXPECT_FALSE(m_events->Has(5));
    // An explicit connect works again.
    EXPECT_EQ(m_driver->Connect(1), S_OK);
    EXPECT_TRUE(Connected());
}

// Releasing the driver while its link is down and reconnecting does not
// wait for the reconnect attempts or leave anything running.
TEST_F(ModbusLinkTest, ReleaseWhileReconnectingIsPrompt) {
    ASSERT_EQ(m_driver->Connect(1), S_OK);
    TestItem item = AddItem(m_driver.Get(), u"HR1");
    m_server.Stop();
    ReadBlock(m_driver.Get(), item.handle, 1, VT_UI2);
    ASSERT_TRUE(WaitFor([&] { return m_events->Has(4); }));
    m_point->Unadvise(m_cookie);
    // Gives up the test's other reference into the driver, so that the Reset below is the one
    // being timed as the final release. The null pointer also makes TearDown skip its Unadvise.
    m_point.Reset();
    const auto start = std::chrono::steady_clock::now();
    m_driver.Reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace tessel::modbustest
