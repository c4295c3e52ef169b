// One stress worker: a client thread that, until the deadline, runs group
// episodes against the shared server.
//
// An episode creates a group with a ledger sink (its first IOPCDataCallback
// sink, which books every completion), adds simulation-driver items,
// publishes the group to the other workers, and then runs a random mix of
// calls: synchronous reads (cache and device) and writes, OPC DA 2.0 reads,
// writes and refreshes, Cancel2 (also on bursts of queued reads), SetState
// (activity and rate), SetEnable, Advise and Unadvise of more sinks, item
// additions, removals and activation, calls on groups other workers own,
// and the OPC DA 3.0 calls (stress_da3.h: MaxAge reads, VQT writes and
// MaxAge refreshes, synchronous and queued, keep-alives, item deadbands and
// sampling; stress_server_da3.h: paged browses, properties and reads and
// writes by item ID on the server object).  It ends the group in one of four ways:
//  - settled: RemoveGroup without force (before or after the wait), every
//    accepted transaction must have completed, then the release;
//  - forced: RemoveGroup with force while the group is still in use and
//    still holds queued work (lost by design), then the release;
//  - in a callback: the group is removed and handed to its sink, which
//    releases the last reference from inside its next callback;
//  - left behind: released without removal, for the server's own shutdown.
#pragma once

#include <chrono>
#include <cstdint>

#include "stress_client.h"
#include "stress_watchdog.h"

namespace tessel::stress {

struct WorkerFigures {
    std::uint64_t leftBehind = 0;       // groups still registered at the end
    std::uint64_t leftBehindItems = 0;  // the driver items in them
};

// Runs on the calling thread (which must be in the multithreaded
// apartment) until `deadline`, then settles what it handed over.
WorkerFigures RunWorker(StressContext& context, Lane& lane, unsigned seed,
                        std::chrono::steady_clock::time_point deadline);

}  // namespace tessel::stress
