// Delivery of values to the group's clients: the change pass UpdateClients
// (IOPCDataCallback::OnDataChange with transaction id 0, then the OPC DA 1.0
// data streams) and the completions of asynchronous transactions.
//
// Every delivery has two halves:
//  1. under the table lock: collect the items, fill the callback arrays (values
//     converted to the requested types) or build the streams, and, for the
//     change pass, clear the changed marks and m_bUpdatePending;
//  2. with no group lock held: call the sinks on a snapshot of the sink list
//     (each with a counted reference), so that a sink may call back into the
//     group or the server, Advise or Unadvise, or release its last reference
//     of the group (the group's threads hold references of their own).
// The arrays belong to the delivery and live until the last sink returned.
//
// Sink order and stopping rule: sinks are called in cookie order; the first
// sink that answers anything but S_OK ends the pass for the later ones.
#include "io/data_callbacks.h"

#include <vector>

#include "group/opc_group.h"
#include "io/da10_streams.h"
#include "io/value_conversion.h"

static_assert(sizeof(tessel::Variant) == sizeof(VARIANT),
              "callback value arrays are passed as VARIANT arrays");

// The five arrays of one IOPCDataCallback call (declared in opc_group.h).
struct CallbackArrays {
    std::vector<OPCHANDLE> handles;
    std::vector<tessel::Variant> values;
    std::vector<WORD> qualities;
    std::vector<FILETIME> timestamps;
    std::vector<HRESULT> errors;

    void Resize(std::size_t n) {
        handles.assign(n, 0);
        values.resize(n);
        qualities.assign(n, 0);
        timestamps.assign(n, FILETIME{});
        errors.assign(n, S_OK);
    }
    DWORD Count() const { return static_cast<DWORD>(handles.size()); }
    // Non-null pointers even for an empty pass (a refresh of no item).
    OPCHANDLE* Handles() { return handles.empty() ? &m_dummyHandle : handles.data(); }
    VARIANT* Values() { return values.empty() ? &m_dummyValue : values.data(); }
    WORD* Qualities() { return qualities.empty() ? &m_dummyQuality : qualities.data(); }
    FILETIME* Timestamps() { return timestamps.empty() ? &m_dummyTime : timestamps.data(); }
    HRESULT* Errors() { return errors.empty() ? &m_dummyError : errors.data(); }

    // bOnlyWithoutError: over the items without an error (a read's items
    // that failed carry no quality to judge).
    HRESULT MasterQuality(bool bOnlyWithoutError = false) const {
        for (std::size_t i = 0; i < qualities.size(); ++i) {
            if (bOnlyWithoutError && FAILED(errors[i])) continue;
            if (!IsMasterQualityGood(qualities[i])) return S_FALSE;
        }
        return S_OK;
    }
    HRESULT MasterError() const {
        for (HRESULT hr : errors) {
            if (FAILED(hr)) return S_FALSE;
        }
        return S_OK;
    }

  private:
    OPCHANDLE m_dummyHandle = 0;
    tessel::Variant m_dummyValue;
    WORD m_dummyQuality = 0;
    FILETIME m_dummyTime{};
    HRESULT m_dummyError = S_OK;
};

