// The slow-driver lane of the stress test: a server of its own whose
// simulation driver takes Latency ms for every read and write, one active
// group on it, a device thread that keeps the group's device busy (device
// reads and writes, asynchronous reads and device refreshes, the group's
// own scans every 20 ms) and a client thread that works the same group
// meanwhile (items added, removed, activated, retyped and enumerated, cache
// reads, state changes, cancels).  Both step watchdog lanes, so a client
// call that waits for the slow device long enough stalls the run.
//
// Afterwards every accepted asynchronous request has completed or been
// cancelled exactly once, and the driver holds no item once the lane has
// removed its own.
//
//     SlowLaneFigures f = RunSlowLane(clientLane, deviceLane, seed, deadline);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "stress_watchdog.h"
#include "tessel/com.h"

namespace tessel::stress {

struct SlowLaneFigures {
    std::uint64_t clientCalls = 0;
    std::uint64_t deviceCalls = 0;
    std::uint64_t asyncAccepted = 0;
    std::uint64_t asyncFinished = 0;  // completed or cancelled, each once
    long driverItemsLeft = -1;        // after the lane removed its items
    std::vector<std::string> faults;  // what went wrong, empty when nothing
};

SlowLaneFigures RunSlowLane(Lane& client, Lane& device, unsigned seed, LONG latencyMs,
                            std::chrono::steady_clock::time_point deadline);

}  // namespace tessel::stress
