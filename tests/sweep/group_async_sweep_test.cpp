// Bad-argument sweep over a live group's asynchronous interfaces:
// IOPCAsyncIO (with and without an OPC DA 1.0 advise), IOPCAsyncIO2,
// IDataObject and the IOPCDataCallback connection point.
#include <gtest/gtest.h>

#include "cp_sweep.h"
#include "group_fixture.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;
using namespace tessel::test::sweep;

// Drives a group's asynchronous interfaces through tables of rows, each a lambda and the HRESULT
// it must give. Many answers depend on two states, whether a sink is connected and whether the
// group is active, so the tests connect first where needed and call Activate(TRUE) between tables;
// moving a row across that call can change its code. The DA 1.0 rows pass a clipboard format as
// the connection. Handle sweeps go through HandleRows, whose lambda makes the call and copies out
// the per-item errors. The IOPCAsyncIO2 test also checks which transactions reached the recording
// callback.
class GroupAsyncSweep : public GroupSweepTest {
  protected:
    // DA 1.0 sinks on the data and write-complete formats; the cookies.
    void AdviseStreams() {
        auto data = items.As<IDataObject>();
        ASSERT_TRUE(data);
        adviseSink = tessel::MakeComObject<RecordingAdviseSink>(fmtDataTime, fmtWrite);
        FORMATETC fData = StreamFormat(fmtData);
        FORMATETC fWrite = StreamFormat(fmtWrite);
        // One sink object serves both connections, which is allowed because the limit of one sink
        // counts per format. The ASSERT macros return from the enclosing function, so this helper
        // has to stay void.
        ASSERT_EQ(data->DAdvise(&fData, 0, adviseSink.Get(), &dataCookie), S_OK);
        ASSERT_EQ(data->DAdvise(&fWrite, 0, adviseSink.Get(), &writeCookie), S_OK);
    }
    // Keeps the fixture's own reference to the sink, so a test can still reach it after the local
    // IDataObject pointer is gone.
    ComPtr<RecordingAdviseSink> adviseSink;
    DWORD dataCookie = 0, writeCookie = 0;
};

