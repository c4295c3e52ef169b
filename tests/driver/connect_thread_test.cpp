// The connect thread: retries, event texts, stopping, and the driver
// references it holds.
#include "driver/connect_thread.h"

#include <thread>

#include "driver/driver_proxy.h"
#include "driver_test_support.h"
#include "tessel/opcerror.h"

namespace drivertest {
namespace {

class ConnectThreadTest : public ProxyTest {};

TEST_F(ConnectThreadTest, WithoutDriverTheThreadReportsOnceAndEnds) {
    ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(host.WaitForEvent(TESSEL_EVENT_NODRIVER, 1));
    EXPECT_TRUE(WaitUntil([&] { return host.State() == 2u; }));
    tessel::Sleep(50);
    auto events = host.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0);
    EXPECT_EQ(events[0].text, u"Driver not loaded, please load driver!");
    EXPECT_FALSE(proxy->IsDriverConnectedFlag());
}

TEST_F(ConnectThreadTest, AConnectedDriverStartsNoThread) {
    auto driver = NewFakeDriver();
    driver->m_bConnected = true;
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    EXPECT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    tessel::Sleep(50);
    EXPECT_EQ(driver->m_connect1Calls, 0);
    EXPECT_EQ(host.State(), 4u);
    EXPECT_TRUE(host.Events().empty());
}

// Every failing result counts as "not connected" (S_FALSE too) and is
// retried, with one event per failed attempt, until exactly S_OK.
TEST_F(ConnectThreadTest, FailedAttemptsAreRetriedUntilTheDriverConnects) {
    for (HRESULT hrFailure : {S_FALSE, E_FAIL, TESSEL_E_DRV_NOTCONNECTED}) {
        SCOPED_TRACE(testing::Message() << std::hex << hrFailure);
        FakeHost h;
        CDriverProxy p(h);
        p.SetConnectRetryPeriodForTesting(5);
        auto driver = NewFakeDriver();
        driver->m_connectFailures = 3;
        driver->m_hrFailure = hrFailure;
        ASSERT_EQ(p.LoadDriverObject(driver->GetUnknown()), S_OK);
        ASSERT_EQ(p.ConnectDriver(TRUE), S_OK) << "the retries are not the caller's business";
        ASSERT_TRUE(WaitUntil([&] { return h.State() == 1u; }));
        EXPECT_EQ(driver->m_connect1Calls, 4);
        EXPECT_EQ(h.CountEvents(TESSEL_EVENT_CONNECTFAILED), 3u);
        EXPECT_EQ(h.Events().size(), 3u);
        EXPECT_TRUE(p.IsDriverConnectedFlag());
    }
}

// The simulation driver's ConnectFailures property, with the product's own
// 2000 ms retry period for the first retry and a short one afterwards.
TEST_F(ConnectThreadTest, SimDriverConnectsAfterItsConnectFailures) {
    REQUIRE_SIMDRIVER();
    auto sim = NewSimDriver();
    ASSERT_TRUE(sim);
    tessel::Variant failures(static_cast<LONG>(3));
    ASSERT_EQ(PutProperty(sim.Get(), u"ConnectFailures", failures), S_OK);
    ASSERT_EQ(proxy->LoadDriverObject(sim.Get()), S_OK);
    ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(host.WaitForEvent(TESSEL_EVENT_CONNECTFAILED, 1));
    EXPECT_EQ(host.State(), 2u);
    // Default period: nothing more for well over a second.
    tessel::Sleep(1500);
    EXPECT_EQ(host.CountEvents(TESSEL_EVENT_CONNECTFAILED), 1u);
    EXPECT_EQ(host.State(), 2u);
    ASSERT_TRUE(host.WaitForEvent(TESSEL_EVENT_CONNECTFAILED, 2, 3000ms));
    // Shorten the wait for the remaining attempts: restart the thread.
    proxy->SetConnectRetryPeriodForTesting(10);
    ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return host.State() == 1u; }));
    EXPECT_EQ(host.CountEvents(TESSEL_EVENT_CONNECTFAILED), 3u);
    EXPECT_EQ(proxy->IsDriverConnected(), 1);
}

