// The group the sweep tables call into: a server with the simulation driver
// connected, an inactive group with one live item (R1) and the handle of an
// item removed from it (R2), and the OPC DA 1.0 stream format numbers.
//
//     class MyTest : public GroupSweepTest {};
//     TEST_F(MyTest, Rows) { RunSweep(HandleRows("X", [&](DWORD n, OPCHANDLE* h, ...) {...})); }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/data_sinks.h"
#include "support/item_helpers.h"
#include "support/opc_helpers.h"
#include "support/server_fixture.h"
#include "sweep_table.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/object.h"

namespace tessel::test::sweep {

class GroupSweepTest : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        if (!HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
        sim = SimServer::Start();
        ASSERT_TRUE(sim) << sim.error;
        items = sim.AddGroup();
        ASSERT_TRUE(items);
        auto added = AddItems(items.Get(), {{u"R1"}, {u"R2"}});
        ASSERT_EQ(added.hr, S_OK);
        live = added.handles[0];
        gone = added.handles[1];
        ASSERT_EQ(RemoveItems(items.Get(), {gone}).hr, S_OK);
        state = items.As<IOPCGroupStateMgt>();
        ASSERT_TRUE(state);
        ASSERT_EQ(
            state->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &hGroup),
            S_OK);
        fmtDataTime = RegisterClipboardFormatW(u"OPCSTMFORMATDATATIME");
        fmtData = RegisterClipboardFormatW(u"OPCSTMFORMATDATA");
        fmtWrite = RegisterClipboardFormatW(u"OPCSTMFORMATWRITECOMPLETE");
        sink = MakeComObject<RecordingDataSink>();
    }
    void TearDown() override {
        state.Reset();
        items.Reset();
        sim = SimServer{};
        sink.Reset();
        EXPECT_TRUE(ModuleUnloadable()) << "the sweep left a server object alive";
        ComTest::TearDown();
    }

    // Switches the group active (refreshes need it).
    void Activate(BOOL bActive) {
        DWORD revised = 0;
        ASSERT_EQ(state->SetState(nullptr, &revised, &bActive, nullptr, nullptr, nullptr, nullptr),
                  S_OK);
    }

    // Calls a method that takes a list of item server handles.  It gets the
    // count and the handles and fills `errors` with the per-item errors it
    // received (left empty when none came back).
    using HandleCall =
        std::function<HRESULT(DWORD count, OPCHANDLE* handles, std::vector<HRESULT>* errors)>;

    // Rows for the handle cases shared by every such method: handle 0, an
    // unknown handle, the removed item's handle, and a list mixing one valid
    // handle with each.  (Item handles count per group, so another group's
    // item handle or a group handle is just a number here: it may well name
    // an item of this group.)  Each answers S_FALSE with OPC_E_INVALIDHANDLE
    // for the bad entries (S_OK for the valid one).
    std::vector<SweepCase> HandleRows(const std::string& prefix, HandleCall call) {
        struct Bad {
            const char* name;
            OPCHANDLE handle;
        };
        const std::vector<Bad> bad = {
            {"handle 0", 0}, {"unknown handle", 0x7FFF1234}, {"removed item", gone}};
        std::vector<SweepCase> rows;
        for (const Bad& b : bad) {
            rows.push_back({prefix + "(" + b.name + ")",
                            [call, h = b.handle] {
                                OPCHANDLE handles[1] = {h};
                                std::vector<HRESULT> errors;
                                const HRESULT hr = call(1, handles, &errors);
                                if (!errors.empty()) {
                                    EXPECT_EQ(HrText(errors[0]), HrText(OPC_E_INVALIDHANDLE));
                                }
                                return hr;
                            },
                            S_FALSE});
            rows.push_back({prefix + "(valid + " + b.name + ")",
                            [call, h = b.handle, ok = live] {
                                OPCHANDLE handles[2] = {ok, h};
                                std::vector<HRESULT> errors;
                                const HRESULT hr = call(2, handles, &errors);
                                if (errors.size() == 2) {
                                    EXPECT_EQ(HrText(errors[1]), HrText(OPC_E_INVALIDHANDLE));
                                }
                                return hr;
                            },
                            S_FALSE});
        }
        return rows;
    }

    static std::vector<HRESULT> Copy(const HRESULT* errors, DWORD count) {
        return errors == nullptr ? std::vector<HRESULT>{}
                                 : std::vector<HRESULT>(errors, errors + count);
    }

    SimServer sim;
    ComPtr<IOPCItemMgt> items;  // the group under test
    ComPtr<IOPCGroupStateMgt> state;
    ComPtr<RecordingDataSink> sink;
    OPCHANDLE live = 0;    // R1 in `items`
    OPCHANDLE gone = 0;    // R2, removed from `items`
    OPCHANDLE hGroup = 0;  // server handle of `items`
    DWORD fmtDataTime = 0, fmtData = 0, fmtWrite = 0;
};

}  // namespace tessel::test::sweep
