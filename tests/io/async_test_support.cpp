/*
 * Records what a server sends to an OPC client and wraps the client's requests into single calls.
 * The sinks copy what they are handed into a list under a mutex and signal a condition variable;
 * the test thread waits there for a count and then works on a copy of the list. The advise sink
 * keeps raw bytes, which the two stream decoders turn into structures later, with ok telling
 * whether the layout held. The request functions query the interface from the group, make the call
 * and return its result, id and errors. Completions go to a sink, so it has to be advised before
 * the request.
 */
#include "async_test_support.h"

#include <cstring>

#include "support/data_sinks.h"

namespace tessel::test::asyncio {

namespace {

// The arrays belong to the caller and are valid only during the callback, so their contents are
// copied. A null array leaves its vector empty and not filled with defaults, which lets a test
// tell an absent array from zeros.
CallbackCall MakeCall(CallbackKind kind, DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrQuality,
                      HRESULT hrError, DWORD dwCount, const OPCHANDLE* handles,
                      const VARIANT* values, const WORD* qualities, const FILETIME* times,
                      const HRESULT* errors) {
    CallbackCall call;
    call.kind = kind;
    call.dwTransid = dwTransid;
    call.hGroup = hGroup;
    call.hrMasterQuality = hrQuality;
    call.hrMasterError = hrError;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (handles) call.clientHandles.push_back(handles[i]);
        if (values) call.values.emplace_back(values[i]);
        if (qualities) call.qualities.push_back(qualities[i]);
        if (times) call.timestamps.push_back(times[i]);
        if (errors) call.errors.push_back(errors[i]);
    }
    return call;
}

}  // namespace

// ---------------------------------------------------------------------------
// RecordingCallback

void RecordingCallback::SetOnCall(std::function<void(const CallbackCall&)> hook) {
    // The hook lives behind a shared pointer so that Record can hold on to it and run it outside
    // the lock. A call that already picked up the old hook may still be running it after this
    // function returns.
    auto shared =
        hook ? std::make_shared<const std::function<void(const CallbackCall&)>>(std::move(hook))
             : nullptr;
    std::lock_guard lock(m_mutex);
    m_onCall = std::move(shared);
}

void RecordingCallback::Record(CallbackCall call) {
    std::shared_ptr<const std::function<void(const CallbackCall&)>> hook;
    {
        std::lock_guard lock(m_mutex);
        // Copied, not moved, because the hook below still needs the call.
        m_calls.push_back(call);
        hook = m_onCall;
    }
    // Waiters are woken before the hook runs, so a test may go on while the hook is still busy.
    m_changed.notify_all();
    // The mutex is free here, so a hook may use Calls, Count or SetOnCall without locking itself
    // out.
    if (hook) (*hook)(call);
}

HRESULT STDMETHODCALLTYPE RecordingCallback::OnDataChange(DWORD dwTransid, OPCHANDLE hGroup,
                                                          HRESULT hrQ, HRESULT hrE, DWORD n,
                                                          OPCHANDLE* h, VARIANT* v, WORD* q,
                                                          FILETIME* t, HRESULT* e) {
    // A refresh completion arrives through this method too, but with its transaction id, so it is
    // recorded even while updates are dropped.
    if (dwTransid == 0 && !bRecordUpdates) return S_OK;
    Record(MakeCall(CallbackKind::DataChange, dwTransid, hGroup, hrQ, hrE, n, h, v, q, t, e));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RecordingCallback::OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                                            HRESULT hrQ, HRESULT hrE, DWORD n,
                                                            OPCHANDLE* h, VARIANT* v, WORD* q,
                                                            FILETIME* t, HRESULT* e) {
    Record(MakeCall(CallbackKind::ReadComplete, dwTransid, hGroup, hrQ, hrE, n, h, v, q, t, e));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RecordingCallback::OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                                             HRESULT hrE, DWORD n, OPCHANDLE* h,
                                                             HRESULT* e) {
    // This callback carries no master quality, so S_OK fills that field, and the value, quality
    // and time vectors stay empty.
    Record(MakeCall(CallbackKind::WriteComplete, dwTransid, hGroup, S_OK, hrE, n, h, nullptr,
                    nullptr, nullptr, e));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RecordingCallback::OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) {
    Record(MakeCall(CallbackKind::CancelComplete, dwTransid, hGroup, S_OK, S_OK, 0, nullptr,
                    nullptr, nullptr, nullptr, nullptr));
    return S_OK;
}

