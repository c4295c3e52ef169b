// Bad-argument sweep over a live group: IOPCGroupStateMgt, IOPCItemMgt,
// IOPCSyncIO, IOPCAsyncIO, IOPCAsyncIO2, IDataObject and the connection
// point container with its IOPCDataCallback point.  Null pointers, handle 0,
// unknown and removed handles, counts of 0 and bad enum values.
#include <gtest/gtest.h>

#include "cp_sweep.h"
#include "group_fixture.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;
using namespace tessel::test::sweep;

// Sweeps one live group with bad arguments and compares the result codes, covering group state,
// item management and synchronous I/O. Def builds the item definitions, and the tests pass tables
// of lambdas to RunSweep. A bad pointer fails the whole call with E_POINTER, while a bad entry in
// a list gives S_FALSE and an error at that entry's index. Handle cases come from HandleRows,
// which supplies the handles and checks the errors that the lambda copies out. Rows of a test
// share the group, so those that change its rate, its active state or the server's groups put
// things back before they return.
OPCITEMDEF Def(LPCWSTR id, VARTYPE vt = VT_EMPTY) {
    OPCITEMDEF def{};
    def.szAccessPath = const_cast<LPWSTR>(u"");
    def.szItemID = const_cast<LPWSTR>(id);
    def.bActive = TRUE;
    def.hClient = 1;
    def.vtRequestedDataType = vt;
    return def;
}

// Adds nothing to the fixture but a suite name; googletest builds a new fixture for each test, so
// changes to the group do not carry over from one test to the next.
class GroupSweep : public GroupSweepTest {};

