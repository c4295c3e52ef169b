// Removal and shutdown of groups as a client sees them: a removed group
// answers E_FAIL, a forced removal (or the server's end) stops its thread
// at once, and a group that AddGroup could not hand out does not stay
// registered.
#include <gtest/gtest.h>

#include "support/opc_helpers.h"
#include "support/server_test.h"
#include "tessel/opcerror.h"

namespace {

using tessel::ComPtr;
using tessel::test::AddGroup;
using tessel::test::ProcessThreadCount;
using tessel::test::WaitForThreadCount;

class GroupLifetimeTest : public tessel::test::ServerTest {};

// Every IOPCGroupStateMgt method of a removed group fails with E_FAIL.
void ExpectRemoved(IOPCGroupStateMgt* group) {
    DWORD rate = 0;
    LPWSTR name = nullptr;
    EXPECT_EQ(group->GetState(&rate, nullptr, &name, nullptr, nullptr, nullptr, nullptr, nullptr),
              E_FAIL);
    EXPECT_EQ(name, nullptr);
    DWORD requested = 500;
    DWORD revised = 0;
    BOOL active = TRUE;
    EXPECT_EQ(group->SetState(&requested, &revised, &active, nullptr, nullptr, nullptr, nullptr),
              E_FAIL);
    // The revised-rate pointer is checked before the removed flag.
    EXPECT_EQ(group->SetState(&requested, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              E_POINTER);
    EXPECT_EQ(group->SetName(u"Other"), E_FAIL);
    ComPtr<IUnknown> clone;
    EXPECT_EQ(group->CloneGroup(u"Clone", IID_IUnknown, clone.put()), E_FAIL);
    EXPECT_FALSE(clone);
}

TEST_F(GroupLifetimeTest, RemovedGroupHeldByTheClientAnswersEFail) {
    auto added = AddGroup(server.Get(), u"Held", 50, TRUE);
    ASSERT_EQ(added.hr, S_OK);
    ASSERT_EQ(server->RemoveGroup(added.hServerGroup, FALSE), S_OK);

    ExpectRemoved(added.group.Get());
    ComPtr<IUnknown> found;
    EXPECT_EQ(server->GetGroupByName(u"Held", IID_IUnknown, found.put()), E_INVALIDARG);
    EXPECT_EQ(GroupCount(), 0u);
    // The name is free again.
    EXPECT_EQ(AddGroup(server.Get(), u"Held").hr, S_OK);
}

TEST_F(GroupLifetimeTest, ForcedRemovalStopsTheThreadOfAHeldGroup) {
    const int before = ProcessThreadCount();
    auto lazy = AddGroup(server.Get(), u"Lazy", 20, TRUE);
    auto forced = AddGroup(server.Get(), u"Forced", 20, TRUE);
    ASSERT_EQ(lazy.hr, S_OK);
    ASSERT_EQ(forced.hr, S_OK);
    EXPECT_EQ(ProcessThreadCount(), before + 2) << "one update thread per group";

    // Without force the held group lives on, thread and all.
    ASSERT_EQ(server->RemoveGroup(lazy.hServerGroup, FALSE), S_OK);
    EXPECT_EQ(ProcessThreadCount(), before + 2);
    // With force its work ends before RemoveGroup returns.
    ASSERT_EQ(server->RemoveGroup(forced.hServerGroup, TRUE), S_OK);
    EXPECT_TRUE(WaitForThreadCount(before + 1));
    ExpectRemoved(forced.group.Get());
    ExpectRemoved(lazy.group.Get());

    // The last client reference ends the other one.
    lazy.group.Reset();
    EXPECT_TRUE(WaitForThreadCount(before));
    forced.group.Reset();
    EXPECT_EQ(ProcessThreadCount(), before);
}

TEST_F(GroupLifetimeTest, RemovalOfAnUnheldGroupDestroysIt) {
    const int before = ProcessThreadCount();
    OPCHANDLE h = 0;
    {
        auto added = AddGroup(server.Get(), u"Gone", 20, TRUE);
        ASSERT_EQ(added.hr, S_OK);
        h = added.hServerGroup;
    }
    EXPECT_EQ(ProcessThreadCount(), before + 1) << "the registry keeps it";
    ASSERT_EQ(server->RemoveGroup(h, FALSE), S_OK);
    EXPECT_TRUE(WaitForThreadCount(before));
}

TEST_F(GroupLifetimeTest, ServerReleaseShutsDownGroupsTheClientStillHolds) {
    const int before = ProcessThreadCount();
    auto held = AddGroup(server.Get(), u"Survivor", 20, TRUE);
    auto unheld = AddGroup(server.Get(), u"Dropped", 20, TRUE);
    ASSERT_EQ(held.hr, S_OK);
    ASSERT_EQ(unheld.hr, S_OK);
    unheld.group.Reset();
    EXPECT_EQ(ProcessThreadCount(), before + 2);

    server.Reset();
    EXPECT_TRUE(WaitForThreadCount(before));
    // The group is still a valid object, but its server is gone.
    ExpectRemoved(held.group.Get());
    held.group.Reset();
}

TEST_F(GroupLifetimeTest, GroupNotHandedOutByAddGroupIsNotLeftRegistered) {
    const int before = ProcessThreadCount();
    OPCHANDLE hServer = 0xDEAD;
    DWORD revised = 0;
    IUnknown* unk = reinterpret_cast<IUnknown*>(0x1);
    // Groups never offer the public-group interface.
    EXPECT_EQ(server->AddGroup(u"Orphan", TRUE, 100, 1, nullptr, nullptr, 0, &hServer, &revised,
                               IID_IOPCPublicGroupStateMgt, &unk),
              E_NOINTERFACE);
    EXPECT_EQ(unk, nullptr);
    EXPECT_EQ(hServer, 0u) << "no handle of a group nobody can reach";
    EXPECT_EQ(GroupCount(), 0u);
    ComPtr<IUnknown> found;
    EXPECT_EQ(server->GetGroupByName(u"Orphan", IID_IUnknown, found.put()), E_INVALIDARG);
    EXPECT_TRUE(WaitForThreadCount(before)) << "the group was destroyed";
    // Its name is free.
    auto again = AddGroup(server.Get(), u"Orphan");
    EXPECT_EQ(again.hr, S_OK);
    EXPECT_EQ(GroupCount(), 1u);
}

TEST_F(GroupLifetimeTest, CloneNotHandedOutIsNotLeftRegistered) {
    auto source = AddGroup(server.Get(), u"Source");
    ASSERT_EQ(source.hr, S_OK);
    IUnknown* unk = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(source.group->CloneGroup(u"Copy", IID_IOPCServer, &unk), E_NOINTERFACE);
    EXPECT_EQ(unk, nullptr);
    EXPECT_EQ(GroupCount(), 1u);
    ComPtr<IUnknown> found;
    EXPECT_EQ(server->GetGroupByName(u"Copy", IID_IUnknown, found.put()), E_INVALIDARG);
}

}  // namespace
