/*
 * Acts as the OPC client in a stress run: it shares groups between threads, issues calls on them
 * and receives their callbacks. Threads use a group through GroupRecord::Borrow, which holds a COM
 * reference and a count, so Close can wait until the last use has ended. An asynchronous call is
 * entered in the context's ledger before it is sent and settled in Finish, while StressSink
 * reports the completion to the same ledger, possibly before the call has returned. Depending on
 * its behaviour, a sink also calls back into the group or drops the group's reference from inside
 * a callback.
 */
#include "stress_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "stress_da3.h"
#include "support/item_helpers.h"

namespace tessel::stress {

// ---------------------------------------------------------------------------
// GroupRecord and GroupPool

GroupRecord::GroupRecord(OPCHANDLE tagValue, OPCHANDLE hServerValue, ComPtr<IUnknown> group)
    : tag(tagValue), hServer(hServerValue), m_group(std::move(group)) {}

// The source's record is nulled so that just one of the two objects lowers the count; copying the
// pointer would lower it twice and let Close return too early.
GroupRecord::Borrowed::Borrowed(Borrowed&& other) noexcept
    : group(std::move(other.group)),
      handles(std::move(other.handles)),
      record(std::exchange(other.record, nullptr)) {}

GroupRecord::Borrowed::~Borrowed() {
    group.Reset();  // may be the last reference: the group goes here
    // Lowered only after the reference is gone, so when Close returns no borrower still holds the
    // group.
    if (record != nullptr) record->m_nBorrows.fetch_sub(1);
}

GroupRecord::Borrowed GroupRecord::Borrow() {
    Borrowed use;
    // Counted first, checked second: Close() clears the flag first and then
    // waits for the count, so no borrow slips past it.
    m_nBorrows.fetch_add(1);
    // Set straight after counting, so the destructor undoes the count on each path, including the
    // early return for a closed record.
    use.record = this;
    // Relies on the default sequentially consistent order: either this load sees the cleared flag
    // or Close sees the raised count. A weaker order could let both miss each other.
    if (!m_bOpen.load()) return use;
    std::lock_guard lock(m_mutex);
    use.group = m_group;
    // The caller gets a copy, so a later SetHandles does not disturb a use in progress.
    use.handles = m_handles;
    return use;
}

void GroupRecord::SetHandles(std::vector<OPCHANDLE> handles) {
    std::lock_guard lock(m_mutex);
    m_handles = std::move(handles);
}

void GroupRecord::Close() {
    // A thread must not call this while it holds a Borrowed of the same record, since it would
    // wait for itself. The record keeps its own group reference, which TakeGroup hands out.
    m_bOpen.store(false);
    while (m_nBorrows.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ComPtr<IUnknown> GroupRecord::TakeGroup() {
    std::lock_guard lock(m_mutex);
    // Moving under the lock lets only one caller obtain the reference; later callers get null.
    return std::move(m_group);
}

void GroupPool::Publish(std::shared_ptr<GroupRecord> record) {
    std::lock_guard lock(m_mutex);
    m_records.push_back(std::move(record));
}

// Does nothing for a record that is not in the pool.
void GroupPool::Withdraw(const GroupRecord* record) {
    // Locals are destroyed in reverse order, so being declared before the guard makes this one
    // outlive it. Dropping the last owner may release a group, and that call should not run under
    // the pool's mutex.
    std::shared_ptr<GroupRecord> gone;  // dropped outside the lock
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_records.begin(), m_records.end(),
                           [&](const auto& r) { return r.get() == record; });
    if (it == m_records.end()) return;
    gone = std::move(*it);
    m_records.erase(it);
}

// Null means either an empty pool or that the draw hit the excluded record; there is no second
// draw, so with four records including the excluded one about one call in four gives null. The
// returned shared_ptr keeps the record alive even if it is withdrawn meanwhile.
std::shared_ptr<GroupRecord> GroupPool::Pick(std::mt19937& rng, const GroupRecord* except) {
    std::lock_guard lock(m_mutex);
    if (m_records.empty()) return nullptr;
    auto& record = m_records[rng() % m_records.size()];
    return record.get() == except ? nullptr : record;
}

// ---------------------------------------------------------------------------
// StressSink

StressSink::StressSink(StressContext& context, std::shared_ptr<GroupRecord> record, bool bLedger,
                       SinkBehaviour behaviour, HRESULT answer, unsigned seed)
    : m_context(context),
      m_record(std::move(record)),
      m_bLedger(bLedger),
      m_behaviour(behaviour),
      m_answer(answer),
      m_rng(seed) {
    s_alive.fetch_add(1);
}

StressSink::~StressSink() {
    s_alive.fetch_sub(1);
}

// Reads every element the server claims to have sent, so that a wrong count or freed memory shows
// up as a bad access. Handles and errors are required even for a count of 0; the other arrays may
// be null because write completions carry none.
bool TouchCallbackArrays(DWORD dwCount, const OPCHANDLE* handles, const VARIANT* values,
                         const WORD* qualities, const FILETIME* times, const HRESULT* errors) {
    if (handles == nullptr || errors == nullptr) return false;
    unsigned long sum = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
        sum += handles[i] + static_cast<unsigned long>(errors[i]);
        if (qualities != nullptr) sum += qualities[i];
        if (times != nullptr) sum += times[i].dwLowDateTime;
        if (values != nullptr) {
            sum += values[i].vt;
            if (values[i].vt == VT_BSTR) sum += SysStringLen(values[i].bstrVal);
        }
    }
    static std::atomic<unsigned long> sink{0};
    sink.fetch_add(sum, std::memory_order_relaxed);  // keeps the reads
    return true;
}

// A transaction id of 0 marks a subscription update, which CheckUpdate examines; any other id is
// the completion of a refresh and is left to the ledger. Handle runs even after a failure, so the
// callback is still counted and answered.
HRESULT StressSink::OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                 HRESULT hrMastererror, DWORD dwCount, OPCHANDLE* phClientItems,
                                 VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps,
                                 HRESULT* pErrors) {
    if (!TouchCallbackArrays(dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps,
                             pErrors) ||
        pvValues == nullptr || pwQualities == nullptr || pftTimeStamps == nullptr) {
        ADD_FAILURE() << "OnDataChange without its arrays";
    } else if (dwTransid == 0) {
        CheckUpdate(hrMasterquality, hrMastererror, dwCount, phClientItems, pErrors);
    }
    return Handle(dwTransid, TxCallback::DataChange, hGroup, dwCount);
}

