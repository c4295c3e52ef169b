// IOPCGroupStateMgt through a group created by a server made by ProgID:
// GetState, SetState, SetName and CloneGroup.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/opc_helpers.h"
#include "support/server_fixture.h"
#include "tessel/opcerror.h"

namespace {

using tessel::ComPtr;
using tessel::test::AddGroup;
using tessel::test::GroupName;

// Every field GetState reports.
struct GroupState {
    DWORD rate = 0;
    // The starting values of active, timeBias and deadband are ones the tests do not expect back:
    // -1 is neither TRUE nor FALSE, and -1 differs from the default of 0. A field that GetState
    // leaves unwritten therefore fails its comparison instead of passing by luck.
    BOOL active = -1;
    std::u16string name;
    LONG timeBias = -1;
    FLOAT deadband = -1.0f;
    DWORD lcid = 0;
    OPCHANDLE hClient = 0;
    OPCHANDLE hServer = 0;
};

// Asks for all eight values in one call. A failed call is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value; the test then goes on with whatever the
// fields hold.
GroupState ReadState(IOPCGroupStateMgt* group) {
    GroupState s;
    LPWSTR name = nullptr;
    EXPECT_EQ(group->GetState(&s.rate, &s.active, &name, &s.timeBias, &s.deadband, &s.lcid,
                              &s.hClient, &s.hServer),
              S_OK);
    // The name is memory that GetState allocated and the caller must free, so it is copied into
    // the string first.
    if (name != nullptr) {
        s.name = name;
        CoTaskMemFree(name);
    }
    return s;
}

// SetUp runs the base set-up before it makes the server, and TearDown goes in reverse, so the
// server pointer is released before the base cleans up.
class GroupStateTest : public tessel::test::ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        server = tessel::test::NewServer();
        ASSERT_TRUE(server);
    }
    void TearDown() override {
        server.Reset();
        ComTest::TearDown();
    }

    // A group with every AddGroup argument set.
    tessel::test::AddedGroup AddFullGroup(LPCWSTR name, BOOL active = TRUE) {
        // The result of the call is handed back in hr rather than checked here, so that the
        // calling test can stop with ASSERT.
        tessel::test::AddedGroup added;
        LONG bias = -60;
        FLOAT deadband = 2.5f;
        added.hr =
            server->AddGroup(name, active, 250, 77, &bias, &deadband, 0x407, &added.hServerGroup,
                             &added.dwRevisedUpdateRate, IID_IOPCGroupStateMgt,
                             reinterpret_cast<LPUNKNOWN*>(added.group.put()));
        return added;
    }

    ComPtr<IOPCServer> server;
};

TEST_F(GroupStateTest, GetStateReportsWhatAddGroupGave) {
    auto added = AddFullGroup(u"Boiler");
    ASSERT_EQ(added.hr, S_OK);
    const GroupState s = ReadState(added.group.Get());
    EXPECT_EQ(s.rate, 250u);
    EXPECT_EQ(s.active, TRUE);
    EXPECT_EQ(s.name, u"Boiler");
    EXPECT_EQ(s.timeBias, -60);
    EXPECT_FLOAT_EQ(s.deadband, 2.5f);
    EXPECT_EQ(s.lcid, 0x407u);
    EXPECT_EQ(s.hClient, 77u);
    EXPECT_EQ(s.hServer, added.hServerGroup);

    // Without the optional pointers the defaults are kept.
    auto plain = AddGroup(server.Get(), u"Plain");
    ASSERT_EQ(plain.hr, S_OK);
    const GroupState p = ReadState(plain.group.Get());
    // AddGroup got null for the bias and the deadband. A result of 0, not the -1 that ReadState
    // starts from, shows that the defaults were really reported.
    EXPECT_EQ(p.timeBias, 0);
    EXPECT_EQ(p.deadband, 0.0f);
}

TEST_F(GroupStateTest, GetStateSkipsNullPointers) {
    auto added = AddGroup(server.Get(), u"Quiet");
    ASSERT_EQ(added.hr, S_OK);
    EXPECT_EQ(added.group->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
              S_OK);
}

