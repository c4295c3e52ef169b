// The server's group registry through IOPCServer: names, handles, revised
// rates, lookup and removal, as a client sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/opc_helpers.h"
#include "support/server_test.h"
#include "tessel/opcerror.h"

namespace {

using tessel::ComPtr;
using tessel::test::AddGroup;
using tessel::test::GroupName;

// Base for the registry tests, and through RevisedRateTest for the rate table. Tests check a
// failed call twice: by its result, and by GroupCount() or Finds() to show that it left no group
// behind.
class GroupRegistryTest : public tessel::test::ServerTest {
  protected:
    // True when GetGroupByName finds a group of that name.
    bool Finds(LPCWSTR name) {
        ComPtr<IUnknown> found;
        // S_OK with a null pointer counts as not found. The reference taken by the lookup is
        // dropped on return, so a probe never keeps a group alive.
        return server->GetGroupByName(name, IID_IUnknown, found.put()) == S_OK && found;
    }
};

TEST_F(GroupRegistryTest, UnnamedGroupsGetTheFirstFreeGeneratedName) {
    auto g1 = AddGroup(server.Get(), nullptr);
    // An empty name is treated like a null one: both ask the server to generate a name.
    auto g2 = AddGroup(server.Get(), u"");
    auto g3 = AddGroup(server.Get(), nullptr);
    ASSERT_EQ(g1.hr, S_OK);
    ASSERT_EQ(g2.hr, S_OK);
    ASSERT_EQ(g3.hr, S_OK);
    EXPECT_EQ(GroupName(g1.group.Get()), u"Group1");
    EXPECT_EQ(GroupName(g2.group.Get()), u"Group2");
    EXPECT_EQ(GroupName(g3.group.Get()), u"Group3");

    // The name of a removed group is given out again: every search starts at 1.
    ASSERT_EQ(server->RemoveGroup(g1.hServerGroup, FALSE), S_OK);
    // g1 is still held by the client here, so it is removal from the registry, not destruction of
    // the object, that frees "Group1". The next search then passes 1, 2 and 3, all taken, and ends
    // at "Group4".
    auto again = AddGroup(server.Get(), nullptr);
    ASSERT_EQ(again.hr, S_OK);
    EXPECT_EQ(GroupName(again.group.Get()), u"Group1");
    auto next = AddGroup(server.Get(), nullptr);
    EXPECT_EQ(GroupName(next.group.Get()), u"Group4");
}

TEST_F(GroupRegistryTest, NamesAreCaseSensitive) {
    auto lower = AddGroup(server.Get(), u"group1");
    ASSERT_EQ(lower.hr, S_OK);
    // A generated name does not avoid a name that differs only in case.
    auto generated = AddGroup(server.Get(), nullptr);
    ASSERT_EQ(generated.hr, S_OK);
    EXPECT_EQ(GroupName(generated.group.Get()), u"Group1");
    EXPECT_EQ(AddGroup(server.Get(), u"GROUP1").hr, S_OK);
    EXPECT_TRUE(Finds(u"group1"));
    EXPECT_TRUE(Finds(u"GROUP1"));
    // Three spellings are registered by now. A fourth one must match none of them, which a lookup
    // that ignores case would fail.
    EXPECT_FALSE(Finds(u"gROUP1"));
    EXPECT_EQ(GroupCount(), 3u);
}

TEST_F(GroupRegistryTest, DuplicateNameCreatesNothing) {
    auto first = AddGroup(server.Get(), u"Line");
    ASSERT_EQ(first.hr, S_OK);

    OPCHANDLE hServer = 0xDEAD;
    DWORD revised = 0xBEEF;
    // A deliberately invalid non-null value, so that the null check below proves the failing call
    // cleared the pointer. It is a raw pointer because a ComPtr would try to release the value if
    // it stayed.
    IUnknown* unk = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(server->AddGroup(u"Line", TRUE, 500, 7, nullptr, nullptr, 0, &hServer, &revised,
                               IID_IOPCGroupStateMgt, &unk),
              OPC_E_DUPLICATENAME);
    EXPECT_EQ(unk, nullptr);
    EXPECT_EQ(GroupCount(), 1u);
    // A clone under a taken name fails the same way.
    ComPtr<IUnknown> clone;
    // The source group itself holds the name, so clones draw on the same set of names as AddGroup
    // and the source is not exempt.
    EXPECT_EQ(first.group->CloneGroup(u"Line", IID_IUnknown, clone.put()), OPC_E_DUPLICATENAME);
    EXPECT_FALSE(clone);
    EXPECT_EQ(GroupCount(), 1u);
}

// One row of the rate table: the rate asked for, the rate the server must settle on, and the
// result AddGroup must return.
struct RateCase {
    DWORD requested;
    DWORD revised;
    HRESULT hr;
};

class RevisedRateTest : public GroupRegistryTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RevisedRateTest, RatesBelowTenMillisecondsAreRaised) {
    const RateCase& c = GetParam();
    // OPC_S_UNSUPPORTEDRATE is a success code, so the group exists and can be queried even when
    // its rate was raised. For a request of 9, both AddGroup and GetState must report 10, which
    // shows that the group keeps the revised rate and not the requested one.
    auto added = AddGroup(server.Get(), nullptr, c.requested);
    EXPECT_EQ(added.hr, c.hr);
    EXPECT_EQ(added.dwRevisedUpdateRate, c.revised);
    DWORD rate = 0;
    ASSERT_EQ(
        added.group->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        S_OK);
    EXPECT_EQ(rate, c.revised);
}