void StressSink::CheckUpdate(HRESULT hrMasterquality, HRESULT hrMastererror, DWORD dwCount,
                             const OPCHANDLE* handles, const HRESULT* errors) {
    // An update without items is a keep-alive. It may only reach a group that has had a keep-alive
    // time, and it carries no error.
    if (dwCount == 0) {
        m_context.counters.keepAlives.fetch_add(1, std::memory_order_relaxed);
        EXPECT_TRUE(m_record->KeepAliveNoted())
            << "keep-alive of group " << m_record->tag << ", which never had a keep-alive time";
        EXPECT_EQ(hrMasterquality, S_OK) << "keep-alive";
        EXPECT_EQ(hrMastererror, S_OK) << "keep-alive";
        return;
    }
    m_context.counters.updates.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t overflows = 0;
    // Each comparison adds 1 or 0, so this counts the items that reported an overflow.
    for (DWORD i = 0; i < dwCount; ++i) overflows += errors[i] == OPC_S_DATAQUEUEOVERFLOW;
    if (overflows != 0) m_context.counters.queueOverflows.fetch_add(overflows);
    if (dwCount > 1) {
        std::vector<OPCHANDLE> seen(handles, handles + dwCount);
        std::sort(seen.begin(), seen.end());
        const auto unique = std::unique(seen.begin(), seen.end());
        // Counts the extra occurrences: 5, 7, 5, 5 sorts to 5, 5, 5, 7 and reduces to two distinct
        // handles, giving 4 - 2 = 2. Repeats are counted but not failed, since one item may
        // deliver several buffered values in an update.
        const auto repeats = static_cast<std::uint64_t>(seen.end() - unique);
        if (repeats != 0) m_context.counters.repeatedHandles.fetch_add(repeats);
    }
}

HRESULT StressSink::OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT, HRESULT,
                                   DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues,
                                   WORD* pwQualities, FILETIME* pftTimeStamps, HRESULT* pErrors) {
    if (!TouchCallbackArrays(dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps,
                             pErrors) ||
        pvValues == nullptr || pwQualities == nullptr || pftTimeStamps == nullptr) {
        ADD_FAILURE() << "OnReadComplete without its arrays";
    }
    // Of the completions, only this one passes qualities, times and errors on to the ledger.
    return Handle(dwTransid, TxCallback::ReadComplete, hGroup, dwCount, pwQualities, pftTimeStamps,
                  pErrors);
}

