// The calls a stress worker makes on a live group: its own I/O, state and
// sinks, calls on other workers' groups, bursts, and server-level calls.
#include <gtest/gtest.h>

#include <string>

#include "stress_da10.h"
#include "stress_da3.h"
#include "stress_server_da3.h"
#include "stress_server_ops.h"
#include "stress_worker_internal.h"

namespace tessel::stress::detail {

std::vector<OPCHANDLE> Worker::Subset(const std::vector<OPCHANDLE>& from) {
    std::vector<OPCHANDLE> out;
    for (OPCHANDLE h : from) {
        if (Pick(3) != 0) out.push_back(h);
    }
    if (out.empty() && !from.empty()) out.push_back(from[Pick(static_cast<unsigned>(from.size()))]);
    return out;
}

void Worker::Operate(Group& g) {
    IUnknown* group = g.unknown.Get();
    const OPCHANDLE tag = g.record->tag;
    switch (Pick(22)) {
        case 0:
            Step("SyncRead cache");
            SyncRead(group, OPC_DS_CACHE, Subset(g.handles));
            break;
        case 1:
            Step("SyncRead device");
            SyncRead(group, OPC_DS_DEVICE, Subset(g.handles));
            break;
        case 2:
            Step("SyncWrite");
            SyncWrite(group, Subset(g.handles), static_cast<LONG>(Pick(1000)));
            break;
        case 3:
        case 4:
            Step("Async Read");
            Remember(g, AsyncRead(m_context, group, tag, Subset(g.handles)));
            break;
        case 5:
            Step("Async Write");
            Remember(g, AsyncWrite(m_context, group, tag, Subset(g.handles),
                                   static_cast<LONG>(Pick(1000))));
            break;
        case 6:
            Step("Refresh2");
            Remember(g, AsyncRefresh(m_context, group, tag,
                                     Pick(2) == 0 ? OPC_DS_CACHE : OPC_DS_DEVICE));
            break;
        case 7:
            if (!g.recent.empty()) {
                const DWORD id = g.recent[Pick(static_cast<unsigned>(g.recent.size()))];
                Step("Cancel2");
                m_context.ledger.NoteCancel(id);  // its notice may come before we return
                g.async->Cancel2(id);
            }
            break;
        case 8:
            Step("SetState");
            {
                const bool bActive = Pick(2) == 0;
                SetGroupState(group, Pick(2) == 0 ? 10 + 10 * Pick(10) : 0, bActive ? 1 : 0);
            }
            break;
        case 9:
            if (g.cookies.size() < 4 && Pick(2) == 0) {
                const HRESULT answer = Pick(3) == 0 ? S_FALSE : S_OK;
                auto sink = MakeComObject<StressSink>(
                    m_context, g.record, false,
                    Pick(2) == 0 ? SinkBehaviour::Reenter : SinkBehaviour::Plain, answer, m_rng());
                DWORD cookie = 0;
                Step("Advise extra sink");
                if (g.point->Advise(sink.Get(), &cookie) == S_OK) g.cookies.push_back(cookie);
            } else if (!g.cookies.empty()) {
                const unsigned at = Pick(static_cast<unsigned>(g.cookies.size()));
                Step("Unadvise extra sink");
                EXPECT_EQ(g.point->Unadvise(g.cookies[at]), S_OK);
                g.cookies.erase(g.cookies.begin() + at);
            }
            break;
        case 10:
            if (g.handles.size() > 2 && Pick(2) == 0) {
                const unsigned at = Pick(static_cast<unsigned>(g.handles.size()));
                OPCHANDLE h = g.handles[at];
                HRESULT* errors = nullptr;
                Step("RemoveItems");
                g.items->RemoveItems(1, &h, &errors);
                CoTaskMemFree(errors);
                g.handles.erase(g.handles.begin() + at);
                g.record->SetHandles(g.handles);
            } else if (g.handles.size() < 16) {
                AddSomeItems(g, 1 + Pick(3));
            }
            break;
        case 11: {
            std::vector<OPCHANDLE> h = Subset(g.handles);
            HRESULT* errors = nullptr;
            Step("SetActiveState");
            g.items->SetActiveState(static_cast<DWORD>(h.size()), h.data(), Pick(2) == 0, &errors);
            CoTaskMemFree(errors);
            break;
        }
        case 12:
            Step("SetEnable");
            g.async->SetEnable(Pick(4) != 0);
            break;
        case 13:
            UseOtherGroup(g.record.get());
            break;
        case 14:
            Burst(g);
            break;
        case 17: {
            const VARTYPE types[] = {VT_EMPTY, VT_I4, VT_R8, VT_BSTR, VT_I2};
            Step("SetDatatypes");
            SetDatatypes(group, Subset(g.handles), types[Pick(5)]);
            Step("item enumerator");
            WalkItems(group);
            break;
        }
        case 16:
            OperateDa10(group, Subset(g.handles), m_rng,
                        [this](const char* action) { Step(action); });
            break;
        case 18:
            SyncDa3(g);
            break;
        case 19:
            AsyncDa3(g);
            break;
        case 20:
            SettingsDa3(g);
            break;
        case 21:
            OperateServerDa3(m_context.server.Get(), m_rng, m_context.counters,
                             [this](const char* action) { Step(action); });
            break;
        case 15:
            if (Pick(2) == 0) {
                ServerLevel(g);
                break;
            }
            [[fallthrough]];
        default:
            Step("GetState");
            GetGroupState(group);
            break;
    }
}

void Worker::UseOtherGroup(const GroupRecord* own) {
    std::shared_ptr<GroupRecord> other = m_context.pool->Pick(m_rng, own);
    if (!other) return;
    GroupRecord::Borrowed use = other->Borrow();
    if (!use) return;
    IUnknown* group = use.group.Get();
    for (unsigned n = 1 + Pick(3); n > 0; --n) {
        switch (Pick(11)) {
            case 9:
                Step("other group: Async WriteVQT");
                AsyncWriteVQT(m_context, group, other->tag, use.handles,
                              Vqts(m_rng, use.handles.size(), static_cast<LONG>(Pick(100))));
                break;
            case 10:
                Step("other group: RefreshMaxAge");
                AsyncRefreshMaxAge(m_context, group, other->tag, 0);
                break;
            case 7:
                Step("other group: ReadMaxAge");
                Da3ReadMaxAge(group, use.handles, MaxAges(m_rng, use.handles.size()), false,
                              m_context.counters);
                break;
            case 8:
                Step("other group: Async ReadMaxAge");
                AsyncReadMaxAge(m_context, group, other->tag, use.handles,
                                MaxAges(m_rng, use.handles.size()));
                break;
            case 5:
                Step("other group: SetDatatypes");
                SetDatatypes(group, use.handles, Pick(2) == 0 ? VT_BSTR : VT_EMPTY);
                break;
            case 6:
                Step("other group: item enumerator");
                WalkItems(group);
                break;
            case 0:
                Step("other group: SyncRead device");
                SyncRead(group, OPC_DS_DEVICE, use.handles);
                break;
            case 1:
                Step("other group: Async Read");
                AsyncRead(m_context, group, other->tag, use.handles);
                break;
            case 2:
                Step("other group: Refresh2");
                AsyncRefresh(m_context, group, other->tag, OPC_DS_DEVICE);
                break;
            case 3:
                Step("other group: SetState");
                SetGroupState(group, 10 + 10 * Pick(5), -1);
                break;
            default:
                Step("other group: SyncWrite");
                SyncWrite(group, use.handles, static_cast<LONG>(Pick(100)));
                break;
        }
    }
    Step("other group: release");
}

void Worker::Burst(Group& g) {
    // Many queued requests at once, every other one cancelled while it
    // waits; once per worker a flood of refreshes that overruns the queue.
    const bool bFlood = !m_bFlooded && Pick(8) == 0;
    if (bFlood) {
        m_bFlooded = true;
        Step("flood: SetState active");
        SetGroupState(g.unknown.Get(), 0, 1);
    }
    const unsigned n = bFlood ? 1100 : 8 + Pick(24);
    const bool bDa3 = Pick(2) == 0;  // the IOPCAsyncIO3 forms of the same requests
    std::vector<DWORD> ids;
    for (unsigned i = 0; i < n; ++i) {
        DWORD id = 0;
        if (bFlood) {
            Step("flood: Refresh");
            id = bDa3 ? AsyncRefreshMaxAge(m_context, g.unknown.Get(), g.record->tag, 0xFFFFFFFFu)
                      : AsyncRefresh(m_context, g.unknown.Get(), g.record->tag, OPC_DS_CACHE);
        } else if (bDa3) {
            Step("burst: Async ReadMaxAge");
            const std::vector<OPCHANDLE> h = Subset(g.handles);
            id = AsyncReadMaxAge(m_context, g.unknown.Get(), g.record->tag, h,
                                 MaxAges(m_rng, h.size()));
        } else {
            Step("burst: Async Read");
            id = AsyncRead(m_context, g.unknown.Get(), g.record->tag, Subset(g.handles));
        }
        if (id != 0) ids.push_back(id);
    }
    for (std::size_t i = 0; i < ids.size(); i += 2) {
        Step("burst: Cancel2");
        m_context.ledger.NoteCancel(ids[i]);
        g.async->Cancel2(ids[i]);
    }
}

void Worker::ServerLevel(Group& g) {
    const StepFn step = [this](const char* action) { Step(action); };
    IOPCServer* server = m_context.server.Get();
    switch (Pick(4)) {
        case 0:
            FlipSystemVariables(g.items.Get(), static_cast<LONG>(Pick(2)), step);
            break;
        case 1:
            CloneAndRemove(server, g.unknown.Get(), Pick(2) == 0, step);
            break;
        case 2: {
            const std::string text =
                "stress-" + std::to_string(g.record->tag) + "-" + std::to_string(Pick(1000));
            RenameAndFind(server, g.unknown.Get(), std::u16string(text.begin(), text.end()), step);
            break;
        }
        default:
            EnumerateGroups(server, Pick(2) == 0, step);
            break;
    }
}

}  // namespace tessel::stress::detail