TEST_F(ConnectThreadTest, AnExceptionInTheDriverEndsTheThreadWithItsEvent) {
    auto driver = NewFakeDriver();
    driver->m_bThrowOnConnect = true;
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(host.WaitForEvent(TESSEL_EVENT_EXCEPTION, 1));
    EXPECT_EQ(host.Events().back().text, u"Fatal error, exception ocurred!");
    tessel::Sleep(30);
    EXPECT_EQ(driver->m_connect1Calls, 1);
}

TEST_F(ConnectThreadTest, UnloadWhileRetryingStopsTheThreadAndReleasesTheDriver) {
    proxy->SetConnectRetryPeriodForTesting(5);
    const int liveBefore = g_liveFakeDrivers;
    {
        auto driver = NewFakeDriver();
        driver->m_connectFailures = -1;
        ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
        ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
        ASSERT_TRUE(host.WaitForEvent(TESSEL_EVENT_CONNECTFAILED, 3));
        ASSERT_EQ(proxy->UnloadDriver(0), S_OK);
        EXPECT_EQ(host.State(), 3u);
        const int calls = driver->m_connect1Calls;
        const auto events = host.Events().size();
        tessel::Sleep(50);
        EXPECT_EQ(driver->m_connect1Calls, calls) << "the thread still runs";
        EXPECT_EQ(host.Events().size(), events);
        EXPECT_EQ(host.State(), 3u);
    }
    EXPECT_EQ(g_liveFakeDrivers, liveBefore) << "the unloaded driver is still referenced";
}

// Unloading while the thread is inside Connect(1): the call finishes on the
// thread's own reference, and its late result changes no state.
TEST_F(ConnectThreadTest, UnloadDuringABlockedConnectKeepsTheDriverAliveForTheCall) {
    auto gate = std::make_shared<tessel::Event>(tessel::EventReset::Manual);
    const int liveBefore = g_liveFakeDrivers;
    tessel::ComPtr<FakeDriver> watch;
    {
        auto driver = NewFakeDriver();
        driver->m_connectGate = gate;
        watch = driver;
        ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    }
    ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return watch->m_inConnect == 1; }));
    FakeDriver* raw = watch.Get();
    watch.Reset();  // only the proxy and the thread hold it now

    const auto t0 = tessel::GetTickCount();
    ASSERT_EQ(proxy->UnloadDriver(0), S_OK);  // waits up to 2000 ms, then goes on
    EXPECT_GE(tessel::GetTickCount() - t0, 1900u);
    EXPECT_EQ(host.State(), 3u);
    EXPECT_EQ(raw->m_inConnect, 1) << "still inside Connect";

    gate->Set();  // Connect(1) now succeeds on the thread's reference
    ASSERT_TRUE(WaitUntil([&] { return g_liveFakeDrivers == liveBefore; }));
    EXPECT_EQ(host.State(), 3u) << "a late result must not overwrite the state";
    EXPECT_FALSE(proxy->IsDriverConnectedFlag());
    EXPECT_TRUE(host.Events().empty());
}

// A sink that calls back into the server from the connect thread: it may
// unload the driver there without waiting for its own thread.
TEST_F(ConnectThreadTest, AnEventSinkMayUnloadTheDriverOnTheConnectThread) {
    proxy->SetConnectRetryPeriodForTesting(5);
    std::atomic<int> unloads{0};
    host.m_onEvent = [&](LONG, LPCOLESTR text) {
        if (std::u16string_view(text) == TESSEL_EVENT_CONNECTFAILED && unloads++ == 0) {
            EXPECT_EQ(proxy->UnloadDriver(0), S_OK);
        }
    };
    auto driver = NewFakeDriver();
    driver->m_connectFailures = -1;
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    const auto t0 = tessel::GetTickCount();
    ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return unloads > 0 && !proxy->HasLoadedDriver(); }));
    EXPECT_LT(tessel::GetTickCount() - t0, 1500u) << "the thread waited for itself";
    tessel::Sleep(30);
    EXPECT_EQ(host.CountEvents(TESSEL_EVENT_CONNECTFAILED), 1u);
    EXPECT_EQ(host.State(), 3u);
}