HRESULT StressSink::OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT, DWORD dwCount,
                                    OPCHANDLE* pClienthandles, HRESULT* pErrors) {
    if (!TouchCallbackArrays(dwCount, pClienthandles, nullptr, nullptr, nullptr, pErrors)) {
        ADD_FAILURE() << "OnWriteComplete without its arrays";
    }
    return Handle(dwTransid, TxCallback::WriteComplete, hGroup, dwCount);
}

HRESULT StressSink::OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) {
    return Handle(dwTransid, TxCallback::CancelComplete, hGroup, 0);
}

// Common end of all four callbacks: count, tell the ledger, act out the sink's behaviour, then
// give the configured answer. The ledger comes first so that the completion is recorded before any
// reentrant call or release.
HRESULT StressSink::Handle(DWORD dwTransid, TxCallback callback, OPCHANDLE hGroup, DWORD dwCount,
                           const WORD* pQualities, const FILETIME* pTimes, const HRESULT* pErrors) {
    m_context.counters.callbacks.fetch_add(1, std::memory_order_relaxed);
    // Only a data change with id 0 is no completion. A data change with id 12 completes a refresh,
    // and a read completion with id 0 still counts, so the ledger gets to see it.
    const bool bCompletion = dwTransid != 0 || callback != TxCallback::DataChange;
    if (m_bLedger && bCompletion) {
        m_context.ledger.Complete(dwTransid, callback, hGroup, dwCount, pQualities, pTimes,
                                  pErrors);
    }
    // (The ledger checks a completion's group itself.)
    if (!bCompletion) {
        EXPECT_EQ(hGroup, m_record->tag) << "update names another group";
    }

    if (m_behaviour == SinkBehaviour::Release && m_record->IsHandedOver()) {
        // The owner has let go: this may be the group's last reference,
        // released on the group's own thread while it calls us.
        ComPtr<IUnknown> group = m_record->TakeGroup();
        // Callbacks may compete for the reference; whichever takes it releases it, and the others
        // find null, so the counter rises once per handed-over group.
        if (group) {
            group.Reset();
            m_context.counters.releasedInCallback.fetch_add(1);
        }
    } else if (m_behaviour == SinkBehaviour::Reenter) {
        Reenter(callback == TxCallback::DataChange && dwTransid != 0);
    }
    return m_answer;
}

void StressSink::Reenter(bool bFromRefresh) {
    unsigned pick = 0;
    DWORD dwRate = 0;
    {
        // Callbacks can overlap and the generator is not thread-safe. The lock ends before any
        // call is made, because such a call may lead to another callback into this sink.
        std::lock_guard lock(m_rngMutex);
        pick = m_rng() % 10;
        // Gives 10, 20, 30, 40 or 50.
        dwRate = 10 + 10 * (m_rng() % 5);
    }
    // Three draws in ten stop here; 0 to 6 go on, with 4 handled by the default case.
    if (pick >= 7) return;  // many callbacks just return
    // Held until the function returns, so Close waits for the reentrant call to finish.
    GroupRecord::Borrowed use = m_record->Borrow();
    if (!use) return;
    m_context.counters.reentrantCalls.fetch_add(1, std::memory_order_relaxed);
    switch (pick) {
        case 0:
            GetGroupState(use.group.Get());
            break;
        case 1:
            SyncRead(use.group.Get(), OPC_DS_CACHE, use.handles);
            break;
        case 2:
            // -1 leaves the active state alone and changes only the rate.
            SetGroupState(use.group.Get(), dwRate, -1);
            break;
        case 3:
            // A new transaction from inside a completion; not from inside a
            // refresh's own completion, so chains stay short.
            if (!bFromRefresh && !m_context.bStopping.load()) {
                AsyncRefresh(m_context, use.group.Get(), m_record->tag, OPC_DS_CACHE);
            }
            break;
        case 5:
            // The largest maximum age accepts a cached value however old it is, whereas case 6
            // allows 100 milliseconds.
            Da3ReadMaxAge(use.group.Get(), use.handles,
                          std::vector<DWORD>(use.handles.size(), 0xFFFFFFFFu), false,
                          m_context.counters);
            break;
        case 6:
            if (!m_context.bStopping.load()) {
                AsyncReadMaxAge(m_context, use.group.Get(), m_record->tag, use.handles,
                                std::vector<DWORD>(use.handles.size(), 100));
            }
            break;
        default:
            // No new transaction is begun once the run is stopping, so the outstanding ones can
            // drain.
            if (!m_context.bStopping.load()) {
                AsyncRead(m_context, use.group.Get(), m_record->tag, use.handles);
            }
            break;
    }
}