// The rows act on the fixture's group through one raw pointer, which stays valid because the
// fixture's `state` holds the reference until teardown.
TEST_F(GroupSweep, GroupStateMgtAnswersBadArguments) {
    IOPCGroupStateMgt* s = state.Get();
    RunSweep({
        {"QueryInterface(null out)", [&] { return s->QueryInterface(IID_IOPCItemMgt, nullptr); },
         E_POINTER},
        {"QueryInterface(public group state)",
         [&] {
             // Starts as a non-null dummy, so the check below proves that the failed call wrote
             // null and did not just leave the pointer alone.
             void* p = reinterpret_cast<void*>(1);
             const HRESULT hr = s->QueryInterface(IID_IOPCPublicGroupStateMgt, &p);
             EXPECT_EQ(p, nullptr);
             return hr;
         },
         E_NOINTERFACE},
        {"QueryInterface(a server interface)",
         [&] {
             ComPtr<IUnknown> unk;
             return s->QueryInterface(IID_IOPCServer, unk.put_void());
         },
         E_NOINTERFACE},
        {"GetState(all null)",
         [&] {
             // Every output of GetState is optional, so asking for nothing is a success.
             return s->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
         },
         S_OK},
        {"SetState(null revised rate)",
         [&] {
             // The revised rate is required even when a rate is supplied; the next row shows that
             // it is also enough by itself.
             DWORD rate = 500;
             return s->SetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         E_POINTER},
        {"SetState(only revised rate)",
         [&] {
             DWORD revised = 0;
             return s->SetState(nullptr, &revised, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         S_OK},
        {"SetState(rate 0)",
         [&] {
             DWORD rate = 0, revised = 0;
             const HRESULT hr =
                 s->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr);
             // A rate of 0 is raised to 10, and the call reports the change with
             // OPC_S_UNSUPPORTEDRATE, which is a success code. This is checked before the second
             // SetState overwrites `revised`.
             EXPECT_EQ(revised, 10u);
             // Moves the group off the 10 ms rate for the rows that follow; `hr` still holds the
             // answer to the first call.
             rate = 1000;
             s->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr);
             return hr;
         },
         OPC_S_UNSUPPORTEDRATE},
        {"SetState(deadband out of range)",
         [&] {
             DWORD revised = 0;
             // A deadband is a percentage from 0 to 100, so -5 is out of range, yet the call is
             // expected to answer S_OK.
             FLOAT deadband = -5.0f;
             return s->SetState(nullptr, &revised, nullptr, nullptr, &deadband, nullptr, nullptr);
         },
         S_OK},
        {"SetName(null)", [&] { return s->SetName(nullptr); }, E_POINTER},
        {"SetName(other group's name)",
         [&] {
             // This group exists only to occupy the name. The result is saved before the group is
             // removed, and the removal is forced because `taken` may still refer to it.
             auto taken = AddGroup(sim.server.Get(), u"taken");
             const HRESULT hr = s->SetName(u"taken");
             sim.server->RemoveGroup(taken.hServerGroup, TRUE);
             return hr;
         },
         OPC_E_DUPLICATENAME},
        {"CloneGroup(null name)",
         [&] {
             ComPtr<IOPCGroupStateMgt> clone;
             // CloneGroup returns an IUnknown**, but the pointer it stores is of the interface
             // named by the riid, so the cast matches the type of `clone`.
             const HRESULT hr = s->CloneGroup(nullptr, IID_IOPCGroupStateMgt,
                                              reinterpret_cast<IUnknown**>(clone.put()));
             // The null name leaves the choice of a name to the server, so the clone is found
             // again by its server handle. The handle stays 0 when no clone came back, and the
             // removal is then skipped.
             OPCHANDLE h = 0;
             if (clone)
                 clone->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &h);
             if (h != 0) sim.server->RemoveGroup(h, TRUE);
             return hr;
         },
         S_OK},
        {"SetState(active 42)",
         [&] {
             DWORD revised = 0;
             // Any nonzero BOOL counts as true, so 42 is accepted although it differs from TRUE,
             // which is 1.
             BOOL active = 42;
             const HRESULT hr =
                 s->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr);
             // The fixture hands over an inactive group, and this returns it to that state for the
             // remaining rows.
             active = FALSE;
             s->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr);
             return hr;
         },
         S_OK},
        {"CloneGroup(null ppUnk)", [&] { return s->CloneGroup(u"clone1", IID_IUnknown, nullptr); },
         E_POINTER},
        {"CloneGroup(riid the group lacks)",
         [&] {
             ComPtr<IUnknown> unk;
             const HRESULT hr = s->CloneGroup(u"clone2", IID_IOPCServer, unk.put());
             // A refused riid must leave the output null, so there is no interface for the caller
             // to release.
             EXPECT_EQ(unk.Get(), nullptr);
             return hr;
         },
         E_NOINTERFACE},
        {"CloneGroup(duplicate name)",
         [&] {
             auto taken = AddGroup(sim.server.Get(), u"taken2");
             ComPtr<IUnknown> unk;
             const HRESULT hr = s->CloneGroup(u"taken2", IID_IUnknown, unk.put());
             sim.server->RemoveGroup(taken.hServerGroup, TRUE);
             return hr;
         },
         OPC_E_DUPLICATENAME},
    });
}

