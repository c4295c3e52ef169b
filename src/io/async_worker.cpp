// The asynchronous worker of COpcGroup: the worker thread's body
// AsyncWorker and the execution of one transaction (ExecuteRead, writes,
// refreshes); the queue itself is AsyncRequests (async_requests.h).
//
// One worker per group, started by the first request queued, lives until the group is destroyed. It
// takes the records in arrival order, executes each with the group's own ReadItems, WriteItems and
// Scan, and hands the result to CompleteTransaction (data callbacks), which calls the client's
// sinks.
//
// Waking: every accepted request and every cancel sets the work event,
// so an idle worker starts at once; the 150 ms time-out of its wait only
// makes it look at the queue (and the back-pressure rule) now and then.
//
// Locks: the queue lock guards the queue, the cancelled records, the transaction
// ids and the pending cancel; it is held only for a few list operations and
// never together with the device or table lock (ReadItems, WriteItems and
// the refresh take those with the queue lock released).  A read's results are
// stored under the table lock after the read, which holds only the device
// lock while it waits for the driver; an item removed meanwhile drops its
// result.  The running read asks whether it was cancelled through the
// part's atomic IsRunningCancelled, without any lock.  No lock is held while a
// client is called.
//
// A client may release its last reference of the group from inside a
// completion.  The worker therefore holds a reference of its own (taken
// with TryAddRef) across every client call; when that reference turns out
// to be the last one, the group is destroyed on the worker itself (its
// destructor detaches the worker instead of waiting for it) and the loop
// leaves without touching the group again.
#include <utility>
#include <vector>

#include "group/opc_group.h"
#include "io/data_callbacks.h"

