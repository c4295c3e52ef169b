// IDataObject of COpcGroup: the OPC DA 1.0 data advise.
//
// A client registers one IAdviseSink per stream format (data with time
// stamps, data, write complete; numbers from GetDa10Formats) with DAdvise;
// the connection number it gets back is the format number.  The group then
// sends the streams of da10_streams.h: the changed active items after each
// update scan (UpdateClients) and the completions of IOPCAsyncIO requests
// (CompleteTransaction).  GetData answers a data format with the stream of
// every active item of the group, with transaction id 0.
//
// The slots are guarded by the callback point's leaf lock; a sink is called and
// released only outside it, on a counted copy taken under it, so DUnadvise
// during a delivery never releases a sink that is being called.
#include <utility>
#include <vector>

#include "group/opc_group.h"
#include "io/da10_streams.h"
#include "io/value_conversion.h"

namespace {

int SlotOf(DWORD dwFormat) {
    return CallbackPoint::SlotOf(dwFormat);
}

}  // namespace

tessel::ComPtr<IAdviseSink> COpcGroup::AdviseSinkFor(DWORD dwFormat) {
    return m_callbacks.Sink(SlotOf(dwFormat));
}

bool COpcGroup::HasAdviseSink(DWORD dwFormat) {
    return static_cast<bool>(AdviseSinkFor(dwFormat));
}

HRESULT STDMETHODCALLTYPE COpcGroup::DAdvise(FORMATETC* pformatetc, DWORD advf,
                                             IAdviseSink* pAdvSink, DWORD* pdwConnection) {
    (void)advf;
    if (IsRemoved()) return E_FAIL;
    if (pformatetc == nullptr || pAdvSink == nullptr || pdwConnection == nullptr) return E_POINTER;
    if (pformatetc->dwAspect != DVASPECT_CONTENT || pformatetc->ptd != nullptr ||
        pformatetc->tymed != TYMED_HGLOBAL || pformatetc->lindex != -1) {
        return E_FAIL;
    }
    *pdwConnection = 0;
    const int slot = SlotOf(pformatetc->cfFormat);
    if (slot < 0) return E_FAIL;
    if (m_callbacks.IsTaken(slot)) return CONNECT_E_ADVISELIMIT;
    // Asked outside the lock: the sink's QueryInterface is client code.
    tessel::ComPtr<IAdviseSink> sink;
    HRESULT hr = E_FAIL;
    try {
        hr = pAdvSink->QueryInterface(IID_IAdviseSink, sink.put_void());
    } catch (...) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) return hr;
    if (!sink) return E_NOINTERFACE;
    if (!m_callbacks.Install(slot, &sink)) return CONNECT_E_ADVISELIMIT;  // `sink` goes after
    *pdwConnection = pformatetc->cfFormat;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE COpcGroup::DUnadvise(DWORD dwConnection) {
    const int slot = SlotOf(dwConnection);
    if (slot < 0) return OLE_E_NOCONNECTION;
    tessel::ComPtr<IAdviseSink> released = m_callbacks.Remove(slot);  // released after the lock
    return released ? S_OK : OLE_E_NOCONNECTION;
}

HRESULT STDMETHODCALLTYPE COpcGroup::QueryGetData(FORMATETC* pformatetc) {
    if (pformatetc == nullptr) return E_POINTER;
    if (pformatetc->tymed != TYMED_HGLOBAL) return DV_E_TYMED;
    const int slot = SlotOf(pformatetc->cfFormat);
    return slot == kAdviseDataTime || slot == kAdviseData ? S_OK : DV_E_FORMATETC;
}

HRESULT STDMETHODCALLTYPE COpcGroup::GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) {
    if (pformatetcIn == nullptr || pmedium == nullptr) return E_INVALIDARG;
    const HRESULT hrQuery = QueryGetData(pformatetcIn);
    if (hrQuery != S_OK) return hrQuery;
    if (IsRemoved()) return E_FAIL;
    const bool bWithTime = SlotOf(pformatetcIn->cfFormat) == kAdviseDataTime;

    HGLOBAL hStream = nullptr;
    HRESULT hr = E_FAIL;
    try {
        std::vector<tessel::Variant> values;
        std::vector<Da10DataEntry> entries;
        HRESULT hrStatus = S_OK;
        ItemTable::Locked table(m_table);
        for (auto& [handle, item] : table.Items()) {
            (void)handle;
            if (!item->m_bActive) continue;
            values.emplace_back();
            Da10DataEntry e;
            e.hClient = item->m_hClient;
            e.wQuality = item->m_wQuality;
            e.ftTimeStamp = item->m_ftTimeStamp;
            entries.push_back(e);
            if (FAILED(ConvertToRequested(*item, item->m_vtRequested, &values.back()))) {
                hrStatus = S_FALSE;
            }
        }
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i].pValue = &values[i];
        hr = BuildDataStream(bWithTime, m_hClientGroup.load(), 0, hrStatus, entries, &hStream);
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) return hr;
    pmedium->tymed = TYMED_HGLOBAL;
    pmedium->hGlobal = hStream;
    pmedium->pUnkForRelease = nullptr;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE COpcGroup::GetDataHere(FORMATETC*, STGMEDIUM*) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE COpcGroup::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE COpcGroup::SetData(FORMATETC*, STGMEDIUM*, BOOL) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE COpcGroup::EnumFormatEtc(DWORD, IEnumFORMATETC**) {
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE COpcGroup::EnumDAdvise(IEnumSTATDATA**) {
    return E_NOTIMPL;
}
