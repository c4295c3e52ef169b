// Bad-argument sweep over a group's DA 3.0 interfaces: IOPCSyncIO2,
// IOPCAsyncIO3, IOPCGroupStateMgt2, IOPCItemDeadbandMgt and
// IOPCItemSamplingMgt.  Null pointers,
// counts of 0, handle 0, unknown and removed item handles on a live group,
// and E_FAIL from every method once the server removed the group.
#include <gtest/gtest.h>

#include "group_fixture.h"
#include "support/da3_helpers.h"
#include "tessel/opcda3.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;
using namespace tessel::test::sweep;

// The four out-arrays of a ReadMaxAge, freed by the row.
struct MaxAgeOut {
    // Needs the element count, unlike the three below, because each VARIANT can own memory of its
    // own and has to be cleared before the array is freed.
    ArrayOut<VARIANT, tessel::ClearVariant> values;
    TaskOut<WORD> qualities;
    TaskOut<FILETIME> times;
    TaskOut<HRESULT> errors;
    // n must be the count given to the call the object is used for; it tells how many variants to
    // clear.
    explicit MaxAgeOut(DWORD n) : values(n) {}
    // For a refused call: a client that frees its out pointers after an error must find null in
    // them. These are EXPECT checks, so the row goes on and still returns its HRESULT.
    void ExpectCleared() const {
        EXPECT_EQ(values.p, nullptr);
        EXPECT_EQ(qualities.p, nullptr);
        EXPECT_EQ(times.p, nullptr);
        EXPECT_EQ(errors.p, nullptr);
    }
};

