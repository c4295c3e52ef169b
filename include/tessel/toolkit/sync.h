// Kernel-object style synchronisation for the server and the drivers:
// re-entrant critical sections, auto- and manual-reset events with pulse,
// threads with a stack reservation and a priority hint, and the clocks.
//
//   tessel::CriticalSection m_csItems;          // document what it guards
//   { tessel::Lock lock(m_csItems); ... }        // held to the end of scope
//
//   tessel::Event m_hUpdateEvent{tessel::EventReset::Auto};
//   m_hUpdateEvent.Set();                        // wakes one waiter (or stays set)
//   if (m_hUpdateEvent.Wait(100)) { ... }        // true: signalled, false: timeout
//   int i = tessel::Event::WaitAny({&stop, &work}, 500);   // index or -1
//
//   tessel::Thread worker;
//   worker.Start([this] { Run(); }, {.stackSize = 64 * 1024, .priority = 251});
//   worker.Join(10000);                          // false if still running
//
//   DWORD t0 = tessel::GetTickCount();           // ms, wraps every 49.7 days
//
// Events behave as the classic kernel events do: Set on an auto-reset event
// releases exactly one waiting thread, or leaves the event set for the next
// waiter when nobody waits; Set on a manual-reset event releases everybody
// until Reset.  Pulse releases only the threads waiting at that moment (one
// of them for auto-reset, all of them for manual-reset) and leaves the event
// reset.  Waiters are released in arrival order.
#pragma once

#include <time.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include "tessel/com/error.h"
#include "tessel/com/types.h"
#include "tessel/toolkit/export.h"

