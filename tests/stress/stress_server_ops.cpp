#include "stress_server_ops.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "stress_client.h"
#include "tessel/opcda3.h"
#include "tessel/server.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/values.h"

namespace tessel::stress {

void FlipSystemVariables(IOPCItemMgt* items, LONG value, const StepFn& step) {
    OPCITEMDEF defs[2] = {};
    defs[0].szItemID = const_cast<LPWSTR>(u"@SystemVariable@AsyncPriority");
    defs[1].szItemID = const_cast<LPWSTR>(u"@SystemVariable@Debug");
    for (auto& def : defs) {
        def.szAccessPath = const_cast<LPWSTR>(u"");
        def.bActive = FALSE;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    step("system variables: AddItems");
    const HRESULT hr = items->AddItems(2, defs, &results, &errors);
    std::vector<OPCHANDLE> added;
    if (SUCCEEDED(hr) && results != nullptr && errors != nullptr) {
        for (int i = 0; i < 2; ++i) {
            if (SUCCEEDED(errors[i])) added.push_back(results[i].hServer);
        }
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    if (added.empty()) return;

    ComPtr<IOPCSyncIO> io;
    if (SUCCEEDED(items->QueryInterface(IID_IOPCSyncIO, io.put_void()))) {
        std::vector<VARIANT> values = I4Values(added.size(), value);
        errors = nullptr;
        step("system variables: SyncWrite");
        io->Write(static_cast<DWORD>(added.size()), added.data(), values.data(), &errors);
        CoTaskMemFree(errors);
    }
    errors = nullptr;
    step("system variables: RemoveItems");
    items->RemoveItems(static_cast<DWORD>(added.size()), added.data(), &errors);
    CoTaskMemFree(errors);
}

void CloneAndRemove(IOPCServer* server, IUnknown* group, bool bForce, const StepFn& step) {
    ComPtr<IOPCGroupStateMgt> state;
    if (FAILED(group->QueryInterface(IID_IOPCGroupStateMgt, state.put_void()))) return;
    ComPtr<IOPCGroupStateMgt> clone;
    step("CloneGroup");
    if (FAILED(state->CloneGroup(nullptr, IID_IOPCGroupStateMgt,
                                 reinterpret_cast<LPUNKNOWN*>(clone.put())))) {
        return;  // a removed source answers E_FAIL
    }
    // The clone starts without a keep-alive, whatever the source has.
    if (auto state2 = clone.As<IOPCGroupStateMgt2>()) {
        DWORD keepAlive = 0xDEAD;
        step("clone: GetKeepAlive");
        EXPECT_EQ(state2->GetKeepAlive(&keepAlive), S_OK);
        EXPECT_EQ(keepAlive, 0u) << "a clone with a keep-alive";
    } else {
        ADD_FAILURE() << "clone without IOPCGroupStateMgt2";
    }
    OPCHANDLE hServer = 0;
    step("clone: GetState");
    if (SUCCEEDED(GetGroupState(clone.Get(), &hServer))) {
        step("clone: RemoveGroup");
        EXPECT_EQ(server->RemoveGroup(hServer, bForce ? TRUE : FALSE) & 0x80000000u, 0u);
    }
    step("clone: release");
    clone.Reset();
}

void RenameAndFind(IOPCServer* server, IUnknown* group, const std::u16string& name,
                   const StepFn& step) {
    ComPtr<IOPCGroupStateMgt> state;
    if (FAILED(group->QueryInterface(IID_IOPCGroupStateMgt, state.put_void()))) return;
    step("SetName");
    if (FAILED(state->SetName(name.c_str()))) return;
    ComPtr<IUnknown> found;
    step("GetGroupByName");
    server->GetGroupByName(name.c_str(), IID_IUnknown, found.put());
    step("GetGroupByName: release");
    found.Reset();  // the group may have been removed meanwhile: maybe the last one
}

void EnumerateGroups(IOPCServer* server, bool bNames, const StepFn& step) {
    step("CreateGroupEnumerator");
    if (bNames) {
        ComPtr<IEnumString> names;
        if (FAILED(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumString,
                                                 reinterpret_cast<LPUNKNOWN*>(names.put())))) {
            return;
        }
        LPOLESTR batch[8] = {};
        ULONG fetched = 0;
        while (true) {
            step("IEnumString::Next");
            const HRESULT hr = names->Next(8, batch, &fetched);
            for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(batch[i]);
            if (hr != S_OK) break;
        }
        return;
    }
    ComPtr<IEnumUnknown> groups;
    if (FAILED(server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IEnumUnknown,
                                             reinterpret_cast<LPUNKNOWN*>(groups.put())))) {
        return;
    }
    IUnknown* batch[8] = {};
    ULONG fetched = 0;
    while (true) {
        step("IEnumUnknown::Next");
        const HRESULT hr = groups->Next(8, batch, &fetched);
        // Another worker may have removed any of these meanwhile: our
        // release may then be the last one.
        for (ULONG i = 0; i < fetched; ++i) batch[i]->Release();
        if (hr != S_OK) break;
    }
}

unsigned long RunAdmin(IOPCServer* server, std::chrono::steady_clock::time_point deadline,
                       unsigned seed, const StepFn& step) {
    ComPtr<IServerAdmin> admin;
    if (FAILED(server->QueryInterface(IID_IServerAdmin, admin.put_void()))) {
        ADD_FAILURE() << "no IServerAdmin";
        return 0;
    }
    std::mt19937 rng(seed);
    unsigned long changes = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        switch (rng() % 5) {
            case 0:
                step("admin: ConnectDriver(FALSE)");
                admin->ConnectDriver(FALSE);
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
                step("admin: ConnectDriver(TRUE)");
                EXPECT_EQ(admin->ConnectDriver(TRUE), S_OK);
                ++changes;
                break;
            case 1: {
                VARIANT value{};
                value.vt = VT_I4;
                value.lVal = static_cast<LONG>(rng() % 4);
                step("admin: SetDriverSetting");
                admin->SetDriverSetting(0, value);
                ++changes;
                break;
            }
            case 2: {
                Bstr progId(u"Tessel.SimDriver");
                step("admin: LoadDriver");
                EXPECT_EQ(admin->LoadDriver(progId.get()), S_OK);
                step("admin: ConnectDriver(TRUE)");
                EXPECT_EQ(admin->ConnectDriver(TRUE), S_OK);
                ++changes;
                break;
            }
            default: {
                OPCSERVERSTATUS* status = nullptr;
                step("admin: GetStatus");
                if (SUCCEEDED(server->GetStatus(&status)) && status != nullptr) {
                    CoTaskMemFree(status->szVendorInfo);
                    CoTaskMemFree(status);
                }
                LONG connected = 0;
                step("admin: GetDriverConnected");
                admin->GetDriverConnected(&connected);
                break;
            }
        }
        step("admin: pause");
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 150));
    }
    return changes;
}

}  // namespace tessel::stress