// n counts from the sink's creation, not from this call: to wait for a second callback, pass 2.
// The predicate is tested first, so calls recorded earlier are not missed.
bool RecordingCallback::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= n; });
}

// The caller gets a copy, which stays unchanged while server threads go on recording.
std::vector<CallbackCall> RecordingCallback::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::size_t RecordingCallback::Count() const {
    std::lock_guard lock(m_mutex);
    return m_calls.size();
}

// ---------------------------------------------------------------------------
// RecordingAdviseSink

void STDMETHODCALLTYPE RecordingAdviseSink::OnDataChange(FORMATETC* pFormatetc,
                                                         STGMEDIUM* pStgmed) {
    // The method returns void and cannot report trouble, so a null or unsuitable medium is
    // recorded as a stream without bytes. It still counts for WaitFor, and the decoders then leave
    // ok false.
    ReceivedStream stream;
    if (pFormatetc) stream.dwFormat = pFormatetc->cfFormat;
    if (pStgmed && pStgmed->tymed == TYMED_HGLOBAL && pStgmed->hGlobal) {
        const SIZE_T size = GlobalSize(pStgmed->hGlobal);
        const void* data = GlobalLock(pStgmed->hGlobal);
        if (data) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            // The storage medium stays the caller's, so the bytes are copied out and the handle is
            // not released here.
            stream.bytes.assign(bytes, bytes + size);
            GlobalUnlock(pStgmed->hGlobal);
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_streams.push_back(std::move(stream));
    }
    m_changed.notify_all();
}

// Counts subscription updates as well, unlike RecordingCallback with its default setting, so
// reaching n does not mean that the stream of a given request has come.
bool RecordingAdviseSink::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_streams.size() >= n; });
}

std::vector<ReceivedStream> RecordingAdviseSink::Streams() const {
    std::lock_guard lock(m_mutex);
    return m_streams;
}

// ---------------------------------------------------------------------------
// Stream decoding

DecodedData DecodeDataStream(const std::vector<std::uint8_t>& bytes, bool bWithTime) {
    // Each check that fails returns early with ok still false, but with the header and the items
    // decoded so far. Callers that need just the transaction id rely on the header being filled
    // first.
    DecodedData out;
    if (bytes.size() < sizeof(OPCGROUPHEADER)) return out;
    std::memcpy(&out.header, bytes.data(), sizeof out.header);
    // The block may be longer than the stream but not shorter; from here on dwSize is the limit.
    if (out.header.dwSize > bytes.size()) return out;
    // The stream does not say which item header it uses, so bWithTime must follow from the format
    // it was advised for.
    const std::size_t itemSize = bWithTime ? sizeof(OPCITEMHEADER1) : sizeof(OPCITEMHEADER2);
    const std::size_t n = out.header.dwItemCount;
    if (sizeof(OPCGROUPHEADER) + n * itemSize > out.header.dwSize) return out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* at = bytes.data() + sizeof(OPCGROUPHEADER) + i * itemSize;
        DecodedItem item;
        DWORD dwValueOffset = 0;
        if (bWithTime) {
            OPCITEMHEADER1 h{};
            std::memcpy(&h, at, sizeof h);
            item.hClient = h.hClient;
            item.wQuality = h.wQuality;
            item.ftTimeStamp = h.ftTimeStampItem;
            dwValueOffset = h.dwValueOffset;
        } else {
            OPCITEMHEADER2 h{};
            std::memcpy(&h, at, sizeof h);
            item.hClient = h.hClient;
            item.wQuality = h.wQuality;
            dwValueOffset = h.dwValueOffset;
        }
        // The offset counts from the start of the stream, not from the item header, and the whole
        // VARIANT must lie inside dwSize.
        if (dwValueOffset + sizeof(VARIANT) > out.header.dwSize) return out;
        // A plain VARIANT, because these are bytes from a stream: a pointer in it is not owned
        // here and must not be cleared or followed.
        VARIANT v;
        std::memcpy(&v, bytes.data() + dwValueOffset, sizeof v);
        item.vt = v.vt;
        switch (v.vt) {
            case VT_I2:
                item.number = v.iVal;
                break;
            case VT_I4:
                item.number = v.lVal;
                break;
            case VT_R4:
                item.number = v.fltVal;
                break;
            case VT_R8:
                item.number = v.dblVal;
                break;
            case VT_BOOL:
                // VARIANT_TRUE is -1, so a true value reads as -1.0.
                item.number = v.boolVal;
                break;
            // Other types, strings included, keep their vt and leave number at 0.
            default:
                break;
        }
        out.items.push_back(item);
    }
    out.ok = true;
    return out;
}

