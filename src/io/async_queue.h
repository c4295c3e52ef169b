// TransactionQueue: the bounded FIFO of a group's asynchronous transactions.
//
// Client threads append accepted requests at one end, the group's worker
// takes them from the other, so transactions of one group run strictly in
// arrival order.  The queue holds at most kLimit records; a request that
// finds it full is refused by the caller.
//
// The queue has no lock of its own: every call is made with the group's
// m_csAsync held (that lock also guards the group's transaction ids).  Only
// Size() may be read without it (an atomic copy, for IsBusy and tests).
//
//     tessel::Lock lock(m_csAsync);
//     if (!m_listTransactions.Append(record)) ...         // full: refused
//     TransactionPtr next = m_listTransactions.TakeOldest();  // null: empty
//
// Records removed from the queue are handed back to the caller, which
// destroys them (or reports them) after leaving m_csAsync: a record's values
// may hold client objects whose release must not run under the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <vector>

#include "io/async_transaction.h"

class TransactionQueue {
  public:
    // Most records the queue holds.
    static constexpr std::size_t kLimit = 1000;

    // Appends the record (taking it) and returns true; false when the queue
    // already holds kLimit records or memory runs out (the record is then
    // left with the caller).
    bool Append(TransactionPtr& record) noexcept;

    // The oldest record, removed from the queue; null when empty.
    TransactionPtr TakeOldest() noexcept;

    // The newest record, removed from the queue; null when empty (takes
    // back a record just appended when its request fails after all).
    TransactionPtr TakeNewest() noexcept;

    // Removes every record whose transaction id is id, oldest first, into
    // *removed.  bWithWrites: writes (of both versions) are removed too;
    // otherwise they stay queued.  Returns the number removed.
    std::size_t RemoveById(DWORD id, bool bWithWrites, std::vector<TransactionPtr>* removed);

    // Empties the queue into *removed (records that do not fit for lack of
    // memory are destroyed right away).
    void TakeAll(std::vector<TransactionPtr>* removed);

    // Records queued; may be read without m_csAsync.
    std::size_t Size() const noexcept { return m_size.load(std::memory_order_relaxed); }
    bool IsEmpty() const noexcept { return Size() == 0; }

  private:
    std::deque<TransactionPtr> m_records;
    std::atomic<std::size_t> m_size{0};
};

// The worker's constants: the idle poll of its wait (ms), the queue lengths
// above which the group's update rate is stretched and below which it is
// restored, and the worker's priority on the 0..255 scale.
inline constexpr DWORD kAsyncIdlePoll = 150;
inline constexpr std::size_t kBackPressureHigh = 300;
inline constexpr std::size_t kBackPressureLow = 100;
inline constexpr int kAsyncWorkerPriority = 25;
