// Client-side helpers for the asynchronous I/O tests: a recording
// IOPCDataCallback sink, a recording IAdviseSink that keeps the OPC DA 1.0
// streams it receives, a decoder for those streams, and one-line request
// forms that own what the server hands back.
//
//     auto sink = tessel::MakeComObject<RecordingCallback>();
//     DWORD cookie = tessel::test::AdviseDataSink(group.Get(), sink.Get());
//     auto r = AsyncRead2(group.Get(), handles, 7);
//     ASSERT_TRUE(sink->WaitFor(1));            // one callback within 5 s
//     EXPECT_EQ(sink->Calls()[0].dwTransid, 7u);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tessel/com.h"
#include "tessel/opcda.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/values.h"

namespace tessel::test::asyncio {

// The client handle SimServer::AddGroup gives its groups.
inline constexpr OPCHANDLE kClientGroup = 1;

// How long a test waits for a callback before it counts as lost.
inline constexpr auto kCallbackWait = std::chrono::seconds(10);

enum class CallbackKind { DataChange, ReadComplete, WriteComplete, CancelComplete };

// One callback as the sink saw it (copies of the server's arrays).
struct CallbackCall {
    CallbackKind kind = CallbackKind::DataChange;
    DWORD dwTransid = 0;
    OPCHANDLE hGroup = 0;
    HRESULT hrMasterQuality = S_OK;
    HRESULT hrMasterError = S_OK;
    std::vector<OPCHANDLE> clientHandles;
    std::vector<Variant> values;
    std::vector<WORD> qualities;
    std::vector<FILETIME> timestamps;
    std::vector<HRESULT> errors;
};

class RecordingCallback : public ComObject<RecordingCallback, IOPCDataCallback> {
  public:
    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD dwTransid, OPCHANDLE hGroup,
                                           HRESULT hrMasterquality, HRESULT hrMastererror,
                                           DWORD dwCount, OPCHANDLE* phClientItems,
                                           VARIANT* pvValues, WORD* pwQualities,
                                           FILETIME* pftTimeStamps, HRESULT* pErrors) override;
    HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                             HRESULT hrMasterquality, HRESULT hrMastererror,
                                             DWORD dwCount, OPCHANDLE* phClientItems,
                                             VARIANT* pvValues, WORD* pwQualities,
                                             FILETIME* pftTimeStamps, HRESULT* pErrors) override;
    HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                              HRESULT hrMastererr, DWORD dwCount,
                                              OPCHANDLE* pClienthandles, HRESULT* pErrors) override;
    HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override;

    // Callbacks other than subscription updates (transaction id 0) are
    // recorded; set bRecordUpdates to keep those too.
    bool bRecordUpdates = false;
    // Sets the hook that runs inside every recorded callback, after it was
    // recorded, on the server's thread (nullptr removes it).  Guarded, because
    // the server's threads read it while the test thread changes it.
    void SetOnCall(std::function<void(const CallbackCall&)> hook);

    // Waits until at least n calls were recorded; false on time-out.
    bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = kCallbackWait);
    std::vector<CallbackCall> Calls() const;
    std::size_t Count() const;

  private:
    void Record(CallbackCall call);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<CallbackCall> m_calls;
    std::shared_ptr<const std::function<void(const CallbackCall&)>> m_onCall;
};

// One OPC DA 1.0 stream as an IAdviseSink received it.
struct ReceivedStream {
    DWORD dwFormat = 0;
    std::vector<std::uint8_t> bytes;
};

class RecordingAdviseSink : public ComObject<RecordingAdviseSink, IAdviseSink> {
  public:
    void STDMETHODCALLTYPE OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) override;
    void STDMETHODCALLTYPE OnViewChange(DWORD, LONG) override {}
    void STDMETHODCALLTYPE OnRename(IMoniker*) override {}
    void STDMETHODCALLTYPE OnSave() override {}
    void STDMETHODCALLTYPE OnClose() override {}

    bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = kCallbackWait);
    std::vector<ReceivedStream> Streams() const;

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ReceivedStream> m_streams;
};

// A decoded data stream (with or without time stamps).
struct DecodedItem {
    OPCHANDLE hClient = 0;
    WORD wQuality = 0;
    FILETIME ftTimeStamp{};
    VARTYPE vt = VT_EMPTY;
    // The value for the integer and floating-point types the tests use.
    double number = 0.0;
};
struct DecodedData {
    bool ok = false;  // the layout checks passed
    OPCGROUPHEADER header{};
    std::vector<DecodedItem> items;
};
DecodedData DecodeDataStream(const std::vector<std::uint8_t>& bytes, bool bWithTime);

struct DecodedWrite {
    bool ok = false;
    OPCGROUPHEADERWRITE header{};
    std::vector<OPCITEMHEADERWRITE> items;
};
DecodedWrite DecodeWriteStream(const std::vector<std::uint8_t>& bytes);

// IDataObject::DAdvise of the sink for the named format; the connection,
// 0 on failure.
DWORD AdviseStream(IUnknown* group, const OLECHAR* formatName, IUnknown* sink);
DWORD FormatNumber(const OLECHAR* formatName);

// One asynchronous request: the call's result, the id it gave, the errors.
struct AsyncRequest {
    HRESULT hr = E_FAIL;
    DWORD dwID = 0xDEADBEEF;  // untouched unless the server wrote it
    std::vector<HRESULT> errors;
};
AsyncRequest AsyncRead2(IUnknown* group, const std::vector<OPCHANDLE>& handles, DWORD dwTransID);
AsyncRequest AsyncWrite2(IUnknown* group, const std::vector<OPCHANDLE>& handles,
                         const std::vector<Variant>& values, DWORD dwTransID);
AsyncRequest AsyncRefresh2(IUnknown* group, OPCDATASOURCE source, DWORD dwTransID);
AsyncRequest AsyncRead1(IUnknown* group, DWORD dwConnection, OPCDATASOURCE source,
                        const std::vector<OPCHANDLE>& handles);
AsyncRequest AsyncWrite1(IUnknown* group, DWORD dwConnection, const std::vector<OPCHANDLE>& handles,
                         const std::vector<Variant>& values);
AsyncRequest AsyncRefresh1(IUnknown* group, DWORD dwConnection, OPCDATASOURCE source);

// Sets the group's active flag (SetState).
HRESULT SetGroupActive(IUnknown* group, BOOL bActive);
// The update rate GetState reports.
DWORD GroupUpdateRate(IUnknown* group);

}  // namespace tessel::test::asyncio
