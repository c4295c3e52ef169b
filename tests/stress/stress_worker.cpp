// The life of one stress group: creation with its ledger sink and items, the
// episode of calls, and the four ways it ends (stress_worker.h).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "stress_da10.h"
#include "stress_da3.h"
#include "stress_worker_internal.h"

namespace tessel::stress {
namespace detail {

namespace {

// Simulation-driver items: registers, memory of every type, counters, a
// read-only sine, an array and one ID the driver refuses.
const char16_t* const kItemIds[] = {u"R1",  u"R2",      u"R3", u"R4", u"L1", u"L2",
                                    u"F1",  u"D1",      u"B1", u"S1", u"C1", u"C2",
                                    u"W10", u"R100{4}", u"X1", u"R7", u"Q1"};

// How long a settled group may take to deliver its outstanding completions.
constexpr auto kSettleTimeout = std::chrono::seconds(30);

std::atomic<OPCHANDLE> g_nextTag{1000};

}  // namespace

void Worker::Run(Clock::time_point deadline) {
    while (Clock::now() < deadline) Episode(deadline);
    SettleHandedOver();
    m_lane.Park("finished");
}

bool Worker::Create(Group& g, SinkBehaviour behaviour) {
    Step("AddGroup");
    const OPCHANDLE tag = g_nextTag.fetch_add(1);
    const DWORD rates[] = {10, 20, 50, 100};
    const BOOL bActive = Pick(2) == 0 ? TRUE : FALSE;
    OPCHANDLE hServer = 0;
    DWORD dwRevised = 0;
    HRESULT hr =
        m_context.server->AddGroup(nullptr, bActive, rates[Pick(4)], tag, nullptr, nullptr, 0x409,
                                   &hServer, &dwRevised, IID_IUnknown, g.unknown.put());
    if (FAILED(hr) || !g.unknown) {
        ADD_FAILURE() << "AddGroup failed: 0x" << std::hex << hr;
        return false;
    }
    m_context.counters.groupsCreated.fetch_add(1);
    g.items = g.unknown.As<IOPCItemMgt>();
    g.async = g.unknown.As<IOPCAsyncIO2>();
    auto container = g.unknown.As<IConnectionPointContainer>();
    if (!g.items || !g.async || !container ||
        FAILED(container->FindConnectionPoint(IID_IOPCDataCallback, g.point.put()))) {
        ADD_FAILURE() << "group interfaces missing";
        return false;
    }
    g.record = std::make_shared<GroupRecord>(tag, hServer, g.unknown);
    // The ledger sink comes first, so no other sink's answer can keep a
    // completion from it.
    auto sink = MakeComObject<StressSink>(m_context, g.record, true, behaviour, S_OK, m_rng());
    DWORD cookie = 0;
    Step("Advise ledger sink");
    hr = g.point->Advise(sink.Get(), &cookie);
    if (hr != S_OK) {
        ADD_FAILURE() << "Advise failed: 0x" << std::hex << hr;
        return false;
    }
    AddSomeItems(g, 3 + Pick(6));
    // A third of the groups start with a keep-alive short enough to come
    // within an episode; the others may get one later.
    if (Pick(3) == 0) {
        Step("SetKeepAlive");
        Da3KeepAlive(g.unknown.Get(), *g.record, Pick(2) == 0 ? 10 : 20, m_context.counters);
    }
    if (Pick(2) == 0) AdviseStreams(g.unknown.Get(), [this](const char* action) { Step(action); });
    m_context.pool->Publish(g.record);
    return true;
}

void Worker::AddSomeItems(Group& g, unsigned n) {
    std::vector<OPCITEMDEF> defs(n);
    for (unsigned i = 0; i < n; ++i) {
        defs[i].szAccessPath = const_cast<LPWSTR>(u"");
        defs[i].szItemID = const_cast<LPWSTR>(kItemIds[Pick(std::size(kItemIds))]);
        defs[i].bActive = Pick(4) != 0;
        // Unique in the group: a handle twice in one update is a buffered item.
        defs[i].hClient = g.nextClient++;
        defs[i].vtRequestedDataType = Pick(3) == 0 ? VT_BSTR : VT_EMPTY;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    Step("AddItems");
    const HRESULT hr = g.items->AddItems(n, defs.data(), &results, &errors);
    if (SUCCEEDED(hr) && results != nullptr && errors != nullptr) {
        for (unsigned i = 0; i < n; ++i) {
            if (SUCCEEDED(errors[i])) g.handles.push_back(results[i].hServer);
            CoTaskMemFree(results[i].pBlob);
        }
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    g.record->SetHandles(g.handles);
}

void Worker::Episode(Clock::time_point deadline) {
    Ending ending = Ending::Settled;
    const unsigned roll = Pick(20);
    if (roll < 5) {
        ending = Ending::Forced;
    } else if (roll < 8) {
        ending = Ending::InCallback;
    } else if (roll == 8 && m_figures.leftBehind < 2) {
        ending = Ending::LeftBehind;
    }
    SinkBehaviour behaviour = Pick(2) == 0 ? SinkBehaviour::Reenter : SinkBehaviour::Plain;
    if (ending == Ending::InCallback) behaviour = SinkBehaviour::Release;

    Group g;
    if (!Create(g, behaviour)) {
        m_context.bStopping.store(true);  // the run is broken; stop soon
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    for (unsigned n = 20 + Pick(120); n > 0 && Clock::now() < deadline; --n) Operate(g);
    End(g, ending);
}

void Worker::End(Group& g, Ending ending) {
    GroupRecord& record = *g.record;
    IUnknown* group = g.unknown.Get();
    auto expectRemoved = [&] {
        Step("call on removed group");
        EXPECT_EQ(SyncRead(group, OPC_DS_CACHE, g.handles), E_FAIL) << "group " << record.tag;
        Step("DA 3.0 calls on removed group");
        EXPECT_EQ(Da3ReadMaxAge(group, g.handles, MaxAges(m_rng, g.handles.size()), false,
                                m_context.counters),
                  E_FAIL);
        EXPECT_EQ(AsyncRefreshMaxAge(m_context, group, record.tag, 0), 0u) << "accepted";
    };
    switch (ending) {
        case Ending::Settled: {
            Step("settle: close");
            record.Close();
            m_context.pool->Withdraw(&record);
            const bool bRemoveFirst = Pick(2) == 0;
            if (bRemoveFirst) {
                // Removed but still held: queued work must still complete.
                Step("settle: RemoveGroup");
                const HRESULT hr = m_context.server->RemoveGroup(record.hServer, FALSE);
                EXPECT_TRUE(hr == S_OK || hr == OPC_S_INUSE) << std::hex << hr;
                expectRemoved();
            }
            m_lane.Park("settle: waiting for completions (bounded)");
            if (!m_context.ledger.WaitSettled(record.tag, kSettleTimeout)) {
                ADD_FAILURE() << "group " << record.tag << ": "
                              << m_context.ledger.Outstanding(record.tag)
                              << " accepted transactions never completed";
            }
            if (!bRemoveFirst) {
                Step("settle: RemoveGroup");
                const HRESULT hr = m_context.server->RemoveGroup(record.hServer, FALSE);
                EXPECT_TRUE(hr == S_OK || hr == OPC_S_INUSE) << std::hex << hr;
            }
            m_context.ledger.EndGroup(record.tag, true);
            break;
        }
        case Ending::Forced:
            // Others may be using it right now, and work is still queued.
            Step("forced: RemoveGroup");
            EXPECT_EQ(m_context.server->RemoveGroup(record.hServer, TRUE), S_OK);
            m_context.counters.forcedRemovals.fetch_add(1);
            expectRemoved();
            Step("forced: close");
            record.Close();
            m_context.pool->Withdraw(&record);
            m_context.ledger.EndGroup(record.tag, false);
            break;
        case Ending::InCallback:
            Step("in callback: close");
            record.Close();
            m_context.pool->Withdraw(&record);
            for (int i = 0; i < 3; ++i) {
                Step("in callback: Async Read");
                AsyncRead(m_context, group, record.tag, g.handles);
            }
            record.HandOver();
            Step("in callback: RemoveGroup");
            EXPECT_EQ(m_context.server->RemoveGroup(record.hServer, FALSE), S_OK);
            m_handedOver.push_back(g.record);
            break;
        case Ending::LeftBehind:
            Step("left behind: close");
            record.Close();
            m_context.pool->Withdraw(&record);
            ++m_figures.leftBehind;
            m_figures.leftBehindItems += g.handles.size();
            m_context.ledger.EndGroup(record.tag, false);
            break;
    }
    Step("release group");
    if (ending != Ending::InCallback) record.TakeGroup().Reset();
    g.point.Reset();
    g.async.Reset();
    g.items.Reset();
    g.unknown.Reset();  // with InCallback, the sink may now hold the last one
}

void Worker::SettleHandedOver() {
    // A group whose sink was never called again (no completion, no change)
    // still has its reference in the record: released here.
    for (auto& record : m_handedOver) {
        ComPtr<IUnknown> left = record->TakeGroup();
        Step("handed over: release");
        left.Reset();
        m_context.ledger.EndGroup(record->tag, false);
    }
    m_handedOver.clear();
}

}  // namespace detail

WorkerFigures RunWorker(StressContext& context, Lane& lane, unsigned seed,
                        std::chrono::steady_clock::time_point deadline) {
    detail::Worker worker(context, lane, seed);
    worker.Run(deadline);
    return worker.Figures();
}

}  // namespace tessel::stress
