// IEnumOPCItemAttributes from IOPCItemMgt::CreateEnumerator: the entries,
// Next/Skip/Reset/Clone, and an enumerator that outlives its items and its
// group.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/item_helpers.h"
#include "support/server_fixture.h"

namespace {

using tessel::ComPtr;
using namespace tessel::test;

// Everything one Next returned, owned.
struct Fetched {
    HRESULT hr = E_FAIL;
    ULONG count = 0;
    std::vector<OPCITEMATTRIBUTES> rows;  // strings copied below, the rest as is
    std::vector<std::u16string> ids;
    std::vector<std::u16string> paths;
};

Fetched Next(IEnumOPCItemAttributes* e, ULONG celt) {
    Fetched f;
    OPCITEMATTRIBUTES* array = reinterpret_cast<OPCITEMATTRIBUTES*>(1);
    f.hr = e->Next(celt, &array, &f.count);
    if (array == reinterpret_cast<OPCITEMATTRIBUTES*>(1)) {
        ADD_FAILURE() << "the array pointer was not set";
        return f;
    }
    for (ULONG i = 0; array != nullptr && i < f.count; ++i) {
        f.rows.push_back(array[i]);
        f.ids.emplace_back(array[i].szItemID);
        f.paths.emplace_back(array[i].szAccessPath);
        CoTaskMemFree(array[i].szItemID);
        CoTaskMemFree(array[i].szAccessPath);
        VariantClear(&array[i].vEUInfo);
    }
    CoTaskMemFree(array);
    return f;
}

class ItemEnumTest : public ComTest {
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
    ComPtr<IEnumOPCItemAttributes> Enumerate() {
        ComPtr<IEnumOPCItemAttributes> e;
        EXPECT_EQ(items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                          reinterpret_cast<LPUNKNOWN*>(e.put())),
                  S_OK);
        return e;
    }

    SimServer sim;
    ComPtr<IOPCItemMgt> items;
};

TEST_F(ItemEnumTest, AnEmptyGroupYieldsAnEnumeratorWithNothing) {
    auto e = Enumerate();
    ASSERT_TRUE(e);
    Fetched f = Next(e.Get(), 5);
    EXPECT_EQ(f.hr, S_FALSE);
    EXPECT_EQ(f.count, 0u);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    OPCITEMATTRIBUTES* array = nullptr;
    EXPECT_EQ(e->Next(1, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Next(1, &array, nullptr), S_FALSE) << "the fetched count is optional";
    ComPtr<IUnknown> unk;
    EXPECT_EQ(items->CreateEnumerator(IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(unk.put())),
              E_NOINTERFACE);
}

TEST_F(ItemEnumTest, EntriesDescribeEveryItem) {
    auto added = AddItems(items.Get(), {{u"R1", VT_R8, TRUE, 0, 11},
                                        {u"S2", VT_EMPTY, FALSE, 30, 22},
                                        {u"L3{5}", VT_EMPTY, TRUE, 0, 33}});
    ASSERT_EQ(added.hr, S_OK);
    auto e = Enumerate();
    Fetched f = Next(e.Get(), 10);
    EXPECT_EQ(f.hr, S_FALSE);
    ASSERT_EQ(f.count, 3u);
    std::map<std::u16string, OPCITEMATTRIBUTES> byId;
    for (ULONG i = 0; i < f.count; ++i) {
        byId[f.ids[i]] = f.rows[i];
        EXPECT_EQ(f.paths[i], u"");
        EXPECT_EQ(f.rows[i].pBlob, nullptr);
        EXPECT_EQ(f.rows[i].dwEUType, OPC_NOENUM);
        EXPECT_EQ(f.rows[i].vEUInfo.vt, VT_EMPTY);
        EXPECT_EQ(f.rows[i].dwAccessRights, DWORD{OPC_READABLE | OPC_WRITEABLE});
    }
    const auto& r = byId[u"R1"];
    EXPECT_EQ(r.hServer, added.handles[0]);
    EXPECT_EQ(r.hClient, 11u);
    EXPECT_EQ(r.bActive, TRUE);
    EXPECT_EQ(r.vtRequestedDataType, VT_R8);
    EXPECT_EQ(r.vtCanonicalDataType, VT_I2);
    EXPECT_EQ(r.dwBlobSize, 0u);
    const auto& s = byId[u"S2"];
    EXPECT_EQ(s.bActive, FALSE);
    EXPECT_EQ(s.vtRequestedDataType, VT_BSTR) << "VT_EMPTY asks for the canonical type";
    EXPECT_EQ(s.dwBlobSize, 30u);
    const auto& a = byId[u"L3{5}"];
    EXPECT_EQ(a.vtCanonicalDataType, VT_ARRAY | VT_I4);
    EXPECT_EQ(a.dwBlobSize, 5u);
}

TEST_F(ItemEnumTest, NextSkipResetAndClone) {
    auto added = AddItems(items.Get(), {{u"R1"}, {u"R2"}, {u"R3"}, {u"R4"}, {u"R5"}});
    ASSERT_EQ(added.hr, S_OK);
    auto e = Enumerate();
    Fetched first = Next(e.Get(), 2);
    EXPECT_EQ(first.hr, S_OK);
    EXPECT_EQ(first.count, 2u);
    EXPECT_EQ(e->Skip(1), S_OK);
    ComPtr<IEnumOPCItemAttributes> clone;
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    EXPECT_EQ(e->Clone(nullptr), E_POINTER);
    Fetched rest = Next(e.Get(), 5);
    EXPECT_EQ(rest.hr, S_FALSE);
    EXPECT_EQ(rest.count, 2u);
    Fetched fromClone = Next(clone.Get(), 5);
    EXPECT_EQ(fromClone.ids, rest.ids) << "a clone starts where its original was";
    EXPECT_EQ(e->Skip(1), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    Fetched all = Next(e.Get(), 5);
    EXPECT_EQ(all.hr, S_OK);
    EXPECT_EQ(all.count, 5u);
    EXPECT_EQ(std::vector<std::u16string>(all.ids.begin(), all.ids.begin() + 2), first.ids);
}

// The enumerator keeps what it saw: removing the items and releasing the
// group (and the server) leaves it answering with the old entries.
TEST_F(ItemEnumTest, OutlivesItsItemsAndItsGroup) {
    auto added = AddItems(items.Get(), {{u"R1"}, {u"R2"}, {u"R3"}});
    auto e = Enumerate();
    Fetched one = Next(e.Get(), 1);
    ASSERT_EQ(one.count, 1u);
    ASSERT_EQ(RemoveItems(items.Get(), added.handles).hr, S_OK);
    items.Reset();
    sim = SimServer{};  // server, admin, driver all released
    Fetched rest = Next(e.Get(), 10);
    EXPECT_EQ(rest.count, 2u);
    for (const auto& id : rest.ids) EXPECT_EQ(id.substr(0, 1), u"R");
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(Next(e.Get(), 10).count, 3u);
}

}  // namespace
