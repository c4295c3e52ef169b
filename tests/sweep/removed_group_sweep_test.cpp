// Every method of a group the client still holds after the server let go
// of it: RemoveGroup with and without force, and the release of the whole
// server object.  With otherwise valid arguments each answers E_FAIL,
// except SetState without a revised-rate pointer (E_POINTER), the cancels
// (S_OK) and DUnadvise (which only looks at its slots).  Nothing may reach
// the server any more: the last variants run the rows again after the
// server object is gone.
#include <gtest/gtest.h>

#include "cp_sweep.h"
#include "group_fixture.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;
using namespace tessel::test::sweep;

// The first two values leave the server object running and the last two drop it. ServerGone does
// so without any RemoveGroup call, so the group loses its server with no earlier removal.
enum class Removal { Force, NoForce, ForceThenServerGone, ServerGone };

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores, as GoogleTest requires. A new Removal value needs a case here and an entry in the
// instantiation at the end.
const char* RemovalName(Removal how) {
    switch (how) {
        case Removal::Force:
            return "RemoveGroupForce";
        case Removal::NoForce:
            return "RemoveGroupNoForce";
        case Removal::ForceThenServerGone:
            return "RemoveGroupForceThenServerGone";
        case Removal::ServerGone:
            return "ServerReleased";
    }
    return "?";
}

class RemovedGroupSweep : public GroupSweepTest, public ::testing::WithParamInterface<Removal> {
  protected:
    // Advises both kinds of sink, holds an enumerator, then lets the server
    // drop the group as the parameter says.
    void RemoveTheGroup() {
        // All connections and the enumerator are made first, because a removed group answers
        // E_FAIL to DAdvise and CreateEnumerator.
        auto data = items.As<IDataObject>();
        adviseSink = tessel::MakeComObject<RecordingAdviseSink>(fmtDataTime, fmtWrite);
        FORMATETC f = StreamFormat(fmtData);
        ASSERT_EQ(data->DAdvise(&f, 0, adviseSink.Get(), &dataCookie), S_OK);
        cookie = AdviseDataSink(items.Get(), sink.Get());
        ASSERT_NE(cookie, 0u);
        ASSERT_EQ(items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                          reinterpret_cast<IUnknown**>(enumerator.put())),
                  S_OK);
        // Activated with both sinks in place, so the group is in use when the server drops it.
        Activate(TRUE);
        const Removal how = GetParam();
        if (how != Removal::ServerGone) {
            const BOOL force = how == Removal::NoForce ? FALSE : TRUE;
            // S_OK is expected with and without force, although the test still holds interfaces of
            // the group.
            ASSERT_EQ(sim.server->RemoveGroup(hGroup, force), S_OK);
        }
        if (how == Removal::ForceThenServerGone || how == Removal::ServerGone) {
            // Assigning an empty SimServer lets go of the old server, while state and items still
            // hold the group. In the ForceThenServerGone variant the group has already been
            // removed by then.
            sim = SimServer{};
        }
    }
    // Tells whether the removal has already dropped the sinks. Only an unforced removal keeps
    // them, so there the old cookies can still be unadvised with S_OK; in the other three variants
    // they are no longer known.
    bool SinksReleased() const { return GetParam() != Removal::NoForce; }
    void TearDown() override {
        // The test's own references go before the base class tears down the rest. Left to the
        // destructor, they would be released only after that.
        enumerator.Reset();
        adviseSink.Reset();
        GroupSweepTest::TearDown();
    }

    ComPtr<RecordingAdviseSink> adviseSink;
    ComPtr<IEnumOPCItemAttributes> enumerator;
    // The two cookies are not interchangeable: dataCookie comes from DAdvise and belongs to
    // DUnadvise, while cookie comes from the connection point and belongs to its Unadvise.
    DWORD dataCookie = 0;
    DWORD cookie = 0;
};