// ---------------------------------------------------------------------------
// Calls

HRESULT SyncRead(IUnknown* group, OPCDATASOURCE source, const std::vector<OPCHANDLE>& handles) {
    ComPtr<IOPCSyncIO> io;
    HRESULT hr = group->QueryInterface(IID_IOPCSyncIO, io.put_void());
    if (FAILED(hr)) return hr;
    // Read takes a non-const pointer, so it gets a copy of the caller's list.
    std::vector<OPCHANDLE> h(handles);
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    hr = io->Read(source, static_cast<DWORD>(h.size()), h.data(), &states, &errors);
    if (states != nullptr) {
        // The variants may own strings, so they are cleared before the array holding them is
        // freed. A failed call may leave the array null.
        for (std::size_t i = 0; i < h.size(); ++i) VariantClear(&states[i].vDataValue);
    }
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    return hr;
}

std::vector<VARIANT> I4Values(std::size_t n, LONG value) {
    VARIANT v{};
    v.vt = VT_I4;
    v.lVal = value;
    // Copying the VARIANT bitwise is enough because VT_I4 owns no memory, and so nobody has to
    // clear the values.
    return std::vector<VARIANT>(n, v);
}

HRESULT SyncWrite(IUnknown* group, const std::vector<OPCHANDLE>& handles, LONG value) {
    ComPtr<IOPCSyncIO> io;
    HRESULT hr = group->QueryInterface(IID_IOPCSyncIO, io.put_void());
    if (FAILED(hr)) return hr;
    std::vector<OPCHANDLE> h(handles);
    std::vector<VARIANT> values = I4Values(h.size(), value);
    HRESULT* errors = nullptr;
    hr = io->Write(static_cast<DWORD>(h.size()), h.data(), values.data(), &errors);
    CoTaskMemFree(errors);
    return hr;
}

namespace {

// Only S_OK counts as accepted. S_FALSE, where some items were refused, resolves the transaction
// as not fully accepted and returns 0, although a completion for the remaining items may still
// come.
DWORD Finish(StressContext& context, DWORD id, HRESULT hr, HRESULT* errors) {
    CoTaskMemFree(errors);
    context.ledger.Resolve(id, hr == S_OK);
    return hr == S_OK ? id : 0;
}

}  // namespace

DWORD AsyncRead(StressContext& context, IUnknown* group, OPCHANDLE tag,
                const std::vector<OPCHANDLE>& handles) {
    ComPtr<IOPCAsyncIO2> io;
    if (FAILED(group->QueryInterface(IID_IOPCAsyncIO2, io.put_void()))) return 0;
    std::vector<OPCHANDLE> h(handles);
    const DWORD n = static_cast<DWORD>(h.size());
    // Begun before the call, because the completion can arrive on another thread before Read
    // returns and the ledger must already know the id. A group without the interface returns 0
    // above and leaves no entry.
    const DWORD id = context.ledger.Begin(tag, TxKind::Read, n);
    DWORD dwCancelID = 0;
    HRESULT* errors = nullptr;
    const HRESULT hr = io->Read(n, h.data(), id, &dwCancelID, &errors);
    // Expects the server to use the transaction id as its cancel id. Checked only on S_OK, as the
    // value may be unset otherwise.
    if (hr == S_OK && dwCancelID != id) ADD_FAILURE() << "Read gave cancel id " << dwCancelID;
    return Finish(context, id, hr, errors);
}

DWORD AsyncWrite(StressContext& context, IUnknown* group, OPCHANDLE tag,
                 const std::vector<OPCHANDLE>& handles, LONG value) {
    ComPtr<IOPCAsyncIO2> io;
    if (FAILED(group->QueryInterface(IID_IOPCAsyncIO2, io.put_void()))) return 0;
    std::vector<OPCHANDLE> h(handles);
    std::vector<VARIANT> values = I4Values(h.size(), value);
    const DWORD n = static_cast<DWORD>(h.size());
    const DWORD id = context.ledger.Begin(tag, TxKind::Write, n);
    DWORD dwCancelID = 0;
    HRESULT* errors = nullptr;
    const HRESULT hr = io->Write(n, h.data(), values.data(), id, &dwCancelID, &errors);
    if (hr == S_OK && dwCancelID != id) ADD_FAILURE() << "Write gave cancel id " << dwCancelID;
    return Finish(context, id, hr, errors);
}

