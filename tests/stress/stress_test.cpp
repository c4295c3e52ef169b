// Stress test of the server under concurrent clients: several client
// threads share one server object created by ProgID (with the simulation
// driver) and for a few seconds create, use and remove groups in every way
// the workers know (stress_worker.h), through the OPC DA 1.0, 2.0 and 3.0
// interfaces.  A watchdog ends the run when a thread stops moving.
// Afterwards every accepted asynchronous transaction (IOPCAsyncIO2 and
// IOPCAsyncIO3) must have been completed exactly once or cancelled with
// its notice, every sink must have been released, the registry must hold
// only the groups left in it on purpose, and once the server is released
// the module must agree to be unloaded.  Beside them runs the slow-driver lane
// (stress_slow_lane.h): a server of its own whose device answers slowly,
// with a client working the group while its device is busy.
//
// Tuning through the environment:
//   TESSEL_STRESS_SECONDS        load per run (default 3)
//   TESSEL_STRESS_THREADS        client threads (default 8)
//   TESSEL_STRESS_STALL_SECONDS  watchdog limit (default 30)
//   TESSEL_STRESS_SEED           base seed (default: from the clock; printed)
//   TESSEL_STRESS_ADMIN          0: no driver changes during the load (default 1)
//   TESSEL_STRESS_REPORT         file to which the figures line is appended
//   TESSEL_STRESS_LATENCY_MS     the slow lane's device latency (default 20;
//                                0 leaves the lane out)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress_client.h"
#include "stress_da10.h"
#include "stress_ledger.h"
#include "stress_slow_lane.h"
#include "stress_watchdog.h"
#include "stress_worker.h"
#include "support/item_helpers.h"
#include "support/opc_helpers.h"
#include "support/server_fixture.h"
#include "tessel/server.h"

#ifndef TESSEL_STRESS_FLAVOUR
#define TESSEL_STRESS_FLAVOUR "plain"
#endif

namespace {

using namespace tessel::stress;
using tessel::ComPtr;
using tessel::MakeComObject;
using Clock = std::chrono::steady_clock;

unsigned long EnvNumber(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return end != nullptr && *end == '\0' ? value : fallback;
}

// Polls pred every 10 ms for at most timeout.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void Report(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    const char* path = std::getenv("TESSEL_STRESS_REPORT");
    if (path == nullptr || *path == '\0') return;
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

// A group the client keeps after releasing the server: created with work
// queued, it must answer E_FAIL once its server is gone and must still go
// cleanly at its own last release.
struct OrphanGroup {
    ComPtr<IUnknown> group;
    std::shared_ptr<GroupRecord> record;

    void Create(StressContext& context) {
        const OPCHANDLE tag = 999;  // below the workers' tags
        OPCHANDLE hServer = 0;
        DWORD dwRevised = 0;
        ASSERT_EQ(context.server->AddGroup(u"orphan", TRUE, 20, tag, nullptr, nullptr, 0x409,
                                           &hServer, &dwRevised, IID_IUnknown, group.put()),
                  S_OK);
        record = std::make_shared<GroupRecord>(tag, hServer, nullptr);
        auto container = group.As<IConnectionPointContainer>();
        ComPtr<IConnectionPoint> point;
        ASSERT_TRUE(container);
        ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, point.put()), S_OK);
        auto sink = MakeComObject<StressSink>(context, record, true, SinkBehaviour::Plain, S_OK, 1);
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
        const tessel::test::AddedItems added =
            tessel::test::AddItems(group.As<IOPCItemMgt>().Get(), {{u"R1"}, {u"C1"}, {u"W10"}});
        ASSERT_EQ(added.hr, S_OK);
        const std::vector<OPCHANDLE>& handles = added.handles;
        record->SetHandles(handles);
        for (int i = 0; i < 50; ++i) {
            AsyncRead(context, group.Get(), tag, handles);
            AsyncRefresh(context, group.Get(), tag, OPC_DS_DEVICE);
        }
    }

    // After the server's release.
    void CheckGone(StressContext& context) {
        const std::vector<OPCHANDLE> handles = record->Borrow().handles;
        EXPECT_EQ(SyncRead(group.Get(), OPC_DS_CACHE, handles), E_FAIL);
        EXPECT_EQ(AsyncRead(context, group.Get(), record->tag, handles), 0u);
        EXPECT_EQ(SetGroupState(group.Get(), 50, 1), E_FAIL);
        EXPECT_EQ(group.As<IOPCAsyncIO2>()->Cancel2(1), S_OK);
        group.Reset();
        context.ledger.EndGroup(record->tag, false);  // its queue went with the server
    }
};

class StressTest : public tessel::test::ComTest {};

