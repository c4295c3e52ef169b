// AsyncRequests: the asynchronous queue and worker of a group.
//
// Client threads queue accepted requests (Queue) and cancel them (Cancel);
// the worker thread, started by the first request and running the body the
// group gives it, takes them in arrival order (TakeNext), executes them
// through the group's device cycle and completes them.  This part owns the
// queue, the records removed by a cancel that wait for their completion,
// the transaction ids, the pending cancel, the worker thread and its two
// events, and the lock that guards them.
//
// The queue lock is private and held only for a few list operations, never
// together with the device or table lock, never across a client call: the
// records removed from the queue are handed back to the caller, which
// destroys them (their values may hold client objects) outside it.  What
// other threads read without it are atomics: the number queued (IsBusy),
// whether the worker is executing, and whether the transaction it runs was
// cancelled (the running read asks before each device block).
//
//     AsyncRequests requests{[this] { AsyncWorker(); }};
//     hr = requests.Queue(std::move(record), pErrors, &dwID);   // client
//     AsyncRequests::Next next = requests.TakeNext();           // worker
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "io/async_queue.h"
#include "tessel/toolkit/sync.h"

class AsyncRequests {
  public:
    // body: what the worker thread runs, started by the first request.
    explicit AsyncRequests(std::function<void()> body) : m_body(std::move(body)) {}
    AsyncRequests(const AsyncRequests&) = delete;
    AsyncRequests& operator=(const AsyncRequests&) = delete;

    // Assigns the id (OPC DA 1.0 records take the group's counter) and
    // appends the record, starting the worker when it does not run yet,
    // then wakes it; *pdwID receives the id.  E_FAIL after Close or when
    // no worker can be started (nothing queued); a full queue: S_FALSE,
    // pErrors (the record's count of entries, may be null) all E_FAIL.
    HRESULT Queue(TransactionPtr record, HRESULT* pErrors, DWORD* pdwID);
    // Removes the queued records with the id (bWithWrites: writes too, the
    // OPC DA 1.0 Cancel; else the running read is cancelled as well, the
    // OPC DA 2.0 Cancel2).  OPC DA 2.0 records removed wait in the part for
    // the worker to report their cancel.
    void Cancel(DWORD dwTransactionID, bool bWithWrites);

    // What the worker finds at one look: the cancelled records to report,
    // the oldest record to run (null: none) and the number queued before
    // it was taken.  Taking a record makes it the running transaction.
    struct Next {
        std::vector<TransactionPtr> cancelled;
        TransactionPtr record;
        std::size_t nQueued = 0;
    };
    Next TakeNext();
    // Waits for a request or a cancel, at most kAsyncIdlePoll ms; false
    // when the worker must stop.
    bool WaitForWork();

    // Empties the queue into *pDropped and the cancelled records into
    // *pCancelled (the caller destroys them outside the lock) and refuses
    // every later request.
    void Close(std::vector<TransactionPtr>* pDropped, std::vector<TransactionPtr>* pCancelled);
    // Tells the worker to stop and waits for it (detaches it when called
    // on the worker itself).
    void StopWorker();

    // Records queued (any thread, no lock).
    std::size_t Queued() const noexcept { return m_nQueued.load(); }
    // The worker is executing a transaction.
    bool IsExecuting() const noexcept { return m_bExecuting.load(); }
    void SetExecuting(bool bExecuting) noexcept { m_bExecuting.store(bExecuting); }
    // Cancel2 named the transaction the worker is running.
    bool IsRunningCancelled() const noexcept { return m_bCancelRunning.load(); }

  private:
    std::function<void()> m_body;

    // Guards the queue, the cancelled records, the ids, the pending cancel
    // and the closed flag.  A leaf lock, never held with the device or the
    // table lock.
    tessel::CriticalSection m_cs;
    TransactionQueue m_queue;
    // OPC DA 2.0 records removed by a cancel, waiting for the worker to send
    // their OnCancelComplete.
    std::vector<TransactionPtr> m_cancelled;
    // Next OPC DA 1.0 transaction id.
    DWORD m_dwNextID = 2;
    // Transaction id named by the last Cancel2; empty when none is pending.
    std::optional<DWORD> m_dwCancelID;
    bool m_bClosed = false;

    // Id of the transaction the worker is executing.
    std::atomic<DWORD> m_dwCurrentID{0xFFFFFFFF};
    std::atomic<bool> m_bCancelRunning{false};
    std::atomic<std::size_t> m_nQueued{0};
    std::atomic<bool> m_bExecuting{false};

    tessel::Thread m_thread;
    // Auto-reset; set by every accepted request and cancel, so the worker
    // starts at once instead of at its next poll.
    tessel::Event m_workEvent{tessel::EventReset::Auto};
    // Manual-reset; stops the worker.
    tessel::Event m_stopEvent{tessel::EventReset::Manual};
};

// Stops one of a group's threads: joins it, or detaches it when called on
// that very thread (a client released the group from a callback there: it
// cannot wait for itself; it has been told to stop and leaves its loop
// without touching the group).
void StopGroupThread(tessel::Thread& thread);