// Keeps one pointer for each of the group's five DA 3.0 interfaces. One table, PointerRows, serves
// both a live and a removed group: its argument selects the expected codes, so a new row is tested
// in both states at once. Handle errors are swept separately with HandleRows, because they are
// reported per entry and not by refusing the call.
class GroupDa3Sweep : public GroupSweepTest {
  protected:
    void SetUp() override {
        GroupSweepTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before items is used.
        if (IsSkipped()) return;
        sync = items.As<IOPCSyncIO2>();
        async = items.As<IOPCAsyncIO3>();
        state2 = items.As<IOPCGroupStateMgt2>();
        deadband = items.As<IOPCItemDeadbandMgt>();
        sampling = items.As<IOPCItemSamplingMgt>();
        // The rows call through raw pointers taken from these members without testing them, so a
        // missing interface has to stop the test here.
        ASSERT_TRUE(sync && async && state2 && deadband && sampling);
    }
    void TearDown() override {
        // Every interface pointer holds a reference on the group, so they are let go before the
        // base class takes down what the group belongs to.
        sync.Reset();
        async.Reset();
        state2.Reset();
        deadband.Reset();
        sampling.Reset();
        GroupSweepTest::TearDown();
    }
    // The rows of every method, for the live group and the removed one.
    std::vector<SweepCase> PointerRows(HRESULT hrRemoved) {
        // The rows run after this function has returned, so the lambdas capture by value, and
        // these raw pointers are what they copy. The ComPtr members keep the interfaces alive
        // meanwhile.
        IOPCSyncIO2* s = sync.Get();
        IOPCAsyncIO3* a = async.Get();
        IOPCGroupStateMgt2* g = state2.Get();
        IOPCItemDeadbandMgt* d = deadband.Get();
        IOPCItemSamplingMgt* m = sampling.Get();
        // Each row copies this into a local h, since the methods take a non-const handle pointer
        // and a by-value capture is read-only in the lambda.
        const OPCHANDLE h0 = live;
        const bool removed = hrRemoved == E_FAIL;
        // With PointerRows(S_OK) a row keeps its own code, so orFail(E_POINTER) is E_POINTER. With
        // PointerRows(E_FAIL) every row wrapped in it becomes E_FAIL, including the count-0 ones,
        // which means a removed group must be noticed before the arguments are looked at.
        const auto orFail = [removed](HRESULT hr) { return removed ? E_FAIL : hr; };
        return {
            {"ReadMaxAge(null handles)",
             [=] {
                 DWORD age = 0;
                 MaxAgeOut out(1);
                 const HRESULT hr =
                     s->ReadMaxAge(1, nullptr, &age, &out.values.p, out.qualities.put(),
                                   out.times.put(), out.errors.put());
                 // Holds in both modes: neither the null argument nor the removed group may leave
                 // an array behind.
                 out.ExpectCleared();
                 return hr;
             },
             orFail(E_POINTER)},
            {"ReadMaxAge(null ages)",
             [=] {
                 OPCHANDLE h = h0;
                 MaxAgeOut out(1);
                 const HRESULT hr =
                     s->ReadMaxAge(1, &h, nullptr, &out.values.p, out.qualities.put(),
                                   out.times.put(), out.errors.put());
                 out.ExpectCleared();
                 return hr;
             },
             orFail(E_POINTER)},
            {"ReadMaxAge(null qualities)",
             [=] {
                 OPCHANDLE h = h0;
                 DWORD age = 0;
                 MaxAgeOut out(1);
                 // The missing array is one of four outputs. The call must still clear the other
                 // three, so the check covers more than the argument at fault.
                 const HRESULT hr = s->ReadMaxAge(1, &h, &age, &out.values.p, nullptr,
                                                  out.times.put(), out.errors.put());
                 out.ExpectCleared();
                 return hr;
             },
             orFail(E_POINTER)},
            {"ReadMaxAge(count 0)",
             [=] {
                 OPCHANDLE h = h0;
                 DWORD age = 0;
                 // Sized 0 to match the count. What the out pointers hold after this call is left
                 // open, so only the code is checked.
                 MaxAgeOut out(0);
                 return s->ReadMaxAge(0, &h, &age, &out.values.p, out.qualities.put(),
                                      out.times.put(), out.errors.put());
             },
             orFail(S_OK)},
            {"WriteVQT(null handles)",
             [=] {
                 Variant v(SHORT{1});
                 OPCITEMVQT vqt = Vqt(v);
                 TaskOut<HRESULT> errors;
                 const HRESULT hr = s->WriteVQT(1, nullptr, &vqt, errors.put());
                 // The errors array is not filled in when the whole call is refused; per-entry
                 // codes exist only for a request that was looked at entry by entry.
                 EXPECT_EQ(errors.p, nullptr);
                 return hr;
             },
             orFail(E_POINTER)},
            {"WriteVQT(null entries)",
             [=] {
                 OPCHANDLE h = h0;
                 TaskOut<HRESULT> errors;
                 return s->WriteVQT(1, &h, nullptr, errors.put());
             },
             orFail(E_POINTER)},
            {"WriteVQT(null errors)",
             [=] {
                 OPCHANDLE h = h0;
                 Variant v(SHORT{1});
                 OPCITEMVQT vqt = Vqt(v);
                 // The handle and the entry are valid, so the null errors array alone causes the
                 // refusal. Without it the group could not report entries that failed.
                 return s->WriteVQT(1, &h, &vqt, nullptr);
             },
             orFail(E_POINTER)},
            {"WriteVQT(count 0)",
             [=] {
                 OPCHANDLE h = h0;
                 Variant v(SHORT{1});
                 OPCITEMVQT vqt = Vqt(v);
                 TaskOut<HRESULT> errors;
                 return s->WriteVQT(0, &h, &vqt, errors.put());
             },
             orFail(S_OK)},
            {"async ReadMaxAge(null ages)",
             [=] {
                 OPCHANDLE h = h0;
                 DWORD cancel = 0;
                 TaskOut<HRESULT> errors;
                 // The live test has no callback connected, yet E_POINTER is expected: arguments
                 // are checked before the connection. The same call with valid ages is
                 // CONNECT_E_NOCONNECTION in LiveGroupAnswersBadArguments.
                 const HRESULT hr = a->ReadMaxAge(1, &h, nullptr, 1, &cancel, errors.put());
                 EXPECT_EQ(errors.p, nullptr);
                 return hr;
             },
             orFail(E_POINTER)},
            {"async ReadMaxAge(null cancel id)",
             [=] {
                 OPCHANDLE h = h0;
                 DWORD age = 0;
                 TaskOut<HRESULT> errors;
                 // Without a place for the cancel id the client could never cancel the request, so
                 // it is refused like any other null pointer.
                 return a->ReadMaxAge(1, &h, &age, 1, nullptr, errors.put());
             },
             orFail(E_POINTER)},
            {"async WriteVQT(null entries)",
             [=] {
                 OPCHANDLE h = h0;
                 DWORD cancel = 0;
                 TaskOut<HRESULT> errors;
                 return a->WriteVQT(1, &h, nullptr, 2, &cancel, errors.put());
             },
             orFail(E_POINTER)},
            {"async WriteVQT(null errors)",
             [=] {
                 OPCHANDLE h = h0;
                 Variant v(SHORT{1});
                 OPCITEMVQT vqt = Vqt(v);
                 DWORD cancel = 0;
                 return a->WriteVQT(1, &h, &vqt, 2, &cancel, nullptr);
             },
             orFail(E_POINTER)},
            {"RefreshMaxAge(null cancel id)", [=] { return a->RefreshMaxAge(0, 3, nullptr); },
             orFail(E_FAIL)},  // the group is inactive
            {"SetKeepAlive(null revised)", [=] { return g->SetKeepAlive(100, nullptr); },
             orFail(E_POINTER)},
            {"GetKeepAlive(null)", [=] { return g->GetKeepAlive(nullptr); }, orFail(E_POINTER)},
            {"SetKeepAlive",
             [=] {
                 DWORD revised = 0;
                 // Nothing is wrong with this call, so the row shows the difference the removal
                 // alone makes: S_OK on the live group, E_FAIL afterwards. The revised time is the
                 // server's choice and is not checked.
                 return g->SetKeepAlive(100, &revised);
             },
             orFail(S_OK)},
            {"SetItemDeadband(null bands)",
             [=] {
                 OPCHANDLE h = h0;
                 TaskOut<HRESULT> errors;
                 const HRESULT hr = d->SetItemDeadband(1, &h, nullptr, errors.put());
                 EXPECT_EQ(errors.p, nullptr);
                 return hr;
             },
             orFail(E_POINTER)},
            {"SetItemDeadband(null errors)",
             [=] {
                 OPCHANDLE h = h0;
                 // A deadband is a percentage and 5 is within range, so the null errors array is
                 // the only fault.
                 FLOAT band = 5.0f;
                 return d->SetItemDeadband(1, &h, &band, nullptr);
             },
             orFail(E_POINTER)},
            {"GetItemDeadband(null bands)",
             [=] {
                 OPCHANDLE h = h0;
                 TaskOut<HRESULT> errors;
                 const HRESULT hr = d->GetItemDeadband(1, &h, nullptr, errors.put());
                 EXPECT_EQ(errors.p, nullptr);
                 return hr;
             },
             orFail(E_POINTER)},
            {"ClearItemDeadband(null handles)",
             [=] {
                 TaskOut<HRESULT> errors;
                 // Clearing takes no bands, so the handles are its only input that can be null.
                 return d->ClearItemDeadband(1, nullptr, errors.put());
             },
             orFail(E_POINTER)},
            {"SetItemDeadband(count 0)",
             [=] {
                 OPCHANDLE h = h0;
                 FLOAT band = 5.0f;
                 TaskOut<HRESULT> errors;
                 return d->SetItemDeadband(0, &h, &band, errors.put());
             },
             orFail(S_OK)},
            {"GetItemDeadband(count 0)",
             [=] {
                 OPCHANDLE h = h0;
                 // Get allocates the bands itself, so they need an owner here, whereas Set reads
                 // them from a plain local.
                 TaskOut<FLOAT> bands;
                 TaskOut<HRESULT> errors;
                 return d->GetItemDeadband(0, &h, bands.put(), errors.put());
             },
             orFail(S_OK)},
            {"SetItemSamplingRate(null rates)",
             [=] {
                 OPCHANDLE h = h0;
                 TaskOut<DWORD> revised;
                 TaskOut<HRESULT> errors;
                 const HRESULT hr =
                     m->SetItemSamplingRate(1, &h, nullptr, revised.put(), errors.put());
                 // Two output arrays this time, and a refusal has to clear both. In the next row
                 // revised is the null argument, which leaves errors to check.
                 EXPECT_EQ(revised.p, nullptr);
                 EXPECT_EQ(errors.p, nullptr);
                 return hr;
             },
             orFail(E_POINTER)},
            {"SetItemSamplingRate(null revised)",
             [=] {
                 OPCHANDLE h = h0;
                 DWORD rate = 100;
                 TaskOut<HRESULT> errors;
                 // The rate is valid and the server may round it, so it must have somewhere to
                 // return the revised value.
                 const HRESULT hr = m->SetItemSamplingRate(1, &h, &rate, nullptr, errors.put());
                 EXPECT_EQ(errors.p, nullptr);
                 return hr;
             },
             orFail(E_POINTER)},
            {"GetItemSamplingRate(null handles)",
             [=] {
                 TaskOut<DWORD> rates;
                 TaskOut<HRESULT> errors;
                 return m->GetItemSamplingRate(1, nullptr, rates.put(), errors.put());
             },
             orFail(E_POINTER)},
            {"ClearItemSamplingRate(null errors)",
             [=] {
                 OPCHANDLE h = h0;
                 // Refused although clearing has no other result to return: a handle without a
                 // rate could not be reported.
                 return m->ClearItemSamplingRate(1, &h, nullptr);
             },
             orFail(E_POINTER)},
            {"SetItemBufferEnable(null flags)",
             [=] {
                 OPCHANDLE h = h0;
                 TaskOut<HRESULT> errors;
                 // The flags are an input here and an output in the next row; null is E_POINTER in
                 // both directions.
                 const HRESULT hr = m->SetItemBufferEnable(1, &h, nullptr, errors.put());
                 EXPECT_EQ(errors.p, nullptr);
                 return hr;
             },
             orFail(E_POINTER)},
            {"GetItemBufferEnable(null flags)",
             [=] {
                 OPCHANDLE h = h0;
                 TaskOut<HRESULT> errors;
                 return m->GetItemBufferEnable(1, &h, nullptr, errors.put());
             },
             orFail(E_POINTER)},
            {"SetItemSamplingRate(count 0)",
             [=] {
                 OPCHANDLE h = h0;
                 DWORD rate = 100;
                 TaskOut<DWORD> revised;
                 TaskOut<HRESULT> errors;
                 // The group does not look at the rate for a count of 0, so nothing is set on the
                 // live item and later rows are unaffected.
                 return m->SetItemSamplingRate(0, &h, &rate, revised.put(), errors.put());
             },
             orFail(S_OK)},
            {"GetItemBufferEnable(count 0)",
             [=] {
                 OPCHANDLE h = h0;
                 TaskOut<BOOL> flags;
                 TaskOut<HRESULT> errors;
                 return m->GetItemBufferEnable(0, &h, flags.put(), errors.put());
             },
             orFail(S_OK)},
        };
    }

