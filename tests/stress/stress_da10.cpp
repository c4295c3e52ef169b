/*
 * Drives a group's OPC DA 1.0 interfaces with random calls and checks the streams that come back.
 * AdviseStreams and OperateDa10 connect StreamSink objects through IDataObject and send
 * IOPCAsyncIO requests that name the stream format for the result. When a stream reaches a sink,
 * the sink locks its memory block, has IsWhole check the headers against the block's size, and
 * adds to static counters shared by all sinks.
 */
#include "stress_da10.h"

#include <cstring>
#include <vector>

namespace tessel::stress {

namespace {

struct Formats {
    DWORD data = RegisterClipboardFormatW(OPCSTMFORMATDATA);
    DWORD dataTime = RegisterClipboardFormatW(OPCSTMFORMATDATATIME);
    DWORD writeComplete = RegisterClipboardFormatW(OPCSTMFORMATWRITECOMPLETE);
};

const Formats& TheFormats() {
    // Filled once, by whichever worker comes first; the language makes that initialisation
    // thread-safe, and the const result is then read without a lock.
    static const Formats formats;
    return formats;
}

// The stream fits its block: header, item headers and value offsets.
bool IsWhole(const BYTE* base, SIZE_T size, DWORD dwFormat) {
    const Formats& f = TheFormats();
    if (dwFormat == f.writeComplete) {
        if (size < sizeof(OPCGROUPHEADERWRITE)) return false;
        OPCGROUPHEADERWRITE header{};
        std::memcpy(&header, base, sizeof header);
        return sizeof header + SIZE_T{header.dwItemCount} * sizeof(OPCITEMHEADERWRITE) <= size;
    }
    if (size < sizeof(OPCGROUPHEADER)) return false;
    OPCGROUPHEADER header{};
    std::memcpy(&header, base, sizeof header);
    // GlobalSize may exceed the size asked for at allocation, so dwSize only has to fit the block.
    // From here on the smaller dwSize is the limit.
    if (header.dwSize > size) return false;
    const bool bTime = dwFormat == f.dataTime;
    const SIZE_T itemSize = bTime ? sizeof(OPCITEMHEADER1) : sizeof(OPCITEMHEADER2);
    if (sizeof header + SIZE_T{header.dwItemCount} * itemSize > header.dwSize) return false;
    for (DWORD i = 0; i < header.dwItemCount; ++i) {
        OPCITEMHEADER2 item{};  // the offset sits at the same place in both
        std::memcpy(&item, base + sizeof header + i * itemSize, sizeof item);
        // The whole VARIANT must fit: with dwSize 100 and a 24-byte VARIANT, offset 76 passes and
        // 77 fails.
        if (SIZE_T{item.dwValueOffset} + sizeof(VARIANT) > header.dwSize) return false;
    }
    return true;
}

}  // namespace

StreamSink::StreamSink() {
    s_alive.fetch_add(1);
}

StreamSink::~StreamSink() {
    s_alive.fetch_sub(1);
}

void StreamSink::OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) {
    s_streams.fetch_add(1, std::memory_order_relaxed);
    // Starts as false, so a null argument, another medium or a failed lock counts as a bad stream
    // too. The medium stays the caller's and is not released here.
    bool bWhole = false;
    if (pFormatetc != nullptr && pStgmed != nullptr && pStgmed->tymed == TYMED_HGLOBAL) {
        const SIZE_T size = GlobalSize(pStgmed->hGlobal);
        const auto* base = static_cast<const BYTE*>(GlobalLock(pStgmed->hGlobal));
        if (base != nullptr) {
            bWhole = IsWhole(base, size, pFormatetc->cfFormat);
            GlobalUnlock(pStgmed->hGlobal);
        }
    }
    if (!bWhole) s_badStreams.fetch_add(1);
}

void AdviseStreams(IUnknown* group, const StepFn& step) {
    ComPtr<IDataObject> data;
    if (FAILED(group->QueryInterface(IID_IDataObject, data.put_void()))) return;
    const Formats& f = TheFormats();
    for (DWORD format : {f.data, f.dataTime, f.writeComplete}) {
        auto sink = MakeComObject<StreamSink>();
        FORMATETC etc{static_cast<CLIPFORMAT>(format), nullptr, DVASPECT_CONTENT, -1,
                      TYMED_HGLOBAL};
        DWORD connection = 0;
        step("DA 1.0: DAdvise");
        data->DAdvise(&etc, 0, sink.Get(), &connection);
    }
}

// The first draw gives 0 to DAdvise, 1 to DUnadvise and 2 to 5 to IOPCAsyncIO, where a second draw
// picks one of four calls. Each of the six outcomes thus comes up about one time in six.
void OperateDa10(IUnknown* group, const std::vector<OPCHANDLE>& handles, std::mt19937& rng,
                 const StepFn& step) {
    const Formats& f = TheFormats();
    const DWORD formats[] = {f.data, f.dataTime, f.writeComplete};
    const DWORD format = formats[rng() % 3];
    const DWORD dataFormat = rng() % 2 == 0 ? f.data : f.dataTime;
    std::vector<OPCHANDLE> h(handles);
    const DWORD n = static_cast<DWORD>(h.size());
    HRESULT* errors = nullptr;
    DWORD id = 0;
    switch (rng() % 6) {
        case 0: {
            ComPtr<IDataObject> data;
            if (FAILED(group->QueryInterface(IID_IDataObject, data.put_void()))) return;
            auto sink = MakeComObject<StreamSink>();
            FORMATETC etc{static_cast<CLIPFORMAT>(format), nullptr, DVASPECT_CONTENT, -1,
                          TYMED_HGLOBAL};
            DWORD connection = 0;
            step("DA 1.0: DAdvise");
            data->DAdvise(&etc, 0, sink.Get(), &connection);  // a taken format is refused
            break;
        }
        case 1: {
            ComPtr<IDataObject> data;
            if (FAILED(group->QueryInterface(IID_IDataObject, data.put_void()))) return;
            step("DA 1.0: DUnadvise");
            // The format id serves as the connection number, as in the Read, Write and Refresh
            // calls below; the number DAdvise returned is not kept.
            data->DUnadvise(format);
            break;
        }
        default: {
            ComPtr<IOPCAsyncIO> io;
            if (FAILED(group->QueryInterface(IID_IOPCAsyncIO, io.put_void()))) return;
            std::vector<VARIANT> values(n);
            for (auto& v : values) {
                v.vt = VT_I4;
                v.lVal = static_cast<LONG>(rng() % 100);
            }
            switch (rng() % 4) {
                case 0:
                    step("DA 1.0: Read");
                    io->Read(dataFormat, rng() % 2 == 0 ? OPC_DS_CACHE : OPC_DS_DEVICE, n, h.data(),
                             &id, &errors);
                    break;
                case 1:
                    step("DA 1.0: Write");
                    io->Write(f.writeComplete, n, h.data(), values.data(), &id, &errors);
                    break;
                case 2:
                    step("DA 1.0: Refresh");
                    io->Refresh(dataFormat, OPC_DS_DEVICE, &id);
                    break;
                default:
                    step("DA 1.0: Read, Cancel");
                    // Only a Read that returned S_OK is cancelled. The completion may win the
                    // race, so Cancel's result is not checked.
                    if (io->Read(dataFormat, OPC_DS_DEVICE, n, h.data(), &id, &errors) == S_OK) {
                        io->Cancel(id);
                    }
                    break;
            }
            // Still null after Refresh, which has no error array; CoTaskMemFree accepts null.
            CoTaskMemFree(errors);
            break;
        }
    }
}

}  // namespace tessel::stress