DecodedWrite DecodeWriteStream(const std::vector<std::uint8_t>& bytes) {
    DecodedWrite out;
    if (bytes.size() < sizeof(OPCGROUPHEADERWRITE)) return out;
    std::memcpy(&out.header, bytes.data(), sizeof out.header);
    const std::size_t n = out.header.dwItemCount;
    // Here the limit is the length of the received bytes; dwSize is not consulted.
    if (sizeof(OPCGROUPHEADERWRITE) + n * sizeof(OPCITEMHEADERWRITE) > bytes.size()) return out;
    out.items.resize(n);
    // With no items, data() may be null, which memcpy does not accept even for a length of 0.
    if (n != 0) {
        std::memcpy(out.items.data(), bytes.data() + sizeof(OPCGROUPHEADERWRITE),
                    n * sizeof(OPCITEMHEADERWRITE));
    }
    out.ok = true;
    return out;
}

// ---------------------------------------------------------------------------
// Connections

DWORD FormatNumber(const OLECHAR* formatName) {
    // Windows gives the same number for the same name to all callers in a session, so client and
    // server agree on it without exchanging it.
    return RegisterClipboardFormatW(formatName);
}

DWORD AdviseStream(IUnknown* group, const OLECHAR* formatName, IUnknown* sink) {
    ComPtr<IDataObject> data;
    // A missing interface and a refused DAdvise both come back as 0, so a test has one value to
    // check.
    if (FAILED(group->QueryInterface(IID_IDataObject, data.put_void()))) return 0;
    ComPtr<IAdviseSink> adviseSink;
    if (FAILED(sink->QueryInterface(IID_IAdviseSink, adviseSink.put_void()))) return 0;
    FORMATETC format{};
    // Registered formats lie between 0xC000 and 0xFFFF, so the narrowing to CLIPFORMAT loses
    // nothing.
    format.cfFormat = static_cast<CLIPFORMAT>(FormatNumber(formatName));
    format.ptd = nullptr;
    format.dwAspect = DVASPECT_CONTENT;
    format.lindex = -1;
    format.tymed = TYMED_HGLOBAL;
    DWORD connection = 0;
    if (FAILED(data->DAdvise(&format, 0, adviseSink.Get(), &connection))) return 0;
    return connection;
}

// ---------------------------------------------------------------------------
// Requests

namespace {

// The server allocated the array and the client must free it. It carries no length, so n has to be
// the item count that was sent; with no array, out->errors stays empty.
void TakeErrors(HRESULT* errors, std::size_t n, AsyncRequest* out) {
    if (!errors) return;
    out->errors.assign(errors, errors + n);
    CoTaskMemFree(errors);
}

template <class Itf>
ComPtr<Itf> As(IUnknown* group) {
    ComPtr<Itf> itf;
    // The result is not looked at: on failure the pointer stays empty, and the callers test that.
    group->QueryInterface(uuidof<Itf>(), itf.put_void());
    return itf;
}

}  // namespace

