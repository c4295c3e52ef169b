// The system variables through a server created by ProgID with the
// simulation driver loaded and connected: the built-in "@SystemVariable@"
// items (names without regard to case, types, rights, the server switches
// Debug and AsyncPriority, the measurements taken in debug mode, Index0)
// and the items named after the driver's settings.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/data_sinks.h"
#include "support/item_helpers.h"
#include "support/opc_helpers.h"
#include "support/server_fixture.h"
#include "tessel/toolkit/strings.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;

constexpr DWORD kReadWrite = OPC_READABLE | OPC_WRITEABLE;

class SystemVariableTest : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        if (!HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
        sim = SimServer::Start();
        ASSERT_TRUE(sim) << sim.error;
        items = sim.AddGroup();
        ASSERT_TRUE(items);
    }
    void TearDown() override {
        items.Reset();
        sim = SimServer{};
        ComTest::TearDown();
    }

    // Adds one item and returns its server handle (0 on failure).
    OPCHANDLE Add(const char16_t* id, IOPCItemMgt* group = nullptr) {
        auto added = AddItems(group ? group : items.Get(), {{id}});
        EXPECT_EQ(added.hr, S_OK) << tessel::ToUtf8(id);
        return added.hr == S_OK ? added.handles[0] : 0;
    }
    // One device read of one item.
    ReadEntry Read(OPCHANDLE h, IOPCItemMgt* group = nullptr) {
        auto read = SyncRead(group ? group : items.Get(), OPC_DS_DEVICE, {h});
        EXPECT_EQ(read.hr, S_OK);
        return read.entries.empty() ? ReadEntry{} : std::move(read.entries[0]);
    }
    HRESULT Write(OPCHANDLE h, Variant value) {
        auto written = SyncWrite(items.Get(), {h}, {std::move(value)});
        return written.errors.empty() ? written.hr : written.errors[0];
    }
    static ULONG AsUlong(const ReadEntry& e) {
        Variant v = e.value;
        return SUCCEEDED(v.ChangeType(VT_UI4)) ? v.ulVal : 0xFFFFFFFFu;
    }

    SimServer sim;
    ComPtr<IOPCItemMgt> items;
};

struct BuiltInCase {
    const char16_t* id;
    VARTYPE vt;
    DWORD rights;
};

TEST_F(SystemVariableTest, BuiltInNamesGiveTheirTypesAndRights) {
    const BuiltInCase cases[] = {
        {u"@SystemVariable@WriteTime", VT_UI4, OPC_READABLE},
        {u"@SystemVariable@ReadTime", VT_UI4, OPC_READABLE},
        {u"@SystemVariable@Debug", VT_BOOL, kReadWrite},
        {u"@SystemVariable@GroupScanTime", VT_UI4, OPC_READABLE},
        {u"@SystemVariable@PackageInfo", VT_BSTR, OPC_READABLE},
        {u"@SystemVariable@DeviceRead", VT_R4, OPC_READABLE},
        {u"@SystemVariable@DeviceWrite", VT_R4, OPC_READABLE},
        {u"@SystemVariable@ActiveItems", VT_UI4, OPC_READABLE},
        {u"@SystemVariable@AsyncPriority", VT_I2, kReadWrite},
        {u"@SystemVariable@Index0", VT_I2, kReadWrite},
        {u"@SystemVariable@UpdateClientsTime", VT_R4, OPC_READABLE},
    };
    for (const BuiltInCase& c : cases) {
        for (bool upper : {false, true}) {
            std::u16string id = c.id;
            if (upper) {
                for (char16_t& ch : id) {
                    if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - 32);
                }
            }
            auto added = AddItems(items.Get(), {{id}});
            ASSERT_EQ(added.hr, S_OK) << tessel::ToUtf8(id);
            EXPECT_EQ(added.results[0].vtCanonicalDataType, c.vt) << tessel::ToUtf8(id);
            EXPECT_EQ(added.results[0].dwAccessRights, c.rights) << tessel::ToUtf8(id);
            auto read = Read(added.handles[0]);
            EXPECT_EQ(read.error, S_OK);
            EXPECT_EQ(read.wQuality, OPC_QUALITY_GOOD) << tessel::ToUtf8(id);
            EXPECT_EQ(read.value.vt, c.vt) << tessel::ToUtf8(id);
        }
        // Built-in names are valid for ValidateItems too.
        auto validated = ValidateItems(items.Get(), {{c.id}});
        EXPECT_EQ(validated.hr, S_OK) << tessel::ToUtf8(c.id);
    }
}

TEST_F(SystemVariableTest, AnAddedNameTakesTheTablesSpelling) {
    Add(u"@SYSTEMVARIABLE@debug");
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(items->CreateEnumerator(IID_IEnumOPCItemAttributes, unknown.put()), S_OK);
    ComPtr<IEnumOPCItemAttributes> attributes;
    ASSERT_EQ(unknown->QueryInterface(IID_IEnumOPCItemAttributes, attributes.put_void()), S_OK);
    OPCITEMATTRIBUTES* attr = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(attributes->Next(1, &attr, &fetched), S_OK);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(std::u16string(tessel::View(attr->szItemID)), u"@SystemVariable@Debug");
    CoTaskMemFree(attr->szItemID);
    CoTaskMemFree(attr->szAccessPath);
    VariantClear(&attr->vEUInfo);
    CoTaskMemFree(attr);
}

