// The driver part of the server: loading, unloading, server states and the
// read-only operations.
#include "driver/driver_proxy.h"

#include "driver_test_support.h"
#include "tessel/opcerror.h"

namespace drivertest {
namespace {

// The tests read the server state as a number: 3 without a driver, 4 loaded but not connected, 1
// connected, and 2 after a failed load or disconnect.
class DriverProxyTest : public ProxyTest {};

TEST_F(DriverProxyTest, FreshProxyHasNoDriverAndLeavesTheStateAlone) {
    EXPECT_EQ(host.State(), 3u);
    EXPECT_FALSE(proxy->HasLoadedDriver());
    // Starts at -1 so that the 0 expected below must have been written by the call.
    LONG lConnected = -1;
    EXPECT_EQ(proxy->GetDriverConnected(&lConnected), S_OK);
    EXPECT_EQ(lConnected, 0);
    tessel::ComPtr<IDispatch> dispatch;
    // Having no driver is not an error here: the result is S_FALSE and the pointer stays empty.
    // GetDriverName below differs, answering S_OK with an empty text.
    EXPECT_EQ(proxy->GetDriverDispatch(dispatch.put()), S_FALSE);
    EXPECT_FALSE(dispatch);
    tessel::Bstr name, info;
    EXPECT_EQ(proxy->GetDriverInfo(name.put(), info.put()), S_FALSE);
    EXPECT_EQ(proxy->GetDriverName(name.put()), S_OK);
    EXPECT_TRUE(name.empty());
    tessel::Variant value;
    EXPECT_EQ(proxy->GetDriverSetting(0, &value), E_NOTIMPL);
    EXPECT_EQ(proxy->SetDriverSetting(0, &value), E_NOTIMPL);
    EXPECT_EQ(proxy->UseSubstitute(1), E_FAIL);  // no driver
}

TEST_F(DriverProxyTest, NullArgumentsAreRefused) {
    EXPECT_EQ(proxy->GetDriverConnected(nullptr), E_POINTER);
    EXPECT_EQ(proxy->GetDriverDispatch(nullptr), E_POINTER);
    EXPECT_EQ(proxy->GetDriverName(nullptr), E_POINTER);
    // Each of the two out pointers is null in turn while the other is valid, so a check of just
    // one of them would be noticed.
    BSTR b = nullptr;
    EXPECT_EQ(proxy->GetDriverInfo(&b, nullptr), E_POINTER);
    EXPECT_EQ(proxy->GetDriverInfo(nullptr, &b), E_POINTER);
    // With a valid pointer the setting calls answer E_NOTIMPL, so E_POINTER here shows that the
    // argument is checked first.
    EXPECT_EQ(proxy->GetDriverSetting(0, nullptr), E_POINTER);
    EXPECT_EQ(proxy->SetDriverSetting(0, nullptr), E_POINTER);
    EXPECT_EQ(proxy->IsSubstituteActive(nullptr), E_POINTER);
    EXPECT_EQ(proxy->LoadDriverObject(nullptr), E_POINTER);
    EXPECT_EQ(host.State(), 3u);
}

// The whole life of a driver, state by state.
TEST_F(DriverProxyTest, StatesFollowLoadConnectDisconnectUnload) {
    proxy->SetConnectRetryPeriodForTesting(10);
    auto driver = NewFakeDriver();
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    EXPECT_EQ(host.State(), 4u);  // loaded, not connected
    EXPECT_TRUE(proxy->HasLoadedDriver());
    // Interface pointers of one object may have different addresses, so the comparison goes by COM
    // identity, not by pointer value.
    EXPECT_TRUE(tessel::IsSameObject(host.Attached().Get(), driver->GetUnknown()));
    EXPECT_EQ(driver->m_connect1Calls, 0) << "loading must not connect";
    EXPECT_EQ(driver->SinkCount(), 1u) << "the event sink is advised";

    ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    // ConnectDriver(TRUE) returns once the connect thread is started, so its S_OK says nothing
    // about the connection and state 1 has to be waited for.
    ASSERT_TRUE(WaitUntil([&] { return host.State() == 1u; }));
    EXPECT_TRUE(proxy->IsDriverConnectedFlag());
    EXPECT_EQ(proxy->IsDriverConnected(), 1);
    LONG lConnected = 0;
    EXPECT_EQ(proxy->GetDriverConnected(&lConnected), S_OK);
    EXPECT_EQ(lConnected, 1);

    driver->m_hrDisconnect = E_ABORT;  // Connect(0)'s result is the operation's
    EXPECT_EQ(proxy->ConnectDriver(FALSE), E_ABORT);
    // Disconnecting runs inside the call, so the state is checked without waiting. A failed
    // disconnect gives state 2 but keeps the driver loaded, which lets the second attempt succeed
    // and reach state 4.
    EXPECT_EQ(host.State(), 2u);
    driver->m_hrDisconnect = S_OK;
    EXPECT_EQ(proxy->ConnectDriver(FALSE), S_OK);
    EXPECT_EQ(host.State(), 4u);
    EXPECT_FALSE(proxy->IsDriverConnectedFlag());
    EXPECT_EQ(proxy->IsDriverConnected(), 0);

    for (LONG lAny : {0, 1, -7}) {  // the argument is not used
        // Only the first pass has a driver to unload. The passes with 1 and -7 find none and must
        // give the same result, so unloading twice is harmless.
        EXPECT_EQ(proxy->UnloadDriver(lAny), S_OK);
        EXPECT_EQ(host.State(), 3u);
        EXPECT_FALSE(proxy->HasLoadedDriver());
        EXPECT_FALSE(host.Attached());
    }
    // The local reference keeps the driver object alive after the unload, so its sink count can
    // still be read.
    EXPECT_EQ(driver->SinkCount(), 0u) << "unloading unadvises the sink";
    tessel::ComPtr<IDispatch> dispatch;
    EXPECT_EQ(proxy->GetDriverDispatch(dispatch.put()), S_FALSE);
}

TEST_F(DriverProxyTest, ObjectWithoutDispatchIsUnloadedAgainWithStateFailed) {
    auto driver = NewFakeDriver(/*bOfferDispatch=*/false);
    const HRESULT hr = proxy->LoadDriverObject(driver->GetUnknown());
    EXPECT_EQ(hr, E_NOINTERFACE);
    // State 2 sets this case apart from an object without IDriver, which returns the same
    // E_NOINTERFACE but leaves the state at 3.
    EXPECT_EQ(host.State(), 2u);
    EXPECT_FALSE(proxy->HasLoadedDriver());
    EXPECT_FALSE(host.Attached());
    EXPECT_EQ(driver->SinkCount(), 0u);
}

TEST_F(DriverProxyTest, ObjectWithoutDriverInterfaceIsRefused) {
    // Any object that does not answer IID_IDriver.
    class NotADriver final : public tessel::ComObject<NotADriver, IClassFactory> {
      public:
        HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override {
            return E_NOTIMPL;
        }
        HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
    };
    auto object = tessel::MakeComObject<NotADriver>();
    EXPECT_EQ(proxy->LoadDriverObject(object->GetUnknown()), E_NOINTERFACE);
    EXPECT_FALSE(proxy->HasLoadedDriver());
    EXPECT_EQ(host.State(), 3u);
}

TEST_F(DriverProxyTest, LoadingAnotherObjectReplacesTheDriver) {
    auto first = NewFakeDriver();
    auto second = NewFakeDriver();
    ASSERT_EQ(proxy->LoadDriverObject(first->GetUnknown()), S_OK);
    // There is no unload in between: loading itself has to unadvise the first driver's sink and
    // drop the references to it.
    ASSERT_EQ(proxy->LoadDriverObject(second->GetUnknown()), S_OK);
    EXPECT_TRUE(tessel::IsSameObject(host.Attached().Get(), second->GetUnknown()));
    EXPECT_EQ(first->SinkCount(), 0u);
    EXPECT_EQ(second->SinkCount(), 1u);
    tessel::ComPtr<IDriver> active;
    EXPECT_EQ(proxy->GetActiveDriver(active.put()), S_OK);
    EXPECT_TRUE(tessel::IsSameObject(active.Get(), second->GetUnknown()));
    // Only our references remain on the first driver.
    tessel::ComPtr<FakeDriver> keep = first;
    // With first released, keep holds the one reference the test still owns. A count above 1 would
    // mean that the proxy or the host still holds the replaced driver.
    first.Reset();
    EXPECT_EQ(keep->GetRefCount(), 1u);
}

TEST_F(DriverProxyTest, DriverInfoComesFromTheLoadedDriver) {
    auto driver = NewFakeDriver();
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    tessel::Bstr name, info;
    EXPECT_EQ(proxy->GetDriverInfo(name.put(), info.put()), S_OK);
    EXPECT_EQ(name.view(), u"Fake");
    EXPECT_EQ(info.view(), u"1.0");
    tessel::ComPtr<IDispatch> dispatch;
    EXPECT_EQ(proxy->GetDriverDispatch(dispatch.put()), S_OK);
    EXPECT_TRUE(tessel::IsSameObject(dispatch.Get(), driver->GetUnknown()));
    // A name is only known for drivers loaded by ProgID.
    EXPECT_EQ(proxy->GetDriverName(name.put()), S_OK);
    EXPECT_TRUE(name.empty());
}

TEST_F(DriverProxyTest, DriverEventsReachTheServerUnchangedUntilUnload) {
    auto driver = NewFakeDriver();
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    driver->Fire(42, u"link quality low");
    // A null text arrives as an empty one, and a negative code passes through as it is. The events
    // are read without waiting, so they must have been delivered before Fire returns.
    driver->Fire(-1, nullptr);
    auto events = host.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 42);
    EXPECT_EQ(events[0].text, u"link quality low");
    EXPECT_EQ(events[1].code, -1);
    EXPECT_EQ(events[1].text, u"");

