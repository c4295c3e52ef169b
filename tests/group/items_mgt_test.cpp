// IOPCItemMgt through a server created by ProgID with the simulation driver
// loaded: AddItems, ValidateItems, RemoveItems, SetActiveState,
// SetClientHandles, SetDatatypes, with their per-item errors.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/item_helpers.h"
#include "support/opc_helpers.h"
#include "support/server_fixture.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;

class ItemMgtTest : public ComTest {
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

    SimServer sim;
    ComPtr<IOPCItemMgt> items;
};

TEST_F(ItemMgtTest, AddItemsGivesUniqueHandlesAndCanonicalTypes) {
    auto added =
        AddItems(items.Get(), {{u"R1"}, {u"L2"}, {u"F3"}, {u"D4"}, {u"B5"}, {u"S6"}, {u"R1"}});
    ASSERT_EQ(added.hr, S_OK);
    const VARTYPE expected[] = {VT_I2, VT_I4, VT_R4, VT_R8, VT_BOOL, VT_BSTR, VT_I2};
    std::set<OPCHANDLE> seen;
    for (std::size_t i = 0; i < added.results.size(); ++i) {
        EXPECT_EQ(added.errors[i], S_OK);
        EXPECT_EQ(added.results[i].vtCanonicalDataType, expected[i]) << i;
        EXPECT_EQ(added.results[i].dwAccessRights, DWORD{OPC_READABLE | OPC_WRITEABLE});
        EXPECT_EQ(added.results[i].dwBlobSize, 0u);
        EXPECT_EQ(added.results[i].pBlob, nullptr);
        EXPECT_NE(added.results[i].hServer, 0u);
        seen.insert(added.results[i].hServer);
    }
    EXPECT_EQ(seen.size(), added.results.size()) << "one handle per item, also for the same ID";
}

TEST_F(ItemMgtTest, ABadIdAmongGoodOnesFailsOnlyItself) {
    auto added = AddItems(items.Get(), {{u"R1"}, {u"Q77"}, {u"@SystemVariable@Nothing"}, {u"R2"}});
    EXPECT_EQ(added.hr, S_FALSE);
    ASSERT_EQ(added.errors.size(), 4u);
    EXPECT_EQ(added.errors[0], S_OK);
    EXPECT_EQ(added.errors[1], OPC_E_INVALIDITEMID);
    EXPECT_EQ(added.errors[2], OPC_E_INVALIDITEMID);
    EXPECT_EQ(added.errors[3], S_OK);
    EXPECT_EQ(added.results[1].hServer, 0u);
    EXPECT_NE(added.results[3].hServer, 0u);
    // The failed ones left nothing registered at the driver.
    EXPECT_EQ(GetLong(sim.driver.Get(), u"ItemCount"), 2);
}

// The array forms: what the client sees (canonical type, element count in
// the enumerator's dwBlobSize) and what reaches the driver.
struct ArrayIdCase {
    const char16_t* id;
    HRESULT error;
    VARTYPE vtCanonical;
    DWORD dwSize;
};

class ItemArrayIdTest : public ItemMgtTest, public ::testing::WithParamInterface<ArrayIdCase> {};

TEST_P(ItemArrayIdTest, RegistersWhatTheIdSays) {
    const ArrayIdCase& c = GetParam();
    auto added = AddItems(items.Get(), {{c.id}});
    ASSERT_EQ(added.errors.size(), 1u);
    EXPECT_EQ(added.errors[0], c.error);
    if (FAILED(c.error)) return;
    EXPECT_EQ(added.results[0].vtCanonicalDataType, c.vtCanonical);

    ComPtr<IEnumOPCItemAttributes> e;
    ASSERT_EQ(
        items->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<LPUNKNOWN*>(e.put())),
        S_OK);
    OPCITEMATTRIBUTES* attrs = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(1, &attrs, &fetched), S_OK);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(attrs[0].dwBlobSize, c.dwSize);
    EXPECT_EQ(std::u16string(attrs[0].szItemID), c.id) << "the client's ID, not the address";
    CoTaskMemFree(attrs[0].szItemID);
    CoTaskMemFree(attrs[0].szAccessPath);
    CoTaskMemFree(attrs);
}

