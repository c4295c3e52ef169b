// Item management against a driver whose AddItem, RemoveItem, SetItemType
// and activation calls fail or throw: each item gets its own answer, the
// group's table stays consistent, and no registration is lost or leaked
// beyond what the driver itself refused to free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_fixture.h"
#include "support/opc_helpers.h"
#include "tessel/opcerror.h"

namespace faults {
namespace {

using namespace tessel::test;

class ItemFaultTest : public FaultTest {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Start());
        group = sim.AddGroup();
        ASSERT_TRUE(group);
        // A slow call blocks long enough to be slow, not to stall the suite.
        ASSERT_EQ(PutProperty(sim.driver.Get(), u"SlowMs", Variant(LONG{300})), S_OK);
    }
    void TearDown() override {
        group.Reset();
        FaultTest::TearDown();
    }
    ComPtr<IOPCItemMgt> group;
};

struct AddFaultCase {
    const char* name;
    const char16_t* fault;
    bool bAdded[3];  // R1, R2, R3
};

void PrintTo(const AddFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class AddItemFaultTest : public ItemFaultTest,
                         public ::testing::WithParamInterface<AddFaultCase> {};

TEST_P(AddItemFaultTest, EachItemIsAddedOrRefusedOnItsOwn) {
    const AddFaultCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Arm(c.fault));
    for (bool bValidate : {true, false}) {
        auto r = bValidate ? ValidateItems(group.Get(), {{u"R1"}, {u"R2"}, {u"R3"}})
                           : AddItems(group.Get(), {{u"R1"}, {u"R2"}, {u"R3"}});
        // Each pass consumes the counted faults again.
        ASSERT_NO_FATAL_FAILURE(Arm(c.fault));
        ASSERT_EQ(r.errors.size(), 3u);
        bool bAnyRefused = false;
        for (std::size_t i = 0; i < 3; ++i) {
            if (c.bAdded[i]) {
                EXPECT_EQ(r.errors[i], S_OK) << i;
            } else {
                EXPECT_TRUE(FAILED(r.errors[i])) << i << std::hex << " " << r.errors[i];
                bAnyRefused = true;
            }
        }
        EXPECT_EQ(r.hr, bAnyRefused ? S_FALSE : S_OK) << (bValidate ? "validate" : "add");
    }
    // Validation leaves no registration behind; the added items hold one each.
    LONG added = 0;
    for (bool b : c.bAdded) added += b ? 1 : 0;
    EXPECT_EQ(Counter(u"LiveItems"), added);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, AddItemFaultTest,
    ::testing::Values(AddFaultCase{"first_fails", u"AddItem:fail:1", {false, true, true}},
                      AddFaultCase{"every_one_fails", u"AddItem:fail", {false, false, false}},
                      AddFaultCase{"first_throws", u"AddItem:throw:1", {false, true, true}},
                      AddFaultCase{"every_one_throws", u"AddItem:throw", {false, false, false}},
                      AddFaultCase{"slow_but_answers", u"AddItem:slow:1", {true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// RemoveItem failing or throwing does not keep an item in the group: the
// client's handle is gone either way, and the rest of the group works on.
TEST_F(ItemFaultTest, RemoveItemsWhenTheDriverRefusesToFree) {
    for (const char16_t* fault : {u"RemoveItem:fail", u"RemoveItem:throw", u"RemoveItem:slow"}) {
        auto added = AddItems(group.Get(), {{u"R1"}, {u"R2"}});
        ASSERT_EQ(added.hr, S_OK);
        ASSERT_NO_FATAL_FAILURE(Arm(fault));
        auto removed = RemoveItems(group.Get(), {added.handles[0]});
        EXPECT_EQ(removed.hr, S_OK) << std::hex << removed.hr;
        auto again = RemoveItems(group.Get(), {added.handles[0]});
        EXPECT_EQ(again.hr, S_FALSE);
        ASSERT_EQ(again.errors.size(), 1u);
        EXPECT_EQ(again.errors[0], OPC_E_INVALIDHANDLE);
        auto read = SyncRead(group.Get(), OPC_DS_DEVICE, {added.handles[1]});
        EXPECT_EQ(read.hr, S_OK);
        ASSERT_NO_FATAL_FAILURE(Arm(u"none"));
        EXPECT_EQ(RemoveItems(group.Get(), {added.handles[1]}).hr, S_OK);
    }
}

// A group removed (with and without force) or released while its items
// cannot be freed in the driver: the removal answers S_OK and the server
// goes on with other groups.
TEST_F(ItemFaultTest, RemoveGroupWhenTheDriverRefusesToFree) {
    for (const char16_t* fault : {u"RemoveItem:fail", u"RemoveItem:throw"}) {
        for (BOOL bForce : {TRUE, FALSE}) {
            auto g = tessel::test::AddGroup(sim.server.Get(), nullptr, 100, TRUE);
            ASSERT_EQ(g.hr, S_OK);
            auto items = g.group.As<IOPCItemMgt>();
            ASSERT_EQ(AddItems(items.Get(), {{u"R1"}, {u"R2"}}).hr, S_OK);
            ASSERT_NO_FATAL_FAILURE(Arm(fault));
            // With force the items go while the client still holds the
            // group; without it they go at the client's last release.
            EXPECT_EQ(sim.server->RemoveGroup(g.hServerGroup, bForce), S_OK);
            items.Reset();
            g.group.Reset();
            ASSERT_NO_FATAL_FAILURE(Arm(u"none"));
            auto other = AddItems(group.Get(), {{u"R5"}});
            EXPECT_EQ(other.hr, S_OK);
            EXPECT_EQ(SyncRead(group.Get(), OPC_DS_DEVICE, other.handles).hr, S_OK);
            EXPECT_EQ(RemoveItems(group.Get(), other.handles).hr, S_OK);
        }
    }
}

// Activation and data-type calls the driver refuses or throws from: the
// group's own state follows the client's request regardless.
TEST_F(ItemFaultTest, ActivationAndTypeCallsThatFail) {
    auto added = AddItems(group.Get(), {{u"R1"}, {u"R2"}});
    ASSERT_EQ(added.hr, S_OK);
    for (const char16_t* fault :
         {u"SetItemsActive:fail;SetItemActive:fail", u"SetItemsActive:throw;SetItemActive:throw"}) {
        ASSERT_NO_FATAL_FAILURE(Arm(fault));
        auto off = SetActiveState(group.Get(), added.handles, FALSE);
        EXPECT_EQ(off.hr, S_OK) << std::hex << off.hr;
        auto cache = SyncRead(group.Get(), OPC_DS_CACHE, added.handles);
        for (const auto& e : cache.entries) EXPECT_EQ(e.wQuality, OPC_QUALITY_OUT_OF_SERVICE);
        auto on = SetActiveState(group.Get(), added.handles, TRUE);
        EXPECT_EQ(on.hr, S_OK) << std::hex << on.hr;
    }
    for (const char16_t* fault : {u"SetItemType:throw", u"AddItem:throw", u"AddItem:fail"}) {
        ASSERT_NO_FATAL_FAILURE(Arm(fault));
        std::vector<OPCHANDLE> handles = added.handles;
        std::vector<VARTYPE> types(handles.size(), VT_R8);
        HRESULT* pErrors = nullptr;
        const HRESULT hr = group->SetDatatypes(static_cast<DWORD>(handles.size()), handles.data(),
                                               types.data(), &pErrors);
        EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        if (pErrors) CoTaskMemFree(pErrors);
        ASSERT_NO_FATAL_FAILURE(Arm(u"none"));
        auto read = SyncRead(group.Get(), OPC_DS_DEVICE, added.handles);
        EXPECT_TRUE(read.hr == S_OK || read.hr == S_FALSE) << std::hex << read.hr;
    }
}

// Browsing and item properties call GetDriverInfo, GetItemIDs, AddItem and
// RemoveItem on the client's thread: a driver that fails or throws there
// gives an answer, never a crash.
TEST_F(ItemFaultTest, BrowsingAndPropertiesSurviveAThrowingDriver) {
    auto browse = sim.server.As<IOPCBrowseServerAddressSpace>();
    auto properties = sim.server.As<IOPCItemProperties>();
    ASSERT_TRUE(browse);
    ASSERT_TRUE(properties);
    for (const char16_t* fault :
         {u"GetDriverInfo:throw;GetItemIDs:throw", u"GetDriverInfo:fail;GetItemIDs:fail",
          u"AddItem:throw", u"RemoveItem:throw"}) {
        ASSERT_NO_FATAL_FAILURE(Arm(fault));
        ComPtr<IEnumString> names;
        const HRESULT hrBrowse =
            browse->BrowseOPCItemIDs(OPC_FLAT, const_cast<LPWSTR>(u""), VT_EMPTY, 0, names.put());
        EXPECT_TRUE(hrBrowse == S_OK || hrBrowse == S_FALSE || FAILED(hrBrowse));
        if (names) {
            LPOLESTR name = nullptr;
            ULONG fetched = 0;
            while (names->Next(1, &name, &fetched) == S_OK) CoTaskMemFree(name);
        }
        DWORD dwCount = 0;
        DWORD* pIds = nullptr;
        LPWSTR* pDescriptions = nullptr;
        VARTYPE* pTypes = nullptr;
        const HRESULT hrQuery = properties->QueryAvailableProperties(
            const_cast<LPWSTR>(u"R1"), &dwCount, &pIds, &pDescriptions, &pTypes);
        if (SUCCEEDED(hrQuery)) {
            for (DWORD i = 0; i < dwCount; ++i) CoTaskMemFree(pDescriptions[i]);
            CoTaskMemFree(pIds);
            CoTaskMemFree(pDescriptions);
            CoTaskMemFree(pTypes);
        }
        // Item properties register a temporary item and free it again.
        DWORD ids[] = {1, 2, 3};
        VARIANT* pValues = nullptr;
        HRESULT* pErrors = nullptr;
        const HRESULT hrProps =
            properties->GetItemProperties(const_cast<LPWSTR>(u"R1"), 3, ids, &pValues, &pErrors);
        EXPECT_TRUE(hrProps == S_OK || hrProps == S_FALSE || hrProps == OPC_E_INVALIDITEMID)
            << std::hex << hrProps;
        if (SUCCEEDED(hrProps)) {
            for (int i = 0; i < 3; ++i) VariantClear(&pValues[i]);
            CoTaskMemFree(pValues);
            CoTaskMemFree(pErrors);
        }
        // Until RemoveItem itself fails, every temporary item is freed.
        if (std::u16string_view(fault).substr(0, 10) != u"RemoveItem") {
            EXPECT_EQ(Counter(u"LiveItems"), 0) << "the temporary items were freed";
        }
    }
}

}  // namespace
}  // namespace faults