namespace {

// The worker's membership of the multithreaded apartment.
class WorkerApartment {
  public:
    WorkerApartment() : m_bJoined(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~WorkerApartment() {
        if (m_bJoined) CoUninitialize();
    }
    WorkerApartment(const WorkerApartment&) = delete;
    WorkerApartment& operator=(const WorkerApartment&) = delete;
    explicit operator bool() const { return m_bJoined; }

  private:
    bool m_bJoined;
};

// The view of an executed record that the completion delivery reads.
TransactionResult ResultOf(const CAsyncTransaction& record) {
    TransactionResult done;
    done.dwKind = static_cast<DWORD>(record.kind);
    done.dwTransactionID = record.dwTransactionID;
    done.dwConnection = record.dwConnection;
    done.dwCount = record.Count();
    done.phServer = record.handles.data();
    done.pErrors = record.errors.data();
    return done;
}

// The result array of ExecuteRead cleans its values when freed.
struct ClearStateValue {
    void operator()(OPCITEMSTATE& state) const noexcept { VariantClear(&state.vDataValue); }
};

// Every entry that still claims success gets hr instead.
void FailPending(std::vector<HRESULT>& errors, HRESULT hr) {
    for (HRESULT& error : errors) {
        if (error == S_OK) error = hr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Queue side (client threads)

HRESULT COpcGroup::QueueTransaction(TransactionPtr record, HRESULT* pErrors, DWORD* pdwID) {
    if (m_bShutDown.load()) return E_FAIL;
    return m_async.Queue(std::move(record), pErrors, pdwID);
}

void COpcGroup::CancelTransactions(DWORD dwTransactionID, bool bWithWrites) {
    m_async.Cancel(dwTransactionID, bWithWrites);
}

// ---------------------------------------------------------------------------
// The worker

void COpcGroup::AsyncWorker() {
    WorkerApartment apartment;
    if (!apartment) return;
    m_dwBaseUpdateRate.store(m_dwUpdateRate.load());

    for (;;) {
        if (m_bShutDown.load()) return;

        // 1. Look at the queue: cancelled records to report, the oldest
        //    record to run.
        AsyncRequests::Next next = m_async.TakeNext();
        std::vector<TransactionPtr>& cancelled = next.cancelled;
        TransactionPtr& record = next.record;
        const std::size_t n = next.nQueued;

        // 2. Back pressure on the update scan.
        ApplyBackPressure(n);

        // 3. Cancelled transactions are reported first, in the order the
        //    client cancelled them.
        if (!cancelled.empty() && !NotifyCancelled(cancelled)) return;
        cancelled.clear();

        // 4. Nothing to run: wait for a request, the stop, or the poll.
        if (!record) {
            if (!m_async.WaitForWork()) return;
            continue;
        }

        // 5. Execute, then complete under the worker's own reference.
        m_async.SetExecuting(true);
        ExecuteTransaction(*record);
        if (!CompleteOnWorker(*record)) return;
        tessel::Sleep(0);
        record.reset();
        m_async.SetExecuting(false);
    }
}

void COpcGroup::ApplyBackPressure(std::size_t nQueued) noexcept {
    const DWORD base = m_dwBaseUpdateRate.load();
    const DWORD rate = m_dwUpdateRate.load();
    if (nQueued > kBackPressureHigh && rate == base) {
        m_dwUpdateRate.store(base * m_dwIntervalMultiplier.load());
    } else if (nQueued < kBackPressureLow && rate != base) {
        m_dwUpdateRate.store(base);
    }
}

void COpcGroup::ExecuteTransaction(CAsyncTransaction& record) {
    if (record.IsRead()) {
        ExecuteRead(record);
    } else if (record.IsWrite()) {
        HRESULT hr = S_OK;
        if (record.vqt.empty()) {
            hr = WriteItems(record.Count(), record.handles.data(), record.values.data(),
                            record.errors.data());
        } else {
            // The record's own copies, borrowed by the entries.
            std::vector<OPCITEMVQT> entries(record.Count());
            for (DWORD i = 0; i < record.Count(); ++i) {
                const auto& parts = record.vqt[i];
                entries[i].vDataValue = record.values[i];
                entries[i].bQualitySpecified = parts.bQualitySpecified;
                entries[i].wQuality = parts.wQuality;
                entries[i].bTimeStampSpecified = parts.bTimeStampSpecified;
                entries[i].ftTimeStamp = parts.ftTimeStamp;
            }
            hr = WriteVQTItems(record.Count(), record.handles.data(), entries.data(),
                               record.errors.data());
        }
        // A write that could not run at all: no entry may claim success.
        if (hr == E_OUTOFMEMORY) FailPending(record.errors, E_OUTOFMEMORY);
    } else {
        // Refresh: a device refresh scans first; the values the refresh
        // sends are then no longer marked as changes.
        const bool bScan = record.dwMaxAge ? CacheTooOldForRefresh(*record.dwMaxAge)
                                           : record.dwSource == OPC_DS_DEVICE;
        if (bScan) Scan();
        // From the device while the driver is not connected: every item
        // answers not connected, as a device read then does (the scan
        // leaves an uncertain quality as it was).
        const bool bLinkDown = bScan && !IsDriverConnected();
        ItemTable::Locked table(m_table);
        for (auto& [handle, item] : table.Items()) {
            (void)handle;
            if (!item->m_bActive) continue;
            item->m_bChanged = FALSE;
            if (bLinkDown) item->m_wQuality = OPC_QUALITY_NOT_CONNECTED;
        }
    }
}

void COpcGroup::ExecuteRead(CAsyncTransaction& record) {
    const DWORD n = record.Count();
    tessel::TaskMem<OPCITEMSTATE, ClearStateValue> results(n);
    tessel::TaskMem<HRESULT> errors(n);
    if (!results || !errors) {
        FailPending(record.errors, E_OUTOFMEMORY);
        return;
    }
    for (DWORD i = 0; i < n; ++i) errors[i] = record.errors[i];

    // A MaxAge read: the entries the cache answers are not read; the
    // completion reports their cached samples.
    std::vector<char> cached;
    bool bAnyDevice = true;
    if (!record.maxAges.empty()) {
        cached = CacheAnswers(n, record.handles.data(), record.maxAges.data(), errors.get());
        bAnyDevice = false;
        for (DWORD i = 0; i < n; ++i) {
            if (cached[i] != 0) {
                errors[i] = E_PENDING;  // skipped by the read below
            } else if (errors[i] == S_OK) {
                bAnyDevice = true;
            }
        }
    }
    // Each item's registration as the read begins: an item retyped or
    // registered again while it was read (SetDatatypes, a driver change)
    // must not take a value read for its old registration into its cache.
    struct Registration {
        DWORD hDriverItem = 0;
        VARTYPE vtCanonical = VT_EMPTY;
    };
    std::vector<Registration> registered(n);
    {
        ItemTable::Locked table(m_table);
        for (DWORD i = 0; i < n; ++i) {
            if (const COpcItem* item = table.Find(record.handles[i]))
                registered[i] = {item->m_hDriverItem, item->m_vtCanonical};
        }
    }
    const HRESULT hr = bAnyDevice ? ReadItems(record.dwSource, n, record.handles.data(),
                                              results.get(), errors.get(), nullptr, true)
                                  : S_OK;
    ItemTable::Locked table(m_table);
    for (DWORD i = 0; i < n; ++i) {
        HRESULT& error = record.errors[i];
        if (error != S_OK) continue;
        COpcItem* item = table.Find(record.handles[i]);
        if (item == nullptr) {
            error = OPC_E_INVALIDHANDLE;  // removed before the read ran
        } else if (!cached.empty() && cached[i] != 0) {
            // answered by the cache
        } else if (hr == E_ABORT) {
            error = E_ABORT;  // cancelled while it ran: nothing of it counts
        } else if (FAILED(hr)) {
            error = hr;  // the read could not run at all
        } else if (FAILED(errors[i])) {
            error = errors[i];  // the item's own read error
        } else if (item->m_hDriverItem != registered[i].hDriverItem ||
                   item->m_vtCanonical != registered[i].vtCanonical) {
            // Retyped or registered again while it was read: the value is
            // of the old registration, so neither the cache nor the
            // completion (which reports the cache) may take it as fresh.
            error = E_FAIL;
        } else {
            // The value read becomes the item's cached value and is also
            // reported by the next data change pass.
            item->m_wQuality = results[i].wQuality;
            item->m_vValue.Attach(&results[i].vDataValue);
            item->m_bChanged = TRUE;
        }
    }
}

bool COpcGroup::CompleteOnWorker(const CAsyncTransaction& record) {
    // A count already at 0: the destructor runs on another thread and waits
    // for this one; no client is told anything then.
    if (!m_refs.TryAddRef()) return true;
    CompleteTransaction(ResultOf(record));
    return ReleaseOnWorker();
}

bool COpcGroup::NotifyCancelled(const std::vector<TransactionPtr>& cancelled) {
    if (!m_refs.TryAddRef()) return true;
    for (const auto& record : cancelled) CompleteCancel(record->dwTransactionID);
    return ReleaseOnWorker();
}

bool COpcGroup::ReleaseOnWorker() {
    // A Shutdown on this very thread (a client removed the group with force
    // from its callback) detached the worker: it must leave now.
    m_async.SetExecuting(false);
    const bool bShutDown = m_bShutDown.load();
    if (Release() == 0) return false;  // destroyed on this thread
    return !bShutDown;
}
