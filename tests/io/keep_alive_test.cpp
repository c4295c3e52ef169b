// IOPCGroupStateMgt2 of the group: the revised keep-alive time, the empty
// OnDataChange of a quiet subscription, none while the group or its
// callbacks are off or while data flows, as a client sees them through the
// server on the real clock: short keep-alive times and generous waits, no
// assertion on a duration.  The exact schedule is tested on a clock the
// test moves, in tests/group/update_schedule_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async_test_support.h"
#include "support/data_sinks.h"
#include "support/item_helpers.h"
#include "support/server_fixture.h"
#include "tessel/opcda3.h"

namespace tessel::test::asyncio {
namespace {

bool IsKeepAlive(const CallbackCall& c) {
    return c.kind == CallbackKind::DataChange && c.dwTransid == 0 && c.clientHandles.empty();
}

std::size_t KeepAlives(const RecordingCallback& sink) {
    std::size_t n = 0;
    for (const auto& c : sink.Calls()) n += IsKeepAlive(c) ? 1 : 0;
    return n;
}

class KeepAliveTest : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        if (!HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
        sim = SimServer::Start();
        ASSERT_TRUE(sim) << sim.error;
        sink = MakeComObject<RecordingCallback>();
        sink->bRecordUpdates = true;
    }
    void TearDown() override {
        sink.Reset();
        sim = SimServer{};
        ComTest::TearDown();
    }
    // Waits until the sink has seen `n` keep-alives in all.
    bool WaitKeepAlives(std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + kCallbackWait;
        while (std::chrono::steady_clock::now() < end) {
            if (KeepAlives(*sink) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    SimServer sim;
    ComPtr<RecordingCallback> sink;
};

TEST_F(KeepAliveTest, SetKeepAliveRevisesAndGetKeepAliveReportsTheTimeInForce) {
    auto state = sim.AddGroup().As<IOPCGroupStateMgt2>();
    ASSERT_TRUE(state);
    DWORD current = 0xDEAD;
    ASSERT_EQ(state->GetKeepAlive(&current), S_OK);
    EXPECT_EQ(current, 0u) << "none before SetKeepAlive";
    struct Case {
        DWORD requested;
        HRESULT hr;
        DWORD revised;
    };
    const Case cases[] = {
        {1, OPC_S_UNSUPPORTEDRATE, 10}, {10, S_OK, 10}, {60000, S_OK, 60000},
        {0xFFFFFFFF, S_OK, 0xFFFFFFFF}, {0, S_OK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        DWORD revised = 0xDEAD;
        EXPECT_EQ(state->SetKeepAlive(c.requested, &revised), c.hr);
        EXPECT_EQ(revised, c.revised);
        ASSERT_EQ(state->GetKeepAlive(&current), S_OK);
        EXPECT_EQ(current, c.revised);
    }
}

TEST_F(KeepAliveTest, AQuietSubscriptionGetsEmptyCallbacksOnlyWhileOn) {
    // An active group whose item is scanned once (its next scan is an hour
    // away), so nothing but keep-alives reaches the sink after the first
    // change pass.
    auto group = sim.AddGroup(TRUE, 3600000);
    ASSERT_EQ(AddItems(group.Get(), {{u"R1"}}).hr, S_OK);
    ASSERT_NE(AdviseDataSink(group.Get(), sink->GetUnknown()), 0u);
    auto state = group.As<IOPCGroupStateMgt2>();
    auto async = group.As<IOPCAsyncIO2>();
    DWORD revised = 0;
    ASSERT_EQ(state->SetKeepAlive(30, &revised), S_OK);

    ASSERT_TRUE(WaitKeepAlives(2));
    // Keep-alives are no scan turns: the group still scans at its rate.
    const LONG reads = GetLong(sim.driver.Get(), u"ReadCalls");
    ASSERT_TRUE(WaitKeepAlives(KeepAlives(*sink) + 3));
    EXPECT_EQ(GetLong(sim.driver.Get(), u"ReadCalls"), reads);
    for (const auto& c : sink->Calls()) {
        if (!IsKeepAlive(c)) continue;
        EXPECT_EQ(c.hGroup, kClientGroup);
        EXPECT_EQ(c.hrMasterQuality, S_OK);
        EXPECT_EQ(c.hrMasterError, S_OK);
    }

    // Off: the group inactive, then its callbacks disabled.  Each waits ten
    // keep-alive times; none may come.
    const auto quiet = [&](const char* what) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // one in flight
        const std::size_t before = KeepAlives(*sink);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(KeepAlives(*sink), before) << what;
    };
    ASSERT_EQ(SetGroupActive(group.Get(), FALSE), S_OK);
    quiet("group inactive");
    ASSERT_EQ(SetGroupActive(group.Get(), TRUE), S_OK);
    ASSERT_EQ(async->SetEnable(FALSE), S_OK);
    quiet("callbacks disabled");
    ASSERT_EQ(async->SetEnable(TRUE), S_OK);
    const std::size_t before = KeepAlives(*sink);
    ASSERT_TRUE(WaitKeepAlives(before + 1)) << "on again";
    ASSERT_EQ(state->SetKeepAlive(0, &revised), S_OK);
    quiet("keep-alive 0");
}

TEST_F(KeepAliveTest, DataCallbacksRestartTheTimer) {
    // C1 changes at every scan (20 ms), far more often than the keep-alive
    // time: a keep-alive sent by the clock instead of after the last data
    // callback would show up twice within the observed 2.5 s.
    auto group = sim.AddGroup(TRUE, 20);
    ASSERT_EQ(AddItems(group.Get(), {{u"C1"}}).hr, S_OK);
    ASSERT_NE(AdviseDataSink(group.Get(), sink->GetUnknown()), 0u);
    DWORD revised = 0;
    ASSERT_EQ(group.As<IOPCGroupStateMgt2>()->SetKeepAlive(1000, &revised), S_OK);
    ASSERT_TRUE(sink->WaitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_GT(sink->Count(), 3u) << "data flowed";
    EXPECT_EQ(KeepAlives(*sink), 0u);
}

}  // namespace
}  // namespace tessel::test::asyncio