// No sink is connected in this test, so a well-formed request ends in CONNECT_E_NOCONNECTION. The
// rows with a null argument expect another code, which fixes the order of the checks:
// Read(fmtData, ..., null handles) is E_INVALIDARG although fmtData has no connection either.
TEST_F(GroupAsyncSweep, AsyncIoWithoutAdviseAnswersBadArguments) {
    auto io = items.As<IOPCAsyncIO>();
    ASSERT_TRUE(io);
    IOPCAsyncIO* a = io.Get();
    RunSweep({
        {"Read(null handles)",
         [&] {
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a->Read(fmtData, OPC_DS_CACHE, 1, nullptr, &tid, errors.put());
         },
         E_INVALIDARG},
        {"Read(null transaction id)",
         [&] {
             OPCHANDLE h = live;
             TaskOut<HRESULT> errors;
             return a->Read(fmtData, OPC_DS_CACHE, 1, &h, nullptr, errors.put());
         },
         E_INVALIDARG},
        {"Read(null errors)",
         [&] {
             OPCHANDLE h = live;
             DWORD tid = 0;
             return a->Read(fmtData, OPC_DS_CACHE, 1, &h, &tid, nullptr);
         },
         E_INVALIDARG},
        {"Read(connection 0)",
         [&] {
             OPCHANDLE h = live;
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a->Read(0, OPC_DS_CACHE, 1, &h, &tid, errors.put());
         },
         E_INVALIDARG},
        {"Read(write-complete connection)",
         [&] {
             // Here the connection is of the wrong kind for a read, which counts as a bad
             // argument. A data format that nobody advised, as in the next row, is a missing
             // connection instead.
             OPCHANDLE h = live;
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a->Read(fmtWrite, OPC_DS_CACHE, 1, &h, &tid, errors.put());
         },
         E_INVALIDARG},
        {"Read(format not advised)",
         [&] {
             OPCHANDLE h = live;
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a->Read(fmtDataTime, OPC_DS_CACHE, 1, &h, &tid, errors.put());
         },
         CONNECT_E_NOCONNECTION},
        {"Write(null handles)",
         [&] {
             // Null pointers to Write are E_POINTER, while the same mistakes in Read above are
             // E_INVALIDARG. Clients can see the difference, so shared argument checks must keep
             // both codes.
             Variant v(short{1});
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a->Write(fmtWrite, 1, nullptr, &v, &tid, errors.put());
         },
         E_POINTER},
        {"Write(null values)",
         [&] {
             OPCHANDLE h = live;
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a->Write(fmtWrite, 1, &h, nullptr, &tid, errors.put());
         },
         E_POINTER},
        {"Write(null transaction id)",
         [&] {
             OPCHANDLE h = live;
             Variant v(short{1});
             TaskOut<HRESULT> errors;
             return a->Write(fmtWrite, 1, &h, &v, nullptr, errors.put());
         },
         E_POINTER},
        {"Write(null errors)",
         [&] {
             OPCHANDLE h = live;
             Variant v(short{1});
             DWORD tid = 0;
             return a->Write(fmtWrite, 1, &h, &v, &tid, nullptr);
         },
         E_POINTER},
        {"Write(data connection)",
         [&] {
             // Not the mirror of the Read case: a data format given to Write is answered as a
             // missing connection, not as E_INVALIDARG.
             OPCHANDLE h = live;
             Variant v(short{1});
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a->Write(fmtData, 1, &h, &v, &tid, errors.put());
         },
         CONNECT_E_NOCONNECTION},
        {"Write(write format not advised)",
         [&] {
             OPCHANDLE h = live;
             Variant v(short{1});
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a->Write(fmtWrite, 1, &h, &v, &tid, errors.put());
         },
         CONNECT_E_NOCONNECTION},
        {"Refresh(inactive group)",
         [&] {
             // The group is still inactive at this point, and that is reported before the missing
             // connection: the same format gives CONNECT_E_NOCONNECTION in the table below, once
             // the group is active.
             DWORD tid = 0;
             return a->Refresh(fmtData, OPC_DS_CACHE, &tid);
         },
         E_FAIL},
        {"Cancel(unknown)", [&] { return a->Cancel(0x7FFF1234); }, S_OK},
        {"Cancel(0)", [&] { return a->Cancel(0); }, S_OK},
    });
    // Has to come after the first table, whose Refresh row needs an inactive group, and before the
    // second, whose argument and connection checks are reached only when the group is active.
    Activate(TRUE);
    RunSweep({
        {"Refresh(null transaction id)", [&] { return a->Refresh(fmtData, OPC_DS_CACHE, nullptr); },
         E_POINTER},
        {"Refresh(connection 0)",
         [&] {
             DWORD tid = 0;
             return a->Refresh(0, OPC_DS_CACHE, &tid);
         },
         E_INVALIDARG},
        {"Refresh(format not advised)",
         [&] {
             DWORD tid = 0;
             return a->Refresh(fmtData, OPC_DS_DEVICE, &tid);
         },
         CONNECT_E_NOCONNECTION},
    });
}

