// A group whose server has lost its driver: items were added while the
// simulation driver was loaded, then the driver was unloaded (or never
// connected).  Every method still answers a code; the ones that need a
// driver say so, reads report bad qualities, and nothing reaches the gone
// driver.
#include <gtest/gtest.h>

#include "group_fixture.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;
using namespace tessel::test::sweep;

// Runs group calls against a server whose simulation driver has been unloaded, and offers the
// server objects that are not drivers. The first test adds a system variable while the driver is
// still there, unloads the driver, subscribes the sink, and then works through a table of calls on
// R1, the system variable and a pair of item definitions. The asynchronous rows only start
// transactions, so their completion is checked through the sink after the table. Handles from the
// fixture stay usable until the last row removes R1.
class GroupNoDriverSweep : public GroupSweepTest {};

TEST_F(GroupNoDriverSweep, MethodsAfterTheDriverWasUnloaded) {
    // The item is added before the unload, so the group holds both a driver item and a system
    // variable; at(0) throws if the add gave no handle.
    const OPCHANDLE sysvar = AddItems(items.Get(), {{u"@SystemVariable@ReadTime"}}).handles.at(0);
    ASSERT_EQ(sim.admin->UnloadDriver(0), S_OK);
    // The test's own driver pointer goes too, so the fixture does not hold on to the driver after
    // the server has unloaded it.
    sim.driver.Reset();
    IOPCItemMgt* m = items.Get();
    auto sync = items.As<IOPCSyncIO>();
    auto async2 = items.As<IOPCAsyncIO2>();
    ASSERT_TRUE(sync && async2);
    // Subscribed before the table runs, because the completions of transactions 21 and 22 arrive
    // at this sink.
    ASSERT_NE(AdviseDataSink(items.Get(), sink.Get()), 0u);
    // Static storage is zeroed, so the fields not set below are null, 0 or VT_EMPTY, which
    // requests no particular type.
    static OPCITEMDEF defs[2] = {};
    defs[0].szItemID = const_cast<LPWSTR>(u"R7");
    defs[1].szItemID = const_cast<LPWSTR>(u"@SystemVariable@Debug");
    RunSweep({
        {"AddItems(driver item, system variable)",
         [&] {
             ItemResultsOut results(2);
             TaskOut<HRESULT> errors;
             const HRESULT hr = m->AddItems(2, defs, &results.p, errors.put());
             EXPECT_EQ(Copy(errors.p, 2), (std::vector<HRESULT>{OPC_E_INVALIDITEMID, S_OK}));
             // Only the system variable was accepted, so entry 1 holds the one handle to give
             // back.
             if (results.p != nullptr) RemoveItems(m, {results.p[1].hServer});
             return hr;
         },
         S_FALSE},
        {"ValidateItems",
         [&] {
             ItemResultsOut results(2);
             TaskOut<HRESULT> errors;
             const HRESULT hr = m->ValidateItems(2, defs, FALSE, &results.p, errors.put());
             // The same definitions fail here as a whole call, not per item, so both output arrays
             // must stay null.
             EXPECT_EQ(results.p, nullptr);
             EXPECT_EQ(errors.p, nullptr);
             return hr;
         },
         E_FAIL},
        {"SetDatatypes",
         [&] {
             OPCHANDLE h = live;
             VARTYPE vt = VT_I4;
             TaskOut<HRESULT> errors;
             return m->SetDatatypes(1, &h, &vt, errors.put());
         },
         E_FAIL},
        {"SetActiveState",
         [&] {
             return SetActiveState(m, {live, sysvar}, TRUE).hr;
         },
         S_OK},
        {"Read(device)",
         [&] {
             auto read = SyncRead(items.Get(), OPC_DS_DEVICE, {live, sysvar});
             if (read.entries.size() == 2) {
                 // The mask 0xC0 keeps the two main quality bits, and 0 there means bad: 0x18
                 // gives 0, while a good 0xC0 stays 0xC0. The call itself still answers S_OK.
                 EXPECT_EQ(read.entries[0].wQuality & 0xC0, 0);
                 EXPECT_EQ(read.entries[0].value.vt, VT_EMPTY);
             }
             return read.hr;
         },
         S_OK},
        {"Read(cache)",
         [&] {
             return SyncRead(items.Get(), OPC_DS_CACHE, {live, sysvar}).hr;
         },
         S_OK},
        {"Write(nothing written, each entry says why)",
         [&] {
             auto written = SyncWrite(items.Get(), {live}, {Variant(short{9})});
             EXPECT_EQ(written.errors, std::vector<HRESULT>{TESSEL_E_DRV_NOTCONNECTED});
             return written.hr;
         },
         S_FALSE},
        {"AsyncIO2::Read",
         [&] {
             OPCHANDLE h[2] = {live, sysvar};
             DWORD cancel = 0;
             TaskOut<HRESULT> errors;
             return async2->Read(2, h, 21, &cancel, errors.put());
         },
         S_OK},
        {"AsyncIO2::Write",
         [&] {
             OPCHANDLE h = live;
             Variant v(short{4});
             DWORD cancel = 0;
             TaskOut<HRESULT> errors;
             return async2->Write(1, &h, &v, 22, &cancel, errors.put());
         },
         S_OK},
        {"RemoveItems", [&] { return RemoveItems(m, {live}).hr; }, S_OK},
    });
    // Both transactions complete, without a driver.
    EXPECT_TRUE(sink->WaitFor([](const auto& calls) {
        // The loop looks through all recorded calls, so either transaction may complete first and
        // other callbacks do no harm.
        bool read = false, write = false;
        for (const auto& c : calls) {
            read = read || c.dwTransid == 21;
            write = write || c.dwTransid == 22;
        }
        return read && write;
    }));
}

// Both arguments are working COM objects, so the refusal rests on the interface they lack, not on
// a bad pointer.
TEST_F(GroupNoDriverSweep, DriverObjectsThatAreNone) {
    // Objects of the server module that are no driver: refused, no
    // reference kept (the fixture's teardown checks the module count).
    RunSweep({
        {"LoadDriverObject(the server itself)",
         [&] { return sim.admin->LoadDriverObject(sim.server.Get()); }, E_NOINTERFACE},
        {"LoadDriverObject(a group)", [&] { return sim.admin->LoadDriverObject(items.Get()); },
         E_NOINTERFACE},
    });
}

}  // namespace