// The table covers null pointers, counts of 0 and bad definitions; the four HandleRows runs after
// it cover bad handles. R1 has to survive the whole test, because later rows and the mixed handle
// lists use it.
TEST_F(GroupSweep, ItemMgtAnswersBadArguments) {
    IOPCItemMgt* m = items.Get();
    static OPCITEMDEF one[] = {Def(u"R5")};
    // The order matters, since the expected error lists below match it by index: a valid ID, an
    // unknown ID, an empty ID, a by-reference type and a type value that is no VARTYPE. Def keeps
    // only the string pointers, which is fine for literals.
    static OPCITEMDEF bad[] = {Def(u"R5"), Def(u"Q1"), Def(u""), Def(u"R6", VT_I2 | VT_BYREF),
                               Def(u"R7", static_cast<VARTYPE>(0x7777))};
    static OPCITEMDEF nullId[] = {Def(nullptr)};
    RunSweep({
        {"AddItems(null defs)",
         [&] {
             ItemResultsOut results(1);
             TaskOut<HRESULT> errors;
             return m->AddItems(1, nullptr, &results.p, errors.put());
         },
         E_POINTER},
        {"AddItems(null results)",
         [&] {
             TaskOut<HRESULT> errors;
             return m->AddItems(1, one, nullptr, errors.put());
         },
         E_POINTER},
        {"AddItems(null errors)",
         [&] {
             ItemResultsOut results(1);
             const HRESULT hr = m->AddItems(1, one, &results.p, nullptr);
             // With no error array to return, the results must not be handed out either.
             EXPECT_EQ(results.p, nullptr);
             return hr;
         },
         E_POINTER},
        {"AddItems(count 0)",
         [&] {
             ItemResultsOut results(0);
             TaskOut<HRESULT> errors;
             // A count of 0 with valid pointers is a success with nothing to do, even though a
             // definition is passed.
             return m->AddItems(0, one, &results.p, errors.put());
         },
         S_OK},
        {"AddItems(unknown ID, empty ID, bad types)",
         [&] {
             ItemResultsOut results(5);
             TaskOut<HRESULT> errors;
             const HRESULT hr = m->AddItems(5, bad, &results.p, errors.put());
             // Copy turns a null array into an empty vector, so a missing error array fails the
             // comparison and is never dereferenced.
             EXPECT_EQ(Copy(errors.p, 5),
                       (std::vector<HRESULT>{S_OK, OPC_E_INVALIDITEMID, OPC_E_INVALIDITEMID,
                                             OPC_E_BADTYPE, OPC_E_BADTYPE}));
             // Entry 0 is the only one that was added, so it is the only handle to remove; the
             // other four were refused.
             if (results.p != nullptr) RemoveItems(m, {results.p[0].hServer});
             return hr;
         },
         S_FALSE},
        {"AddItems(null item ID)",
         [&] {
             ItemResultsOut results(1);
             TaskOut<HRESULT> errors;
             // A null ID is an error of that entry, just like an empty one, and not an E_POINTER
             // for the whole call.
             const HRESULT hr = m->AddItems(1, nullId, &results.p, errors.put());
             EXPECT_EQ(Copy(errors.p, 1), std::vector<HRESULT>{OPC_E_INVALIDITEMID});
             return hr;
         },
         S_FALSE},
        {"ValidateItems(null defs)",
         [&] {
             ItemResultsOut results(1);
             TaskOut<HRESULT> errors;
             return m->ValidateItems(1, nullptr, FALSE, &results.p, errors.put());
         },
         E_POINTER},
        {"ValidateItems(null results)",
         [&] {
             TaskOut<HRESULT> errors;
             return m->ValidateItems(1, one, FALSE, nullptr, errors.put());
         },
         E_POINTER},
        {"ValidateItems(null errors)",
         [&] {
             ItemResultsOut results(1);
             return m->ValidateItems(1, one, FALSE, &results.p, nullptr);
         },
         E_POINTER},
        {"ValidateItems(count 0)",
         [&] {
             ItemResultsOut results(0);
             TaskOut<HRESULT> errors;
             return m->ValidateItems(0, one, TRUE, &results.p, errors.put());
         },
         S_OK},
        {"ValidateItems(unknown ID, empty ID, bad types)",
         [&] {
             ItemResultsOut results(5);
             TaskOut<HRESULT> errors;
             const HRESULT hr = m->ValidateItems(5, bad, FALSE, &results.p, errors.put());
             // Validation reports the unknown and empty IDs as OPC_E_UNKNOWNITEMID, where AddItems
             // answers OPC_E_INVALIDITEMID for the same definitions. The two type errors are the
             // same in both.
             EXPECT_EQ(Copy(errors.p, 5),
                       (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID, OPC_E_UNKNOWNITEMID,
                                             OPC_E_BADTYPE, OPC_E_BADTYPE}));
             return hr;
         },
         S_FALSE},
        {"ValidateItems(null item ID)",
         [&] {
             ItemResultsOut results(1);
             TaskOut<HRESULT> errors;
             return m->ValidateItems(1, nullId, FALSE, &results.p, errors.put());
         },
         S_FALSE},
        {"RemoveItems(null handles)",
         [&] {
             TaskOut<HRESULT> errors;
             return m->RemoveItems(1, nullptr, errors.put());
         },
         E_POINTER},
        {"RemoveItems(null errors)",
         [&] {
             // The removed item's handle is used so that R1 is not at stake; the missing error
             // array is reported ahead of the bad handle.
             OPCHANDLE h = gone;
             return m->RemoveItems(1, &h, nullptr);
         },
         E_POINTER},
        {"RemoveItems(count 0)",
         [&] {
             // Passing R1 is harmless because a count of 0 must not touch the handle.
             OPCHANDLE h = live;
             TaskOut<HRESULT> errors;
             return m->RemoveItems(0, &h, errors.put());
         },
         S_OK},
        {"RemoveItems(count 0, null handles)",
         [&] {
             TaskOut<HRESULT> errors;
             // The pointer is checked before the count: 0 with a handle list is S_OK, but 0 with a
             // null list is E_POINTER.
             return m->RemoveItems(0, nullptr, errors.put());
         },
         E_POINTER},
        {"SetActiveState(null handles)",
         [&] {
             TaskOut<HRESULT> errors;
             return m->SetActiveState(1, nullptr, TRUE, errors.put());
         },
         E_POINTER},
        {"SetActiveState(null errors)",
         [&] {
             OPCHANDLE h = live;
             return m->SetActiveState(1, &h, TRUE, nullptr);
         },
         E_POINTER},
        {"SetActiveState(count 0)",
         [&] {
             OPCHANDLE h = live;
             TaskOut<HRESULT> errors;
             return m->SetActiveState(0, &h, FALSE, errors.put());
         },
         S_OK},
        {"SetClientHandles(null handles)",
         [&] {
             OPCHANDLE c = 5;
             TaskOut<HRESULT> errors;
             return m->SetClientHandles(1, nullptr, &c, errors.put());
         },
         E_POINTER},
        {"SetClientHandles(null client handles)",
         [&] {
             OPCHANDLE h = live;
             TaskOut<HRESULT> errors;
             return m->SetClientHandles(1, &h, nullptr, errors.put());
         },
         E_POINTER},
        {"SetClientHandles(null errors)",
         [&] {
             OPCHANDLE h = live, c = 5;
             return m->SetClientHandles(1, &h, &c, nullptr);
         },
         E_POINTER},
        {"SetDatatypes(null handles)",
         [&] {
             VARTYPE vt = VT_I4;
             TaskOut<HRESULT> errors;
             return m->SetDatatypes(1, nullptr, &vt, errors.put());
         },
         E_POINTER},
        {"SetDatatypes(null types)",
         [&] {
             OPCHANDLE h = live;
             TaskOut<HRESULT> errors;
             return m->SetDatatypes(1, &h, nullptr, errors.put());
         },
         E_POINTER},
        {"SetDatatypes(null errors)",
         [&] {
             OPCHANDLE h = live;
             VARTYPE vt = VT_I4;
             return m->SetDatatypes(1, &h, &vt, nullptr);
         },
         E_POINTER},
        {"SetDatatypes(type the driver refuses)",
         [&] {
             OPCHANDLE h = live;
             VARTYPE vt = static_cast<VARTYPE>(0x7777);
             TaskOut<HRESULT> errors;
             const HRESULT hr = m->SetDatatypes(1, &h, &vt, errors.put());
             // The refused type is reported for the entry, so the call answers S_FALSE and not a
             // failure code.
             EXPECT_EQ(Copy(errors.p, 1), std::vector<HRESULT>{OPC_E_BADTYPE});
             return hr;
         },
         S_FALSE},
        {"CreateEnumerator(null)",
         [&] { return m->CreateEnumerator(IID_IEnumOPCItemAttributes, nullptr); }, E_POINTER},
        {"CreateEnumerator(riid it lacks)",
         [&] {
             ComPtr<IUnknown> unk;
             const HRESULT hr = m->CreateEnumerator(IID_IEnumString, unk.put());
             EXPECT_EQ(unk.Get(), nullptr);
             return hr;
         },
         E_NOINTERFACE},
    });
    // The lambda captures by reference, which is enough because RunSweep takes the rows within
    // this same statement, while `m` is in scope.
    RunSweep(HandleRows("RemoveItems", [&](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* out) {
        // The valid entry of a mixed list is a fresh item, so R1 stays.
        OPCHANDLE list[2] = {h[0], n == 2 ? h[1] : 0};
        // HandleRows puts the valid handle first in a two-entry list, so only index 0 is replaced.
        // In a one-entry list h[0] is the bad handle itself and has to pass through unchanged.
        if (n == 2) {
            auto fresh = AddItems(m, {{u"R9"}});
            if (fresh.handles.size() == 1) list[0] = fresh.handles[0];
        }
        TaskOut<HRESULT> errors;
        const HRESULT hr = m->RemoveItems(n, list, errors.put());
        *out = Copy(errors.p, n);
        // HandleRows checks only the second error of a mixed list, so the success of the valid
        // entry is checked here.
        if (n == 2 && out->size() == 2) {
            EXPECT_EQ(HrText((*out)[0]), HrText(S_OK));
        }
        return hr;
    }));
    // The mixed lists can name R1 itself here, because clearing its active flag does not take the
    // item out of the group.
    RunSweep(HandleRows("SetActiveState", [&](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* out) {
        TaskOut<HRESULT> errors;
        const HRESULT hr = m->SetActiveState(n, h, FALSE, errors.put());
        *out = Copy(errors.p, n);
        return hr;
    }));
    RunSweep(HandleRows("SetClientHandles", [&](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* out) {
        // Sized for the longest list HandleRows passes; with n = 1 only the first client handle
        // belongs to the call.
        OPCHANDLE clients[2] = {11, 12};
        TaskOut<HRESULT> errors;
        const HRESULT hr = m->SetClientHandles(n, h, clients, errors.put());
        *out = Copy(errors.p, n);
        return hr;
    }));
    RunSweep(HandleRows("SetDatatypes", [&](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* out) {
        // VT_I2 is an ordinary type, so any error in these rows should come from the handle and
        // not from the type.
        VARTYPE types[2] = {VT_I2, VT_I2};
        TaskOut<HRESULT> errors;
        const HRESULT hr = m->SetDatatypes(n, h, types, errors.put());
        *out = Copy(errors.p, n);
        return hr;
    }));
}

