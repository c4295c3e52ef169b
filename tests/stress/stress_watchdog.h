// Watchdog: ends a stress run that stopped moving, instead of letting it
// hang until the test runner's time-out.
//
// Every worker has a Lane: before each call into the server it names what
// it is about to do (a string literal) and counts a step.  The watchdog
// thread looks at the lanes every 100 ms; a lane that has not stepped for
// the stall limit (while it is not parked) means a deadlock or a lost wake:
// the watchdog prints what every lane was doing and for how long, records a
// test failure and ends the process with exit code 3 (no later code could
// run anyway: the stuck threads cannot be joined).
//
//     Watchdog dog(std::chrono::seconds(30));
//     Lane& lane = dog.AddLane("worker 0");
//     lane.Step("SyncRead device");
//     ...
//     dog.Start();  ...  dog.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tessel::stress {

class Lane {
  public:
    explicit Lane(std::string name);
    // Names the next action and counts one step.
    void Step(const char* action) noexcept;
    // A parked lane (finished, or waiting on purpose) is not watched.
    void Park(const char* why) noexcept;

    const std::string& Name() const { return m_name; }
    const char* Action() const noexcept { return m_action.load(); }
    std::uint64_t Steps() const noexcept { return m_steps.load(); }
    bool IsParked() const noexcept { return m_bParked.load(); }
    // Milliseconds of the steady clock at the last step.
    long long LastStepMs() const noexcept { return m_lastStepMs.load(); }

  private:
    const std::string m_name;
    std::atomic<const char*> m_action{"starting"};
    std::atomic<std::uint64_t> m_steps{0};
    std::atomic<bool> m_bParked{false};
    std::atomic<long long> m_lastStepMs;
};

class Watchdog {
  public:
    explicit Watchdog(std::chrono::milliseconds stallLimit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Lanes live as long as the watchdog; add them before Start.
    Lane& AddLane(std::string name);
    void Start();
    void Stop();

    // Milliseconds of the steady clock.
    static long long NowMs() noexcept;

  private:
    void Run();
    [[noreturn]] void Bark(const Lane& stuck, long long now);

    const std::chrono::milliseconds m_stallLimit;
    std::deque<Lane> m_lanes;  // stable addresses
    std::mutex m_mutex;        // guards m_bStop; a leaf lock
    std::condition_variable m_wake;
    bool m_bStop = false;
    std::thread m_thread;
};

}  // namespace tessel::stress
