// The server object as a whole: GetStatus, the interfaces it answers, its
// connection points, and the registry under concurrent clients.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/opc_helpers.h"
#include "support/server_test.h"
#include "tessel/opcerror.h"
#include "tessel/server.h"

namespace {

using tessel::ComPtr;
using tessel::test::AddGroup;

// OPCSERVERSTATUS in task memory, freed with its vendor text.
struct Status {
    // Public so that tests can pass its address to GetStatus. Fill each instance only once: a
    // second call would overwrite the pointer and leak the first block.
    OPCSERVERSTATUS* p = nullptr;
    ~Status() {
        // Stays null when GetStatus failed and the test returned early. The vendor text has to go
        // first, because its pointer is read from the block freed after it.
        if (p != nullptr) {
            CoTaskMemFree(p->szVendorInfo);
            CoTaskMemFree(p);
        }
    }
    // There is no null check, so assert that GetStatus succeeded before using the arrow.
    OPCSERVERSTATUS* operator->() const { return p; }
};

ULONGLONG ToU64(const FILETIME& ft) {
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    // High 1 and low 5 give 4294967301.
    return static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

class ServerObjectTest : public tessel::test::ServerTest {};

TEST_F(ServerObjectTest, StatusOfAFreshServer) {
    Status status;
    ASSERT_EQ(server->GetStatus(&status.p), S_OK);
    ASSERT_NE(status.p, nullptr);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_NOCONFIG);
    EXPECT_EQ(status->dwGroupCount, 0u);
    EXPECT_EQ(status->dwBandWidth, 0u);
    EXPECT_EQ(ToU64(status->ftLastUpdateTime), 0u);
    EXPECT_EQ(status->wMajorVersion, 1);
    EXPECT_EQ(status->wMinorVersion, 0);
    EXPECT_EQ(status->wBuildNumber, 3);
    ASSERT_NE(status->szVendorInfo, nullptr);
    EXPECT_NE(std::u16string(status->szVendorInfo), u"");
    EXPECT_NE(ToU64(status->ftStartTime), 0u);
    // Equal times are allowed, since both may fall within one tick of the clock.
    EXPECT_LE(ToU64(status->ftStartTime), ToU64(status->ftCurrentTime));

    EXPECT_EQ(server->GetStatus(nullptr), E_POINTER);
}

TEST_F(ServerObjectTest, StatusCountsRegisteredGroupsOnly) {
    auto a = AddGroup(server.Get(), nullptr);
    auto b = AddGroup(server.Get(), nullptr);
    ASSERT_EQ(a.hr, S_OK);
    ASSERT_EQ(b.hr, S_OK);
    {
        Status status;
        ASSERT_EQ(server->GetStatus(&status.p), S_OK);
        EXPECT_EQ(status->dwGroupCount, 2u);
    }
    // The client keeps its reference to the removed group, so the drop from 2 to 1 shows that the
    // count follows the registry and not the living objects.
    ASSERT_EQ(server->RemoveGroup(a.hServerGroup, FALSE), S_OK);
    Status status;
    ASSERT_EQ(server->GetStatus(&status.p), S_OK);
    EXPECT_EQ(status->dwGroupCount, 1u);
}

TEST_F(ServerObjectTest, ServersShareTheModuleStartTime) {
    Status first;
    ASSERT_EQ(server->GetStatus(&first.p), S_OK);
    // The pause makes a start time taken per server object differ from the first one, and moves
    // the clock on far enough for the strict comparison of current times.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ComPtr<IOPCServer> later = tessel::test::NewServer();
    ASSERT_TRUE(later);
    Status second;
    ASSERT_EQ(later->GetStatus(&second.p), S_OK);
    EXPECT_EQ(ToU64(first->ftStartTime), ToU64(second->ftStartTime));
    EXPECT_GT(ToU64(second->ftCurrentTime), ToU64(first->ftCurrentTime));
}

TEST_F(ServerObjectTest, AnswersItsInterfacesAndNoOthers) {
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(server->QueryInterface(IID_IUnknown, unknown.put_void()), S_OK);
    // COM compares objects by their IUnknown pointer. The casts to void* compare the bare
    // addresses, without a conversion between interface types.
    EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(server.Get()))
        << "IOPCServer is the identity";
    ComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(server->QueryInterface(IID_IConnectionPointContainer, container.put_void()), S_OK);

