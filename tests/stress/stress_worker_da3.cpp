// The OPC DA 3.0 calls a stress worker makes on its own live group: reads
// with a MaxAge and VQT writes, synchronous and asynchronous, refreshes
// with a MaxAge, and the per-group and per-item settings (keep-alive, item
// deadbands, item sampling).
#include <gtest/gtest.h>

#include "stress_da3.h"
#include "stress_worker_internal.h"

namespace tessel::stress::detail {

void Worker::SyncDa3(Group& g) {
    const std::vector<OPCHANDLE> h = Subset(g.handles);
    if (Pick(2) == 0) {
        Step("ReadMaxAge");
        Da3ReadMaxAge(g.unknown.Get(), h, MaxAges(m_rng, h.size()), true, m_context.counters);
    } else {
        Step("WriteVQT");
        Da3WriteVQT(g.unknown.Get(), h, Vqts(m_rng, h.size(), static_cast<LONG>(Pick(1000))), true,
                    m_context.counters);
    }
}

void Worker::AsyncDa3(Group& g) {
    IUnknown* group = g.unknown.Get();
    const OPCHANDLE tag = g.record->tag;
    const std::vector<OPCHANDLE> h = Subset(g.handles);
    switch (Pick(3)) {
        case 0:
            Step("Async ReadMaxAge");
            Remember(g, AsyncReadMaxAge(m_context, group, tag, h, MaxAges(m_rng, h.size())));
            break;
        case 1:
            Step("Async WriteVQT");
            Remember(g, AsyncWriteVQT(m_context, group, tag, h,
                                      Vqts(m_rng, h.size(), static_cast<LONG>(Pick(1000)))));
            break;
        default: {
            const DWORD ages[] = {0, 0xFFFFFFFFu, 50};
            Step("RefreshMaxAge");
            Remember(g, AsyncRefreshMaxAge(m_context, group, tag, ages[Pick(3)]));
            break;
        }
    }
}

void Worker::SettingsDa3(Group& g) {
    switch (Pick(3)) {
        case 0: {
            // 0 turns it off; 5 is below the shortest time and comes back as 10.
            const DWORD times[] = {0, 5, 10, 20, 50};
            Step("SetKeepAlive");
            Da3KeepAlive(g.unknown.Get(), *g.record, times[Pick(5)], m_context.counters);
            break;
        }
        case 1:
            Step("item deadbands");
            Da3Deadbands(g.unknown.Get(), Subset(g.handles), m_rng, m_context.counters);
            break;
        default:
            Step("item sampling");
            Da3Sampling(g.unknown.Get(), Subset(g.handles), m_rng, m_context.counters);
            break;
    }
}

}  // namespace tessel::stress::detail