TEST_F(GroupAsyncSweep, AsyncIoWithAdviseAnswersBadHandles) {
    AdviseStreams();
    auto io = items.As<IOPCAsyncIO>();
    ASSERT_TRUE(io);
    IOPCAsyncIO* a = io.Get();
    // HandleRows chooses the handles and their number; the lambda adds the remaining valid
    // arguments. With both formats advised, the handles are the only thing wrong in a call.
    RunSweep(HandleRows("IOPCAsyncIO::Read", [&](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* out) {
        DWORD tid = 0;
        TaskOut<HRESULT> errors;
        const HRESULT hr = a->Read(fmtData, OPC_DS_DEVICE, n, h, &tid, errors.put());
        *out = Copy(errors.p, n);
        return hr;
    }));
    RunSweep(
        HandleRows("IOPCAsyncIO::Write", [&](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* out) {
            // Two values are enough only while HandleRows passes at most two handles. A longer
            // handle row would make Write read past this array, so the two must grow together.
            Variant values[2] = {Variant(short{1}), Variant(short{2})};
            DWORD tid = 0;
            TaskOut<HRESULT> errors;
            const HRESULT hr = a->Write(fmtWrite, n, h, values, &tid, errors.put());
            *out = Copy(errors.p, n);
            return hr;
        }));
    RunSweep({
        {"IOPCAsyncIO::Read(count 0)",
         [&] {
             // A count of 0 is accepted as an empty request even though the pointers are valid;
             // nothing is looked up for h.
             OPCHANDLE h = live;
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a->Read(fmtData, OPC_DS_CACHE, 0, &h, &tid, errors.put());
         },
         S_OK},
        {"IOPCAsyncIO::Refresh(inactive group, advised)",
         [&] {
             // The data format is connected in this test, so E_FAIL can come only from the group
             // being inactive. This completes the pair with the row in the test without an advise.
             DWORD tid = 0;
             return a->Refresh(fmtData, OPC_DS_CACHE, &tid);
         },
         E_FAIL},
        {"IOPCAsyncIO::Read(source 99)",
         [&] {
             OPCHANDLE h = live;
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             // The cast is needed because 99 is no enumerator of OPCDATASOURCE. The expected S_OK
             // records that Read does not refuse an unknown source, and Refresh below does the
             // same for 0.
             return a->Read(fmtData, static_cast<OPCDATASOURCE>(99), 1, &h, &tid, errors.put());
         },
         S_OK},
        {"IOPCAsyncIO::Write(count 0)",
         [&] {
             OPCHANDLE h = live;
             Variant v(short{1});
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a->Write(fmtWrite, 0, &h, &v, &tid, errors.put());
         },
         S_OK},
    });
    // From here on the group is active, so the Refresh rows get past the E_FAIL seen in the table
    // above.
    Activate(TRUE);
    RunSweep({
        {"IOPCAsyncIO::Refresh(source 0)",
         [&] {
             DWORD tid = 0;
             return a->Refresh(fmtData, static_cast<OPCDATASOURCE>(0), &tid);
         },
         S_OK},
        {"IOPCAsyncIO::Refresh(write-complete connection)",
         [&] {
             // fmtWrite is advised and the group is active, so E_INVALIDARG is about the kind of
             // connection: a refresh delivers data and cannot go to the write-complete stream.
             DWORD tid = 0;
             return a->Refresh(fmtWrite, OPC_DS_CACHE, &tid);
         },
         E_INVALIDARG},
    });
}

