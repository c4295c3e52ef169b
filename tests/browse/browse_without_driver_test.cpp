// Browsing a server that has no driver: the fixed tree with its stand-in
// texts, the browse position, item IDs as they stand.
#include "browse_test_support.h"

namespace browsetest {
namespace {

const std::u16string kNoDriverLeaf = u"Driver not loaded!";
const std::u16string kNoBrowsingLeaf = u"Driver not loaded, browsing not available!";

class BrowseWithoutDriverTest : public tessel::test::ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        server = tessel::test::NewServer();
        ASSERT_TRUE(server);
        browse = server.As<IOPCBrowseServerAddressSpace>();
        ASSERT_TRUE(browse);
    }
    void TearDown() override {
        browse.Reset();
        server.Reset();
        ComTest::TearDown();
    }
    HRESULT Move(OPCBROWSEDIRECTION direction, LPCWSTR name = u"") {
        return browse->ChangeBrowsePosition(direction, name);
    }

    tessel::ComPtr<IOPCServer> server;
    tessel::ComPtr<IOPCBrowseServerAddressSpace> browse;
};

TEST_F(BrowseWithoutDriverTest, OrganizationIsHierarchical) {
    OPCNAMESPACETYPE type = OPC_NS_FLAT;
    EXPECT_EQ(browse->QueryOrganization(&type), S_OK);
    EXPECT_EQ(type, OPC_NS_HIERARCHIAL);
    EXPECT_EQ(browse->QueryOrganization(nullptr), E_POINTER);
}

// What each position lists for each filter type.
TEST_F(BrowseWithoutDriverTest, EveryPositionListsItsStandInTexts) {
    struct Case {
        const char16_t* position;  // moved down to from the root; null: the root
        Names branches, leaves;
    };
    const Case cases[] = {
        {nullptr, {u"Driver"}, {}},
        {u"Driver", {}, {kNoDriverLeaf}},
        {u"Hints", {}, {kNoBrowsingLeaf}},
        {u"Used", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position ? tessel::ToUtf8(c.position) : "root");
        if (c.position) {
            ASSERT_EQ(Move(OPC_BROWSE_DOWN, c.position), S_OK);
        }
        EXPECT_EQ(Browse(browse.Get(), OPC_BRANCH), c.branches);
        EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), c.leaves);
        EXPECT_EQ(Browse(browse.Get(), OPC_FLAT), Names{kNoBrowsingLeaf});
        while (Move(OPC_BROWSE_UP) == S_OK) {
        }
    }
}

TEST_F(BrowseWithoutDriverTest, MovingUpStopsAtTheRootWithEFail) {
    ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"used"), S_OK);  // straight from the root, any case
    EXPECT_EQ(Move(OPC_BROWSE_UP), S_OK);             // to the driver branch
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), Names{kNoDriverLeaf});
    EXPECT_EQ(Move(OPC_BROWSE_UP), S_OK);  // to the root
    EXPECT_EQ(Browse(browse.Get(), OPC_BRANCH), Names{u"Driver"});
    EXPECT_EQ(Move(OPC_BROWSE_UP), E_FAIL);
    EXPECT_EQ(Browse(browse.Get(), OPC_BRANCH), Names{u"Driver"});
}

TEST_F(BrowseWithoutDriverTest, UnknownTargetsLeaveThePositionAlone) {
    ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Hints"), S_OK);
    const std::pair<OPCBROWSEDIRECTION, LPCWSTR> targets[] = {
        {OPC_BROWSE_DOWN, u"Nowhere"},
        {OPC_BROWSE_TO, u""},  // "to" an empty name is not the way back to the root
        {OPC_BROWSE_TO, nullptr},
        {static_cast<OPCBROWSEDIRECTION>(77), u"Hint"},
    };
    for (const auto& [direction, name] : targets) {
        EXPECT_EQ(Move(direction, name), E_INVALIDARG);
        EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), Names{kNoBrowsingLeaf});
    }
    // Any direction other than up moves to a known name.
    EXPECT_EQ(Move(OPC_BROWSE_TO, u"DRIVER"), S_OK);
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), Names{kNoDriverLeaf});
    EXPECT_EQ(Move(static_cast<OPCBROWSEDIRECTION>(77), u"used"), S_OK);
    EXPECT_EQ(Browse(browse.Get(), OPC_LEAF), Names{});
}

TEST_F(BrowseWithoutDriverTest, OtherFilterTypesListNothing) {
    HRESULT hr = E_FAIL;
    EXPECT_EQ(Browse(browse.Get(), static_cast<OPCBROWSETYPE>(0), &hr), Names{});
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(Browse(browse.Get(), static_cast<OPCBROWSETYPE>(4), &hr), Names{});
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(browse->BrowseOPCItemIDs(OPC_BRANCH, u"", VT_EMPTY, 0, nullptr), E_POINTER);
}

TEST_F(BrowseWithoutDriverTest, GetItemIdCopiesWhatItIsGiven) {
    const std::pair<LPWSTR, std::u16string> cases[] = {
        {const_cast<LPWSTR>(u"NoSuchItem.42"), u"NoSuchItem.42"},
        {const_cast<LPWSTR>(u""), u""},
        {nullptr, u""},
    };
    for (const auto& [given, expected] : cases) {
        LPWSTR id = nullptr;
        ASSERT_EQ(browse->GetItemID(given, &id), S_OK);
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(std::u16string(id), expected);
        EXPECT_NE(id, given);  // a copy of its own
        CoTaskMemFree(id);
    }
    EXPECT_EQ(browse->GetItemID(const_cast<LPWSTR>(u"R1"), nullptr), E_POINTER);
}

TEST_F(BrowseWithoutDriverTest, AccessPathsAreNotImplemented) {
    tessel::ComPtr<IEnumString> paths;
    EXPECT_EQ(browse->BrowseAccessPaths(u"R1", paths.put()), E_NOTIMPL);
}

// Each server object has a browse position of its own.
TEST_F(BrowseWithoutDriverTest, PositionsAreNotShared) {
    auto other = tessel::test::NewServer();
    ASSERT_TRUE(other);
    auto otherBrowse = other.As<IOPCBrowseServerAddressSpace>();
    ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Hints"), S_OK);
    EXPECT_EQ(Browse(otherBrowse.Get(), OPC_BRANCH), Names{u"Driver"});
}

}  // namespace
}  // namespace browsetest