TEST_F(GroupStateTest, SetStateRoundTrip) {
    // The group starts inactive at 1000 ms, so the rate and active flag set below both differ from
    // what it already has.
    auto added = AddGroup(server.Get(), u"Round", 1000, FALSE);
    ASSERT_EQ(added.hr, S_OK);
    DWORD requested = 333;
    DWORD revised = 0;
    BOOL active = TRUE;
    LONG bias = 120;
    FLOAT deadband = 150.0f;  // stored unchecked
    DWORD lcid = 0x409;
    OPCHANDLE hClient = 4242;
    ASSERT_EQ(
        added.group->SetState(&requested, &revised, &active, &bias, &deadband, &lcid, &hClient),
        S_OK);
    EXPECT_EQ(revised, 333u);
    const GroupState s = ReadState(added.group.Get());
    EXPECT_EQ(s.rate, 333u);
    EXPECT_EQ(s.active, TRUE);
    EXPECT_EQ(s.timeBias, 120);
    EXPECT_FLOAT_EQ(s.deadband, 150.0f);
    EXPECT_EQ(s.lcid, 0x409u);
    EXPECT_EQ(s.hClient, 4242u);
    EXPECT_EQ(s.hServer, added.hServerGroup) << "the server handle never changes";

    // Only the revised rate: nothing changes, the current rate is reported.
    DWORD again = 0;
    // The variable starts at 0, so reading 333 shows that the call wrote it.
    ASSERT_EQ(added.group->SetState(nullptr, &again, nullptr, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(again, 333u);

    // Deactivation is a state change like any other.
    active = FALSE;
    ASSERT_EQ(added.group->SetState(nullptr, &again, &active, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(ReadState(added.group.Get()).active, FALSE);
}

// One row of the rate table: the rate asked for, the rate expected back and the result code that
// goes with it.
struct SetRateCase {
    DWORD requested;
    DWORD revised;
    HRESULT hr;
};

class SetStateRateTest : public GroupStateTest,
                         public ::testing::WithParamInterface<SetRateCase> {};

TEST_P(SetStateRateTest, RatesBelowTenAreRaisedAndReported) {
    const SetRateCase& c = GetParam();
    auto added = AddGroup(server.Get(), nullptr);
    ASSERT_EQ(added.hr, S_OK);
    DWORD requested = c.requested;
    DWORD revised = 0;
    // Activation at the same time changes nothing about the answer.
    BOOL active = TRUE;
    EXPECT_EQ(
        added.group->SetState(&requested, &revised, &active, nullptr, nullptr, nullptr, nullptr),
        c.hr);
    EXPECT_EQ(revised, c.revised);
    // The group keeps the revised rate, not the requested one: a request for 5 answers 10 with
    // OPC_S_UNSUPPORTEDRATE, which is a success code, and GetState then reports 10.
    EXPECT_EQ(ReadState(added.group.Get()).rate, c.revised);
}

// The rows cover zero, a value below the limit, the limit itself and a value well above it. A
// request for exactly 10 counts as supported and gives plain S_OK.
INSTANTIATE_TEST_SUITE_P(Rates, SetStateRateTest,
                         ::testing::Values(SetRateCase{0, 10, OPC_S_UNSUPPORTEDRATE},
                                           SetRateCase{5, 10, OPC_S_UNSUPPORTEDRATE},
                                           SetRateCase{10, 10, S_OK},
                                           SetRateCase{2000, 2000, S_OK}));

TEST_F(GroupStateTest, SetStateNeedsTheRevisedRatePointer) {
    auto added = AddGroup(server.Get(), u"Strict");
    ASSERT_EQ(added.hr, S_OK);
    DWORD requested = 100;
    EXPECT_EQ(
        added.group->SetState(&requested, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        E_POINTER);
    // The request was for 100, so a rate still at 1000 shows that the call was refused before
    // anything was stored.
    EXPECT_EQ(ReadState(added.group.Get()).rate, 1000u) << "nothing changed";
}

TEST_F(GroupStateTest, SetNameRules) {
    auto a = AddGroup(server.Get(), u"Alpha");
    auto b = AddGroup(server.Get(), u"Beta");
    ASSERT_EQ(a.hr, S_OK);
    ASSERT_EQ(b.hr, S_OK);

    EXPECT_EQ(a.group->SetName(u"Alpha"), S_OK) << "its own name";
    EXPECT_EQ(a.group->SetName(u"Beta"), OPC_E_DUPLICATENAME);
    // A refused rename must leave the old name in place.
    EXPECT_EQ(GroupName(a.group.Get()), u"Alpha");
    EXPECT_EQ(a.group->SetName(nullptr), E_POINTER);

    EXPECT_EQ(a.group->SetName(u"Gamma"), S_OK);
    EXPECT_EQ(GroupName(a.group.Get()), u"Gamma");
    ComPtr<IUnknown> found;
    EXPECT_EQ(server->GetGroupByName(u"Gamma", IID_IUnknown, found.put()), S_OK);
    // Lookup by name follows the rename at once: Gamma is found and Alpha no longer is.
    EXPECT_EQ(server->GetGroupByName(u"Alpha", IID_IUnknown, found.put()), E_INVALIDARG);
    // The old name is free; an empty name is accepted.
    EXPECT_EQ(b.group->SetName(u"Alpha"), S_OK);
    // SetName takes the empty string as a real name, whereas CloneGroup treats it as no name and
    // generates one.
    EXPECT_EQ(b.group->SetName(u""), S_OK);
    EXPECT_EQ(GroupName(b.group.Get()), u"");
    // Names differing only in case are different names.
    EXPECT_EQ(b.group->SetName(u"GAMMA"), S_OK);
}

TEST_F(GroupStateTest, CloneCopiesTheStateButIsInactive) {
    // The source is active, so an inactive clone cannot simply have copied the flag.
    auto source = AddFullGroup(u"Source", TRUE);
    ASSERT_EQ(source.hr, S_OK);
    ComPtr<IOPCGroupStateMgt> clone;
    ASSERT_EQ(source.group->CloneGroup(u"Copy", IID_IOPCGroupStateMgt,
                                       reinterpret_cast<LPUNKNOWN*>(clone.put())),
              S_OK);
    ASSERT_TRUE(clone);
    const GroupState from = ReadState(source.group.Get());
    const GroupState to = ReadState(clone.Get());
    EXPECT_EQ(to.name, u"Copy");
    EXPECT_EQ(to.active, FALSE);
    EXPECT_EQ(to.rate, from.rate);
    EXPECT_EQ(to.timeBias, from.timeBias);
    EXPECT_FLOAT_EQ(to.deadband, from.deadband);
    EXPECT_EQ(to.lcid, from.lcid);
    // The client handle is copied, so both groups report 77, while the server handle must be the
    // clone's own because RemoveGroup below picks the group by it.
    EXPECT_EQ(to.hClient, from.hClient);
    EXPECT_NE(to.hServer, from.hServer);
    EXPECT_NE(to.hServer, 0u);

    // The clone is a registered group of the same server.
    ComPtr<IOPCGroupStateMgt> found;
    ASSERT_EQ(server->GetGroupByName(u"Copy", IID_IOPCGroupStateMgt,
                                     reinterpret_cast<LPUNKNOWN*>(found.put())),
              S_OK);
    EXPECT_TRUE(tessel::IsSameObject(found.Get(), clone.Get()));
    // Removal succeeds although clone and found still hold references to the group.
    EXPECT_EQ(server->RemoveGroup(to.hServer, FALSE), S_OK);
}

TEST_F(GroupStateTest, CloneWithoutANameGetsAGeneratedOne) {
    auto source = AddGroup(server.Get(), nullptr);  // Group1
    ASSERT_EQ(source.hr, S_OK);
    // The casts give both list entries the same type, without which the braced list could not be
    // deduced.
    for (LPCWSTR name : {static_cast<LPCWSTR>(nullptr), static_cast<LPCWSTR>(u"")}) {
        ComPtr<IOPCGroupStateMgt> clone;
        ASSERT_EQ(source.group->CloneGroup(name, IID_IOPCGroupStateMgt,
                                           reinterpret_cast<LPUNKNOWN*>(clone.put())),
                  S_OK);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the name begins with Group.
        EXPECT_EQ(GroupName(clone.Get()).rfind(u"Group", 0), 0u);
        EXPECT_NE(GroupName(clone.Get()), u"Group1");
    }
}

// State changes from several client threads while the update thread runs
// at the fastest rate: every call answers, and the last word stands.
TEST_F(GroupStateTest, ConcurrentStateChanges) {
    auto added = AddGroup(server.Get(), u"Busy", 10, TRUE);
    ASSERT_EQ(added.hr, S_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable changes; the rest is
        // captured by reference and outlives the threads, which are joined below.
        clients.emplace_back([&, t] {
            // COM is initialised per thread, and only a successful call may be balanced by
            // CoUninitialize.
            const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
            for (int i = 0; i < 200; ++i) {
                DWORD rate = 10 + static_cast<DWORD>(t);
                DWORD revised = 0;
                // The flag flips on each pass, and neighbouring threads start opposite: at i = 0,
                // thread 0 deactivates the group while thread 1 activates it.
                BOOL active = (i + t) % 2;
                FLOAT deadband = static_cast<FLOAT>(i);
                if (FAILED(added.group->SetState(&rate, &revised, &active, nullptr, &deadband,
                                                 nullptr, nullptr))) {
                    ++failures;
                }
                DWORD read = 0;
                LPWSTR name = nullptr;
                if (added.group->GetState(&read, nullptr, &name, nullptr, nullptr, nullptr, nullptr,
                                          nullptr) != S_OK) {
                    ++failures;
                }
                // Freeing null does nothing, so this also holds when GetState gave no name.
                CoTaskMemFree(name);
            }
            if (com) CoUninitialize();
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(failures.load(), 0);
    // Which thread writes last is not fixed, so any of their rates, 10 to 13, is a valid outcome.
    const DWORD rate = ReadState(added.group.Get()).rate;
    EXPECT_GE(rate, 10u);
    EXPECT_LE(rate, 13u);
}

TEST_F(GroupStateTest, GroupAnswersOnlyItsInterfaces) {
    auto added = AddGroup(server.Get(), u"Ifaces");
    ASSERT_EQ(added.hr, S_OK);
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(added.group->QueryInterface(IID_IUnknown, unknown.put_void()), S_OK);
    for (const IID* iid : {&IID_IOPCPublicGroupStateMgt, &IID_IOPCServer}) {
        // The pointer starts non-null to show that a refused QueryInterface clears it, as COM
        // requires.
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(added.group->QueryInterface(*iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
}

}  // namespace