    for (const IID* iid : {&IID_IOPCServerPublicGroups, &IID_IOPCGroupStateMgt, &IID_IDispatch}) {
        // Starts non-null to show that a refused QueryInterface clears the output, as COM
        // requires.
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(server->QueryInterface(*iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
}

TEST_F(ServerObjectTest, ConnectionPointsForShutdownAndServerEvents) {
    auto container = server.As<IConnectionPointContainer>();
    ASSERT_TRUE(container);
    for (const IID* iid : {&IID_IOPCShutdown, &IID_IServerEvents}) {
        ComPtr<IConnectionPoint> point;
        ASSERT_EQ(container->FindConnectionPoint(*iid, point.put()), S_OK);
        IID reported{};
        // Finding a point is not enough: it must also name the interface it was looked up by, so
        // two points that were swapped would be noticed.
        ASSERT_EQ(point->GetConnectionInterface(&reported), S_OK);
        EXPECT_EQ(reported, *iid);
    }
    ComPtr<IConnectionPoint> none;
    EXPECT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, none.put()),
              CONNECT_E_NOCONNECTION);
    EXPECT_FALSE(none);
}

// Clients add, rename, look up and remove groups on many threads while the
// groups' update threads run; every group ends up accounted for.
TEST_F(ServerObjectTest, ConcurrentClientsKeepTheRegistryConsistent) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the threads run. The rest is captured by
        // reference and outlives the threads, which are joined below.
        clients.emplace_back([&, t] {
            // COM is initialized per thread. A thread that fails here returns before
            // CoUninitialize, which keeps the two calls paired.
            if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
                ++failures;
                return;
            }
            for (int i = 0; i < kRounds; ++i) {
                // A generated name cannot clash, and 10 is the lowest rate that is not revised, so
                // anything but S_OK is a real failure. Active groups at that rate keep their
                // update threads busy during the test.
                auto added = AddGroup(server.Get(), nullptr, 10, TRUE);
                if (added.hr != S_OK) {
                    ++failures;
                    continue;
                }
                // Gives "TA" for thread 0 up to "TF" for thread 5. Each thread removes its group
                // before the next round, so its own name is always free and both the rename and
                // the lookup must succeed.
                const std::u16string mine =
                    u"T" + std::u16string(1, static_cast<char16_t>(u'A' + t));
                if (added.group->SetName(mine.c_str()) != S_OK) ++failures;
                ComPtr<IUnknown> found;
                if (server->GetGroupByName(mine.c_str(), IID_IUnknown, found.put()) != S_OK) {
                    ++failures;
                }
                // Everybody contends for one shared name: it is taken at most once.
                added.group->SetName(u"Shared");
                // The group count changes under the other threads, so it is not checked; the call
                // is here to read the registry while others modify it.
                OPCSERVERSTATUS* status = nullptr;
                if (server->GetStatus(&status) == S_OK) {
                    CoTaskMemFree(status->szVendorInfo);
                    CoTaskMemFree(status);
                }
                // Even rounds remove without force, odd rounds with it. By now the group may be
                // called "Shared", but the handle still finds it, and `found` holds a second
                // reference during the removal.
                if (server->RemoveGroup(added.hServerGroup, i % 2) != S_OK) ++failures;
            }
            // The interface pointers of each round are released when its loop body ends, so this
            // thread holds none by this point.
            CoUninitialize();
        });
    }
    for (auto& c : clients) c.join();
    // The threads only count failures; the assertion is made here, after the join.
    EXPECT_EQ(failures.load(), 0);

    Status status;
    ASSERT_EQ(server->GetStatus(&status.p), S_OK);
    // Up to 240 groups were added, 40 by each of 6 threads, and each one was removed by the thread
    // that made it.
    EXPECT_EQ(status->dwGroupCount, 0u);
}

// Two groups renamed to one name at the same time: exactly one gets it.
TEST_F(ServerObjectTest, ConcurrentRenamesNeverDuplicateAName) {
    // A single round could easily run the two renames one after the other; repeating it gives them
    // more chances to overlap.
    for (int round = 0; round < 50; ++round) {
        auto a = AddGroup(server.Get(), nullptr);
        auto b = AddGroup(server.Get(), nullptr);
        ASSERT_EQ(a.hr, S_OK);
        ASSERT_EQ(b.hr, S_OK);
        // Each thread writes only its own result, and both are read after the joins, so no lock is
        // needed.
        HRESULT hrA = E_FAIL;
        HRESULT hrB = E_FAIL;
        std::thread ta([&] { hrA = a.group->SetName(u"Target"); });
        std::thread tb([&] { hrB = b.group->SetName(u"Target"); });
        ta.join();
        tb.join();
        // Two successes would mean a duplicate name, and two refusals would mean that the rivals
        // blocked each other. Which group wins is left open.
        EXPECT_TRUE((hrA == S_OK && hrB == OPC_E_DUPLICATENAME) ||
                    (hrA == OPC_E_DUPLICATENAME && hrB == S_OK))
            << std::hex << hrA << " " << hrB;
        // Removing the winner frees "Target" for the next round; otherwise both renames there
        // would be refused.
        ASSERT_EQ(server->RemoveGroup(a.hServerGroup, TRUE), S_OK);
        ASSERT_EQ(server->RemoveGroup(b.hServerGroup, TRUE), S_OK);
    }
}

}  // namespace
