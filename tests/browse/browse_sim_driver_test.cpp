// Browsing with the simulation driver loaded: the driver's branch, its
// suggested item IDs, the item IDs in use, and enumerators as snapshots.
#include <algorithm>

#include "browse_test_support.h"
#include "tessel/driver.h"
#include "tessel/toolkit/values.h"

namespace browsetest {
namespace {

// What the driver itself suggests, asked from an instance of our own.
Names DriverSuggestions() {
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(u"Tessel.SimDriver", &clsid))) return {};
    tessel::ComPtr<IDriver> driver;
    if (FAILED(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDriver, driver.put_void())))
        return {};
    tessel::Variant ids;
    LONG count = 0;
    if (FAILED(driver->GetItemIDs(&ids, &count)) || ids.vt != (VT_ARRAY | VT_BSTR)) return {};
    Names names;
    for (LONG i = 0; i < static_cast<LONG>(ids.parray->rgsabound[0].cElements); ++i) {
        BSTR id = nullptr;
        LONG index = i;
        if (FAILED(SafeArrayGetElement(ids.parray, &index, &id))) return {};
        names.emplace_back(id);
        SysFreeString(id);
    }
    return names;
}

Names Sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

class BrowseSimDriverTest : public SimDriverTest {
  protected:
    HRESULT Move(OPCBROWSEDIRECTION direction, LPCWSTR name = u"") {
        return browse->ChangeBrowsePosition(direction, name);
    }
    tessel::ComPtr<IEnumString> Enumerate(OPCBROWSETYPE type) {
        tessel::ComPtr<IEnumString> names;
        EXPECT_EQ(browse->BrowseOPCItemIDs(type, u"", VT_EMPTY, 0, names.put()), S_OK);
        return names;
    }
};

TEST_F(BrowseSimDriverTest, TheDriverBranchIsNamedByTheDriver) {
    EXPECT_EQ(Browse(browse.Get(), OPC_BRANCH), Names{u"SimDriver"});
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), Names{});
    ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"sIMdRIVER"), S_OK);
    EXPECT_EQ(Browse(browse.Get(), OPC_BRANCH), (Names{u"Hints", u"Used"}));
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), Names{});
    // "Driver" names nothing once a driver is loaded.
    EXPECT_EQ(Move(OPC_BROWSE_DOWN, u"Driver"), E_INVALIDARG);
}

TEST_F(BrowseSimDriverTest, HintsAreTheDriversSuggestionsInItsOrder) {
    const Names expected = DriverSuggestions();
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Hints"), S_OK);
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), expected);
    EXPECT_EQ(Browse(browse.Get(), OPC_BRANCH), Names{});
    // OPC_FLAT lists them at every position.
    for (LPCWSTR position : {u"SimDriver", u"Hints", u"Used"}) {
        ASSERT_EQ(Move(OPC_BROWSE_TO, position), S_OK);
        EXPECT_EQ(Browse(browse.Get(), OPC_FLAT), expected) << tessel::ToUtf8(position);
    }
    ASSERT_EQ(Move(OPC_BROWSE_UP), S_OK);
    ASSERT_EQ(Move(OPC_BROWSE_UP), S_OK);
    EXPECT_EQ(Browse(browse.Get(), OPC_FLAT), expected);
}

TEST_F(BrowseSimDriverTest, HintLeavesCanBeAddedAsTheyStand) {
    ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Hints"), S_OK);
    const Names hints = Browse(browse.Get(), OPC_LEAF);
    ASSERT_FALSE(hints.empty());
    auto added = tessel::test::AddGroup(server.Get(), u"All");
    ASSERT_EQ(added.hr, S_OK);
    EXPECT_EQ(AddItems(added.group.Get(), hints), std::vector<HRESULT>(hints.size(), S_OK));
}

TEST_F(BrowseSimDriverTest, UsedListsAnIdOnceForEveryGroupThatHoldsIt) {
    ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Used"), S_OK);
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), Names{});  // no groups yet

    auto first = tessel::test::AddGroup(server.Get(), u"First");
    auto second = tessel::test::AddGroup(server.Get(), u"Second");
    auto empty = tessel::test::AddGroup(server.Get(), u"Empty");
    ASSERT_EQ(first.hr, S_OK);
    ASSERT_EQ(second.hr, S_OK);
    ASSERT_EQ(empty.hr, S_OK);
    ASSERT_EQ(AddItems(first.group.Get(), {u"R1", u"L2"}), (std::vector<HRESULT>{S_OK, S_OK}));
    ASSERT_EQ(AddItems(second.group.Get(), {u"R1"}), std::vector<HRESULT>{S_OK});
    // An ID the driver refuses is in no group.
    ASSERT_NE(AddItems(second.group.Get(), {u"Q7"}), std::vector<HRESULT>{S_OK});

    EXPECT_EQ(Sorted(Browse(browse.Get(), OPC_LEAF)), (Names{u"L2", u"R1", u"R1"}));
    EXPECT_EQ(Browse(browse.Get(), OPC_BRANCH), Names{});

    // A removed group no longer counts.
    ASSERT_EQ(server->RemoveGroup(first.hServerGroup, FALSE), S_OK);
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), Names{u"R1"});
}