namespace tessel {

// ---------------------------------------------------------------------------
// Critical sections

// A re-entrant mutual-exclusion lock: the owning thread may enter again and
// must leave as often as it entered.
class CriticalSection {
  public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() {
        m_mutex.lock();
        if (m_depth++ == 0) m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool TryEnter() {
        if (!m_mutex.try_lock()) return false;
        if (m_depth++ == 0) m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void Leave() {
        if (--m_depth == 0) m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_mutex.unlock();
    }
    // True when the calling thread holds the section (for assertions).
    bool IsHeldByCurrentThread() const {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // BasicLockable, so std::unique_lock and std::scoped_lock work too.
    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }

  private:
    std::recursive_mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    int m_depth = 0;  // entries of the owner; touched only while holding m_mutex
};

// Holds a critical section for its scope.  Unlock/Relock let a long loop
// give the section up between steps (each Relock matches one Unlock).
class Lock {
  public:
    explicit Lock(CriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~Lock() {
        if (m_held) m_cs.Leave();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void Unlock() {
        if (m_held) {
            m_cs.Leave();
            m_held = false;
        }
    }
    void Relock() {
        if (!m_held) {
            m_cs.Enter();
            m_held = true;
        }
    }
    bool IsHeld() const { return m_held; }

  private:
    CriticalSection& m_cs;
    bool m_held = true;
};

// ---------------------------------------------------------------------------
// Events

enum class EventReset { Auto, Manual };

class TESSEL_TOOLKIT_API Event {
  public:
    explicit Event(EventReset kind, bool initiallySet = false);
    ~Event();  // no thread may still be waiting
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    void Pulse();
    // Waits up to `ms` milliseconds (INFINITE: forever, 0: just test).
    // True when signalled (an auto-reset event is then reset again), false
    // on timeout.
    bool Wait(DWORD ms = INFINITE);
    // True while the event is set.  For tests and diagnostics only: the
    // answer may be stale as soon as it is returned.
    bool IsSet() const;
    // Threads waiting on the event right now; as stale as IsSet.
    std::size_t WaiterCount() const;

    // Waits until any of the events is signalled; returns its index (the
    // lowest one when several are set already) or -1 on timeout.  Only the
    // event that released the caller is consumed.
    static int WaitAny(const Event* const* events, std::size_t count, DWORD ms);
    static int WaitAny(std::initializer_list<const Event*> events, DWORD ms) {
        return WaitAny(events.begin(), events.size(), ms);
    }

    struct State;

  private:
    std::unique_ptr<State> m_state;
};

// ---------------------------------------------------------------------------
// Threads

// Priorities use the 0..255 scale of the original platform: 0 is the most
// urgent, 248..255 are the eight ordinary levels and 251 is normal.
inline constexpr int kThreadPriorityTimeCritical = 248;
inline constexpr int kThreadPriorityHighest = 249;
inline constexpr int kThreadPriorityAboveNormal = 250;
inline constexpr int kThreadPriorityNormal = 251;
inline constexpr int kThreadPriorityBelowNormal = 252;
inline constexpr int kThreadPriorityLowest = 253;
inline constexpr int kThreadPriorityAboveIdle = 254;
inline constexpr int kThreadPriorityIdle = 255;

struct ThreadOptions {
    // Stack reservation in bytes; 0 takes the system default.  A request
    // below 256 KiB is raised to 256 KiB, so code tuned for small embedded
    // stacks does not overflow under the larger frames of this platform.
    std::size_t stackSize = 0;
    // Priority hint, 0..255 (see above).  Mapped to the thread's nice value
    // where the process may set it; refused changes are ignored.
    int priority = kThreadPriorityNormal;
    // Name shown by debuggers and `top -H` (first 15 characters).
    const char* name = nullptr;
};

// One thread running a function.  The destructor waits for it to finish;
// call Join with a time-out (and Detach if it expires) for another policy.
// An exception escaping the function ends the thread quietly instead of the
// process.
class TESSEL_TOOLKIT_API Thread {
  public:
    Thread();
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread; E_UNEXPECTED if this object already runs one,
    // E_OUTOFMEMORY/E_FAIL when the system cannot create it.
    HRESULT Start(std::function<void()> body, const ThreadOptions& options = {});
    // Waits up to `ms` for the thread to end.  True when it has ended (or
    // never started), false on timeout.
    bool Join(DWORD ms = INFINITE);
    // Lets the thread run on unowned; this object becomes reusable.
    void Detach();
    // True from Start until a successful Join or Detach.
    bool IsStarted() const;
    // True while the function has not returned.
    bool IsRunning() const;
    // Changes the priority hint of the running thread.
    void SetPriority(int priority);
    int GetPriority() const;
    // The kernel thread id, 0 before the thread has started.
    DWORD GetId() const;

    struct State;

  private:
    std::shared_ptr<State> m_state;
};

// Applies a priority hint (0..255) to the calling thread; failures ignored.
TESSEL_TOOLKIT_API void SetCurrentThreadPriority(int priority) noexcept;

// The kernel id of the calling thread.
TESSEL_TOOLKIT_API DWORD GetCurrentThreadId() noexcept;

// ---------------------------------------------------------------------------
// Time

// Suspends the calling thread; Sleep(0) gives up the rest of its time slice.
inline void Sleep(DWORD ms) {
    if (ms == 0) {
        std::this_thread::yield();
    } else {
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
}

// Milliseconds of a monotonic clock: never jumps with the wall clock.
inline ULONGLONG GetTickCount64() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u +
           static_cast<ULONGLONG>(ts.tv_nsec) / 1'000'000u;
}

// The same clock in 32 bits; compute intervals as `GetTickCount() - start`
// in DWORD arithmetic so the wrap-around cancels out.
inline DWORD GetTickCount() noexcept {
    return static_cast<DWORD>(GetTickCount64());
}

// High-resolution counter: nanoseconds of the monotonic clock.
inline BOOL QueryPerformanceCounter(LARGE_INTEGER* count) noexcept {
    if (!count) return FALSE;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
    return TRUE;
}

// Counts per second of QueryPerformanceCounter.
inline BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) noexcept {
    if (!frequency) return FALSE;
    frequency->QuadPart = 1'000'000'000LL;
    return TRUE;
}

}  // namespace tessel
