// The stress worker's class, shared by its two halves: stress_worker.cpp
// (the life of a group: creation, episode, the four endings) and
// stress_worker_ops.cpp (the calls made on a live group).  Internal to the
// stress test; RunWorker (stress_worker.h) is the way in.
#pragma once

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "stress_client.h"
#include "stress_watchdog.h"
#include "stress_worker.h"

namespace tessel::stress::detail {

using Clock = std::chrono::steady_clock;

enum class Ending { Settled, Forced, InCallback, LeftBehind };

class Worker {
  public:
    Worker(StressContext& context, Lane& lane, unsigned seed)
        : m_context(context), m_lane(lane), m_rng(seed) {}

    void Run(Clock::time_point deadline);
    WorkerFigures Figures() const { return m_figures; }

  private:
    struct Group {
        std::shared_ptr<GroupRecord> record;
        ComPtr<IUnknown> unknown;
        ComPtr<IOPCItemMgt> items;
        ComPtr<IOPCAsyncIO2> async;
        ComPtr<IConnectionPoint> point;
        std::vector<OPCHANDLE> handles;
        std::vector<DWORD> cookies;  // the extra sinks
        std::vector<DWORD> recent;   // accepted transaction ids, for Cancel2
        OPCHANDLE nextClient = 1;    // the next item's client handle
    };

    unsigned Pick(unsigned n) { return static_cast<unsigned>(m_rng() % n); }
    void Step(const char* action) {
        m_lane.Step(action);
        m_context.counters.operations.fetch_add(1, std::memory_order_relaxed);
    }
    std::vector<OPCHANDLE> Subset(const std::vector<OPCHANDLE>& from);
    void Remember(Group& g, DWORD id) {
        if (id == 0) return;
        if (g.recent.size() >= 32) g.recent.erase(g.recent.begin());
        g.recent.push_back(id);
    }

    void Episode(Clock::time_point deadline);
    bool Create(Group& g, SinkBehaviour behaviour);
    void AddSomeItems(Group& g, unsigned n);
    void Operate(Group& g);
    void UseOtherGroup(const GroupRecord* own);
    void Burst(Group& g);
    void ServerLevel(Group& g);
    // The OPC DA 3.0 calls on the own group (stress_worker_da3.cpp): sync
    // I/O, async I/O, or item and keep-alive settings.
    void SyncDa3(Group& g);
    void AsyncDa3(Group& g);
    void SettingsDa3(Group& g);
    void End(Group& g, Ending ending);
    void SettleHandedOver();

    StressContext& m_context;
    Lane& m_lane;
    std::mt19937 m_rng;
    WorkerFigures m_figures;
    bool m_bFlooded = false;
    std::vector<std::shared_ptr<GroupRecord>> m_handedOver;
};

}  // namespace tessel::stress::detail
