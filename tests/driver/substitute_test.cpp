// The companion component on its own, and standing in for the driver.
#include "driver/driver_proxy.h"
#include "driver_test_support.h"
#include "tessel/opcerror.h"

namespace drivertest {
namespace {

// Exercises the companion first on its own and then behind a CDriverProxy. On its own it is one
// object with two interfaces: IDriverSubstitute binds a driver and sets the usage flag, while
// IDriver handles items, values and the link. BindDriver has to come before AddItem, because the
// bound driver decides which item names are valid. Behind the proxy, UseSubstitute switches the
// groups, the event sink and the connection between the loaded driver and the companion, and
// FakeDriver and FakeHost show both sides of the switch. NewSubstitute returns null if creation
// fails.
tessel::ComPtr<IDriverSubstitute> NewSubstitute() {
    tessel::ComPtr<IDriverSubstitute> substitute;
    CoCreateInstance(CLSID_TesselDriverSubstitute, nullptr, 0x17, IID_IDriverSubstitute,
                     substitute.put_void());
    return substitute;
}

class SubstituteTest : public DriverTest {};

TEST_F(SubstituteTest, IsRegisteredAndAnswersBothInterfaces) {
    auto substitute = NewSubstitute();
    ASSERT_TRUE(substitute);
    auto driver = substitute.As<IDriver>();
    ASSERT_TRUE(driver);
    // Compares COM identity. Binding goes through one interface and item calls through the other,
    // so both have to lead to the same object and its state.
    EXPECT_TRUE(tessel::IsSameObject(substitute.Get(), driver.Get()));
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"Tessel.DriverSubstitute", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TesselDriverSubstitute);
}

TEST_F(SubstituteTest, UsageFollowsSetActive) {
    auto substitute = NewSubstitute();
    ASSERT_TRUE(substitute);
    // Starts at -1, so the expected 0 must have been written by the call.
    LONG lUsage = -1;
    EXPECT_EQ(substitute->GetUsage(&lUsage), S_OK);
    EXPECT_EQ(lUsage, 0);
    substitute->SetActive(1);
    EXPECT_EQ(substitute->GetUsage(&lUsage), S_OK);
    EXPECT_EQ(lUsage, 1);
    substitute->SetActive(0);
    EXPECT_EQ(substitute->GetUsage(&lUsage), S_OK);
    EXPECT_EQ(lUsage, 0);
    EXPECT_EQ(substitute->GetUsage(nullptr), E_POINTER);
}

TEST_F(SubstituteTest, StandsInWithTheBoundDriversItemSyntax) {
    REQUIRE_SIMDRIVER();
    auto substitute = NewSubstitute();
    ASSERT_TRUE(substitute);
    auto driver = substitute.As<IDriver>();
    tessel::Bstr r1(u"R1");
    VARTYPE vt = VT_EMPTY;
    DWORD hItem = 0;
    EXPECT_EQ(driver->AddItem(r1.get(), &vt, &hItem, 0), E_FAIL) << "nothing bound";

    auto sim = NewSimDriver().As<IDriver>();
    ASSERT_TRUE(sim);
    ASSERT_EQ(substitute->BindDriver(sim.Get()), S_OK);
    ASSERT_EQ(driver->AddItem(r1.get(), &vt, &hItem, 0), S_OK);
    // The variable went in as VT_EMPTY, so the type was filled in by AddItem for the item R1.
    EXPECT_EQ(vt, VT_I2);
    EXPECT_NE(hItem, 0u);
    tessel::Bstr bad(u"not-an-item");
    VARTYPE vtBad = VT_EMPTY;
    DWORD hBad = 0;
    EXPECT_TRUE(FAILED(driver->AddItem(bad.get(), &vtBad, &hBad, 0)));

    // Read before any write: the preset zero; after a write: the value.
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I2;
    // The error argument works in both directions: it carries the operation in and the item's
    // result out. It has to be set again before each call, as the previous one left its result
    // there.
    DWORD error = TESSEL_DRIVER_OP_READ;
    ASSERT_EQ(driver->Read(hItem, 1, &value, &error), S_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, 0);
    tessel::Variant written(static_cast<LONG>(42));  // converted to the item's type
    error = 0;
    ASSERT_EQ(driver->Write(hItem, 1, &written, &error), S_OK);
    EXPECT_EQ(error, 0u);
    // This read is made as a scan, where the earlier one used the plain read operation. The LONG
    // 42 written above has to come back as a VT_I2 of 42.
    error = TESSEL_DRIVER_OP_SCAN;
    ASSERT_EQ(driver->Read(hItem, 1, &value, &error), S_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, 42);
    VariantClear(&value);

    // Its own link flag.
    LONG lConnected = -1;
    // The link is still down here although the reads and writes above succeeded, so the companion
    // serves items without being connected.
    EXPECT_EQ(driver->IsConnected(&lConnected), S_OK);
    EXPECT_EQ(lConnected, 0);
    EXPECT_EQ(driver->Connect(1), S_OK);
    EXPECT_EQ(driver->IsConnected(&lConnected), S_OK);
    EXPECT_EQ(lConnected, 1);

    // Unknown handles.
    VARIANT other;
    VariantInit(&other);
    DWORD otherError = TESSEL_DRIVER_OP_READ;
    // An unknown handle does not fail the call itself: Read returns S_OK and reports the problem
    // in the item's error. RemoveItem has no such argument and returns E_INVALIDARG.
    EXPECT_EQ(driver->Read(hItem + 100, 1, &other, &otherError), S_OK);
    EXPECT_EQ(otherError, static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE));
    EXPECT_EQ(driver->RemoveItem(hItem + 100), E_INVALIDARG);
    // Handle 0 is accepted as nothing to remove, whereas a handle that was already removed is
    // refused like an unknown one.
    EXPECT_EQ(driver->RemoveItem(0), S_OK);
    EXPECT_EQ(driver->RemoveItem(hItem), S_OK);
    EXPECT_EQ(driver->RemoveItem(hItem), E_INVALIDARG);
}

