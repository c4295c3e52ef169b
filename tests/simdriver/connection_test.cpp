// The connection: Connect, IsConnected, Online, ConnectFailures and the
// IDriverEvents connection point.
#include <mutex>

#include "simdriver/sim_fixture.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/strings.h"

namespace tessel::simtest {
namespace {

// Records every driver event.
class EventSink final : public ComObject<EventSink, IDriverEvents> {
  public:
    static constexpr bool kCountsModuleLock = false;

    // The text is copied because the BSTR belongs to the caller and may be freed once this
    // returns.
    HRESULT STDMETHODCALLTYPE OnDriverEvent(LONG lCode, BSTR bstrText) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.emplace_back(lCode, std::u16string(View(bstrText)));
        return S_OK;
    }
    // Reading and clearing happen under one lock, so no event is lost or handed out twice.
    std::vector<std::pair<LONG, std::u16string>> Take() {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_events, {});
    }

  private:
    std::mutex m_lock;  // guards m_events
    std::vector<std::pair<LONG, std::u16string>> m_events;
};

// Swaps the connected driver of the base fixture for a fresh one and subscribes a sink before any
// Connect, so the recorded events start with the first action of the test.
class ConnectionTest : public SimDriverTest {
  protected:
    void SetUp() override {
        SimDriverTest::SetUp();
        m_driver = NewDriver();  // a fresh, not yet connected driver
        ASSERT_TRUE(m_driver);
        m_sink = MakeComObject<EventSink>();
        ComPtr<IConnectionPointContainer> container = m_driver.As<IConnectionPointContainer>();
        ASSERT_TRUE(container);
        ASSERT_EQ(container->FindConnectionPoint(IID_IDriverEvents, m_point.put()), S_OK);
        ASSERT_EQ(m_point->Advise(m_sink->GetUnknown(), &m_cookie), S_OK);
    }
    void TearDown() override {
        // A test may already have unsubscribed and reset the point, and SetUp may have stopped
        // before finding it; both leave nothing to undo here.
        if (m_point) m_point->Unadvise(m_cookie);
        m_point.Reset();
        SimDriverTest::TearDown();
    }
    LONG Connected() {
        // Starts at -1 so that an output left unset matches neither 0 nor 1.
        LONG connected = -1;
        EXPECT_EQ(m_driver->IsConnected(&connected), S_OK);
        return connected;
    }
    // Empties the sink, so each call returns only the events since the previous one.
    std::vector<LONG> EventCodes() {
        std::vector<LONG> codes;
        for (auto& [code, text] : m_sink->Take()) {
            EXPECT_FALSE(text.empty());
            codes.push_back(code);
        }
        return codes;
    }

    ComPtr<EventSink> m_sink;
    ComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
};

// Event codes (README): 1 connected, 2 connect failed, 3 disconnected,
// 4 link lost, 5 link restored.
TEST_F(ConnectionTest, ConnectAndDisconnect) {
    EXPECT_EQ(Connected(), 0);
    // Items can be registered before the connection exists, and the handle stays good once it
    // does.
    DWORD h = AddItem(m_driver.Get(), u"R1");
    Block before = ReadBlock(m_driver.Get(), h, 1, VT_I2);
    // The failure shows twice, as the result of the call and as the error of the value.
    EXPECT_EQ(before.hr, TESSEL_E_DRV_NOTCONNECTED);
    EXPECT_EQ(before.errors[0], static_cast<DWORD>(TESSEL_E_DRV_NOTCONNECTED));

    EXPECT_EQ(m_driver->Connect(1), S_OK);
    EXPECT_EQ(Connected(), 1);
    EXPECT_EQ(ReadBlock(m_driver.Get(), h, 1, VT_I2).hr, S_OK);
    EXPECT_EQ(m_driver->Connect(0), S_OK);
    EXPECT_EQ(Connected(), 0);
    EXPECT_EQ(m_driver->Connect(0), S_OK);  // already closed: no event
    // Connect(1) gave 1 and the first Connect(0) gave 3.
    EXPECT_EQ(EventCodes(), (std::vector<LONG>{1, 3}));
    EXPECT_EQ(m_driver->IsConnected(nullptr), E_POINTER);
}