// 9 and 10 sit on either side of the limit: the first is raised to 10, the second is kept with
// plain S_OK. The largest DWORD comes back unchanged, so there is no upper cap and no wrap to a
// small or negative rate.
INSTANTIATE_TEST_SUITE_P(Rates, RevisedRateTest,
                         ::testing::Values(RateCase{0, 10, OPC_S_UNSUPPORTEDRATE},
                                           RateCase{9, 10, OPC_S_UNSUPPORTEDRATE},
                                           RateCase{10, 10, S_OK}, RateCase{1000, 1000, S_OK},
                                           RateCase{0xFFFFFFFF, 0xFFFFFFFF, S_OK}));

TEST_F(GroupRegistryTest, HandlesAreUniqueNonzeroAndReported) {
    std::vector<OPCHANDLE> handles;
    for (int i = 0; i < 5; ++i) {
        // The client's reference ends with each pass, but no group is removed. All five stay
        // registered, so every new handle is compared with those of groups that still exist.
        auto added = AddGroup(server.Get(), nullptr);
        ASSERT_EQ(added.hr, S_OK);
        ASSERT_NE(added.hServerGroup, 0u);
        OPCHANDLE reported = 0;
        // GetState skips outputs passed as null; only the last one, the server handle, is asked
        // for.
        ASSERT_EQ(added.group->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, &reported),
                  S_OK);
        EXPECT_EQ(reported, added.hServerGroup);
        for (OPCHANDLE h : handles) EXPECT_NE(h, added.hServerGroup);
        handles.push_back(added.hServerGroup);
    }
}

TEST_F(GroupRegistryTest, AddGroupWithoutOptionalOutputsStillRegisters) {
    ComPtr<IUnknown> group;
    ASSERT_EQ(server->AddGroup(u"Bare", FALSE, 100, 0, nullptr, nullptr, 0, nullptr, nullptr,
                               IID_IUnknown, group.put()),
              S_OK);
    EXPECT_TRUE(group);
    EXPECT_TRUE(Finds(u"Bare"));
    EXPECT_EQ(GroupCount(), 1u);
    // The handle and rate outputs may be null, but the interface pointer may not. The count stays
    // at 1, so the refused call registered nothing under "NoOut".
    EXPECT_EQ(server->AddGroup(u"NoOut", FALSE, 100, 0, nullptr, nullptr, 0, nullptr, nullptr,
                               IID_IUnknown, nullptr),
              E_POINTER);
    EXPECT_EQ(GroupCount(), 1u);
}