TEST_F(SubstituteTest, EveryItemIsABlockOfItsOwn) {
    REQUIRE_SIMDRIVER();
    auto substitute = NewSubstitute();
    auto driver = substitute.As<IDriver>();
    auto sim = NewSimDriver().As<IDriver>();
    ASSERT_TRUE(sim);
    substitute->BindDriver(sim.Get());
    DWORD h[2] = {};
    for (int i = 0; i < 2; ++i) {
        tessel::Bstr id(i == 0 ? u"R1" : u"R2");
        VARTYPE vt = VT_EMPTY;
        ASSERT_EQ(driver->AddItem(id.get(), &vt, &h[i], 0), S_OK);
    }
    LONG lStop = -1;
    SHORT nCount = -1;
    // An item joined with itself gives a stop flag of 0 and a count of 1, the block of one item.
    // Any other item must set the flag, which keeps every block at that size.
    ASSERT_EQ(driver->CanJoinBlock(h[0], h[0], &lStop, &nCount), S_OK);
    EXPECT_EQ(lStop, 0);
    EXPECT_EQ(nCount, 1);
    ASSERT_EQ(driver->CanJoinBlock(h[0], h[1], &lStop, &nCount), S_OK);
    EXPECT_NE(lStop, 0);
    SHORT nOrder = 0;
    ASSERT_EQ(driver->CompareItems(h[0], h[1], &nOrder), S_OK);
    EXPECT_EQ(nOrder, -1);
    // Swapping the arguments has to flip the sign from -1 to 1, since a sort needs a consistent
    // order.
    ASSERT_EQ(driver->CompareItems(h[1], h[0], &nOrder), S_OK);
    EXPECT_EQ(nOrder, 1);
}

// ---- the driver part with the companion ----------------------------------

class UseSubstituteTest : public ProxyTest {
  protected:
    bool SubstituteActive() {
        // The seed is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so only a -1 written by the
        // call counts as active.
        VARIANT_BOOL b = 0x1234;
        EXPECT_EQ(proxy->IsSubstituteActive(&b), S_OK);
        return b == VARIANT_TRUE;
    }
};

