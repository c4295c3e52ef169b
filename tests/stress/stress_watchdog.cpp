/*
 * Workers publish their progress through atomics in their Lane, so stepping takes no lock. The
 * watchdog thread polls those values until Stop wakes it or Bark ends the process. The mutex
 * covers only the stop flag, and the list of lanes must not change once Start has run.
 */
#include "stress_watchdog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tessel::stress {

// Idle time counts from construction, so a lane that never steps is caught too.
Lane::Lane(std::string name) : m_name(std::move(name)), m_lastStepMs(Watchdog::NowMs()) {}

void Lane::Step(const char* action) noexcept {
    m_action.store(action);
    m_lastStepMs.store(Watchdog::NowMs());
    m_steps.fetch_add(1, std::memory_order_relaxed);
    // Cleared last: otherwise the watchdog could see a running lane with its time from before a
    // long park, and bark.
    m_bParked.store(false);
}

void Lane::Park(const char* why) noexcept {
    m_action.store(why);
    m_bParked.store(true);
}

Watchdog::Watchdog(std::chrono::milliseconds stallLimit) : m_stallLimit(stallLimit) {}

Watchdog::~Watchdog() {
    Stop();
}

Lane& Watchdog::AddLane(std::string name) {
    return m_lanes.emplace_back(std::move(name));
}

long long Watchdog::NowMs() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Watchdog::Start() {
    m_thread = std::thread([this] { Run(); });
}

void Watchdog::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    // The lock is released by now, because Run must retake it to leave its wait; joining while
    // holding it would deadlock.
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void Watchdog::Run() {
    std::unique_lock lock(m_mutex);
    // False means 100 ms passed without a stop, so scan.
    while (!m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_bStop; })) {
        const long long now = NowMs();
        for (const Lane& lane : m_lanes) {
            // With a limit of 30000, 30000 ms idle passes and 30001 barks.
            if (!lane.IsParked() && now - lane.LastStepMs() > m_stallLimit.count()) {
                Bark(lane, now);
            }
        }
    }
}

void Watchdog::Bark(const Lane& stuck, long long now) {
    std::fprintf(stderr, "\nstress watchdog: %s made no progress for %lld ms (limit %lld ms)\n",
                 stuck.Name().c_str(), now - stuck.LastStepMs(),
                 static_cast<long long>(m_stallLimit.count()));
    for (const Lane& lane : m_lanes) {
        std::fprintf(stderr, "  %-12s %-9s %-40s steps=%llu idle=%lld ms\n", lane.Name().c_str(),
                     lane.IsParked() ? "parked" : "running", lane.Action(),
                     static_cast<unsigned long long>(lane.Steps()), now - lane.LastStepMs());
    }
    ADD_FAILURE() << "deadlock: " << stuck.Name() << " stuck in \"" << stuck.Action() << "\" for "
                  << (now - stuck.LastStepMs()) << " ms";
    // _Exit need not flush stdio buffers, so buffered failure text could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(3);
}

}  // namespace tessel::stress
