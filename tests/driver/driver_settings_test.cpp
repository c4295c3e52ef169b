// Driver settings: the numbered settings through the driver part and the
// named settings through the driver-settings table.
#include "driver/driver_proxy.h"
#include "driver/driver_settings_table.h"
#include "driver_test_support.h"
#include "tessel/opcda.h"

namespace drivertest {
namespace {

// Checks the two routes to a driver's settings against a CDriverProxy that reports to the
// recording FakeHost. Numbered settings go straight through the proxy, and the host's dirty count
// shows whether a write reached the groups. Named settings go through the proxy's table, where a
// name is first turned into a key and the key then finds, reads or writes the setting. A driver
// has to be loaded before either route works, and a key is good only while that driver stays
// loaded.
class DriverSettingsTest : public ProxyTest {};

TEST_F(DriverSettingsTest, SettingZeroRoundTripsAndMarksTheGroupsDirty) {
    REQUIRE_SIMDRIVER();
    ASSERT_EQ(proxy->LoadDriver(u"Tessel.SimDriver"), S_OK);
    tessel::Variant value(static_cast<SHORT>(5));
    EXPECT_EQ(proxy->SetDriverSetting(0, &value), S_OK);
    EXPECT_EQ(host.DirtyCount(), 1);
    tessel::Variant read;
    ASSERT_EQ(proxy->GetDriverSetting(0, &read), S_OK);
    // The setting may come back in another variant type than the SHORT that was written, so it is
    // converted before iVal is read from the union.
    ASSERT_EQ(read.ChangeType(VT_I2), S_OK);
    EXPECT_EQ(read.iVal, 5);
}

TEST_F(DriverSettingsTest, ARefusedSettingDoesNotMarkTheGroups) {
    REQUIRE_SIMDRIVER();
    ASSERT_EQ(proxy->LoadDriver(u"Tessel.SimDriver"), S_OK);
    tessel::Variant value(static_cast<SHORT>(1));
    const HRESULT hr = proxy->SetDriverSetting(999, &value);  // no such setting
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(host.DirtyCount(), 0);
}

TEST_F(DriverSettingsTest, ADriverWithoutSettingsAnswersNotImplemented) {
    // FakeDriver offers IDriver, IDispatch and a connection point but nothing for settings, so
    // both numbered calls have to answer E_NOTIMPL.
    auto driver = NewFakeDriver();
    ASSERT_EQ(proxy->LoadDriverObject(driver->GetUnknown()), S_OK);
    tessel::Variant value(static_cast<SHORT>(1));
    EXPECT_EQ(proxy->SetDriverSetting(0, &value), E_NOTIMPL);
    EXPECT_EQ(proxy->GetDriverSetting(0, &value), E_NOTIMPL);
    EXPECT_EQ(host.DirtyCount(), 0);
    // Starts at 7 so that the zero checked below proves a failed lookup clears the key rather than
    // leaving it untouched.
    DWORD dwKey = 7;
    EXPECT_EQ(proxy->GetDriverSettingsTable().FindByName(u"IndexOffset", &dwKey), E_FAIL);
    EXPECT_EQ(dwKey, 0u);
}

TEST_F(DriverSettingsTest, NamedSettingsAreDescribedByExactName) {
    REQUIRE_SIMDRIVER();
    ASSERT_EQ(proxy->LoadDriver(u"Tessel.SimDriver"), S_OK);
    CDriverSettingsTable& table = proxy->GetDriverSettingsTable();
    struct Case {
        const char16_t* name;
        HRESULT hr;
        DWORD rights;
        VARTYPE vt;
    };
    const Case cases[] = {
        {u"Latency", S_OK, OPC_READABLE | OPC_WRITEABLE, VT_I4},
        {u"IndexOffset", S_OK, OPC_READABLE | OPC_WRITEABLE, VT_I2},
        {u"ReadCalls", S_OK, OPC_READABLE, VT_I4},
        {u"latency", E_FAIL, 0, VT_EMPTY},  // letter case counts
        {u"NoSuchSetting", E_FAIL, 0, VT_EMPTY},
        {u"", E_FAIL, 0, VT_EMPTY},
        {nullptr, E_FAIL, 0, VT_EMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? tessel::ToUtf8(c.name) : "(null)");
        DWORD dwKey = 0, dwRights = 0;
        VARTYPE vt = VT_EMPTY;
        EXPECT_EQ(table.Describe(c.name, &dwKey, &dwRights, &vt), c.hr);
        EXPECT_EQ(dwRights, c.rights);
        EXPECT_EQ(vt, c.vt);
        if (SUCCEEDED(c.hr)) {
            // Zero is what a failed lookup leaves behind, so a real key must differ from it.
            EXPECT_NE(dwKey, 0u);
            tessel::ComPtr<IDriverSetting> setting;
            // Goes the other way, from key back to setting, and the name found there must be the
            // one looked up. Only rows with S_OK get here, so c.name is not null.
            ASSERT_EQ(table.FindSetting(dwKey, setting.put()), S_OK);
            tessel::Bstr name;
            ASSERT_EQ(setting->GetName(name.put()), S_OK);
            EXPECT_EQ(name.view(), c.name);
        }
    }
}

TEST_F(DriverSettingsTest, NamedSettingValuesAreReadAndWrittenThroughDispatch) {
    REQUIRE_SIMDRIVER();
    ASSERT_EQ(proxy->LoadDriver(u"Tessel.SimDriver"), S_OK);
    CDriverSettingsTable& table = proxy->GetDriverSettingsTable();
    DWORD dwKey = 0;
    ASSERT_EQ(table.FindByName(u"Latency", &dwKey), S_OK);
    tessel::Variant written(static_cast<LONG>(3));
    ASSERT_EQ(table.WriteSetting(dwKey, &written), S_OK);
    EXPECT_EQ(written.lVal, 3) << "the caller's value is left alone";
    tessel::Variant read(static_cast<LONG>(0));
    ASSERT_EQ(table.ReadSetting(dwKey, &read), S_OK);
    ASSERT_EQ(read.ChangeType(VT_I4), S_OK);
    EXPECT_EQ(read.lVal, 3);
    // The same property through the driver's own dispatch.
    tessel::Variant zero(static_cast<LONG>(0));
    ASSERT_EQ(table.WriteSetting(dwKey, &zero), S_OK);

    // The variants passed with the unknown key 12345 are usable ones, so the key alone causes the
    // failure. The null check after it uses a good key for the same reason.
    EXPECT_EQ(table.ReadSetting(12345, &read), E_FAIL);
    EXPECT_EQ(table.WriteSetting(12345, &written), E_FAIL);
    EXPECT_EQ(table.ReadSetting(dwKey, nullptr), E_POINTER);
}

TEST_F(DriverSettingsTest, KeysOfAnEarlierDriverNoLongerMatch) {
    REQUIRE_SIMDRIVER();
    ASSERT_EQ(proxy->LoadDriver(u"Tessel.SimDriver"), S_OK);
    CDriverSettingsTable& table = proxy->GetDriverSettingsTable();
    DWORD dwOld = 0;
    ASSERT_EQ(table.FindByName(u"Latency", &dwOld), S_OK);
    // The table reference taken above is used on both sides of the unload, so the table has to
    // belong to the proxy and outlive the driver it describes.
    ASSERT_EQ(proxy->UnloadDriver(0), S_OK);
    tessel::Variant value;
    EXPECT_EQ(table.ReadSetting(dwOld, &value), E_FAIL) << "no driver";
    ASSERT_EQ(proxy->LoadDriver(u"Tessel.SimDriver"), S_OK);
    DWORD dwNew = 0;
    ASSERT_EQ(table.FindByName(u"Latency", &dwNew), S_OK);
    // The same name in the same kind of driver must still get a fresh key. If keys repeated, a
    // client holding an old one would silently reach a setting of the newly loaded driver.
    EXPECT_NE(dwNew, dwOld);
    EXPECT_EQ(table.ReadSetting(dwOld, &value), E_FAIL);
    EXPECT_EQ(table.ReadSetting(dwNew, &value), S_OK);
}

}  // namespace
}  // namespace drivertest