    ASSERT_EQ(proxy->UnloadDriver(0), S_OK);
    // The driver object is still alive and may fire, but its sink was unadvised, so the count
    // stays at 2.
    driver->Fire(1, u"after unload");
    EXPECT_EQ(host.Events().size(), 2u);
}

// A driver that keeps the sink after the server is gone and fires into it
// must not reach the destroyed server.
TEST_F(DriverProxyTest, EventsFiredIntoAKeptSinkAfterDestructionAreDropped) {
    auto driver = NewFakeDriver();
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    auto sinks = driver->ConnectionPointFor<IDriverEvents>().Sinks();
    ASSERT_EQ(sinks.size(), 1u);
    // This reference keeps the sink alive on its own. The list is then cleared so that it holds
    // nothing more when the proxy is destroyed.
    tessel::ComPtr<IDriverEvents> kept = sinks[0];
    sinks.clear();
    proxy.reset();
    tessel::Bstr text(u"late");
    // The driver still gets S_OK for the dropped event. The host outlives the proxy in this test,
    // so its event list can show that nothing arrived.
    EXPECT_EQ(kept->OnDriverEvent(5, text.get()), S_OK);
    EXPECT_EQ(host.Events().size(), 0u);
    // The sink answers its own interfaces only, with E_FAIL otherwise.
    tessel::ComPtr<IUnknown> unk;
    EXPECT_EQ(kept->QueryInterface(IID_IUnknown, unk.put_void()), S_OK);
    tessel::ComPtr<IDispatch> none;
    EXPECT_EQ(kept->QueryInterface(IID_IDispatch, none.put_void()), E_FAIL);
    EXPECT_FALSE(none);
}

// ---- by ProgID, with the simulation driver ---------------------------------

TEST_F(DriverProxyTest, LoadDriverByProgIdTakesTheDisplayName) {
    REQUIRE_SIMDRIVER();
    ASSERT_EQ(proxy->LoadDriver(u"Tessel.SimDriver"), S_OK);
    EXPECT_EQ(host.State(), 4u);
    tessel::Bstr name;
    ASSERT_EQ(proxy->GetDriverName(name.put()), S_OK);
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name.view(), u"Tessel.SimDriver") << "the registered UserName is preferred";
    // The expected CLSID is looked up through the ProgID, so the test does not depend on a fixed
    // value.
    CLSID expected{};
    ASSERT_EQ(CLSIDFromProgID(u"Tessel.SimDriver", &expected), S_OK);
    EXPECT_EQ(proxy->GetDriverClsid(), expected);
    tessel::Bstr driverName, info;
    EXPECT_EQ(proxy->GetDriverInfo(driverName.put(), info.put()), S_OK);
    // This name comes from the driver itself and is separate from the display name that
    // GetDriverName returns.
    EXPECT_EQ(driverName.view(), u"SimDriver");