// The last reference of the server released inside an event on the connect
// thread: the driver part is destroyed on its own thread.
TEST_F(ConnectThreadTest, DestructionOnTheConnectThreadDoesNotWaitForItself) {
    proxy->SetConnectRetryPeriodForTesting(5);
    std::atomic<bool> destroyed{false};
    std::atomic<bool> gone{false};
    host.m_onEvent = [&](LONG, LPCOLESTR) {
        if (!destroyed.exchange(true)) {
            proxy.reset();
            gone = true;
        }
    };
    auto driver = NewFakeDriver();
    driver->m_connectFailures = -1;
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return gone.load(); }, 3000ms));
    const int calls = driver->m_connect1Calls;
    tessel::Sleep(30);
    EXPECT_EQ(driver->m_connect1Calls, calls);
    EXPECT_EQ(driver->GetRefCount(), 1u) << "the proxy's references are gone";
}

// A new connect after a finished one gets a full retry cycle: the stop
// signal of an earlier run never cuts the next run short.
TEST_F(ConnectThreadTest, ReconnectAfterALinkDropRetriesAgain) {
    proxy->SetConnectRetryPeriodForTesting(5);
    auto driver = NewFakeDriver();
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return host.State() == 1u; }));
    driver->m_bConnected = false;  // the link drops
    driver->m_connectFailures = 4;
    ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(host.WaitForEvent(TESSEL_EVENT_CONNECTFAILED, 4));
    ASSERT_TRUE(WaitUntil([&] { return host.State() == 1u; }));
    EXPECT_EQ(driver->m_connect1Calls, 6);
}

// ---- the thread class on its own ------------------------------------------

class RecordingTarget : public ConnectThread::Target {
  public:
    tessel::ComPtr<IDriver> ActiveDriverForConnect() override {
        ++m_calls;
        return m_driver;
    }
    void ReportConnectResult(bool bConnected) override {
        ++m_calls;
        m_bConnected = bConnected;
    }
    void FireConnectEvent(LPCOLESTR) override { ++m_calls; }
    tessel::ComPtr<IDriver> m_driver;
    std::atomic<int> m_calls{0};
    std::atomic<bool> m_bConnected{false};
};

TEST_F(ConnectThreadTest, AThreadThatDoesNotStopInTimeIsCutOffFromItsTarget) {
    auto gate = std::make_shared<tessel::Event>(tessel::EventReset::Manual);
    auto driver = NewFakeDriver();
    driver->m_connectGate = gate;
    {
        auto target = std::make_unique<RecordingTarget>();
        target->m_driver = driver;
        auto thread = std::make_unique<ConnectThread>(*target);
        ASSERT_EQ(thread->Start(10), S_OK);
        ASSERT_TRUE(WaitUntil([&] { return driver->m_inConnect == 1; }));
        EXPECT_FALSE(thread->Stop(50));
        EXPECT_TRUE(thread->HasThread()) << "the handle is kept after a failed stop";
        EXPECT_EQ(thread->Start(10), E_FAIL) << "never two connect threads";
        thread->Close();
        EXPECT_FALSE(thread->HasThread());
        EXPECT_EQ(thread->Start(10), E_FAIL);
        thread.reset();
        target.reset();  // gone before the thread comes back from Connect
    }
    gate->Set();
    ASSERT_TRUE(WaitUntil([&] { return driver->m_inConnect == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return driver->GetRefCount() == 1; }));
}

}  // namespace
}  // namespace drivertest
