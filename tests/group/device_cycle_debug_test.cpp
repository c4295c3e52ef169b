// The debug measurements of the device cycle, on a server object made in
// this test program (so the group's fields can be looked at): with the
// server's debug flag on, every device read and write leaves its line in
// m_strPackageInfo and its duration in m_fDeviceRead / m_fDeviceWrite, and
// ReadItems / WriteItems their times; with the flag off nothing changes.
// An array item's device read marks the item changed when an element
// changed, a plain device read does not; a write marks its item and leaves
// its quality.  The Debug switch read by a scan is reported good even when
// the item went out unread before.
#include <gtest/gtest.h>

#include <string>

#include "server/opc_server.h"
#include "support/data_sinks.h"
#include "support/item_helpers.h"
#include "support/server_fixture.h"

struct COpcGroupItemsTestAccess {
    static std::u16string PackageInfo(COpcGroup& g) { return g.m_device.PackageInfo(); }
    static FLOAT DeviceRead(COpcGroup& g) { return g.m_device.DeviceReadSeconds(); }
    static FLOAT DeviceWrite(COpcGroup& g) { return g.m_device.DeviceWriteSeconds(); }
    static WORD Quality(COpcGroup& g, OPCHANDLE h) {
        ItemTable::Locked table(g.m_table);
        COpcItem* item = table.Find(h);
        return item != nullptr ? item->m_wQuality : WORD{0xFFFF};
    }
    static bool Changed(COpcGroup& g, OPCHANDLE h) {
        ItemTable::Locked table(g.m_table);
        COpcItem* item = table.Find(h);
        return item != nullptr && item->m_bChanged;
    }
    static void ClearChanged(COpcGroup& g) {
        ItemTable::Locked table(g.m_table);
        for (auto& [handle, item] : table.Items()) {
            (void)handle;
            item->m_bChanged = FALSE;
        }
    }
};

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;
using Access = COpcGroupItemsTestAccess;

class DeviceDebugTest : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        if (!HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
        server = tessel::MakeComObject<COpcServer>();
        ASSERT_TRUE(server);
        tessel::Bstr progId(u"Tessel.SimDriver");
        ASSERT_EQ(server->LoadDriver(progId.get()), S_OK);
        ASSERT_EQ(server->ConnectDriver(TRUE), S_OK);
        for (int i = 0; i < 2500 && server->IsDriverConnected() == 0; ++i) tessel::Sleep(2);
        ASSERT_NE(server->IsDriverConnected(), 0);
        OPCHANDLE h = 0;
        DWORD revised = 0;
        ASSERT_EQ(server->AddGroup(u"Debug", FALSE, 1000, 0, nullptr, nullptr, 0, &h, &revised,
                                   IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(items.put())),
                  S_OK);
        group = static_cast<COpcGroup*>(items.Get());
    }
    void TearDown() override {
        group = nullptr;
        items.Reset();
        server.Reset();
        ComTest::TearDown();
    }

    ComPtr<COpcServer> server;
    ComPtr<IOPCItemMgt> items;
    COpcGroup* group = nullptr;
};

TEST_F(DeviceDebugTest, DebugModeLeavesTheLastBatchLine) {
    auto added = AddItems(items.Get(), {{u"R1"}, {u"R2"}, {u"R3"}});
    ASSERT_EQ(added.hr, S_OK);
    ASSERT_EQ(SyncRead(items.Get(), OPC_DS_DEVICE, added.handles).hr, S_OK);
    EXPECT_EQ(Access::PackageInfo(*group), u"") << "debug mode is off";

    server->SetDebugFlag(-1);
    ASSERT_EQ(SyncRead(items.Get(), OPC_DS_DEVICE, added.handles).hr, S_OK);
    const std::u16string line = Access::PackageInfo(*group);
    EXPECT_EQ(line.rfind(u"ReadDevice: R1; NoOfItems: 3; Datatype: VT_I2; Time: ", 0), 0u)
        << tessel::ToUtf8(line);
    EXPECT_EQ(line.substr(line.size() - 2), u" s");
    EXPECT_GE(Access::DeviceRead(*group), 0.0f);

    ASSERT_EQ(SyncWrite(items.Get(), {added.handles[1], added.handles[2]},
                        {Variant(SHORT{1}), Variant(SHORT{2})})
                  .hr,
              S_OK);
    const std::u16string write = Access::PackageInfo(*group);
    EXPECT_EQ(write.rfind(u"WriteDevice: R2; NoOfItems: 2; Datatype: VT_I2; Time: ", 0), 0u)
        << tessel::ToUtf8(write);
    EXPECT_GE(Access::DeviceWrite(*group), 0.0f);

    // Flag off again: the line of the last measured batch stays.
    server->SetDebugFlag(0);
    ASSERT_EQ(SyncRead(items.Get(), OPC_DS_DEVICE, {added.handles[0]}).hr, S_OK);
    EXPECT_EQ(Access::PackageInfo(*group), write);
}