    // The same ProgID again changes nothing.
    const int attaches = host.AttachCount();
    // Holding a reference to the old driver keeps its address from being reused, so equal pointers
    // below really mean the same object.
    tessel::ComPtr<IDriver> before;
    proxy->GetLoadedDriver(before.put());
    // The text differs from the first load, with ".1" at the end, yet nothing is reloaded. What
    // counts is the class behind the ProgID, not its spelling.
    EXPECT_EQ(proxy->LoadDriver(u"Tessel.SimDriver.1"), S_OK);
    tessel::ComPtr<IDriver> after;
    proxy->GetLoadedDriver(after.put());
    EXPECT_EQ(before.Get(), after.Get());
    EXPECT_EQ(host.AttachCount(), attaches);

    ASSERT_EQ(proxy->UnloadDriver(0), S_OK);
    EXPECT_EQ(proxy->GetDriverName(name.put()), S_OK);
    EXPECT_TRUE(name.empty());
    // A remembered CLSID therefore does not mean that a driver is loaded; HasLoadedDriver answers
    // that.
    EXPECT_EQ(proxy->GetDriverClsid(), expected) << "the CLSID is kept after an unload";
}

TEST_F(DriverProxyTest, UnknownProgIdFailsAtCreationAndLeavesNoDriver) {
    REQUIRE_SIMDRIVER();
    // A working driver is loaded first to show that the failed load does not leave the old one in
    // place: afterwards the state is 3 and nothing is attached.
    ASSERT_EQ(proxy->LoadDriver(u"Tessel.SimDriver"), S_OK);
    const HRESULT hr = proxy->LoadDriver(u"No.Such.Driver");
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(host.State(), 3u);
    EXPECT_FALSE(proxy->HasLoadedDriver());
    EXPECT_FALSE(host.Attached());
    EXPECT_TRUE(FAILED(proxy->LoadDriver(nullptr)));
}

// After a caller's own object was loaded, loading the earlier ProgID again
// really loads it (the CLSID remembered from the first load must not make it
// look loaded already).
TEST_F(DriverProxyTest, LoadDriverAfterLoadDriverObjectLoadsTheProgId) {
    REQUIRE_SIMDRIVER();
    ASSERT_EQ(proxy->LoadDriver(u"Tessel.SimDriver"), S_OK);
    auto fake = NewFakeDriver();
    // Replaces the simulation driver by an object that has no ProgID, while the CLSID of the first
    // load may still be remembered.
    ASSERT_EQ(proxy->LoadDriverObject(fake->GetUnknown()), S_OK);
    ASSERT_EQ(proxy->LoadDriver(u"Tessel.SimDriver"), S_OK);
    tessel::Bstr name, info;
    ASSERT_EQ(proxy->GetDriverInfo(name.put(), info.put()), S_OK);
    // The fake driver would answer "Fake", so this name proves which of the two is loaded.
    EXPECT_EQ(name.view(), u"SimDriver");
}

}  // namespace
}  // namespace drivertest