TEST_F(BrowseSimDriverTest, FiltersDoNotShrinkTheList) {
    auto group = tessel::test::AddGroup(server.Get(), u"G");
    ASSERT_EQ(group.hr, S_OK);
    ASSERT_EQ(AddItems(group.group.Get(), {u"R1", u"S3", u"W10"}),
              (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
    struct Filter {
        LPCWSTR criteria;
        VARTYPE type;
        DWORD rights;
    };
    const Filter filters[] = {
        {u"R*", VT_EMPTY, 0},
        {u"", VT_BOOL, 0},
        {u"", VT_EMPTY, OPC_WRITEABLE},
        {u"nothing matches this", VT_DATE, OPC_READABLE | OPC_WRITEABLE},
    };
    for (LPCWSTR position : {u"Hints", u"Used"}) {
        ASSERT_EQ(Move(OPC_BROWSE_TO, position), S_OK);
        const Names all = Browse(browse.Get(), OPC_LEAF);
        ASSERT_FALSE(all.empty());
        for (const Filter& f : filters) {
            tessel::ComPtr<IEnumString> names;
            ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, f.criteria, f.type, f.rights, names.put()),
                      S_OK);
            EXPECT_EQ(ReadAll(names.Get()), all) << tessel::ToUtf8(f.criteria);
        }
    }
}

TEST_F(BrowseSimDriverTest, AnEnumeratorKeepsTheListItWasMadeWith) {
    auto first = tessel::test::AddGroup(server.Get(), u"First");
    ASSERT_EQ(first.hr, S_OK);
    ASSERT_EQ(AddItems(first.group.Get(), {u"R1"}), std::vector<HRESULT>{S_OK});
    ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Used"), S_OK);
    auto before = Enumerate(OPC_LEAF);
    ASSERT_TRUE(before);

    // Later changes: another group, another position, no driver.
    auto second = tessel::test::AddGroup(server.Get(), u"Second");
    ASSERT_EQ(second.hr, S_OK);
    ASSERT_EQ(AddItems(second.group.Get(), {u"D4"}), std::vector<HRESULT>{S_OK});
    EXPECT_EQ(Sorted(Browse(browse.Get(), OPC_LEAF)), (Names{u"D4", u"R1"}));
    ASSERT_EQ(Move(OPC_BROWSE_UP), S_OK);
    auto admin = server.As<IServerAdmin>();
    ASSERT_EQ(admin->UnloadDriver(0), S_OK);

    EXPECT_EQ(ReadAll(before.Get()), Names{u"R1"});
}

TEST_F(BrowseSimDriverTest, NextSkipResetAndCloneWalkTheList) {
    ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Hints"), S_OK);
    const Names all = Browse(browse.Get(), OPC_LEAF);
    ASSERT_GE(all.size(), 4u);
    auto names = Enumerate(OPC_LEAF);
    ASSERT_TRUE(names);

    LPOLESTR got[3] = {};
    ULONG fetched = 0;
    ASSERT_EQ(names->Next(2, got, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(std::u16string(got[0]), all[0]);
    EXPECT_EQ(std::u16string(got[1]), all[1]);
    CoTaskMemFree(got[0]);
    CoTaskMemFree(got[1]);

    // A clone starts where the original stands and moves on its own.
    tessel::ComPtr<IEnumString> clone;
    ASSERT_EQ(names->Clone(clone.put()), S_OK);
    EXPECT_EQ(names->Skip(1), S_OK);
    Names rest = ReadAll(clone.Get());
    EXPECT_EQ(rest, Names(all.begin() + 2, all.end()));

    // Asking for more than is left hands out what is left, with S_FALSE.
    const auto left = static_cast<ULONG>(all.size() - 3);
    std::vector<LPOLESTR> tail(left + 5, nullptr);
    ASSERT_EQ(names->Next(left + 5, tail.data(), &fetched), S_FALSE);
    EXPECT_EQ(fetched, left);
    EXPECT_EQ(std::u16string(tail[0]), all[3]);
    for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(tail[i]);
    EXPECT_EQ(names->Next(1, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(names->Skip(1), S_FALSE);

    ASSERT_EQ(names->Reset(), S_OK);
    EXPECT_EQ(ReadAll(names.Get()), all);
    EXPECT_EQ(names->Next(1, nullptr, &fetched), E_POINTER);
    EXPECT_EQ(names->Clone(nullptr), E_POINTER);
}

TEST_F(BrowseSimDriverTest, AnEnumeratorOutlivesItsServer) {
    ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Hints"), S_OK);
    const Names all = Browse(browse.Get(), OPC_LEAF);
    auto names = Enumerate(OPC_LEAF);
    ASSERT_TRUE(names);
    browse.Reset();
    server.Reset();
    EXPECT_EQ(ReadAll(names.Get()), all);
}

}  // namespace
}  // namespace browsetest
