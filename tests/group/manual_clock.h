// ManualClock: an UpdateClock that moves only when the test says so, for
// the schedules of a group's update thread (update rate, sampling passes,
// keep-alives).
//
// The thread's timed wait returns when the event is set or the clock has
// been moved past the wait's end.  Settle() waits until the thread is back
// in a wait that the current time does not end, so every turn due by now
// has run:
//
//     auto clock = std::make_shared<ManualClock>();
//     COpcGroupTestAccess::SetClock(*group, clock);   // before Init
//     group->Init(...);
//     clock->Settle();            // the first turn has run
//     clock->Advance(1000);       // one update period later
//
// One thread (the group's) is expected to wait on a clock.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "group/update_clock.h"

class ManualClock final : public UpdateClock {
  public:
    DWORD Now() override { return m_now.load(); }

    bool Wait(tessel::Event& event, DWORD ms) override {
        const DWORD deadline = m_now.load() + ms;
        m_deadline.store(deadline);
        const unsigned entry = m_entries.fetch_add(1) + 1;
        m_polls.store(0);
        m_waitEntry.store(entry);
        bool bSignalled = false;
        while (true) {
            if (event.Wait(1)) {
                bSignalled = true;
                break;
            }
            if (ms != INFINITE && static_cast<LONG>(m_now.load() - deadline) >= 0) break;
            m_polls.fetch_add(1);
        }
        m_waitEntry.store(0);
        return bSignalled;
    }

    // The thread sits in a wait right now (false: it is busy with a turn).
    bool IsWaiting() const { return m_waitEntry.load() != 0; }

    // Moves the clock forward and lets the thread run what is due.
    void Advance(DWORD ms) {
        m_now.fetch_add(ms);
        Settle();
    }

    // Waits (in real time, at most 10 s) until the thread sits in a wait
    // that the current time does not end and has polled it twice, so
    // nothing due by now is left to run.  False on time-out.
    bool Settle() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            const unsigned entry = m_waitEntry.load();
            if (entry != 0 && static_cast<LONG>(m_deadline.load() - m_now.load()) > 0 &&
                m_polls.load() >= 2 && m_waitEntry.load() == entry) {
                const unsigned polls = m_polls.load();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                if (m_waitEntry.load() == entry && m_polls.load() > polls) return true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return false;
    }

  private:
    std::atomic<DWORD> m_now{1000000};
    std::atomic<DWORD> m_deadline{0};
    std::atomic<unsigned> m_entries{0};
    std::atomic<unsigned> m_waitEntry{0};  // the wait the thread is in (0: none)
    std::atomic<unsigned> m_polls{0};
};
