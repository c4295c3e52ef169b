// The asynchronous queue and worker thread of a group (see
// async_requests.h).
#include "io/async_requests.h"

#include <utility>

void StopGroupThread(tessel::Thread& thread) {
    if (!thread.IsStarted()) return;
    if (thread.GetId() == tessel::GetCurrentThreadId()) {
        thread.Detach();
    } else {
        thread.Join();
    }
}

HRESULT AsyncRequests::Queue(TransactionPtr record, HRESULT* pErrors, DWORD* pdwID) {
    // Accepting the record and making sure a worker will run it happen under
    // one hold of the lock: a group that is shutting down refuses the
    // request before anything is queued, and a request that is refused is
    // never run.  (A record accepted just before a shutdown is dropped with
    // the rest of the queue, as every queued record then is.)
    bool bQueued = false;
    DWORD dwID = 0;
    TransactionPtr takenBack;  // destroyed outside the lock, like every record
    {
        tessel::Lock lock(m_cs);
        if (m_bClosed) return E_FAIL;
        // Every accepted request advances the counter; OPC DA 1.0 requests
        // take its value as their id.
        if (!record->IsDa20()) record->dwTransactionID = m_dwNextID;
        dwID = record->dwTransactionID;
        bQueued = m_queue.Append(record);
        bool bStarted = true;
        if (bQueued && !m_thread.IsStarted()) {
            tessel::ThreadOptions options;
            options.priority = kAsyncWorkerPriority;
            options.name = "tessel-async";
            bStarted = SUCCEEDED(m_thread.Start(m_body, options));
        }
        if (bQueued && !bStarted) {
            // No worker to run it: the request fails and leaves nothing
            // behind (no thread has seen the record).
            takenBack = m_queue.TakeNewest();
        } else {
            ++m_dwNextID;
        }
        m_nQueued.store(m_queue.Size());
    }
    if (takenBack) return E_FAIL;  // the record goes here, outside the lock
    *pdwID = dwID;
    if (!bQueued) {
        // Full: the record is destroyed (outside the lock) and every item of
        // the request is refused.
        const DWORD n = record->Count();
        record.reset();
        if (pErrors != nullptr) {
            for (DWORD i = 0; i < n; ++i) pErrors[i] = E_FAIL;
        }
        return S_FALSE;
    }
    m_workEvent.Set();
    return S_OK;
}

void AsyncRequests::Cancel(DWORD dwTransactionID, bool bWithWrites) {
    std::vector<TransactionPtr> removed;
    {
        tessel::Lock lock(m_cs);
        if (!bWithWrites) {
            // Cancel2 also names the running transaction: a running read
            // stops before its next device block.
            m_dwCancelID = dwTransactionID;
            if (m_dwCurrentID.load() == dwTransactionID) m_bCancelRunning.store(true);
        }
        m_queue.RemoveById(dwTransactionID, bWithWrites, &removed);
        m_nQueued.store(m_queue.Size());
        // OPC DA 2.0 clients wait for a completion of every transaction they
        // started: those removed here get OnCancelComplete from the worker.
        // (OPC DA 1.0 has no cancel completion.)
        for (auto& record : removed) {
            if (!record->IsDa20()) continue;
            try {
                m_cancelled.push_back(std::move(record));
            } catch (...) {
                // out of memory: this one is dropped without a notice
            }
        }
    }
    removed.clear();  // destroyed outside the lock
    m_workEvent.Set();
}

AsyncRequests::Next AsyncRequests::TakeNext() {
    Next next;
    tessel::Lock lock(m_cs);
    next.cancelled.swap(m_cancelled);
    next.nQueued = m_queue.Size();
    if (next.nQueued > 0) {
        next.record = m_queue.TakeOldest();
        m_nQueued.store(m_queue.Size());
        m_dwCurrentID.store(next.record->dwTransactionID);
        m_dwCancelID.reset();
        m_bCancelRunning.store(false);
    }
    return next;
}

bool AsyncRequests::WaitForWork() {
    const tessel::Event* events[] = {&m_stopEvent, &m_workEvent};
    return tessel::Event::WaitAny(events, 2, kAsyncIdlePoll) != 0;
}

void AsyncRequests::Close(std::vector<TransactionPtr>* pDropped,
                          std::vector<TransactionPtr>* pCancelled) {
    tessel::Lock lock(m_cs);
    m_bClosed = true;
    m_queue.TakeAll(pDropped);
    pCancelled->swap(m_cancelled);
    m_nQueued.store(0);
}

void AsyncRequests::StopWorker() {
    m_stopEvent.Set();
    StopGroupThread(m_thread);
}
