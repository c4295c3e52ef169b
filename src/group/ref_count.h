// RefCount: an atomic COM reference count that a thread of the object can
// also raise only while it is nonzero.
//
// A group's own threads call clients back (data changes, completions).  A
// client may release its last reference from inside such a callback; the
// thread therefore holds a reference of its own across the call.  It takes
// it with TryAddRef, which never brings back an object whose count has
// already reached 0 (its destructor is running on another thread, waiting
// for this thread to end):
//
//     if (m_refs.TryAddRef()) {
//         DeliverToClients();
//         if (Release() == 0) return;   // destroyed on this thread: leave
//     }
#pragma once

#include <atomic>

#include "tessel/com/types.h"

class RefCount {
  public:
    ULONG AddRef() noexcept { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }

    // The count left; the caller destroys the object when it is 0.
    ULONG Release() noexcept { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1; }

    // Adds a reference unless the count is 0; true when it added one.
    bool TryAddRef() noexcept {
        ULONG current = m_count.load(std::memory_order_relaxed);
        while (current != 0) {
            if (m_count.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    ULONG Get() const noexcept { return m_count.load(std::memory_order_relaxed); }

  private:
    std::atomic<ULONG> m_count{0};
};