INSTANTIATE_TEST_SUITE_P(Forms, ItemArrayIdTest,
                         ::testing::Values(
                             // R100 as an array of 10: the driver keeps its own element type
                             ArrayIdCase{u"R100{10}s", S_OK, ArrayOf(VT_I2), 10},
                             ArrayIdCase{u"D100{10}s", S_OK, ArrayOf(VT_R8), 10},
                             // empty braces and a negative count: one element
                             ArrayIdCase{u"R100{}", S_OK, ArrayOf(VT_I2), 1},
                             ArrayIdCase{u"R100{-3}", S_OK, ArrayOf(VT_I2), 1},
                             // "{5}" is no array: the whole ID goes to the driver, which refuses it
                             ArrayIdCase{u"{5}", OPC_E_INVALIDITEMID, 0, 0},
                             // elements beyond the bank
                             ArrayIdCase{u"R65530{10}", OPC_E_INVALIDITEMID, 0, 0}));

TEST_F(ItemMgtTest, StringItemsGetALengthOfEightUnlessGiven) {
    auto added = AddItems(
        items.Get(),
        {{u"S1", VT_EMPTY, TRUE, 0}, {u"S2", VT_EMPTY, TRUE, 20}, {u"R3", VT_EMPTY, TRUE, 20}});
    ASSERT_EQ(added.hr, S_OK);
    ComPtr<IEnumOPCItemAttributes> e;
    ASSERT_EQ(
        items->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<LPUNKNOWN*>(e.put())),
        S_OK);
    OPCITEMATTRIBUTES* attrs = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(e->Next(3, &attrs, &fetched), S_OK);
    std::map<std::u16string, DWORD> sizes;
    for (ULONG i = 0; i < fetched; ++i) {
        sizes[attrs[i].szItemID] = attrs[i].dwBlobSize;
        CoTaskMemFree(attrs[i].szItemID);
        CoTaskMemFree(attrs[i].szAccessPath);
    }
    CoTaskMemFree(attrs);
    EXPECT_EQ(sizes[u"S1"], 8u);
    EXPECT_EQ(sizes[u"S2"], 20u);
    EXPECT_EQ(sizes[u"R3"], 0u);
}

TEST_F(ItemMgtTest, RequestedTypesMustBeReachable) {
    auto added = AddItems(
        items.Get(), {{u"R1", VT_BSTR}, {u"R2", VT_R8}, {u"R3", VARTYPE{15}}, {u"R4", VT_ERROR}});
    EXPECT_EQ(added.hr, S_FALSE);
    EXPECT_EQ(added.errors[0], S_OK);
    EXPECT_EQ(added.errors[1], S_OK);
    EXPECT_EQ(added.errors[2], OPC_E_BADTYPE);
    EXPECT_EQ(added.errors[3], OPC_E_BADTYPE);
    // A refused item leaves the driver again.
    EXPECT_EQ(GetLong(sim.driver.Get(), u"ItemCount"), 2);
}