TEST_F(DeviceDebugTest, ArrayReadsMarkChangesAndPlainReadsDoNot) {
    auto added = AddItems(items.Get(), {{u"R100{10}"}, {u"R105"}, {u"R7"}});
    ASSERT_EQ(added.hr, S_OK);
    server->SetDebugFlag(-1);
    ASSERT_EQ(SyncRead(items.Get(), OPC_DS_DEVICE, {added.handles[0]}).hr, S_OK);
    const std::u16string line = Access::PackageInfo(*group);
    EXPECT_EQ(line.rfind(u"ReadDevice: R100{10}; NoOfItems: 10; Datatype: VT_I2; ", 0), 0u)
        << tessel::ToUtf8(line);

    Access::ClearChanged(*group);
    ASSERT_EQ(SyncRead(items.Get(), OPC_DS_DEVICE, added.handles).hr, S_OK);
    EXPECT_FALSE(Access::Changed(*group, added.handles[0])) << "nothing changed in the array";
    EXPECT_FALSE(Access::Changed(*group, added.handles[2])) << "a device read does not mark";

    const WORD quality = Access::Quality(*group, added.handles[1]);
    ASSERT_EQ(SyncWrite(items.Get(), {added.handles[1]}, {Variant(SHORT{5})}).hr, S_OK);
    EXPECT_TRUE(Access::Changed(*group, added.handles[1])) << "a write marks its item";
    EXPECT_EQ(Access::Quality(*group, added.handles[1]), quality) << "and leaves its quality";
    ASSERT_EQ(SyncRead(items.Get(), OPC_DS_DEVICE, {added.handles[0]}).hr, S_OK);
    EXPECT_TRUE(Access::Changed(*group, added.handles[0])) << "element 5 changed";
}

// The item is reported before any scan has read it (the activation hands
// pending changes to the clients at once, while the scan lock holds the
// scan back): uncertain, without a value.  The first scan then reads the
// switch; reading Debug makes the item good by itself, and the scan must
// still report it, although the value equals the cache's zero.
TEST_F(DeviceDebugTest, DebugReadByTheScanIsReportedAfterAnUnreadReport) {
    auto added = AddItems(items.Get(), {{u"@SystemVariable@Debug", VT_EMPTY, TRUE, 0, 7}});
    ASSERT_EQ(added.hr, S_OK);
    auto sink = tessel::MakeComObject<RecordingDataSink>();
    const DWORD cookie = AdviseDataSink(items.Get(), sink.Get());
    ASSERT_NE(cookie, 0u);
    auto reported = [&](WORD wQuality) {
        return sink->WaitForItem(
            7, [wQuality](const CallbackItem& item) { return item.wQuality == wQuality; });
    };

    server->LockScan();
    auto state = items.As<IOPCGroupStateMgt>();
    DWORD dwRevised = 0;
    BOOL bActive = TRUE;
    const HRESULT hr =
        state->SetState(nullptr, &dwRevised, &bActive, nullptr, nullptr, nullptr, nullptr);
    const bool bUnreadReport = reported(OPC_QUALITY_UNCERTAIN);
    server->UnlockScan();
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(bUnreadReport);

    EXPECT_TRUE(reported(OPC_QUALITY_GOOD));
    EXPECT_EQ(UnadviseDataSink(items.Get(), cookie), S_OK);
}

}  // namespace