namespace {

// Position i gets a sample of the item (its cached one or one its buffer
// kept) as the client asked for it.
void FillFromSample(CallbackArrays& out, std::size_t i, const COpcItem& item,
                    const ItemSample& sample) {
    out.handles[i] = item.m_hClient;
    out.qualities[i] = sample.m_wQuality;
    out.timestamps[i] = sample.m_ftTimeStamp;
    out.errors[i] = ConvertToRequested(sample, item.m_vtRequested, &out.values[i]);
}
void FillFromItem(CallbackArrays& out, std::size_t i, const COpcItem& item) {
    FillFromSample(out, i, item, item);
}

// The kept samples of an item with buffering, if any.
const SampleBuffer* KeptSamples(const COpcItem& item) {
    const SampleBuffer* buffer = item.m_pBuffer.get();
    return buffer != nullptr && !buffer->Empty() ? buffer : nullptr;
}

// Calls `call` on each sink until one answers other than S_OK.
template <class Call>
void CallEachSink(const std::vector<tessel::ComPtr<IOPCDataCallback>>& sinks, Call&& call) {
    for (const auto& sink : sinks) {
        HRESULT hr = E_FAIL;
        try {
            hr = call(sink.Get());
        } catch (...) {
            hr = E_FAIL;
        }
        if (hr != S_OK) break;
    }
}

// Hands one stream to an advise sink and frees it afterwards.
void SendStream(IAdviseSink* sink, DWORD dwFormat, HGLOBAL hStream) {
    FORMATETC format{static_cast<CLIPFORMAT>(dwFormat), nullptr, DVASPECT_CONTENT, -1,
                     TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = hStream;
    medium.pUnkForRelease = nullptr;
    try {
        sink->OnDataChange(&format, &medium);
    } catch (...) {
        // a sink's failure ends nothing but its own call
    }
    ReleaseStgMedium(&medium);
}

}  // namespace

// ---------------------------------------------------------------------------
// The change pass

void COpcGroup::UpdateClients() {
    if (!m_bUpdatePending.load()) return;
    const bool bEnable = m_bEnable.load() != FALSE;
    const Da10Formats& formats = GetDa10Formats();
    tessel::ComPtr<IAdviseSink> dataSinks[2];
    dataSinks[0] = m_callbacks.Sink(CallbackPoint::kDataTime);
    dataSinks[1] = m_callbacks.Sink(CallbackPoint::kData);
    const DWORD dataFormats[2] = {formats.dwDataTime, formats.dwData};

    CallbackArrays arrays;
    HGLOBAL streams[2] = {nullptr, nullptr};
    std::vector<tessel::ComPtr<IOPCDataCallback>> sinks;
    const OPCHANDLE hClientGroup = m_hClientGroup.load();
    {
        ItemTable::Locked table(m_table);
        const bool bBuffering = table.BufferingItems() > 0;
        std::vector<COpcItem*> changed;
        try {
            for (auto& [handle, item] : table.Items()) {
                (void)handle;
                if (item->m_bActive && item->m_bChanged) changed.push_back(item.get());
            }
            // Nothing active changed: nothing is sent and the marks stay
            // (an inactive item's mark waits for a pass that sends).
            if (bEnable && changed.empty()) return;
            // An item with buffering contributes the samples it kept, oldest
            // first, then its cached one; an overflow is reported on its
            // first entry (the values before it were lost).
            std::size_t n = changed.size();
            if (bBuffering) {
                for (const COpcItem* item : changed) {
                    if (const SampleBuffer* kept = KeptSamples(*item)) n += kept->Samples().size();
                }
            }
            arrays.Resize(n);
            std::size_t k = 0;
            for (const COpcItem* item : changed) {
                const SampleBuffer* kept = bBuffering ? KeptSamples(*item) : nullptr;
                const std::size_t first = k;
                if (kept != nullptr) {
                    for (const ItemSample& sample : kept->Samples()) {
                        FillFromSample(arrays, k++, *item, sample);
                    }
                }
                FillFromItem(arrays, k++, *item);
                if (kept != nullptr && kept->Overflowed() && arrays.errors[first] == S_OK) {
                    arrays.errors[first] = OPC_S_DATAQUEUEOVERFLOW;
                }
            }
        } catch (...) {
            return;  // out of memory: the marks stay for the next pass
        }

        // The OPC DA 1.0 streams of the same items.  When one cannot be
        // built the marks stay, so the next pass offers the values again.
        bool bStreamsBuilt = true;
        if (!changed.empty()) {
            std::vector<Da10DataEntry> entries(arrays.Count());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                entries[i] = {arrays.handles[i], arrays.qualities[i], arrays.timestamps[i],
                              &arrays.values[i]};
            }
            for (int s = 0; s < 2; ++s) {
                if (!dataSinks[s]) continue;
                if (FAILED(BuildDataStream(s == 0, hClientGroup, 0, arrays.MasterError(), entries,
                                           &streams[s]))) {
                    bStreamsBuilt = false;
                }
            }
        }
        if (bStreamsBuilt) {
            for (auto& [handle, item] : table.Items()) {
                (void)handle;
                item->m_bChanged = FALSE;
                if (bBuffering && item->m_pBuffer) item->m_pBuffer->Clear();
            }
            m_bUpdatePending.store(FALSE);
        }
    }

    if (bEnable && arrays.Count() != 0) {
        sinks = ConnectionPointFor<IOPCDataCallback>().Sinks();
        if (!sinks.empty()) NoteDataCallback();
        const HRESULT hrQuality = arrays.MasterQuality();
        const HRESULT hrError = arrays.MasterError();
        CallEachSink(sinks, [&](IOPCDataCallback* sink) {
            return sink->OnDataChange(0, hClientGroup, hrQuality, hrError, arrays.Count(),
                                      arrays.Handles(), arrays.Values(), arrays.Qualities(),
                                      arrays.Timestamps(), arrays.Errors());
        });
    }
    for (int s = 0; s < 2; ++s) {
        if (streams[s] != nullptr) SendStream(dataSinks[s].Get(), dataFormats[s], streams[s]);
    }
}

// ---------------------------------------------------------------------------
// Completions of asynchronous transactions