    ComPtr<IOPCSyncIO2> sync;
    ComPtr<IOPCAsyncIO3> async;
    ComPtr<IOPCGroupStateMgt2> state2;
    ComPtr<IOPCItemDeadbandMgt> deadband;
    ComPtr<IOPCItemSamplingMgt> sampling;
};

TEST_F(GroupDa3Sweep, TheGroupAnswersTheInterfacesItImplementsOnly) {
    // Each DA 3.0 interface is its 2.0 base's vtable extended, one identity.
    ComPtr<IUnknown> identity;
    // COM promises a stable address only for IUnknown, so this pointer is the one the others can
    // be compared with.
    ASSERT_EQ(items->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    const IID* const answered[] = {
        &IID_IOPCSyncIO2,         &IID_IOPCSyncIO,          &IID_IOPCAsyncIO3,
        &IID_IOPCAsyncIO2,        &IID_IOPCGroupStateMgt2,  &IID_IOPCGroupStateMgt,
        &IID_IOPCItemDeadbandMgt, &IID_IOPCItemSamplingMgt, &IID_IOPCItemMgt};
    for (const IID* iid : answered) {
        ComPtr<IUnknown> itf;
        // An ASSERT, since itf is used on the next lines. The list mixes the 3.0 interfaces with
        // their 2.0 bases, so an old client's request is covered too.
        ASSERT_EQ(items->QueryInterface(*iid, itf.put_void()), S_OK);
        ComPtr<IUnknown> back;
        // Asks for IUnknown through the interface just obtained. The itf address itself may differ
        // from one interface to the next within an object.
        ASSERT_EQ(itf->QueryInterface(IID_IUnknown, back.put_void()), S_OK);
        EXPECT_EQ(back.Get(), identity.Get());
    }
    // The cast to void* compares plain addresses. Equal ones mean that the old interface is
    // answered with the extended vtable and not with a second one. The temporary from As lives
    // until the end of the statement, long enough for the comparison.
    EXPECT_EQ(static_cast<void*>(sync.Get()), static_cast<void*>(items.As<IOPCSyncIO>().Get()));
}

TEST_F(GroupDa3Sweep, LiveGroupAnswersBadArguments) {
    // S_OK selects the live answers; the value itself is not the expected result of the rows.
    RunSweep(PointerRows(S_OK));
    // The asynchronous requests without an advised callback.
    OPCHANDLE h = live;
    DWORD age = 0, cancel = 0;
    TaskOut<HRESULT> errors;
    // All arguments are valid here, so the missing callback is the one reason left to refuse. The
    // errors array must stay null as for a bad pointer.
    EXPECT_EQ(async->ReadMaxAge(1, &h, &age, 1, &cancel, errors.put()), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(errors.p, nullptr);
}

TEST_F(GroupDa3Sweep, BadHandlesAreReportedPerEntry) {
    // Needed for the two asynchronous methods below: without a callback they would refuse every
    // request with CONNECT_E_NOCONNECTION and never get as far as the handles.
    ASSERT_NE(AdviseDataSink(items.Get(), sink.Get()), 0u);
    IOPCSyncIO2* s = sync.Get();
    IOPCAsyncIO3* a = async.Get();
    IOPCItemDeadbandMgt* d = deadband.Get();
    IOPCItemSamplingMgt* m = sampling.Get();
    std::vector<SweepCase> rows;
    // Collects the rows of all methods into one table that runs at the end. Until then the lambdas
    // are only stored, which is why they capture the raw interface pointers by value.
    const auto add = [&rows](std::vector<SweepCase> more) {
        for (auto& row : more) rows.push_back(std::move(row));
    };
    add(HandleRows("ReadMaxAge", [s](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        // A maximum age of 0 asks for a value from the device. The asynchronous version below uses
        // the largest age instead, which any cached value satisfies.
        std::vector<DWORD> ages(n, 0);
        // Built with the row's own n, so that every returned variant is cleared, including those
        // of entries that failed.
        MaxAgeOut out(n);
        const HRESULT hr = s->ReadMaxAge(n, h, ages.data(), &out.values.p, out.qualities.put(),
                                         out.times.put(), out.errors.put());
        *e = Copy(out.errors.p, n);
        return hr;
    }));
    add(HandleRows("WriteVQT", [s](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        Variant v(SHORT{3});
        // One identical entry per handle, so differences between the per-item codes can come only
        // from the handles.
        std::vector<OPCITEMVQT> vqt(n, Vqt(v));
        TaskOut<HRESULT> errors;
        const HRESULT hr = s->WriteVQT(n, h, vqt.data(), errors.put());
        *e = Copy(errors.p, n);
        return hr;
    }));
    add(HandleRows("async ReadMaxAge", [a](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        std::vector<DWORD> ages(n, 0xFFFFFFFF);
        DWORD cancel = 0;
        TaskOut<HRESULT> errors;
        // The test looks at the immediate answer only and does not wait for a completion with this
        // transaction id, nor for the writes with 8 below.
        const HRESULT hr = a->ReadMaxAge(n, h, ages.data(), 7, &cancel, errors.put());
        *e = Copy(errors.p, n);
        return hr;
    }));
    add(HandleRows("async WriteVQT", [a](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        Variant v(SHORT{3});
        std::vector<OPCITEMVQT> vqt(n, Vqt(v));
        DWORD cancel = 0;
        TaskOut<HRESULT> errors;
        const HRESULT hr = a->WriteVQT(n, h, vqt.data(), 8, &cancel, errors.put());
        *e = Copy(errors.p, n);
        return hr;
    }));
    add(HandleRows("SetItemDeadband", [d](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        // The same valid band for every entry; a bad handle has to be reported in errors without
        // spoiling the answer for the others.
        std::vector<FLOAT> bands(n, 5.0f);
        TaskOut<HRESULT> errors;
        const HRESULT hr = d->SetItemDeadband(n, h, bands.data(), errors.put());
        *e = Copy(errors.p, n);
        return hr;
    }));
    add(HandleRows("GetItemDeadband", [d](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        TaskOut<FLOAT> bands;
        TaskOut<HRESULT> errors;
        const HRESULT hr = d->GetItemDeadband(n, h, bands.put(), errors.put());
        *e = Copy(errors.p, n);
        return hr;
    }));
    add(HandleRows("ClearItemDeadband", [d](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        TaskOut<HRESULT> errors;
        const HRESULT hr = d->ClearItemDeadband(n, h, errors.put());
        *e = Copy(errors.p, n);
        return hr;
    }));
    // (the valid entry of Get and Clear without a rate is OPC_E_RATENOTSET:
    // S_FALSE either way; Set and the buffer flags succeed for it)
    add(HandleRows("SetItemSamplingRate", [m](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        std::vector<DWORD> rates(n, 100);
        // Must be supplied, since a null revised pointer would refuse the whole call and no
        // per-entry codes would come back.
        TaskOut<DWORD> revised;
        TaskOut<HRESULT> errors;
        const HRESULT hr = m->SetItemSamplingRate(n, h, rates.data(), revised.put(), errors.put());
        *e = Copy(errors.p, n);
        return hr;
    }));
    add(HandleRows("GetItemSamplingRate", [m](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        TaskOut<DWORD> rates;
        TaskOut<HRESULT> errors;
        const HRESULT hr = m->GetItemSamplingRate(n, h, rates.put(), errors.put());
        *e = Copy(errors.p, n);
        return hr;
    }));
    add(HandleRows("ClearItemSamplingRate", [m](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        TaskOut<HRESULT> errors;
        const HRESULT hr = m->ClearItemSamplingRate(n, h, errors.put());
        *e = Copy(errors.p, n);
        return hr;
    }));
    add(HandleRows("SetItemBufferEnable", [m](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        // BOOL is an int-sized type, so the vector is an ordinary array whose data() can be
        // passed; a vector of bool could not be.
        std::vector<BOOL> flags(n, TRUE);
        TaskOut<HRESULT> errors;
        const HRESULT hr = m->SetItemBufferEnable(n, h, flags.data(), errors.put());
        *e = Copy(errors.p, n);
        return hr;
    }));
    add(HandleRows("GetItemBufferEnable", [m](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* e) {
        TaskOut<BOOL> flags;
        TaskOut<HRESULT> errors;
        const HRESULT hr = m->GetItemBufferEnable(n, h, flags.put(), errors.put());
        *e = Copy(errors.p, n);
        return hr;
    }));
    // Runs everything in the order it was added, against one group, so a Set row may leave state
    // that the Get and Clear rows after it meet.
    RunSweep(rows);
}

TEST_F(GroupDa3Sweep, RemovedGroupAnswersEFail) {
    // The fixture's pointers still hold references, so the object remains callable after the
    // server has dropped the group. Removal without force must answer S_OK in spite of them.
    ASSERT_EQ(sim.server->RemoveGroup(hGroup, FALSE), S_OK);
    // The same calls as on the live group, now all with E_FAIL, so a method that looks at its
    // arguments first shows up as E_POINTER or S_OK.
    RunSweep(PointerRows(E_FAIL));
    OPCHANDLE h = live;
    DWORD age = 0, cancel = 0, keepAlive = 0;
    FLOAT band = 1.0f;
    TaskOut<HRESULT> errors;
    // Most rows of the table have a bad or empty argument. The calls from here on are complete and
    // name an item that was valid before the removal, so they show that real requests are refused
    // too.
    EXPECT_EQ(async->ReadMaxAge(1, &h, &age, 1, &cancel, errors.put()), E_FAIL);
    EXPECT_EQ(async->RefreshMaxAge(0, 1, &cancel), E_FAIL);
    EXPECT_EQ(state2->GetKeepAlive(&keepAlive), E_FAIL);
    EXPECT_EQ(deadband->SetItemDeadband(1, &h, &band, errors.put()), E_FAIL);
    EXPECT_EQ(deadband->ClearItemDeadband(1, &h, errors.put()), E_FAIL);
    DWORD rate = 100;
    BOOL enable = TRUE;
    TaskOut<DWORD> revised;
    // Needs all its arrays in place, so that E_FAIL is the answer to the removed group and not to
    // a missing argument.
    EXPECT_EQ(sampling->SetItemSamplingRate(1, &h, &rate, revised.put(), errors.put()), E_FAIL);
    EXPECT_EQ(sampling->ClearItemSamplingRate(1, &h, errors.put()), E_FAIL);
    EXPECT_EQ(sampling->SetItemBufferEnable(1, &h, &enable, errors.put()), E_FAIL);
}

}  // namespace
