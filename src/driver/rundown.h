// Rundown: lets threads use an object only while it is open, and lets its
// owner close it, waiting for the users that are inside to leave.
//
// Threads the owner does not control (the connect thread, a driver's event
// threads) call Enter() before they touch the server and Leave() after; the
// owner calls Close() before it goes away.  Close() waits only for other
// threads: a thread that closes the rundown from inside its own Enter/Leave
// section (a sink releasing the last server reference during an event on
// the connect thread) does not wait for itself.  After Close() every
// Enter() fails, so a late thread leaves the object alone.
//
//     if (RundownGuard use{rundown}) { host.FireServerEvent(...); }
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class Rundown {
  public:
    // True when the object is open; the caller must then call Leave().
    bool Enter() {
        std::lock_guard lock(m_mutex);
        if (m_bClosed) return false;
        m_users.push_back(std::this_thread::get_id());
        return true;
    }

    void Leave() {
        std::lock_guard lock(m_mutex);
        auto it = std::find(m_users.begin(), m_users.end(), std::this_thread::get_id());
        if (it != m_users.end()) m_users.erase(it);
        m_left.notify_all();
    }

    // Refuses every later Enter() and waits until no other thread is inside.
    void Close() {
        std::unique_lock lock(m_mutex);
        m_bClosed = true;
        const auto self = std::this_thread::get_id();
        m_left.wait(lock, [&] {
            return std::all_of(m_users.begin(), m_users.end(),
                               [&](std::thread::id id) { return id == self; });
        });
    }

    bool IsClosed() {
        std::lock_guard lock(m_mutex);
        return m_bClosed;
    }

  private:
    // Guards m_bClosed and m_users.  A leaf lock: nothing is called under it.
    std::mutex m_mutex;
    std::condition_variable m_left;
    bool m_bClosed = false;
    // One entry per Enter() not yet left (a thread may be inside twice).
    std::vector<std::thread::id> m_users;
};

// Scoped Enter/Leave; converts to true when the object was open.
class RundownGuard {
  public:
    explicit RundownGuard(Rundown& rundown) : m_rundown(rundown), m_bEntered(rundown.Enter()) {}
    ~RundownGuard() {
        if (m_bEntered) m_rundown.Leave();
    }
    RundownGuard(const RundownGuard&) = delete;
    RundownGuard& operator=(const RundownGuard&) = delete;
    explicit operator bool() const { return m_bEntered; }

  private:
    Rundown& m_rundown;
    bool m_bEntered;
};
