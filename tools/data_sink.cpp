// The client's IOPCDataCallback and its advise.
#include "data_sink.h"

namespace tessel::cli {

bool DataSink::WaitChanges(std::vector<Change>& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(m_lock);
    if (m_changes.empty()) m_arrived.wait_for(lock, wait, [this] { return !m_changes.empty(); });
    if (m_changes.empty()) return false;
    for (Change& c : m_changes) out.push_back(std::move(c));
    m_changes.clear();
    return true;
}

std::optional<WriteCompletion> DataSink::WaitWrite(DWORD transaction,
                                                   std::chrono::milliseconds wait) {
    std::unique_lock lock(m_lock);
    std::optional<WriteCompletion> found;
    m_arrived.wait_for(lock, wait, [&] {
        for (auto it = m_writes.begin(); it != m_writes.end(); ++it) {
            if (it->transaction == transaction) {
                found = std::move(*it);
                m_writes.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

HRESULT STDMETHODCALLTYPE DataSink::OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD dwCount,
                                                 OPCHANDLE* phClientItems, VARIANT* pvValues,
                                                 WORD* pwQualities, FILETIME* pftTimeStamps,
                                                 HRESULT* pErrors) {
    if (dwCount == 0 || phClientItems == nullptr) return S_OK;
    try {
        std::vector<Change> copies(dwCount);
        for (DWORD i = 0; i < dwCount; ++i) {
            copies[i].client = phClientItems[i];
            if (pvValues != nullptr) copies[i].value = pvValues[i];
            if (pwQualities != nullptr) copies[i].quality = pwQualities[i];
            if (pftTimeStamps != nullptr) copies[i].time = pftTimeStamps[i];
            if (pErrors != nullptr) copies[i].error = pErrors[i];
        }
        {
            std::lock_guard lock(m_lock);
            for (Change& c : copies) m_changes.push_back(std::move(c));
        }
        m_arrived.notify_all();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DataSink::OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD,
                                                   OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                                                   HRESULT*) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DataSink::OnWriteComplete(DWORD dwTransid, OPCHANDLE, HRESULT,
                                                    DWORD dwCount, OPCHANDLE* pClienthandles,
                                                    HRESULT* pErrors) {
    try {
        WriteCompletion done;
        done.transaction = dwTransid;
        for (DWORD i = 0; i < dwCount && pClienthandles != nullptr; ++i)
            done.results.emplace_back(pClienthandles[i], pErrors ? pErrors[i] : S_OK);
        {
            std::lock_guard lock(m_lock);
            m_writes.push_back(std::move(done));
        }
        m_arrived.notify_all();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DataSink::OnCancelComplete(DWORD, OPCHANDLE) {
    return S_OK;
}

Advise::Advise(const ItemGroup& group, IUnknown* sink) {
    auto container = group.As<IConnectionPointContainer>();
    HRESULT hr = container ? container->FindConnectionPoint(IID_IOPCDataCallback, m_point.put())
                           : E_NOINTERFACE;
    if (SUCCEEDED(hr) && m_point) hr = m_point->Advise(sink, &m_cookie);
    if (FAILED(hr)) {
        m_point.Reset();
        group.Owner().Check(hr, "subscribing to data changes");
    }
}

Advise::~Advise() {
    if (m_point) m_point->Unadvise(m_cookie);
}

}  // namespace tessel::cli