TEST_F(SystemVariableTest, UnknownNamesAreRefused) {
    auto added = AddItems(items.Get(), {{u"@SystemVariable@Nothing"},
                                        {u"@SystemVariable@"},
                                        {u"@SystemVariable@Debug2"},
                                        {u"SystemVariable@Debug"}});
    EXPECT_EQ(added.hr, S_FALSE);
    for (HRESULT e : added.errors) EXPECT_TRUE(FAILED(e)) << std::hex << e;
}

TEST_F(SystemVariableTest, DebugIsAServerSwitchStoredAsTrueOrFalse) {
    const OPCHANDLE debug = Add(u"@SystemVariable@Debug");
    auto read = Read(debug);
    EXPECT_EQ(read.value.vt, VT_BOOL);
    EXPECT_EQ(read.value.boolVal, VARIANT_FALSE) << "off at start";

    ComPtr<IOPCItemMgt> other = sim.AddGroup();
    const OPCHANDLE otherDebug = Add(u"@SystemVariable@Debug", other.Get());
    const struct {
        Variant written;
        VARIANT_BOOL expected;
    } writes[] = {
        {Variant(true), VARIANT_TRUE},
        {Variant(static_cast<LONG>(0)), VARIANT_FALSE},
        {Variant(static_cast<LONG>(2)), VARIANT_TRUE},                  // any nonzero value: -1
        {Variant(std::u16string_view(u"not a number")), VARIANT_TRUE},  // ignored
        {Variant(false), VARIANT_FALSE},
    };
    for (const auto& w : writes) {
        EXPECT_EQ(Write(debug, w.written), S_OK);
        read = Read(debug);
        EXPECT_EQ(read.wQuality, OPC_QUALITY_GOOD);
        EXPECT_EQ(read.value.boolVal, w.expected);
        EXPECT_EQ(Read(otherDebug, other.Get()).value.boolVal, w.expected) << "server scope";
    }
}

TEST_F(SystemVariableTest, ReadOnlyVariablesRefuseWrites) {
    for (const char16_t* id : {u"@SystemVariable@ReadTime", u"@SystemVariable@WriteTime",
                               u"@SystemVariable@PackageInfo", u"@SystemVariable@ActiveItems"}) {
        const OPCHANDLE h = Add(id);
        auto written = SyncWrite(items.Get(), {h}, {Variant(static_cast<LONG>(5))});
        EXPECT_EQ(written.hr, S_FALSE) << tessel::ToUtf8(id);
        ASSERT_EQ(written.errors.size(), 1u);
        EXPECT_EQ(written.errors[0], OPC_E_BADRIGHTS) << tessel::ToUtf8(id);
    }
}

TEST_F(SystemVariableTest, ReadTimeAndPackageInfoAreMeasuredOnlyInDebugMode) {
    const OPCHANDLE readTime = Add(u"@SystemVariable@ReadTime");
    const OPCHANDLE package = Add(u"@SystemVariable@PackageInfo");
    const OPCHANDLE deviceRead = Add(u"@SystemVariable@DeviceRead");
    const OPCHANDLE debug = Add(u"@SystemVariable@Debug");
    const OPCHANDLE r1 = Add(u"R1");
    ASSERT_EQ(PutProperty(sim.driver.Get(), u"Latency", Variant(static_cast<LONG>(30))), S_OK);

    // Debug off: nothing is measured.
    Read(r1);
    EXPECT_EQ(AsUlong(Read(readTime)), 0u);
    auto info = Read(package);
    EXPECT_EQ(info.value.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(tessel::View(info.value.bstrVal)), u"") << "no batch measured yet";
    EXPECT_EQ(Read(deviceRead).value.fltVal, 0.0f);

    // Debug on: the next read is measured (its time shows in the read after).
    ASSERT_EQ(Write(debug, Variant(true)), S_OK);
    Read(r1);
    EXPECT_GE(AsUlong(Read(readTime)), 30u);
    info = Read(package);
    EXPECT_EQ(std::u16string(tessel::View(info.value.bstrVal)).rfind(u"ReadDevice: R1; ", 0), 0u)
        << tessel::ToUtf8(tessel::View(info.value.bstrVal));
    EXPECT_GE(Read(deviceRead).value.fltVal, 0.025f);

    // Off again: the last values stay.
    ASSERT_EQ(Write(debug, Variant(false)), S_OK);
    ASSERT_EQ(PutProperty(sim.driver.Get(), u"Latency", Variant(static_cast<LONG>(0))), S_OK);
    const ULONG kept = AsUlong(Read(readTime));
    Read(r1);
    EXPECT_EQ(AsUlong(Read(readTime)), kept);
}