TEST_F(GroupAsyncSweep, AsyncIo2AnswersBadArguments) {
    // The callback must be connected before any request, and a cookie of 0 means that failed. The
    // transaction ids in the rows below are labels for the check at the end: 5 for reads, 6 for
    // writes, 7 for refreshes, 8 and 9 for the handle sweeps.
    ASSERT_NE(AdviseDataSink(items.Get(), sink.Get()), 0u);
    auto io = items.As<IOPCAsyncIO2>();
    ASSERT_TRUE(io);
    IOPCAsyncIO2* a = io.Get();
    RunSweep({
        {"Read(null handles)",
         [&] {
             DWORD cancel = 0;
             TaskOut<HRESULT> errors;
             return a->Read(1, nullptr, 5, &cancel, errors.put());
         },
         E_INVALIDARG},
        {"Read(null cancel id)",
         [&] {
             OPCHANDLE h = live;
             TaskOut<HRESULT> errors;
             return a->Read(1, &h, 5, nullptr, errors.put());
         },
         E_INVALIDARG},
        {"Read(null errors)",
         [&] {
             OPCHANDLE h = live;
             DWORD cancel = 0;
             return a->Read(1, &h, 5, &cancel, nullptr);
         },
         E_INVALIDARG},
        {"Read(count 0)",
         [&] {
             OPCHANDLE h = live;
             DWORD cancel = 0;
             TaskOut<HRESULT> errors;
             // The one row with transaction 5 that is accepted. It names no items but still
             // completes with a callback, which the wait at the end of the test counts.
             return a->Read(0, &h, 5, &cancel, errors.put());
         },
         S_OK},
        {"Write(null handles)",
         [&] {
             // As in IOPCAsyncIO, a null pointer is E_POINTER for Write and E_INVALIDARG for Read.
             Variant v(short{1});
             DWORD cancel = 0;
             TaskOut<HRESULT> errors;
             return a->Write(1, nullptr, &v, 6, &cancel, errors.put());
         },
         E_POINTER},
        {"Write(null values)",
         [&] {
             OPCHANDLE h = live;
             DWORD cancel = 0;
             TaskOut<HRESULT> errors;
             return a->Write(1, &h, nullptr, 6, &cancel, errors.put());
         },
         E_POINTER},
        {"Write(null cancel id)",
         [&] {
             OPCHANDLE h = live;
             Variant v(short{1});
             TaskOut<HRESULT> errors;
             return a->Write(1, &h, &v, 6, nullptr, errors.put());
         },
         E_POINTER},
        {"Write(null errors)",
         [&] {
             OPCHANDLE h = live;
             Variant v(short{1});
             DWORD cancel = 0;
             return a->Write(1, &h, &v, 6, &cancel, nullptr);
         },
         E_POINTER},
        {"Refresh2(inactive group)",
         [&] {
             DWORD cancel = 0;
             // Refused because the group is inactive, so it leaves no completion with transaction
             // 7. The accepted refresh after Activate is the one the final wait expects.
             return a->Refresh2(OPC_DS_CACHE, 7, &cancel);
         },
         E_FAIL},
        {"Cancel2(unknown)", [&] { return a->Cancel2(0x7FFF1234); }, S_OK},
        {"SetEnable(odd value)", [&] { return a->SetEnable(42); }, S_OK},
        {"GetEnable(null)", [&] { return a->GetEnable(nullptr); }, E_POINTER},
    });
    RunSweep(
        HandleRows("IOPCAsyncIO2::Read", [&](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* out) {
            DWORD cancel = 0;
            TaskOut<HRESULT> errors;
            const HRESULT hr = a->Read(n, h, 8, &cancel, errors.put());
            *out = Copy(errors.p, n);
            return hr;
        }));
    RunSweep(
        HandleRows("IOPCAsyncIO2::Write", [&](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* out) {
            Variant values[2] = {Variant(short{1}), Variant(short{2})};
            DWORD cancel = 0;
            TaskOut<HRESULT> errors;
            const HRESULT hr = a->Write(n, h, values, 9, &cancel, errors.put());
            *out = Copy(errors.p, n);
            return hr;
        }));
    // The refresh rows below need an active group. Activation may also bring ordinary data
    // changes, which carry transaction 0.
    Activate(TRUE);
    RunSweep({
        {"Refresh2(null cancel id)", [&] { return a->Refresh2(OPC_DS_CACHE, 7, nullptr); },
         E_POINTER},
        {"Refresh2(source 99)",
         [&] {
             DWORD cancel = 0;
             return a->Refresh2(static_cast<OPCDATASOURCE>(99), 7, &cancel);
         },
         S_OK},
    });
    // Nothing with a bad handle was queued: only the count-0 read (5) and
    // the refresh (7) complete.
    ASSERT_TRUE(sink->WaitFor([](const auto& calls) {
        int n = 0;
        // Each comparison adds 0 or 1, so calls with the ids 0, 5 and 7 count as 2 and end the
        // wait. The callbacks come asynchronously, hence the wait instead of a direct check.
        for (const auto& c : calls) n += c.dwTransid == 5 || c.dwTransid == 7;
        return n >= 2;
    }));
    for (const auto& call : sink->Calls()) {
        // Transaction 0 is an ordinary data change and may turn up at any time. A 6, 8 or 9 would
        // mean that a refused write or a handle sweep had been queued after all.
        EXPECT_TRUE(call.dwTransid == 0 || call.dwTransid == 5 || call.dwTransid == 7)
            << "unexpected transaction " << call.dwTransid;
    }
}