TEST_F(ItemMgtTest, ValidateItemsRegistersNothing) {
    auto v =
        ValidateItems(items.Get(), {{u"R1"}, {u"R2", VT_I2}, {u"R3", VT_R8}, {u"Q1"}, {u"R4{3}"}});
    EXPECT_EQ(v.hr, S_FALSE);
    EXPECT_EQ(v.errors[0], S_OK);
    EXPECT_EQ(v.results[0].vtCanonicalDataType, VT_I2);
    EXPECT_EQ(v.results[0].dwAccessRights, DWORD{OPC_READABLE | OPC_WRITEABLE});
    EXPECT_EQ(v.results[0].hServer, 0u);
    EXPECT_EQ(v.errors[1], S_OK);
    // A type other than the canonical one is refused, though AddItems takes it.
    EXPECT_EQ(v.errors[2], OPC_E_BADTYPE);
    EXPECT_EQ(v.results[2].vtCanonicalDataType, VT_I2);
    EXPECT_EQ(v.results[2].dwAccessRights, 0u);
    EXPECT_EQ(v.errors[3], OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(v.results[3].vtCanonicalDataType, VT_EMPTY);
    EXPECT_EQ(v.errors[4], S_OK);
    EXPECT_EQ(v.results[4].vtCanonicalDataType, ArrayOf(VT_I2));
    EXPECT_EQ(GetLong(sim.driver.Get(), u"ItemCount"), 0);
}

TEST_F(ItemMgtTest, ValidateItemsWithoutADriverFails) {
    ComPtr<IOPCServer> bare = NewServer();
    ASSERT_TRUE(bare);
    auto group = AddGroup(bare.Get(), u"NoDriver");
    ASSERT_EQ(group.hr, S_OK);
    auto noDriver = group.group.As<IOPCItemMgt>();
    ASSERT_TRUE(noDriver);
    OPCITEMDEF def{};
    def.szItemID = const_cast<LPWSTR>(u"R1");
    OPCITEMRESULT* results = reinterpret_cast<OPCITEMRESULT*>(1);
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    EXPECT_EQ(noDriver->ValidateItems(1, &def, FALSE, &results, &errors), E_FAIL);
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(errors, nullptr);
    // AddItems without a driver: nobody knows the ID.
    auto added = AddItems(noDriver.Get(), {{u"R1"}});
    EXPECT_EQ(added.hr, S_FALSE);
    EXPECT_EQ(added.errors[0], OPC_E_INVALIDITEMID);
}

TEST_F(ItemMgtTest, RemoveItemsTwiceAnswersInvalidHandle) {
    auto added = AddItems(items.Get(), {{u"R1"}, {u"R2"}});
    ASSERT_EQ(added.hr, S_OK);
    auto first = RemoveItems(items.Get(), {added.handles[0]});
    EXPECT_EQ(first.hr, S_OK);
    EXPECT_EQ(GetLong(sim.driver.Get(), u"ItemCount"), 1);
    auto again = RemoveItems(items.Get(),
                             {added.handles[0], added.handles[1], 0, 0xDEADBEEF, added.handles[1]});
    EXPECT_EQ(again.hr, S_FALSE);
    EXPECT_EQ(again.errors, (std::vector<HRESULT>{OPC_E_INVALIDHANDLE, S_OK, OPC_E_INVALIDHANDLE,
                                                  OPC_E_INVALIDHANDLE, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(GetLong(sim.driver.Get(), u"ItemCount"), 0);
    // A removed handle is not handed out again to a new item.
    auto later = AddItems(items.Get(), {{u"R3"}});
    EXPECT_NE(later.handles[0], added.handles[0]);
    EXPECT_NE(later.handles[0], added.handles[1]);
}

TEST_F(ItemMgtTest, SetActiveStateFalseIsOutOfServiceAtOnce) {
    auto added = AddItems(items.Get(), {{u"R1", VT_EMPTY, TRUE}, {u"R2", VT_EMPTY, FALSE}});
    ASSERT_EQ(added.hr, S_OK);
    EXPECT_EQ(GetLong(sim.driver.Get(), u"ActiveItems"), 0) << "nothing told yet";
    auto on = SetActiveState(items.Get(), {added.handles[0], added.handles[1], 12345}, TRUE);
    EXPECT_EQ(on.hr, S_FALSE);
    EXPECT_EQ(on.errors[2], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(GetLong(sim.driver.Get(), u"ActiveItems"), 2);

    // Make the group active so the cache read shows the item's own state.
    auto state = items.As<IOPCGroupStateMgt>();
    DWORD revised = 0;
    BOOL active = TRUE;
    ASSERT_TRUE(
        SUCCEEDED(state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr)));
    ASSERT_EQ(SyncRead(items.Get(), OPC_DS_DEVICE, added.handles).hr, S_OK);
    auto off = SetActiveState(items.Get(), {added.handles[1]}, FALSE);
    EXPECT_EQ(off.hr, S_OK);
    EXPECT_EQ(GetLong(sim.driver.Get(), u"ActiveItems"), 1);
    auto cache = SyncRead(items.Get(), OPC_DS_CACHE, added.handles);
    ASSERT_EQ(cache.entries.size(), 2u);
    EXPECT_EQ(cache.entries[0].wQuality, OPC_QUALITY_GOOD);
    EXPECT_EQ(cache.entries[1].wQuality, OPC_QUALITY_OUT_OF_SERVICE);
}

TEST_F(ItemMgtTest, SetClientHandlesChangesWhatReadsReport) {
    auto added = AddItems(items.Get(), {{u"R1"}, {u"R2"}});
    std::vector<OPCHANDLE> h = {added.handles[0], 0, added.handles[1]};
    std::vector<OPCHANDLE> c = {100, 200, 300};
    HRESULT* errors = nullptr;
    EXPECT_EQ(items->SetClientHandles(3, h.data(), c.data(), &errors), S_FALSE);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(errors[2], S_OK);
    CoTaskMemFree(errors);
    auto read = SyncRead(items.Get(), OPC_DS_CACHE, added.handles);
    EXPECT_EQ(read.entries[0].hClient, 100u);
    EXPECT_EQ(read.entries[1].hClient, 300u);
}

TEST_F(ItemMgtTest, SetDatatypesOnScalarAndArrayItems) {
    auto added = AddItems(items.Get(), {{u"R1"}, {u"R2"}, {u"R10{4}"}});
    ASSERT_EQ(added.hr, S_OK);
    std::vector<OPCHANDLE> h = {added.handles[0], added.handles[1], added.handles[2], 999};
    // R1: its own canonical type; R2: a type the driver does not take;
    // the array: the driver answers its own element type, written back.
    std::vector<VARTYPE> types = {VT_I2, VT_R8, VT_I4, VT_I2};
    HRESULT* errors = nullptr;
    EXPECT_EQ(items->SetDatatypes(4, h.data(), types.data(), &errors), S_FALSE);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_BADTYPE);
    EXPECT_EQ(errors[2], S_OK);
    EXPECT_EQ(errors[3], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
    EXPECT_EQ(types[2], ArrayOf(VT_I2)) << "the type the driver returned";
    EXPECT_EQ(types[1], VT_R8) << "a refused entry keeps the caller's type";
    // The array was registered again, the old registration freed.
    EXPECT_EQ(GetLong(sim.driver.Get(), u"ItemCount"), 3);

    // The array still reads all four elements.
    auto read = SyncRead(items.Get(), OPC_DS_DEVICE, {added.handles[2]});
    ASSERT_EQ(read.hr, S_OK);
    EXPECT_EQ(read.entries[0].value.vt, ArrayOf(VT_I2));
}

TEST_F(ItemMgtTest, SetDatatypesWithoutADriverFails) {
    ComPtr<IOPCServer> bare = NewServer();
    auto group = AddGroup(bare.Get(), u"NoDriver");
    auto noDriver = group.group.As<IOPCItemMgt>();
    ASSERT_TRUE(noDriver);
    OPCHANDLE h = 1;
    VARTYPE vt = VT_I2;
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    EXPECT_EQ(noDriver->SetDatatypes(1, &h, &vt, &errors), E_FAIL);
    EXPECT_EQ(errors, nullptr);
}

TEST_F(ItemMgtTest, FrontStepsRefuseNullPointersAndRemovedGroups) {
    OPCITEMDEF def{};
    def.szItemID = const_cast<LPWSTR>(u"R1");
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    OPCHANDLE h = 1;
    VARTYPE vt = VT_I2;
    EXPECT_EQ(items->AddItems(1, nullptr, &results, &errors), E_POINTER);
    EXPECT_EQ(items->AddItems(1, &def, nullptr, &errors), E_POINTER);
    EXPECT_EQ(items->AddItems(1, &def, &results, nullptr), E_POINTER);
    EXPECT_EQ(items->ValidateItems(1, &def, FALSE, &results, nullptr), E_POINTER);
    EXPECT_EQ(items->RemoveItems(1, nullptr, &errors), E_POINTER);
    EXPECT_EQ(items->SetActiveState(1, &h, TRUE, nullptr), E_POINTER);
    EXPECT_EQ(items->SetClientHandles(1, &h, nullptr, &errors), E_POINTER);
    EXPECT_EQ(items->SetDatatypes(1, &h, nullptr, &errors), E_POINTER);
    EXPECT_EQ(items->CreateEnumerator(IID_IEnumOPCItemAttributes, nullptr), E_POINTER);

    // A count of zero is no error.
    EXPECT_EQ(items->AddItems(0, &def, &results, &errors), S_OK);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);

    OPCHANDLE hServerGroup = 0;
    auto state = items.As<IOPCGroupStateMgt>();
    ASSERT_EQ(state->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &hServerGroup),
              S_OK);
    ASSERT_EQ(sim.server->RemoveGroup(hServerGroup, FALSE), S_OK);
    EXPECT_EQ(items->AddItems(1, &def, &results, &errors), E_FAIL);
    EXPECT_EQ(items->ValidateItems(1, &def, FALSE, &results, &errors), E_FAIL);
    EXPECT_EQ(items->RemoveItems(1, &h, &errors), E_FAIL);
    EXPECT_EQ(items->SetActiveState(1, &h, TRUE, &errors), E_FAIL);
    EXPECT_EQ(items->SetClientHandles(1, &h, &h, &errors), E_FAIL);
    EXPECT_EQ(items->SetDatatypes(1, &h, &vt, &errors), E_FAIL);
    LPUNKNOWN unk = nullptr;
    EXPECT_EQ(items->CreateEnumerator(IID_IEnumOPCItemAttributes, &unk), E_FAIL);
}

}  // namespace
