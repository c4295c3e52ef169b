// The queue between the server's threads and the JavaScript thread that
// the groups' and the runtime's subscriptions share: the server's threads
// move changes in under a short lock and wake the JavaScript thread
// through a thread-safe function, one wake-up outstanding at a time, so
// they never wait for JavaScript; past kMaxPendingChanges queued changes
// new ones are dropped and counted rather than blocking the server.
//
//   JsQueue<Change> q(tsfn);
//   q.Push(std::move(changes), [self] { return [self](Napi::Env e, Napi::Function f) {...}; });
//   std::vector<Change> batch; q.Take(batch, [&] { /* more, under the lock */ });  // JS thread
//   CallWithChanges(env, js, batch, [](const Change& c) { return c.handle; });
#pragma once

#include <napi.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "convert.h"
#include "tessel/client/format.h"

namespace tessel::ua {

inline constexpr std::size_t kMaxPendingChanges = 1'000'000;

template <class Change>
class JsQueue {
  public:
    explicit JsQueue(Napi::ThreadSafeFunction tsfn) : m_tsfn(std::move(tsfn)) {}

    // Server threads: moves the changes in (or counts them dropped) and
    // wakes the JavaScript thread unless a wake-up is outstanding;
    // wake() makes the call that runs there.
    template <class Wake>
    void Push(std::vector<Change>&& changes, Wake&& wake) {
        const std::size_t n = changes.size();
        std::lock_guard lock(m_lock);
        if (m_closed) return;
        if (m_pending.size() + n > kMaxPendingChanges) {
            m_dropped += n;
            return;
        }
        for (Change& c : changes) m_pending.push_back(std::move(c));
        m_delivered += n;
        SignalLocked(wake);
    }
    // Server threads: f() under the queue's lock (the owner's other
    // entries, which the lock guards too), then the wake-up as Push.
    template <class F, class Wake>
    void PushOther(F&& f, Wake&& wake) {
        std::lock_guard lock(m_lock);
        if (m_closed) return;
        f();
        SignalLocked(wake);
    }
    // JavaScript thread: the queued changes, and f() under the lock for
    // the owner's other entries; false once closed.
    template <class F>
    bool Take(std::vector<Change>& out, F&& f) {
        std::lock_guard lock(m_lock);
        std::swap(out, m_pending);
        f();
        m_signalled = false;
        return !m_closed;
    }
    // Stops deliveries and releases the function.
    void Close() {
        std::lock_guard lock(m_lock);
        if (m_closed) return;
        m_closed = true;
        m_pending.clear();
        m_tsfn.Release();
    }
    std::uint64_t Dropped() {
        std::lock_guard lock(m_lock);
        return m_dropped;
    }
    std::uint64_t Delivered() {
        std::lock_guard lock(m_lock);
        return m_delivered;
    }
    std::size_t Pending() {
        std::lock_guard lock(m_lock);
        return m_pending.size();
    }

  private:
    // m_lock held.  Non-blocking: at most one wake-up is queued, well
    // inside the function's queue, so the call does not fail for space.
    template <class Wake>
    void SignalLocked(Wake& wake) {
        if (m_signalled) return;
        m_signalled = true;
        m_tsfn.NonBlockingCall(wake());
    }

    // Guards every member below; held only to move entries in or out (and
    // for the non-blocking wake-up), never while JavaScript runs.  A leaf
    // lock: nothing else is taken while it is held.
    std::mutex m_lock;
    Napi::ThreadSafeFunction m_tsfn;
    std::vector<Change> m_pending;
    bool m_signalled = false;
    bool m_closed = false;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_delivered = 0;
};

// Calls js(handles, values, qualities, times, errors) with a batch of
// changes (handleOf(c): the change's handle).
template <class Change, class HandleOf>
void CallWithChanges(Napi::Env env, Napi::Function js, const std::vector<Change>& batch,
                     HandleOf handleOf) {
    const std::size_t n = batch.size();
    Napi::Uint32Array handles = Napi::Uint32Array::New(env, n);
    Napi::Array values = Napi::Array::New(env, n);
    Napi::Uint16Array qualities = Napi::Uint16Array::New(env, n);
    Napi::Float64Array times = Napi::Float64Array::New(env, n);
    Napi::Int32Array errors = Napi::Int32Array::New(env, n);
    for (std::size_t i = 0; i < n; ++i) {
        const Change& c = batch[i];
        handles[i] = handleOf(c);
        values.Set(static_cast<uint32_t>(i), ToJs(env, c.value));
        qualities[i] = c.quality;
        times[i] = client::UnixMillis(c.time);
        errors[i] = static_cast<int32_t>(c.error);
    }
    js.Call({handles, values, qualities, times, errors});
}

}  // namespace tessel::ua