TEST_F(GroupAsyncSweep, DataObjectAnswersBadArguments) {
    auto io = items.As<IDataObject>();
    ASSERT_TRUE(io);
    IDataObject* d = io.Get();
    auto advise = tessel::MakeComObject<RecordingAdviseSink>(fmtDataTime, fmtWrite);
    IAdviseSink* as = advise.Get();
    // Takes the format by value and returns the changed copy, so good stays intact and each
    // variant made from it differs in a single field. A failing row then points at that field.
    auto with = [](FORMATETC f, auto change) {
        change(f);
        return f;
    };
    const FORMATETC good = StreamFormat(fmtData);
    const FORMATETC aspect = with(good, [](FORMATETC& f) { f.dwAspect = DVASPECT_ICON; });
    const FORMATETC index = with(good, [](FORMATETC& f) { f.lindex = 0; });
    const FORMATETC medium = with(good, [](FORMATETC& f) { f.tymed = TYMED_ISTREAM; });
    // Static so that the lambda on the next line can name it without a capture. FORMATETC stores
    // only the pointer, so the device has to live as long as the rows that use target.
    static DVTARGETDEVICE device{};
    const FORMATETC target = with(good, [](FORMATETC& f) { f.ptd = &device; });
    // A properly registered clipboard format that the group does not offer, so the rows test an
    // unknown format and not an invalid number.
    const FORMATETC unknown = StreamFormat(RegisterClipboardFormatW(u"SomethingElse"));
    const FORMATETC write = StreamFormat(fmtWrite);
    RunSweep({
        {"DAdvise(null format)",
         [&] {
             DWORD c = 0;
             return d->DAdvise(nullptr, 0, as, &c);
         },
         E_POINTER},
        {"DAdvise(null sink)",
         [&] {
             // Each row works on its own copy because the IDataObject methods take a non-const
             // FORMATETC pointer and the shared ones are const.
             FORMATETC f = good;
             DWORD c = 0;
             return d->DAdvise(&f, 0, nullptr, &c);
         },
         E_POINTER},
        {"DAdvise(null connection)",
         [&] {
             FORMATETC f = good;
             return d->DAdvise(&f, 0, as, nullptr);
         },
         E_POINTER},
        {"DAdvise(other aspect)",
         [&] {
             // The aspect, index, medium, target device and format rows share E_FAIL: DAdvise does
             // not tell the caller which field it disliked, while QueryGetData below has separate
             // codes.
             FORMATETC f = aspect;
             DWORD c = 0;
             return d->DAdvise(&f, 0, as, &c);
         },
         E_FAIL},
        {"DAdvise(other index)",
         [&] {
             FORMATETC f = index;
             DWORD c = 0;
             return d->DAdvise(&f, 0, as, &c);
         },
         E_FAIL},
        {"DAdvise(other medium)",
         [&] {
             FORMATETC f = medium;
             DWORD c = 0;
             return d->DAdvise(&f, 0, as, &c);
         },
         E_FAIL},
        {"DAdvise(target device)",
         [&] {
             FORMATETC f = target;
             DWORD c = 0;
             return d->DAdvise(&f, 0, as, &c);
         },
         E_FAIL},
        {"DAdvise(unknown format)",
         [&] {
             FORMATETC f = unknown;
             DWORD c = 7;
             return d->DAdvise(&f, 0, as, &c);
         },
         E_FAIL},
        {"DAdvise(second sink for one format)",
         [&] {
             FORMATETC f = good;
             DWORD c1 = 0, c2 = 0;
             // E_UNEXPECTED marks a failed preparation, so it cannot be mistaken for the expected
             // CONNECT_E_ADVISELIMIT. It also catches an earlier refused row that left a
             // connection behind on this format.
             if (d->DAdvise(&f, 0, as, &c1) != S_OK) return E_UNEXPECTED;
             const HRESULT hr = d->DAdvise(&f, 0, as, &c2);
             // Frees the format again. The next row also advises on it and would otherwise meet
             // the limit instead of the missing interface.
             d->DUnadvise(c1);
             return hr;
         },
         CONNECT_E_ADVISELIMIT},
        {"DAdvise(sink without IAdviseSink)",
         [&] {
             FORMATETC f = good;
             BareUnknown bare;
             DWORD c = 0;
             // The object is no IAdviseSink; the cast works because the IUnknown methods come
             // first in every COM vtable, and the server has to ask through QueryInterface before
             // calling more. One reference afterwards shows nothing was kept, which matters as
             // bare lives on the stack.
             const HRESULT hr = d->DAdvise(&f, 0, reinterpret_cast<IAdviseSink*>(&bare), &c);
             EXPECT_EQ(bare.Refs(), 1u);
             return hr;
         },
         E_NOINTERFACE},
        {"DUnadvise(0)", [&] { return d->DUnadvise(0); }, OLE_E_NOCONNECTION},
        {"DUnadvise(format not advised)", [&] { return d->DUnadvise(fmtDataTime); },
         OLE_E_NOCONNECTION},
        {"DUnadvise(twice)",
         [&] {
             FORMATETC f = write;
             DWORD c = 0;
             if (d->DAdvise(&f, 0, as, &c) != S_OK) return E_UNEXPECTED;
             // This first call removes the connection, so the second one with the same cookie must
             // find nothing.
             d->DUnadvise(c);
             return d->DUnadvise(c);
         },
         OLE_E_NOCONNECTION},
        {"QueryGetData(null)", [&] { return d->QueryGetData(nullptr); }, E_POINTER},
        {"QueryGetData(other medium)",
         [&] {
             // Only the medium is wrong, and it gets its own code, DV_E_TYMED, where DAdvise
             // answers the same format with E_FAIL.
             FORMATETC f = medium;
             return d->QueryGetData(&f);
         },
         DV_E_TYMED},
        {"QueryGetData(write format)",
         [&] {
             // The write-complete format can be advised, as the DUnadvise(twice) row does, but it
             // cannot be fetched: it reports finished writes and is no data of the group.
             FORMATETC f = write;
             return d->QueryGetData(&f);
         },
         DV_E_FORMATETC},
        {"QueryGetData(unknown format)",
         [&] {
             FORMATETC f = unknown;
             return d->QueryGetData(&f);
         },
         DV_E_FORMATETC},
        {"GetData(null format)",
         [&] {
             STGMEDIUM m{};
             return d->GetData(nullptr, &m);
         },
         E_INVALIDARG},
        {"GetData(null medium)",
         [&] {
             FORMATETC f = good;
             return d->GetData(&f, nullptr);
         },
         E_INVALIDARG},
        {"GetData(unknown format)",
         [&] {
             FORMATETC f = unknown;
             STGMEDIUM m{};
             return d->GetData(&f, &m);
         },
         DV_E_FORMATETC},
        {"GetData(data format)",
         [&] {
             FORMATETC f = good;
             STGMEDIUM m{};
             const HRESULT hr = d->GetData(&f, &m);
             // On success the caller owns the medium and must release it. After a failure there is
             // nothing to release.
             if (hr == S_OK) ReleaseStgMedium(&m);
             return hr;
         },
         S_OK},
        {"GetDataHere(null)", [&] { return d->GetDataHere(nullptr, nullptr); }, E_NOTIMPL},
        {"GetCanonicalFormatEtc(null)", [&] { return d->GetCanonicalFormatEtc(nullptr, nullptr); },
         E_NOTIMPL},
        {"SetData(null)", [&] { return d->SetData(nullptr, nullptr, TRUE); }, E_NOTIMPL},
        {"EnumFormatEtc(null)", [&] { return d->EnumFormatEtc(DATADIR_GET, nullptr); }, E_NOTIMPL},
        {"EnumDAdvise(null)", [&] { return d->EnumDAdvise(nullptr); }, E_NOTIMPL},
    });
}

TEST_F(GroupAsyncSweep, ConnectionPointsAnswerBadArguments) {
    auto cpc = items.As<IConnectionPointContainer>();
    ASSERT_TRUE(cpc);
    // In OPC DA IOPCShutdown is a connection point of the server object and not of a group, while
    // IOPCDataCallback, used below, is the group's own. The rows borrow cpc's raw pointer, so cpc
    // must stay alive until both sweeps are done.
    RunSweep(ContainerRows("group", cpc.Get(), IID_IOPCShutdown));
    RunSweep(PointRows("group.IOPCDataCallback", cpc.Get(), IID_IOPCDataCallback, sink.Get()));
}

}  // namespace
