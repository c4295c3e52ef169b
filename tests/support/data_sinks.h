// Test clients' callback objects: an IOPCDataCallback sink and an OPC DA 1.0
// IAdviseSink that record every call (copying what the server lends them),
// and a decoder for the OPC DA 1.0 streams.
//
//     auto sink = tessel::MakeComObject<RecordingDataSink>();
//     DWORD cookie = AdviseDataSink(group, sink.Get());
//     ASSERT_TRUE(sink->WaitFor([](const auto& calls) { return calls.size() >= 1; }));
//
// Calls arrive on the group's threads; every accessor takes the sink's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "tessel/com.h"
#include "tessel/opcda.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/values.h"

namespace tessel::test {

struct CallbackItem {
    OPCHANDLE hClient = 0;
    Variant value;
    WORD wQuality = 0;
    FILETIME ftTimeStamp{};
    HRESULT error = S_OK;
};

struct CallbackCall {
    enum Kind { DataChange, ReadComplete, WriteComplete, CancelComplete } kind = DataChange;
    DWORD dwTransid = 0;
    OPCHANDLE hGroup = 0;
    HRESULT hrMasterQuality = S_OK;
    HRESULT hrMasterError = S_OK;
    std::vector<CallbackItem> items;
};

// Records every call and answers `answer` (S_OK unless set).
class RecordingDataSink final : public ComObject<RecordingDataSink, IOPCDataCallback> {
  public:
    static constexpr bool kCountsModuleLock = false;

    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD dwTransid, OPCHANDLE hGroup,
                                           HRESULT hrMasterquality, HRESULT hrMastererror,
                                           DWORD dwCount, OPCHANDLE* phClientItems,
                                           VARIANT* pvValues, WORD* pwQualities,
                                           FILETIME* pftTimeStamps, HRESULT* pErrors) override {
        return Record(CallbackCall::DataChange, dwTransid, hGroup, hrMasterquality, hrMastererror,
                      dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors);
    }
    HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                             HRESULT hrMasterquality, HRESULT hrMastererror,
                                             DWORD dwCount, OPCHANDLE* phClientItems,
                                             VARIANT* pvValues, WORD* pwQualities,
                                             FILETIME* pftTimeStamps, HRESULT* pErrors) override {
        return Record(CallbackCall::ReadComplete, dwTransid, hGroup, hrMasterquality, hrMastererror,
                      dwCount, phClientItems, pvValues, pwQualities, pftTimeStamps, pErrors);
    }
    HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                              HRESULT hrMastererr, DWORD dwCount,
                                              OPCHANDLE* pClienthandles,
                                              HRESULT* pErrors) override {
        return Record(CallbackCall::WriteComplete, dwTransid, hGroup, S_OK, hrMastererr, dwCount,
                      pClienthandles, nullptr, nullptr, nullptr, pErrors);
    }
    HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override {
        return Record(CallbackCall::CancelComplete, dwTransid, hGroup, S_OK, S_OK, 0, nullptr,
                      nullptr, nullptr, nullptr, nullptr);
    }

    void SetAnswer(HRESULT hr) {
        std::lock_guard lock(m_mutex);
        m_answer = hr;
    }
    std::vector<CallbackCall> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::size_t CallCount() const {
        std::lock_guard lock(m_mutex);
        return m_calls.size();
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }
    // Waits until pred(calls) holds, at most timeoutMs.
    bool WaitFor(const std::function<bool(const std::vector<CallbackCall>&)>& pred,
                 unsigned timeoutMs = 5000) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return pred(m_calls); });
    }

    // Waits until some call carries an item of client handle hClient for
    // which pred(item) holds, at most timeoutMs.
    bool WaitForItem(OPCHANDLE hClient, const std::function<bool(const CallbackItem&)>& pred,
                     unsigned timeoutMs = 5000) const {
        return WaitFor(
            [&](const std::vector<CallbackCall>& calls) {
                for (const CallbackCall& call : calls) {
                    for (const CallbackItem& item : call.items) {
                        if (item.hClient == hClient && pred(item)) return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }

  private:
    HRESULT Record(CallbackCall::Kind kind, DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrQ,
                   HRESULT hrE, DWORD dwCount, const OPCHANDLE* handles, const VARIANT* values,
                   const WORD* qualities, const FILETIME* times, const HRESULT* errors) {
        CallbackCall call;
        call.kind = kind;
        call.dwTransid = dwTransid;
        call.hGroup = hGroup;
        call.hrMasterQuality = hrQ;
        call.hrMasterError = hrE;
        for (DWORD i = 0; i < dwCount; ++i) {
            CallbackItem item;
            item.hClient = handles[i];
            if (values != nullptr) item.value = values[i];
            if (qualities != nullptr) item.wQuality = qualities[i];
            if (times != nullptr) item.ftTimeStamp = times[i];
            if (errors != nullptr) item.error = errors[i];
            call.items.push_back(std::move(item));
        }
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        m_changed.notify_all();
        return m_answer;
    }

    mutable std::mutex m_mutex;  // guards everything below; a leaf lock
    mutable std::condition_variable m_changed;
    std::vector<CallbackCall> m_calls;
    HRESULT m_answer = S_OK;
};

// One decoded item of an OPC DA 1.0 data stream.
struct StreamItem {
    OPCHANDLE hClient = 0;
    WORD wQuality = 0;
    FILETIME ftTimeStamp{};
    VARTYPE vt = VT_EMPTY;
    VARIANT raw{};                // the VARIANT bytes as stored
    std::u16string text;          // VT_BSTR payload
    std::vector<BYTE> arrayData;  // array payload bytes
    SAFEARRAY arrayHead{};        // array descriptor (one bound)
};
struct DecodedStream {
    bool ok = false;
    bool bWrite = false;
    OPCGROUPHEADER header{};
    OPCGROUPHEADERWRITE writeHeader{};
    std::vector<StreamItem> items;
    std::vector<OPCITEMHEADERWRITE> writeItems;
    DWORD dwFormat = 0;
};

// Decodes a data stream (bWithTime: OPCITEMHEADER1) or, with bWrite, a
// write-complete stream; every read is checked against the block's size.
inline DecodedStream DecodeStream(const BYTE* base, std::size_t size, bool bWithTime,
                                  bool bWrite = false) {
    DecodedStream out;
    out.bWrite = bWrite;
    auto get = [&](std::size_t at, void* to, std::size_t n) {
        if (at > size || n > size - at) return false;
        std::memcpy(to, base + at, n);
        return true;
    };
    if (bWrite) {
        if (!get(0, &out.writeHeader, sizeof out.writeHeader)) return out;
        for (DWORD i = 0; i < out.writeHeader.dwItemCount; ++i) {
            OPCITEMHEADERWRITE item{};
            if (!get(sizeof(OPCGROUPHEADERWRITE) + i * sizeof item, &item, sizeof item)) return out;
            out.writeItems.push_back(item);
        }
        out.ok = true;
        return out;
    }
    if (!get(0, &out.header, sizeof out.header) || out.header.dwSize != size) return out;
    const std::size_t headerSize = bWithTime ? sizeof(OPCITEMHEADER1) : sizeof(OPCITEMHEADER2);
    for (DWORD i = 0; i < out.header.dwItemCount; ++i) {
        StreamItem item;
        DWORD offset = 0;
        const std::size_t at = sizeof(OPCGROUPHEADER) + i * headerSize;
        if (bWithTime) {
            OPCITEMHEADER1 h{};
            if (!get(at, &h, sizeof h)) return out;
            item.hClient = h.hClient;
            item.wQuality = h.wQuality;
            item.ftTimeStamp = h.ftTimeStampItem;
            offset = h.dwValueOffset;
        } else {
            OPCITEMHEADER2 h{};
            if (!get(at, &h, sizeof h)) return out;
            item.hClient = h.hClient;
            item.wQuality = h.wQuality;
            offset = h.dwValueOffset;
        }
        if (!get(offset, &item.raw, sizeof(VARIANT))) return out;
        item.vt = item.raw.vt;
        std::size_t payload = offset + sizeof(VARIANT);
        if (item.vt == VT_BSTR) {
            DWORD bytes = 0;
            if (!get(payload, &bytes, sizeof bytes) || bytes % 2 != 0) return out;
            item.text.resize(bytes / 2);
            if (!get(payload + 4, item.text.data(), bytes)) return out;
            char16_t terminator = 1;
            if (!get(payload + 4 + bytes, &terminator, 2) || terminator != 0) return out;
        } else if ((item.vt & VT_ARRAY) != 0) {
            if (!get(payload, &item.arrayHead, sizeof(SAFEARRAY))) return out;
            if (item.arrayHead.cDims != 1) return out;
            const std::size_t bytes =
                std::size_t{item.arrayHead.rgsabound[0].cElements} * item.arrayHead.cbElements;
            item.arrayData.resize(bytes);
            if (!get(payload + sizeof(SAFEARRAY), item.arrayData.data(), bytes)) return out;
        }
        out.items.push_back(std::move(item));
    }
    out.ok = true;
    return out;
}

// Records every OnDataChange stream, decoded.
class RecordingAdviseSink final : public ComObject<RecordingAdviseSink, IAdviseSink> {
  public:
    static constexpr bool kCountsModuleLock = false;
    // Which format number carries time stamps and which is the write stream.
    RecordingAdviseSink(DWORD dwDataTime, DWORD dwWriteComplete)
        : m_dwDataTime(dwDataTime), m_dwWriteComplete(dwWriteComplete) {}

    void STDMETHODCALLTYPE OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) override {
        DecodedStream decoded;
        if (pFormatetc != nullptr && pStgmed != nullptr && pStgmed->tymed == TYMED_HGLOBAL) {
            const SIZE_T size = GlobalSize(pStgmed->hGlobal);
            const auto* base = static_cast<const BYTE*>(GlobalLock(pStgmed->hGlobal));
            if (base != nullptr) {
                decoded = DecodeStream(base, size, pFormatetc->cfFormat == m_dwDataTime,
                                       pFormatetc->cfFormat == m_dwWriteComplete);
                GlobalUnlock(pStgmed->hGlobal);
            }
            decoded.dwFormat = pFormatetc->cfFormat;
        }
        std::lock_guard lock(m_mutex);
        m_streams.push_back(std::move(decoded));
        m_changed.notify_all();
    }
    void STDMETHODCALLTYPE OnViewChange(DWORD, LONG) override {}
    void STDMETHODCALLTYPE OnRename(IMoniker*) override {}
    void STDMETHODCALLTYPE OnSave() override {}
    void STDMETHODCALLTYPE OnClose() override {}

    std::vector<DecodedStream> Streams() const {
        std::lock_guard lock(m_mutex);
        return m_streams;
    }
    bool WaitFor(const std::function<bool(const std::vector<DecodedStream>&)>& pred,
                 unsigned timeoutMs = 5000) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return pred(m_streams); });
    }

  private:
    const DWORD m_dwDataTime;
    const DWORD m_dwWriteComplete;
    mutable std::mutex m_mutex;  // guards m_streams; a leaf lock
    mutable std::condition_variable m_changed;
    std::vector<DecodedStream> m_streams;
};