// Reads and writes go through the same kinds of bad argument. The reads pass both OPC_DS_CACHE and
// OPC_DS_DEVICE, and the handle cases run once for each source.
TEST_F(GroupSweep, SyncIoAnswersBadArguments) {
    auto io = items.As<IOPCSyncIO>();
    // Stops the test if the group lacks the interface, before `s` is used in the rows.
    ASSERT_TRUE(io);
    IOPCSyncIO* s = io.Get();
    RunSweep({
        {"Read(null handles)",
         [&] {
             StatesOut values(1);
             TaskOut<HRESULT> errors;
             return s->Read(OPC_DS_CACHE, 1, nullptr, &values.p, errors.put());
         },
         E_POINTER},
        {"Read(null values)",
         [&] {
             OPCHANDLE h = live;
             TaskOut<HRESULT> errors;
             const HRESULT hr = s->Read(OPC_DS_CACHE, 1, &h, nullptr, errors.put());
             // One missing output fails the call, and the other output must then stay null. The
             // next row checks the same rule the other way round.
             EXPECT_EQ(errors.p, nullptr);
             return hr;
         },
         E_POINTER},
        {"Read(null errors)",
         [&] {
             OPCHANDLE h = live;
             StatesOut values(1);
             const HRESULT hr = s->Read(OPC_DS_DEVICE, 1, &h, &values.p, nullptr);
             EXPECT_EQ(values.p, nullptr);
             return hr;
         },
         E_POINTER},
        {"Read(count 0)",
         [&] {
             OPCHANDLE h = live;
             StatesOut values(0);
             TaskOut<HRESULT> errors;
             return s->Read(OPC_DS_DEVICE, 0, &h, &values.p, errors.put());
         },
         S_OK},
        {"Read(source 0 reads the device)",
         [&] {
             OPCHANDLE h = live;
             StatesOut values(1);
             TaskOut<HRESULT> errors;
             // The enum defines 1 for the cache and 2 for the device, so 0 here and 99 in the next
             // row are neither. Both are accepted with S_OK and not refused as bad arguments.
             return s->Read(static_cast<OPCDATASOURCE>(0), 1, &h, &values.p, errors.put());
         },
         S_OK},
        {"Read(source 99 reads the device)",
         [&] {
             OPCHANDLE h = live;
             StatesOut values(1);
             TaskOut<HRESULT> errors;
             return s->Read(static_cast<OPCDATASOURCE>(99), 1, &h, &values.p, errors.put());
         },
         S_OK},
        {"Write(null handles)",
         [&] {
             Variant v(short{1});
             TaskOut<HRESULT> errors;
             return s->Write(1, nullptr, &v, errors.put());
         },
         E_POINTER},
        {"Write(null values)",
         [&] {
             OPCHANDLE h = live;
             TaskOut<HRESULT> errors;
             return s->Write(1, &h, nullptr, errors.put());
         },
         E_POINTER},
        {"Write(null errors)",
         [&] {
             OPCHANDLE h = live;
             Variant v(short{1});
             return s->Write(1, &h, &v, nullptr);
         },
         E_POINTER},
        {"Write(count 0)",
         [&] {
             OPCHANDLE h = live;
             Variant v(short{1});
             TaskOut<HRESULT> errors;
             return s->Write(0, &h, &v, errors.put());
         },
         S_OK},
        {"Write(value that does not convert)",
         [&] {
             OPCHANDLE h = live;
             Variant v(u"not a number");
             TaskOut<HRESULT> errors;
             const HRESULT hr = s->Write(1, &h, &v, errors.put());
             // Any failure code will do, because the row fixes only that the conversion fails for
             // this entry. The null test comes first so that a missing array fails the check
             // without being read.
             EXPECT_TRUE(errors.p != nullptr && FAILED(errors.p[0]));
             return hr;
         },
         S_FALSE},
    });
    for (OPCDATASOURCE source : {OPC_DS_CACHE, OPC_DS_DEVICE}) {
        // The source goes into the row prefix, so a failing row tells which of the two passes it
        // belongs to.
        const std::string name = source == OPC_DS_CACHE ? "Read(cache)" : "Read(device)";
        RunSweep(HandleRows(name, [&](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* out) {
            StatesOut values(n);
            TaskOut<HRESULT> errors;
            const HRESULT hr = s->Read(source, n, h, &values.p, errors.put());
            *out = Copy(errors.p, n);
            return hr;
        }));
    }
    RunSweep(HandleRows("Write", [&](DWORD n, OPCHANDLE* h, std::vector<HRESULT>* out) {
        // Values pair with handles by index: in a mixed list 3 goes to R1 and 4 to the bad handle,
        // while in a one-entry list 3 goes with the bad handle and 4 is unused.
        Variant values[2] = {Variant(short{3}), Variant(short{4})};
        TaskOut<HRESULT> errors;
        const HRESULT hr = s->Write(n, h, values, errors.put());
        *out = Copy(errors.p, n);
        return hr;
    }));
}

}  // namespace