// If the interface is missing, the defaults come back: E_FAIL and an id that was never written.
// The handles are copied because the interface takes a non-const pointer.
AsyncRequest AsyncRead2(IUnknown* group, const std::vector<OPCHANDLE>& handles, DWORD dwTransID) {
    AsyncRequest out;
    auto io = As<IOPCAsyncIO2>(group);
    if (!io) return out;
    HRESULT* errors = nullptr;
    std::vector<OPCHANDLE> h = handles;
    out.hr = io->Read(static_cast<DWORD>(h.size()), h.data(), dwTransID, &out.dwID, &errors);
    TakeErrors(errors, h.size(), &out);
    return out;
}

AsyncRequest AsyncWrite2(IUnknown* group, const std::vector<OPCHANDLE>& handles,
                         const std::vector<Variant>& values, DWORD dwTransID) {
    AsyncRequest out;
    auto io = As<IOPCAsyncIO2>(group);
    if (!io) return out;
    HRESULT* errors = nullptr;
    std::vector<OPCHANDLE> h = handles;
    // values must hold at least as many entries as handles, since only the handle count is passed
    // on. The server steps through the array as plain VARIANTs, so Variant must not be larger than
    // its base.
    std::vector<Variant> v = values;
    out.hr =
        io->Write(static_cast<DWORD>(h.size()), h.data(), v.data(), dwTransID, &out.dwID, &errors);
    TakeErrors(errors, h.size(), &out);
    return out;
}

AsyncRequest AsyncRefresh2(IUnknown* group, OPCDATASOURCE source, DWORD dwTransID) {
    AsyncRequest out;
    auto io = As<IOPCAsyncIO2>(group);
    if (!io) return out;
    // A refresh names no items, so there is no error array to take over.
    out.hr = io->Refresh2(source, dwTransID, &out.dwID);
    return out;
}

AsyncRequest AsyncRead1(IUnknown* group, DWORD dwConnection, OPCDATASOURCE source,
                        const std::vector<OPCHANDLE>& handles) {
    AsyncRequest out;
    auto io = As<IOPCAsyncIO>(group);
    if (!io) return out;
    HRESULT* errors = nullptr;
    std::vector<OPCHANDLE> h = handles;
    out.hr =
        io->Read(dwConnection, source, static_cast<DWORD>(h.size()), h.data(), &out.dwID, &errors);
    TakeErrors(errors, h.size(), &out);
    return out;
}

AsyncRequest AsyncWrite1(IUnknown* group, DWORD dwConnection, const std::vector<OPCHANDLE>& handles,
                         const std::vector<Variant>& values) {
    AsyncRequest out;
    auto io = As<IOPCAsyncIO>(group);
    if (!io) return out;
    HRESULT* errors = nullptr;
    std::vector<OPCHANDLE> h = handles;
    std::vector<Variant> v = values;
    // dwConnection is the number AdviseStream returned for the write-complete format; there is no
    // client transaction id, so the completion is matched by dwID.
    out.hr = io->Write(dwConnection, static_cast<DWORD>(h.size()), h.data(), v.data(), &out.dwID,
                       &errors);
    TakeErrors(errors, h.size(), &out);
    return out;
}

AsyncRequest AsyncRefresh1(IUnknown* group, DWORD dwConnection, OPCDATASOURCE source) {
    AsyncRequest out;
    auto io = As<IOPCAsyncIO>(group);
    if (!io) return out;
    out.hr = io->Refresh(dwConnection, source, &out.dwID);
    return out;
}

HRESULT SetGroupActive(IUnknown* group, BOOL bActive) {
    auto state = As<IOPCGroupStateMgt>(group);
    if (!state) return E_NOINTERFACE;
    DWORD revised = 0;
    // Null arguments leave those settings as they are. The revised rate is an output and gets a
    // variable although no rate is requested.
    return state->SetState(nullptr, &revised, &bActive, nullptr, nullptr, nullptr, nullptr);
}

DWORD GroupUpdateRate(IUnknown* group) {
    auto state = As<IOPCGroupStateMgt>(group);
    if (!state) return 0;
    DWORD rate = 0;
    // A failed call leaves rate at 0, so 0 also stands for failure.
    state->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return rate;
}

}  // namespace tessel::test::asyncio