TEST_P(RemovedGroupSweep, EveryMethodAnswersEFail) {
    RemoveTheGroup();
    IOPCGroupStateMgt* s = state.Get();
    IOPCItemMgt* m = items.Get();
    // Asking for other interfaces must still work on a removed group; the rows below need all
    // four. These ComPtrs also keep the raw pointers taken from them valid during the sweep.
    auto sync = items.As<IOPCSyncIO>();
    auto async1 = items.As<IOPCAsyncIO>();
    auto async2 = items.As<IOPCAsyncIO2>();
    auto dataObject = items.As<IDataObject>();
    ASSERT_TRUE(sync && async1 && async2 && dataObject);
    IOPCSyncIO* io = sync.Get();
    IOPCAsyncIO* a1 = async1.Get();
    IOPCAsyncIO2* a2 = async2.Get();
    IDataObject* d = dataObject.Get();
    static OPCITEMDEF defs[1] = {};
    // OPCITEMDEF declares its strings as non-const, hence the casts. AddItems and ValidateItems
    // share this definition, which is a well-formed one, so that their E_FAIL comes from the
    // removal and not from the item.
    defs[0].szItemID = const_cast<LPWSTR>(u"R4");
    defs[0].szAccessPath = const_cast<LPWSTR>(u"");
    // The handle was valid until the removal. The methods take non-const pointers, so each row
    // that needs it passes a copy of its own.
    const OPCHANDLE h0 = live;
    RunSweep({
        {"GetState",
         [&] {
             TaskOut<WCHAR> name;
             DWORD rate = 0;
             const HRESULT hr = s->GetState(&rate, nullptr, name.put(), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
             // A failed call must not hand out a name, since the client would then have a string
             // to free.
             EXPECT_EQ(name.p, nullptr);
             return hr;
         },
         E_FAIL},
        {"SetState",
         [&] {
             // A revised-rate pointer is passed here, so the removal decides the answer. The next
             // row leaves it out and gets E_POINTER, which shows that this pointer is checked
             // before the removal is.
             DWORD rate = 200, revised = 0;
             BOOL active = FALSE;
             return s->SetState(&rate, &revised, &active, nullptr, nullptr, nullptr, nullptr);
         },
         E_FAIL},
        {"SetState(null revised rate)",
         [&] { return s->SetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         E_POINTER},
        {"SetName", [&] { return s->SetName(u"renamed"); }, E_FAIL},
        {"SetName(null)", [&] { return s->SetName(nullptr); }, E_FAIL},
        {"CloneGroup",
         [&] {
             ComPtr<IUnknown> unk;
             const HRESULT hr = s->CloneGroup(u"clone", IID_IUnknown, unk.put());
             // No half-made clone may come back with the error: the output pointer has to be null.
             EXPECT_EQ(unk.Get(), nullptr);
             return hr;
         },
         E_FAIL},
        {"AddItems",
         [&] {
             ItemResultsOut results(1);
             TaskOut<HRESULT> errors;
             const HRESULT hr = m->AddItems(1, defs, &results.p, errors.put());
             // On failure both outputs must be null, so the client has neither results nor errors
             // to free.
             EXPECT_EQ(results.p, nullptr);
             EXPECT_EQ(errors.p, nullptr);
             return hr;
         },
         E_FAIL},
        {"ValidateItems",
         [&] {
             ItemResultsOut results(1);
             TaskOut<HRESULT> errors;
             return m->ValidateItems(1, defs, FALSE, &results.p, errors.put());
         },
         E_FAIL},
        {"RemoveItems",
         [&] {
             OPCHANDLE h = h0;
             TaskOut<HRESULT> errors;
             return m->RemoveItems(1, &h, errors.put());
         },
         E_FAIL},
        {"SetActiveState",
         [&] {
             OPCHANDLE h = h0;
             TaskOut<HRESULT> errors;
             return m->SetActiveState(1, &h, TRUE, errors.put());
         },
         E_FAIL},
        {"SetClientHandles",
         [&] {
             OPCHANDLE h = h0, c = 3;
             TaskOut<HRESULT> errors;
             return m->SetClientHandles(1, &h, &c, errors.put());
         },
         E_FAIL},
        {"SetDatatypes",
         [&] {
             OPCHANDLE h = h0;
             VARTYPE vt = VT_I4;
             TaskOut<HRESULT> errors;
             return m->SetDatatypes(1, &h, &vt, errors.put());
         },
         E_FAIL},
        {"CreateEnumerator",
         [&] {
             // A removed group gives out no new enumerator, although one taken earlier keeps
             // working, as the second test shows.
             ComPtr<IUnknown> unk;
             return m->CreateEnumerator(IID_IEnumOPCItemAttributes, unk.put());
         },
         E_FAIL},
        {"SyncIO::Read",
         [&] {
             OPCHANDLE h = h0;
             StatesOut values(1);
             TaskOut<HRESULT> errors;
             const HRESULT hr = io->Read(OPC_DS_DEVICE, 1, &h, &values.p, errors.put());
             // The error must come without item states, even though the handle and the source are
             // in order.
             EXPECT_EQ(values.p, nullptr);
             return hr;
         },
         E_FAIL},
        {"SyncIO::Write",
         [&] {
             OPCHANDLE h = h0;
             Variant v(short{5});
             TaskOut<HRESULT> errors;
             return io->Write(1, &h, &v, errors.put());
         },
         E_FAIL},
        {"AsyncIO::Read",
         [&] {
             OPCHANDLE h = h0;
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a1->Read(fmtData, OPC_DS_DEVICE, 1, &h, &tid, errors.put());
         },
         E_FAIL},
        {"AsyncIO::Write",
         [&] {
             OPCHANDLE h = h0;
             Variant v(short{5});
             DWORD tid = 0;
             TaskOut<HRESULT> errors;
             return a1->Write(fmtWrite, 1, &h, &v, &tid, errors.put());
         },
         E_FAIL},
        {"AsyncIO::Refresh",
         [&] {
             DWORD tid = 0;
             return a1->Refresh(fmtData, OPC_DS_DEVICE, &tid);
         },
         E_FAIL},
        {"AsyncIO::Cancel", [&] { return a1->Cancel(2); }, S_OK},
        {"AsyncIO2::Read",
         [&] {
             OPCHANDLE h = h0;
             DWORD cancel = 0;
             TaskOut<HRESULT> errors;
             return a2->Read(1, &h, 1, &cancel, errors.put());
         },
         E_FAIL},
        {"AsyncIO2::Write",
         [&] {
             OPCHANDLE h = h0;
             Variant v(short{5});
             DWORD cancel = 0;
             TaskOut<HRESULT> errors;
             return a2->Write(1, &h, &v, 2, &cancel, errors.put());
         },
         E_FAIL},
        {"AsyncIO2::Refresh2",
         [&] {
             // Even a refresh from the cache, which needs no device, is refused once the group is
             // removed.
             DWORD cancel = 0;
             return a2->Refresh2(OPC_DS_CACHE, 3, &cancel);
         },
         E_FAIL},
        {"AsyncIO2::Cancel2", [&] { return a2->Cancel2(3); }, S_OK},
        {"AsyncIO2::SetEnable", [&] { return a2->SetEnable(FALSE); }, E_FAIL},
        {"AsyncIO2::GetEnable",
         [&] {
             BOOL enabled = FALSE;
             return a2->GetEnable(&enabled);
         },
         E_FAIL},
        {"DAdvise",
         [&] {
             // A new sink is refused in all four variants, also after an unforced removal, where
             // the old connection is still known.
             FORMATETC f = StreamFormat(fmtDataTime);
             DWORD c = 0;
             return d->DAdvise(&f, 0, adviseSink.Get(), &c);
         },
         E_FAIL},
        {"DUnadvise(advised before)", [&] { return d->DUnadvise(dataCookie); },
         SinksReleased() ? OLE_E_NOCONNECTION : S_OK},
        {"QueryGetData",
         [&] {
             // This row also expects S_OK and not E_FAIL: the question is only whether the format
             // is supported, and the removal does not change that.
             FORMATETC f = StreamFormat(fmtData);
             return d->QueryGetData(&f);
         },
         S_OK},
    });
}

// The connection point and the enumerator taken before the removal stay
// usable objects: they answer codes and crash nothing.  The point is the
// plain connection point of the group's container: it still takes a sink
// (never called, released with the group).
TEST_P(RemovedGroupSweep, HeldPointAndEnumeratorStaySafe) {
    RemoveTheGroup();
    auto cpc = items.As<IConnectionPointContainer>();
    ASSERT_TRUE(cpc);
    ComPtr<IConnectionPoint> point;
    // The point is looked up after the removal, which the group's container must still allow. The
    // cookie used below comes from the advise made before it.
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, point.put()), S_OK);
    // The order of the rows matters. The first Unadvise may still find the old connection, but
    // after it the cookie is unknown in every variant, so the second always expects
    // CONNECT_E_NOCONNECTION.
    RunSweep({
        {"Unadvise(advised before)", [&] { return point->Unadvise(cookie); },
         SinksReleased() ? CONNECT_E_NOCONNECTION : S_OK},
        {"Unadvise(again)", [&] { return point->Unadvise(cookie); }, CONNECT_E_NOCONNECTION},
        {"Advise(after removal)",
         [&] {
             DWORD again = 0;
             const HRESULT hr = point->Advise(sink.Get(), &again);
             // The new connection is undone at once, so the point does not keep a sink from this
             // row.
             if (SUCCEEDED(hr)) point->Unadvise(again);
             return hr;
         },
         S_OK},
        {"EnumConnections",
         [&] {
             ComPtr<IEnumConnections> list;
             return point->EnumConnections(list.put());
         },
         S_OK},
        {"Enumerator.Next",
         [&] {
             OPCITEMATTRIBUTES* rows = nullptr;
             ULONG fetched = 0;
             // S_FALSE means that fewer than the 5 rows asked for were left. It is not a failure,
             // so any rows that did come back are freed by the fetched count.
             const HRESULT hr = enumerator->Next(5, &rows, &fetched);
             FreeAttributes(rows, fetched);
             return hr;
         },
         S_FALSE},
        {"Enumerator.Reset", [&] { return enumerator->Reset(); }, S_OK},
        {"Enumerator.Skip", [&] { return enumerator->Skip(10); }, S_FALSE},
        {"Enumerator.Clone",
         [&] {
             ComPtr<IEnumOPCItemAttributes> clone;
             return enumerator->Clone(clone.put());
         },
         S_OK},
    });
    // The group goes last; the enumerator and the point outlive it.
    state.Reset();
    // With state, items and cpc released, the enumerator and the point must manage without the
    // fixture's references to the group.
    items.Reset();
    cpc.Reset();
    // Skip(10) ran past the end and nothing has reset the enumerator since, so not even one step
    // is left.
    EXPECT_EQ(HrText(enumerator->Skip(1)), HrText(S_FALSE));
    // The cookie is not one of a live connection, so the point has to search its list and answer
    // properly after the group's interfaces are gone.
    EXPECT_EQ(HrText(point->Unadvise(0x7FFF)), HrText(CONNECT_E_NOCONNECTION));
}

// Runs both tests once for each of the four removals, eight tests in all, each ending in the name
// of its removal, such as EveryMethodAnswersEFail/ServerReleased.
INSTANTIATE_TEST_SUITE_P(Removals, RemovedGroupSweep,
                         ::testing::Values(Removal::Force, Removal::NoForce,
                                           Removal::ForceThenServerGone, Removal::ServerGone),
                         [](const auto& info) { return std::string(RemovalName(info.param)); });

}  // namespace