void COpcGroup::CollectTransactionItems(ItemTable::Locked& table, const TransactionResult& done,
                                        CallbackArrays& arrays) {
    const bool bRefresh =
        done.dwKind == kTransactionDa10Refresh || done.dwKind == kTransactionDa20Refresh;
    if (bRefresh) {
        std::vector<COpcItem*> active;
        for (auto& [handle, item] : table.Items()) {
            (void)handle;
            if (item->m_bActive) active.push_back(item.get());
        }
        arrays.Resize(active.size());
        for (std::size_t i = 0; i < active.size(); ++i) FillFromItem(arrays, i, *active[i]);
        return;
    }
    const bool bRead = done.dwKind == kTransactionDa10Read || done.dwKind == kTransactionDa20Read;
    const std::size_t n = done.phServer != nullptr && done.pErrors != nullptr ? done.dwCount : 0;
    arrays.Resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        COpcItem* item = table.Find(done.phServer[i]);
        HRESULT hr = done.pErrors[i];
        if (item == nullptr) {
            // No longer in the group: nothing of it can be reported.
            arrays.errors[i] = bRead || hr == S_OK ? OPC_E_INVALIDHANDLE : hr;
            continue;
        }
        if (!bRead) {
            arrays.handles[i] = item->m_hClient;
            arrays.errors[i] = hr;
            continue;
        }
        if (hr == S_OK) {
            FillFromItem(arrays, i, *item);
        } else {
            // The item's own read error, with its handle and its cached
            // quality and time (the value is not delivered).
            arrays.handles[i] = item->m_hClient;
            arrays.qualities[i] = item->m_wQuality;
            arrays.timestamps[i] = item->m_ftTimeStamp;
            arrays.errors[i] = hr;
        }
    }
}

void COpcGroup::CompleteTransaction(const TransactionResult& done) {
    const OPCHANDLE hClientGroup = m_hClientGroup.load();
    const DWORD dwTransid = done.dwTransactionID;
    CallbackArrays arrays;
    try {
        ItemTable::Locked table(m_table);
        CollectTransactionItems(table, done, arrays);
    } catch (...) {
        return;  // out of memory: no completion can be built
    }

    switch (done.dwKind) {
        case kTransactionDa20Read: {
            const HRESULT hrQuality = arrays.MasterQuality(true);
            const HRESULT hrError = arrays.MasterError();
            CallEachSink(ConnectionPointFor<IOPCDataCallback>().Sinks(), [&](IOPCDataCallback* s) {
                return s->OnReadComplete(dwTransid, hClientGroup, hrQuality, hrError,
                                         arrays.Count(), arrays.Handles(), arrays.Values(),
                                         arrays.Qualities(), arrays.Timestamps(), arrays.Errors());
            });
            break;
        }
        case kTransactionDa20Write: {
            const HRESULT hrError = arrays.MasterError();
            CallEachSink(ConnectionPointFor<IOPCDataCallback>().Sinks(), [&](IOPCDataCallback* s) {
                return s->OnWriteComplete(dwTransid, hClientGroup, hrError, arrays.Count(),
                                          arrays.Handles(), arrays.Errors());
            });
            break;
        }
        case kTransactionDa20Refresh: {
            NoteDataCallback();
            const HRESULT hrQuality = arrays.MasterQuality();
            const HRESULT hrError = arrays.MasterError();
            CallEachSink(ConnectionPointFor<IOPCDataCallback>().Sinks(), [&](IOPCDataCallback* s) {
                return s->OnDataChange(dwTransid, hClientGroup, hrQuality, hrError, arrays.Count(),
                                       arrays.Handles(), arrays.Values(), arrays.Qualities(),
                                       arrays.Timestamps(), arrays.Errors());
            });
            break;
        }
        case kTransactionDa10Read:
        case kTransactionDa10Refresh:
        case kTransactionDa10Write: {
            const Da10Formats& formats = GetDa10Formats();
            const bool bWrite = done.dwKind == kTransactionDa10Write;
            const DWORD dwFormat = bWrite ? formats.dwWriteComplete : done.dwConnection;
            tessel::ComPtr<IAdviseSink> sink = AdviseSinkFor(dwFormat);
            if (!sink || (!bWrite && dwFormat == formats.dwWriteComplete)) break;
            HGLOBAL hStream = nullptr;
            HRESULT hr = E_FAIL;
            try {
                if (bWrite) {
                    std::vector<Da10WriteEntry> entries(arrays.Count());
                    for (std::size_t i = 0; i < entries.size(); ++i) {
                        entries[i] = {arrays.handles[i], arrays.errors[i]};
                    }
                    hr = BuildWriteCompleteStream(hClientGroup, dwTransid, arrays.MasterError(),
                                                  entries, &hStream);
                } else {
                    std::vector<Da10DataEntry> entries(arrays.Count());
                    for (std::size_t i = 0; i < entries.size(); ++i) {
                        entries[i] = {arrays.handles[i], arrays.qualities[i], arrays.timestamps[i],
                                      &arrays.values[i]};
                    }
                    hr = BuildDataStream(dwFormat == formats.dwDataTime, hClientGroup, dwTransid,
                                         arrays.MasterError(), entries, &hStream);
                }
            } catch (...) {
                hr = E_OUTOFMEMORY;
            }
            if (SUCCEEDED(hr) && hStream != nullptr) SendStream(sink.Get(), dwFormat, hStream);
            break;
        }
        default:
            break;
    }
}

void COpcGroup::CompleteCancel(DWORD dwTransactionID) {
    const OPCHANDLE hClientGroup = m_hClientGroup.load();
    for (const auto& sink : ConnectionPointFor<IOPCDataCallback>().Sinks()) {
        try {
            (void)sink->OnCancelComplete(dwTransactionID, hClientGroup);
        } catch (...) {
            // a failing sink does not keep the others from their call
        }
    }
}