TEST_F(UseSubstituteTest, TheCompanionStandsInAndHandsBack) {
    proxy->SetConnectRetryPeriodForTesting(10);
    auto driver = NewFakeDriver();
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    ASSERT_EQ(proxy->ConnectDriver(TRUE), S_OK);
    // The switch has to start from a live connection, because the link state of the driver decides
    // whether the companion gets connected.
    ASSERT_TRUE(WaitUntil([&] { return host.State() == 1u; }));
    EXPECT_FALSE(SubstituteActive());

    ASSERT_EQ(proxy->UseSubstitute(1), S_OK);
    EXPECT_TRUE(SubstituteActive());
    tessel::ComPtr<IDriver> active;
    ASSERT_EQ(proxy->GetActiveDriver(active.put()), S_OK);
    EXPECT_FALSE(tessel::IsSameObject(active.Get(), driver->GetUnknown()));
    EXPECT_TRUE(tessel::IsSameObject(host.Attached().Get(), active.Get()))
        << "the groups get the companion";
    // The driver was connected, so the companion is connected in its place
    // and the driver's link is closed.
    ASSERT_TRUE(WaitUntil([&] { return proxy->IsDriverConnected() == 1; }));
    // FakeDriver clears this flag in Connect(0), so false here means its link was really closed.
    EXPECT_FALSE(driver->m_bConnected);
    EXPECT_EQ(driver->SinkCount(), 0u) << "events come from the stand-in now";
    // The loaded driver stays the loaded driver.
    tessel::Bstr name, info;
    EXPECT_EQ(proxy->GetDriverInfo(name.put(), info.put()), S_OK);
    // The name comes from FakeDriver's GetDriverInfo, so the proxy still asks the loaded driver
    // while the companion is active.
    EXPECT_EQ(name.view(), u"Fake");

    ASSERT_EQ(proxy->UseSubstitute(0), S_OK);
    EXPECT_FALSE(SubstituteActive());
    EXPECT_TRUE(tessel::IsSameObject(host.Attached().Get(), driver->GetUnknown()));
    ASSERT_TRUE(WaitUntil([&] { return driver->m_bConnected.load(); }))
        << "the driver is reconnected";
    EXPECT_TRUE(WaitUntil([&] { return host.State() == 1u; }));
    // Exactly one sink: handing back has to advise the driver again, but not twice, or each event
    // would arrive double.
    EXPECT_EQ(driver->SinkCount(), 1u);
}

TEST_F(UseSubstituteTest, ADisconnectedDriverStaysDisconnectedUnderTheCompanion) {
    auto driver = NewFakeDriver();
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    ASSERT_EQ(proxy->UseSubstitute(1), S_OK);
    EXPECT_TRUE(SubstituteActive());
    // The driver was never connected, so the companion is not connected in its place, and the host
    // stays in state 4, loaded without a link.
    EXPECT_EQ(proxy->IsDriverConnected(), 0);
    EXPECT_EQ(host.State(), 4u);
    // Unloading while the companion stands in has to end the substitution too and detach the
    // groups, not only drop the loaded driver.
    ASSERT_EQ(proxy->UnloadDriver(0), S_OK);
    EXPECT_FALSE(SubstituteActive());
    EXPECT_FALSE(host.Attached());
    EXPECT_EQ(proxy->UseSubstitute(1), E_FAIL) << "no driver";
}

TEST_F(UseSubstituteTest, WithoutTheCompanionSubstitutionFailsAndChangesNothing) {
    // The component is missing only while the second proxy is constructed, and is registered again
    // at once for the other tests. UseSubstitute still fails afterwards, so the proxy settles at
    // construction whether it has a companion. The fixture's own proxy was made in SetUp with the
    // component present and cannot show this.
    ASSERT_EQ(tessel::test::UnregisterComponent(SubstituteModulePath()), S_OK);
    // Declared before the proxy so that it is destroyed after it, as the proxy reports to this
    // host.
    FakeHost h;
    CDriverProxy lonely(h);
    ASSERT_EQ(tessel::test::RegisterComponent(SubstituteModulePath()), S_OK);
    auto driver = NewFakeDriver();
    ASSERT_EQ(lonely.LoadDriverObject(driver->GetUnknown()), S_OK);
    // Taken after the load, so that only the UseSubstitute calls below could change the count.
    const int attaches = h.AttachCount();
    EXPECT_EQ(lonely.UseSubstitute(1), E_FAIL);
    EXPECT_EQ(lonely.UseSubstitute(0), E_FAIL);
    EXPECT_EQ(h.AttachCount(), attaches);
    EXPECT_EQ(h.State(), 4u);
    EXPECT_EQ(driver->SinkCount(), 1u);
    // Starts as VARIANT_TRUE so that the expected VARIANT_FALSE must come from the call.
    VARIANT_BOOL b = VARIANT_TRUE;
    EXPECT_EQ(lonely.IsSubstituteActive(&b), S_OK);
    EXPECT_EQ(b, VARIANT_FALSE);
}

}  // namespace
}  // namespace drivertest