TEST_F(GroupRegistryTest, GetGroupByNameFindsTheSameObject) {
    auto added = AddGroup(server.Get(), u"Tanks");
    ASSERT_EQ(added.hr, S_OK);
    ComPtr<IOPCGroupStateMgt> found;
    // The out parameter is typed as IUnknown, but what is stored is the interface named by the
    // IID, so the cast fits as long as the two agree.
    ASSERT_EQ(server->GetGroupByName(u"Tanks", IID_IOPCGroupStateMgt,
                                     reinterpret_cast<LPUNKNOWN*>(found.put())),
              S_OK);
    EXPECT_TRUE(tessel::IsSameObject(found.Get(), added.group.Get()));

    // Wrong case, empty and null all count as unknown names. The casts give the braced list one
    // element type, which the loop needs to deduce it.
    for (LPCWSTR missing : {static_cast<LPCWSTR>(u"tanks"), static_cast<LPCWSTR>(u""),
                            static_cast<LPCWSTR>(nullptr)}) {
        IUnknown* unk = reinterpret_cast<IUnknown*>(0x1);
        EXPECT_EQ(server->GetGroupByName(missing, IID_IUnknown, &unk), E_INVALIDARG);
        EXPECT_EQ(unk, nullptr);
    }
    // A group found under an interface it does not offer.
    IUnknown* unk = reinterpret_cast<IUnknown*>(0x1);
    // The name does exist, so the error differs from the one for a missing name: E_NOINTERFACE
    // instead of E_INVALIDARG.
    EXPECT_EQ(server->GetGroupByName(u"Tanks", IID_IOPCPublicGroupStateMgt, &unk), E_NOINTERFACE);
    EXPECT_EQ(unk, nullptr);
}

TEST_F(GroupRegistryTest, RemoveGroupRejectsUnknownHandlesAndSecondRemoval) {
    auto added = AddGroup(server.Get(), u"Once");
    ASSERT_EQ(added.hr, S_OK);
    EXPECT_EQ(server->RemoveGroup(0, FALSE), E_INVALIDARG);
    // Only one group is registered, so a handle 1000 higher belongs to none. Force does not change
    // the answer for an unknown handle.
    EXPECT_EQ(server->RemoveGroup(added.hServerGroup + 1000, TRUE), E_INVALIDARG);
    EXPECT_EQ(GroupCount(), 1u);

    EXPECT_EQ(server->RemoveGroup(added.hServerGroup, FALSE), S_OK);
    // The client still holds the group object, yet its handle is dead from the first removal on,
    // with or without force.
    EXPECT_EQ(server->RemoveGroup(added.hServerGroup, FALSE), E_INVALIDARG);
    EXPECT_EQ(server->RemoveGroup(added.hServerGroup, TRUE), E_INVALIDARG);
    EXPECT_EQ(GroupCount(), 0u);
}

TEST_F(GroupRegistryTest, CreateGroupEnumeratorIsNotImplementedForAnyScope) {
    for (OPCENUMSCOPE scope :
         {OPC_ENUM_PRIVATE_CONNECTIONS, OPC_ENUM_PUBLIC_CONNECTIONS, OPC_ENUM_ALL_CONNECTIONS,
          OPC_ENUM_PRIVATE, OPC_ENUM_PUBLIC, OPC_ENUM_ALL, static_cast<OPCENUMSCOPE>(99)}) {
        // Unlike AddGroup and GetGroupByName, which null the pointer on failure, this call must
        // leave it alone, so the marker has to survive. The value 99 shows that the scope is not
        // validated first.
        IUnknown* unk = reinterpret_cast<IUnknown*>(0x1);
        EXPECT_EQ(server->CreateGroupEnumerator(scope, IID_IEnumUnknown, &unk), E_NOTIMPL);
        EXPECT_EQ(unk, reinterpret_cast<IUnknown*>(0x1)) << "nothing is written";
    }
}

}  // namespace