// Advises sink (an IOPCDataCallback) on the group's IOPCDataCallback
// point; the cookie, 0 on failure.
inline DWORD AdviseDataSink(IUnknown* group, IUnknown* sink) {
    ComPtr<IConnectionPointContainer> container;
    if (FAILED(group->QueryInterface(IID_IConnectionPointContainer, container.put_void()))) {
        return 0;
    }
    ComPtr<IConnectionPoint> point;
    if (FAILED(container->FindConnectionPoint(IID_IOPCDataCallback, point.put()))) return 0;
    DWORD cookie = 0;
    if (FAILED(point->Advise(sink, &cookie))) return 0;
    return cookie;
}

inline HRESULT UnadviseDataSink(IUnknown* group, DWORD cookie) {
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = group->QueryInterface(IID_IConnectionPointContainer, container.put_void());
    if (FAILED(hr)) return hr;
    ComPtr<IConnectionPoint> point;
    hr = container->FindConnectionPoint(IID_IOPCDataCallback, point.put());
    if (FAILED(hr)) return hr;
    return point->Unadvise(cookie);
}

// The FORMATETC a DA 1.0 client passes.
inline FORMATETC StreamFormat(DWORD dwFormat, DWORD tymed = TYMED_HGLOBAL) {
    return FORMATETC{static_cast<CLIPFORMAT>(dwFormat), nullptr, DVASPECT_CONTENT, -1, tymed};
}

}  // namespace tessel::test