TEST_F(SystemVariableTest, AsyncPriorityIsAServerSetting) {
    const OPCHANDLE priority = Add(u"@SystemVariable@AsyncPriority");
    EXPECT_EQ(Read(priority).value.iVal, 1) << "1 at start";
    ComPtr<IOPCItemMgt> other = sim.AddGroup();
    const OPCHANDLE otherPriority = Add(u"@SystemVariable@AsyncPriority", other.Get());
    for (SHORT value : {0, 5, -3}) {
        EXPECT_EQ(Write(priority, Variant(static_cast<LONG>(value))), S_OK);
        EXPECT_EQ(Read(priority).value.iVal, value);
        EXPECT_EQ(Read(otherPriority, other.Get()).value.iVal, value);
    }
    // A value that does not convert changes nothing and is not reported.
    EXPECT_EQ(Write(priority, Variant(static_cast<LONG>(100000))), S_OK);
    EXPECT_EQ(Read(priority).value.iVal, -3);
}

TEST_F(SystemVariableTest, GroupScanTimeIsMeasuredWithoutDebugMode) {
    ComPtr<IOPCItemMgt> active = sim.AddGroup(TRUE, 50);
    ASSERT_TRUE(active);
    Add(u"R1", active.Get());
    const OPCHANDLE scanTime = Add(u"@SystemVariable@GroupScanTime", active.Get());
    ASSERT_EQ(PutProperty(sim.driver.Get(), u"Latency", Variant(static_cast<LONG>(20))), S_OK);
    ULONG measured = 0;
    for (int i = 0; i < 300 && measured < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        measured = AsUlong(Read(scanTime, active.Get()));
    }
    EXPECT_GE(measured, 20u) << "scans of a 20 ms device read";
}

TEST_F(SystemVariableTest, TheScanDeliversAWrittenSwitch) {
    ComPtr<IOPCItemMgt> active = sim.AddGroup(TRUE, 50);
    ASSERT_TRUE(active);
    // The sink is advised before the item is added: a pass with no sink
    // clears the marks, so a scan between the two would leave nothing to send.
    auto sink = tessel::MakeComObject<RecordingDataSink>();
    const DWORD cookie = AdviseDataSink(active.Get(), sink.Get());
    ASSERT_NE(cookie, 0u);
    auto added = AddItems(active.Get(), {{u"@SystemVariable@Debug", VT_EMPTY, TRUE, 0, 7}});
    ASSERT_EQ(added.hr, S_OK);
    auto delivered = [&](VARIANT_BOOL expected) {
        return sink->WaitForItem(7, [expected](const CallbackItem& item) {
            return item.wQuality == OPC_QUALITY_GOOD && item.value.vt == VT_BOOL &&
                   item.value.boolVal == expected;
        });
    };
    EXPECT_TRUE(delivered(VARIANT_FALSE));
    // Switched on from another group, the next scan reports the change.
    ASSERT_EQ(Write(Add(u"@SystemVariable@Debug"), Variant(true)), S_OK);
    EXPECT_TRUE(delivered(VARIANT_TRUE));
    EXPECT_EQ(UnadviseDataSink(active.Get(), cookie), S_OK);
}

TEST_F(SystemVariableTest, Index0IsTheDriversSettingZero) {
    const OPCHANDLE index0 = Add(u"@SystemVariable@Index0");
    EXPECT_EQ(Read(index0).value.iVal, 0);
    // X<n> reads R(n + setting 0).
    const OPCHANDLE r6 = Add(u"R6");
    const OPCHANDLE x1 = Add(u"X1");
    ASSERT_EQ(Write(r6, Variant(static_cast<SHORT>(77))), S_OK);
    EXPECT_EQ(Write(index0, Variant(static_cast<LONG>(5))), S_OK);
    EXPECT_EQ(Read(index0).value.iVal, 5);
    auto x = Read(x1);
    EXPECT_EQ(x.error, S_OK);
    EXPECT_EQ(x.value.iVal, 77) << "X1 now names R6";
}

TEST_F(SystemVariableTest, DriverSettingsAreSystemVariablesOnlyForAddItems) {
    auto added = AddItems(items.Get(), {{u"IndexOffset"}, {u"ReadCalls"}});
    ASSERT_EQ(added.hr, S_OK);
    EXPECT_EQ(added.results[0].vtCanonicalDataType, VT_I2);
    EXPECT_EQ(added.results[0].dwAccessRights, kReadWrite);
    EXPECT_EQ(added.results[1].dwAccessRights, DWORD{OPC_READABLE});

    EXPECT_EQ(Write(added.handles[0], Variant(static_cast<LONG>(3))), S_OK);
    auto read = Read(added.handles[0]);
    EXPECT_EQ(read.wQuality, OPC_QUALITY_GOOD);
    EXPECT_EQ(read.value.vt, VT_I2);
    EXPECT_EQ(read.value.iVal, 3);
    EXPECT_EQ(Write(added.handles[1], Variant(static_cast<LONG>(3))), OPC_E_BADRIGHTS);
    EXPECT_EQ(Read(added.handles[1]).wQuality, OPC_QUALITY_GOOD);

    auto validated = ValidateItems(items.Get(), {{u"IndexOffset"}});
    EXPECT_EQ(validated.hr, S_FALSE) << "ValidateItems knows only the built-in names";
}

}  // namespace