TEST_F(ConnectionTest, ConnectFailuresFailThatManyConnects) {
    // Property names match in any case: this one is read back as ConnectFailures below.
    ASSERT_EQ(PutPropertyText(m_driver.Get(), u"CONNECTFAILURES", u"2"), S_OK);
    EXPECT_EQ(m_driver->Connect(1), E_FAIL);
    EXPECT_EQ(Connected(), 0);
    EXPECT_EQ(m_driver->Connect(1), E_FAIL);
    EXPECT_EQ(m_driver->Connect(1), S_OK);
    EXPECT_EQ(Connected(), 1);
    // Two failures have been used up, yet the property still gives the configured number and not
    // the remainder.
    EXPECT_EQ(GetLongProperty(m_driver.Get(), u"ConnectFailures"), 2);  // as configured
    EXPECT_EQ(EventCodes(), (std::vector<LONG>{2, 2, 1}));
    // Setting it again rearms it.
    ASSERT_EQ(m_driver->Connect(0), S_OK);
    ASSERT_EQ(PutPropertyText(m_driver.Get(), u"ConnectFailures", u"1"), S_OK);
    EXPECT_EQ(m_driver->Connect(1), E_FAIL);
    EXPECT_EQ(m_driver->Connect(1), S_OK);
    EXPECT_EQ(PutPropertyText(m_driver.Get(), u"ConnectFailures", u"-1"), E_INVALIDARG);
}

TEST_F(ConnectionTest, OfflineDropsTheLinkAndOnlineRestoresIt) {
    ASSERT_EQ(m_driver->Connect(1), S_OK);
    DWORD h = AddItem(m_driver.Get(), u"R1");
    ASSERT_EQ(PutPropertyText(m_driver.Get(), u"ONLINE", u"FALSE"), S_OK);
    EXPECT_EQ(Connected(), 0);
    EXPECT_EQ(ReadBlock(m_driver.Get(), h, 1, VT_I2).hr, TESSEL_E_DRV_NOTCONNECTED);
    std::vector<DWORD> errors;
    EXPECT_EQ(WriteBlock(m_driver.Get(), h, {Variant(SHORT{1})}, &errors),
              TESSEL_E_DRV_NOTCONNECTED);
    // Connecting while offline is refused and reported as event 2, but the earlier connection is
    // still remembered.
    EXPECT_EQ(m_driver->Connect(1), TESSEL_E_DRV_NOTCONNECTED);
    Variant online;
    ASSERT_EQ(GetProperty(m_driver.Get(), u"Online", &online), S_OK);
    EXPECT_EQ(online.vt, VT_BOOL);
    EXPECT_EQ(online.boolVal, VARIANT_FALSE);

    // Back online: the connection made before is up again.
    ASSERT_EQ(PutPropertyText(m_driver.Get(), u"Online", u"true"), S_OK);
    // No Connect call was needed, since the driver was connected when it went offline.
    EXPECT_EQ(Connected(), 1);
    EXPECT_EQ(ReadBlock(m_driver.Get(), h, 1, VT_I2).hr, S_OK);
    ASSERT_EQ(PutProperty(m_driver.Get(), u"Online", Variant(true)), S_OK);  // no change, no event
    // In order: the connect, the lost link, the refused Connect and the restored link.
    EXPECT_EQ(EventCodes(), (std::vector<LONG>{1, 4, 2, 5}));

    // Disconnected while offline: coming back does not connect.
    ASSERT_EQ(PutPropertyText(m_driver.Get(), u"Online", u"0"), S_OK);
    // Disconnecting succeeds even without a link and clears the remembered connection, which is
    // why going online leaves the driver closed.
    ASSERT_EQ(m_driver->Connect(0), S_OK);
    ASSERT_EQ(PutPropertyText(m_driver.Get(), u"Online", u"-1"), S_OK);
    EXPECT_EQ(Connected(), 0);
    // Text that is no boolean is refused with a conversion error, whereas 0, -1, true and FALSE
    // were all accepted.
    EXPECT_EQ(PutPropertyText(m_driver.Get(), u"Online", u"maybe"), DISP_E_TYPEMISMATCH);
}

TEST_F(ConnectionTest, ConnectionPointServesOnlyDriverEvents) {
    ComPtr<IConnectionPointContainer> container = m_driver.As<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> other;
    EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, other.put()), CONNECT_E_NOCONNECTION);
    IID iid{};
    EXPECT_EQ(m_point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID_IDriverEvents);
    EXPECT_EQ(m_point->Unadvise(m_cookie), S_OK);
    // Resetting the point keeps TearDown from calling Unadvise again with a used cookie.
    m_point.Reset();
    EXPECT_EQ(m_driver->Connect(1), S_OK);
    // The connect succeeded, so an empty sink shows that Unadvise stopped the delivery.
    EXPECT_TRUE(m_sink->Take().empty());
}

}  // namespace
}  // namespace tessel::simtest