DWORD AsyncRefresh(StressContext& context, IUnknown* group, OPCHANDLE tag, OPCDATASOURCE source) {
    ComPtr<IOPCAsyncIO2> io;
    if (FAILED(group->QueryInterface(IID_IOPCAsyncIO2, io.put_void()))) return 0;
    // A refresh names no items, so it is entered with a count of 0.
    const DWORD id = context.ledger.Begin(tag, TxKind::Refresh, 0);
    DWORD dwCancelID = 0;
    const HRESULT hr = io->Refresh2(source, id, &dwCancelID);
    return Finish(context, id, hr, nullptr);
}

// A rate of 0 and a negative active mean "leave as it is" and are passed as null pointers.
// SetGroupState(group, 20, -1) therefore asks for a rate of 20 and keeps the group active or
// inactive as before.
HRESULT SetGroupState(IUnknown* group, DWORD dwRate, int active) {
    ComPtr<IOPCGroupStateMgt> state;
    HRESULT hr = group->QueryInterface(IID_IOPCGroupStateMgt, state.put_void());
    if (FAILED(hr)) return hr;
    DWORD revised = 0;
    BOOL bActive = active > 0 ? TRUE : FALSE;
    return state->SetState(dwRate != 0 ? &dwRate : nullptr, &revised,
                           active >= 0 ? &bActive : nullptr, nullptr, nullptr, nullptr, nullptr);
}

HRESULT GetGroupState(IUnknown* group, OPCHANDLE* phServer) {
    ComPtr<IOPCGroupStateMgt> state;
    HRESULT hr = group->QueryInterface(IID_IOPCGroupStateMgt, state.put_void());
    if (FAILED(hr)) return hr;
    DWORD rate = 0;
    BOOL bActive = FALSE;
    LPWSTR name = nullptr;
    LONG bias = 0;
    FLOAT deadband = 0;
    DWORD lcid = 0;
    OPCHANDLE hClient = 0;
    OPCHANDLE hServer = 0;
    hr = state->GetState(&rate, &bActive, &name, &bias, &deadband, &lcid, &hClient, &hServer);
    // The server allocates the name for the caller, so it has to be freed even though nobody looks
    // at it.
    CoTaskMemFree(name);
    // Written whatever GetState returned, starting from 0; if the interface is missing, the
    // caller's variable stays untouched.
    if (phServer != nullptr) *phServer = hServer;
    return hr;
}

HRESULT SetDatatypes(IUnknown* group, const std::vector<OPCHANDLE>& handles, VARTYPE vt) {
    ComPtr<IOPCItemMgt> items;
    HRESULT hr = group->QueryInterface(IID_IOPCItemMgt, items.put_void());
    if (FAILED(hr)) return hr;
    std::vector<OPCHANDLE> h(handles);
    // SetDatatypes expects one type per handle, so the single type is repeated.
    std::vector<VARTYPE> types(h.size(), vt);
    HRESULT* errors = nullptr;
    hr = items->SetDatatypes(static_cast<DWORD>(h.size()), h.data(), types.data(), &errors);
    CoTaskMemFree(errors);
    return hr;
}

// Returns the number of items enumerated; 0 can also mean that an interface or the enumerator was
// not available.
unsigned WalkItems(IUnknown* group) {
    ComPtr<IOPCItemMgt> items;
    if (FAILED(group->QueryInterface(IID_IOPCItemMgt, items.put_void()))) return 0;
    ComPtr<IEnumOPCItemAttributes> walk;
    if (FAILED(items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                       reinterpret_cast<LPUNKNOWN*>(walk.put()))) ||
        !walk) {
        return 0;  // S_FALSE and null for a group without items
    }
    unsigned seen = 0;
    for (;;) {
        OPCITEMATTRIBUTES* batch = nullptr;
        ULONG fetched = 0;
        // Fetches in fours: ten items arrive as 4, 4 and 2, the last with S_FALSE. The batch is
        // freed and counted before the result is tested, so the short last one is neither leaked
        // nor missed.
        const HRESULT hr = walk->Next(4, &batch, &fetched);
        tessel::test::FreeAttributes(batch, fetched);
        seen += fetched;
        // The test for 0 prevents an endless loop if Next returns S_OK without delivering
        // anything.
        if (hr != S_OK || fetched == 0) break;
    }
    return seen;
}

}  // namespace tessel::stress