TEST_F(StressTest, ConcurrentClientsLoseNothingAndLeakNothing) {
    if (!tessel::test::HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
    const unsigned long seconds = EnvNumber("TESSEL_STRESS_SECONDS", 3);
    const unsigned threads = static_cast<unsigned>(EnvNumber("TESSEL_STRESS_THREADS", 8));
    const unsigned long stall = EnvNumber("TESSEL_STRESS_STALL_SECONDS", 30);
    const unsigned seed = static_cast<unsigned>(EnvNumber(
        "TESSEL_STRESS_SEED", static_cast<unsigned long>(Clock::now().time_since_epoch().count())));
    std::printf("stress: seed=%u (TESSEL_STRESS_SEED repeats a run)\n", seed);

    StressContext context;
    GroupPool pool;
    context.pool = &pool;
    {
        tessel::test::SimServer sim = tessel::test::SimServer::Start();
        ASSERT_TRUE(sim) << sim.error;
        context.server = sim.server;
    }  // the server keeps its driver; our admin and driver references go

    Watchdog dog{std::chrono::seconds(stall)};
    std::vector<Lane*> lanes;
    for (unsigned i = 0; i < threads; ++i)
        lanes.push_back(&dog.AddLane("worker " + std::to_string(i)));
    Lane& adminLane = dog.AddLane("admin");
    Lane& slowClientLane = dog.AddLane("slow client");
    Lane& slowDeviceLane = dog.AddLane("slow device");
    Lane& main = dog.AddLane("main");
    main.Park("waiting for the workers");
    dog.Start();

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    std::vector<WorkerFigures> figures(threads);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            const bool bCom = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
            figures[i] = RunWorker(context, *lanes[i], seed + i, deadline);
            if (bCom) CoUninitialize();
        });
    }
    unsigned long driverChanges = 0;
    const bool bAdmin = EnvNumber("TESSEL_STRESS_ADMIN", 1) != 0;
    std::thread admin([&] {
        const bool bCom = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        if (bAdmin) {
            driverChanges = RunAdmin(context.server.Get(), deadline, seed - 1,
                                     [&](const char* action) { adminLane.Step(action); });
        }
        adminLane.Park("finished");
        if (bCom) CoUninitialize();
    });
    const LONG latency = static_cast<LONG>(EnvNumber("TESSEL_STRESS_LATENCY_MS", 20));
    SlowLaneFigures slow;
    std::thread slowLane([&] {
        const bool bCom = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        if (latency > 0) {
            slow = RunSlowLane(slowClientLane, slowDeviceLane, seed + 1000, latency, deadline);
        } else {
            slowClientLane.Park("left out");
            slowDeviceLane.Park("left out");
        }
        if (bCom) CoUninitialize();
    });
    std::this_thread::sleep_until(deadline);
    context.bStopping.store(true);  // sinks start no new transactions
    for (auto& worker : workers) worker.join();
    admin.join();
    slowLane.join();
    for (const std::string& fault : slow.faults) ADD_FAILURE() << "slow lane: " << fault;
    if (latency > 0) {
        EXPECT_EQ(slow.asyncFinished, slow.asyncAccepted) << "slow lane: requests left open";
        EXPECT_EQ(slow.driverItemsLeft, 0) << "slow lane: driver items left behind";
        EXPECT_GT(slow.clientCalls, 0u);
        char line[256];
        std::snprintf(line, sizeof line,
                      "stress: build=%s slow_lane latency_ms=%ld client_calls=%llu "
                      "device_calls=%llu async_accepted=%llu async_finished=%llu",
                      TESSEL_STRESS_FLAVOUR, static_cast<long>(latency),
                      static_cast<unsigned long long>(slow.clientCalls),
                      static_cast<unsigned long long>(slow.deviceCalls),
                      static_cast<unsigned long long>(slow.asyncAccepted),
                      static_cast<unsigned long long>(slow.asyncFinished));
        Report(line);
    }
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Only the groups left behind on purpose are still registered.
    main.Step("GetStatus");
    std::uint64_t leftBehind = 0;
    for (const auto& f : figures) leftBehind += f.leftBehind;
    EXPECT_EQ(tessel::test::ServerGroupCount(context.server.Get()), leftBehind);

    // The driver holds exactly the items of the groups still registered:
    // none was lost or left behind by a removal, a shutdown or a driver
    // change racing with item management.  Groups removed while a sink or a
    // late callback still held them go a moment later, and their items with
    // them; a registration that leaked would stay for good.
    main.Step("count driver items");
    long groupItems = 0;
    for (const auto& f : figures) groupItems += static_cast<long>(f.leftBehindItems);
    {
        ComPtr<IServerAdmin> admin = context.server.As<IServerAdmin>();
        ComPtr<IDispatch> driver;
        ASSERT_TRUE(admin);
        ASSERT_EQ(admin->GetDriverDispatch(driver.put()), S_OK);
        auto driverItems = [&] { return tessel::test::GetLong(driver.Get(), u"ItemCount"); };
        Eventually([&] { return driverItems() == groupItems; }, std::chrono::seconds(10));
        EXPECT_EQ(driverItems(), groupItems)
            << "items in the " << leftBehind << " registered groups";
    }

    // The server goes with the groups still in it, and one the client
    // still holds.
    main.Step("orphan group");
    OrphanGroup orphan;
    orphan.Create(context);
    main.Step("release server");
    context.server.Reset();
    main.Step("orphan group: calls and release");
    if (orphan.group) orphan.CheckGone(context);
    main.Park("waiting for sinks and module (bounded)");
    EXPECT_TRUE(Eventually([] { return StressSink::Alive() == 0; }, std::chrono::seconds(10)))
        << StressSink::Alive() << " sinks still referenced";
    EXPECT_TRUE(Eventually([] { return StreamSink::Alive() == 0; }, std::chrono::seconds(10)))
        << StreamSink::Alive() << " OPC DA 1.0 stream sinks still referenced";
    EXPECT_EQ(StreamSink::BadStreams(), 0u) << "streams that do not fit their block";
    const std::string modulePath = tessel::test::ServerModulePath();
    EXPECT_TRUE(Eventually(
        [&] { return tessel::test::CallModuleExport(modulePath, "DllCanUnloadNow") == S_OK; },
        std::chrono::seconds(10)))
        << "DllCanUnloadNow of the server module still answers S_FALSE";
    EXPECT_TRUE(Eventually(
        [] {
            return tessel::test::CallModuleExport(tessel::test::SimDriverModulePath(),
                                                  "DllCanUnloadNow") == S_OK;
        },
        std::chrono::seconds(10)))
        << "the driver module is still in use";
    dog.Stop();

    // Every accepted transaction completed exactly once or was cancelled
    // with its notice (groups removed with work queued excepted).
    for (const std::string& fault : context.ledger.Verify()) ADD_FAILURE() << fault;

    const LedgerFigures tx = context.ledger.Figures();
    const StressCounters& c = context.counters;
    char line[1024];
    int used = std::snprintf(
        line, sizeof line,
        "stress: build=%s threads=%u seconds=%.1f operations=%llu groups_created=%llu "
        "forced_removals=%llu released_in_callback=%llu async_accepted=%llu "
        "async_rejected=%llu async_completed=%llu cancel_requests=%llu cancelled=%llu "
        "dropped_with_group=%llu callbacks=%llu updates=%llu reentrant_calls=%llu "
        "da10_streams=%llu driver_changes=%lu",
        TESSEL_STRESS_FLAVOUR, threads, loadSeconds,
        static_cast<unsigned long long>(c.operations.load()),
        static_cast<unsigned long long>(c.groupsCreated.load()),
        static_cast<unsigned long long>(c.forcedRemovals.load()),
        static_cast<unsigned long long>(c.releasedInCallback.load()),
        static_cast<unsigned long long>(tx.accepted), static_cast<unsigned long long>(tx.rejected),
        static_cast<unsigned long long>(tx.completed),
        static_cast<unsigned long long>(tx.cancelRequested),
        static_cast<unsigned long long>(tx.cancelled), static_cast<unsigned long long>(tx.dropped),
        static_cast<unsigned long long>(c.callbacks.load()),
        static_cast<unsigned long long>(c.updates.load()),
        static_cast<unsigned long long>(c.reentrantCalls.load()),
        static_cast<unsigned long long>(StreamSink::Streams()), driverChanges);
    auto n = [](const std::atomic<std::uint64_t>& value) {
        return static_cast<unsigned long long>(value.load());
    };
    std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used),
                  " da3_calls=%llu da3_async_accepted=%llu da3_async_finished=%llu "
                  "keep_alives=%llu vqt_refused=%llu browse_pages=%llu browse_abandoned=%llu "
                  "cp_refused=%llu cp_lost=%llu sampling_calls=%llu repeated_handles=%llu "
                  "queue_overflows=%llu",
                  n(c.da3Calls), static_cast<unsigned long long>(tx.da3Accepted),
                  static_cast<unsigned long long>(tx.da3Finished), n(c.keepAlives), n(c.vqtRefused),
                  n(c.browsePages), n(c.browseAbandoned), n(c.continuationsRefused),
                  n(c.continuationsLost), n(c.samplingCalls), n(c.repeatedHandles),
                  n(c.queueOverflows));
    Report(line);
    EXPECT_GT(c.da3Calls.load(), 0u);
    EXPECT_GT(tx.da3Finished, 0u);
    EXPECT_GT(tx.completed, 0u);
}

}  // namespace
