// Bad-argument sweep over the administrative interface, under both of its
// IIDs: null out pointers, reserved positions, ProgIDs and configuration
// texts that cannot work, driver settings out of range, on a server without
// a driver and on one with the simulation driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_sweep_fixture.h"
#include "sweep_table.h"
#include "tessel/toolkit/values.h"

namespace {

using tessel::Bstr;
using tessel::ComPtr;
using tessel::Variant;
using namespace tessel::test;
using namespace tessel::test::sweep;

// The administrative interface: rows that hold with or without a driver.
std::vector<SweepCase> AdminRows(const std::string& prefix, IServerAdmin* admin) {
    const std::string p = prefix + ".";
    return {
        {p + "GetDriverConnected(null)", [=] { return admin->GetDriverConnected(nullptr); },
         E_POINTER},
        {p + "GetInstalledDrivers(null)", [=] { return admin->GetInstalledDrivers(nullptr); },
         E_POINTER},
        {p + "GetDriverDispatch(null)", [=] { return admin->GetDriverDispatch(nullptr); },
         E_POINTER},
        {p + "GetDriverName(null)", [=] { return admin->GetDriverName(nullptr); }, E_POINTER},
        {p + "GetDriverInfo(null name)",
         [=] {
             Bstr info;
             return admin->GetDriverInfo(nullptr, info.put());
         },
         E_POINTER},
        {p + "GetDriverInfo(null info)",
         [=] {
             Bstr name;
             return admin->GetDriverInfo(name.put(), nullptr);
         },
         E_POINTER},
        {p + "GetConfiguration(null)", [=] { return admin->GetConfiguration(nullptr); }, E_POINTER},
        {p + "SetConfiguration(progID key without =)",
         [=] {
             Bstr text(u"[driver]\nprogID\n");
             return admin->SetConfiguration(text.get());
         },
         E_FAIL},
        {p + "GetDriverSetting(null)", [=] { return admin->GetDriverSetting(0, nullptr); },
         E_POINTER},
        {p + "IsSubstituteActive(null)", [=] { return admin->IsSubstituteActive(nullptr); },
         E_POINTER},
        {p + "Reserved13", [=] { return admin->Reserved13(); }, E_NOTIMPL},
        {p + "Reserved14", [=] { return admin->Reserved14(); }, E_NOTIMPL},
        {p + "Reserved15", [=] { return admin->Reserved15(); }, E_NOTIMPL},
        {p + "Reserved18", [=] { return admin->Reserved18(); }, E_NOTIMPL},
        {p + "Reserved19", [=] { return admin->Reserved19(); }, E_NOTIMPL},
        {p + "Reserved21", [=] { return admin->Reserved21(); }, E_NOTIMPL},
        {p + "Reserved22", [=] { return admin->Reserved22(); }, E_NOTIMPL},
    };
}

// The administrative interface on a server without a driver.
std::vector<SweepCase> AdminRowsNoDriver(const std::string& prefix, IServerAdmin* admin) {
    const std::string p = prefix + ".";
    return {
        {p + "LoadDriver(null)", [=] { return admin->LoadDriver(nullptr); }, REGDB_E_CLASSNOTREG},
        {p + "LoadDriver(empty)",
         [=] {
             Bstr id(u"");
             return admin->LoadDriver(id.get());
         },
         REGDB_E_CLASSNOTREG},
        {p + "LoadDriver(unregistered ProgID)",
         [=] {
             Bstr id(u"No.Such.Driver.1");
             return admin->LoadDriver(id.get());
         },
         REGDB_E_CLASSNOTREG},
        {p + "SetConfiguration(null)", [=] { return admin->SetConfiguration(nullptr); }, S_OK},
        {p + "SetConfiguration(garbage)",
         [=] {
             Bstr text(u"\x01\x02[[[driver\n=\n[properties]\n=x\nprogID=\n");
             return admin->SetConfiguration(text.get());
         },
         REGDB_E_CLASSNOTREG},
        {p + "LoadDriver(the server's own ProgID)",
         [=] {
             Bstr id(u"Valtor.TesselHalde");
             return admin->LoadDriver(id.get());
         },
         E_NOINTERFACE},
        {p + "LoadDriverObject(null)", [=] { return admin->LoadDriverObject(nullptr); }, E_POINTER},
        {p + "LoadDriverObject(not a driver)",
         [=] {
             BareUnknown bare;
             const HRESULT hr = admin->LoadDriverObject(&bare);
             EXPECT_EQ(bare.Refs(), 1u) << "the server kept a reference";
             return hr;
         },
         E_NOINTERFACE},
        {p + "GetDriverDispatch(no driver)",
         [=] {
             IDispatch* dispatch = reinterpret_cast<IDispatch*>(1);
             const HRESULT hr = admin->GetDriverDispatch(&dispatch);
             EXPECT_EQ(dispatch, nullptr);
             return hr;
         },
         S_FALSE},
        {p + "GetConfiguration(no driver)",
         [=] {
             Bstr text;
             const HRESULT hr = admin->GetConfiguration(text.put());
             EXPECT_EQ(text.get(), nullptr);
             return hr;
         },
         S_FALSE},
        {p + "GetDriverSetting(no driver)",
         [=] {
             Variant value;
             return admin->GetDriverSetting(0, &value);
         },
         E_NOTIMPL},
        {p + "SetDriverSetting(no driver)",
         [=] {
             VARIANT value;
             VariantInit(&value);
             return admin->SetDriverSetting(0, value);
         },
         E_NOTIMPL},
        {p + "UnloadDriver(no driver, odd argument)", [=] { return admin->UnloadDriver(-1); },
         S_OK},
        {p + "GetDriverConnected(no driver)",
         [=] {
             LONG connected = 7;
             const HRESULT hr = admin->GetDriverConnected(&connected);
             EXPECT_EQ(connected, 0);
             return hr;
         },
         S_OK},
        {p + "GetDriverName(no driver)",
         [=] {
             Bstr name;
             return admin->GetDriverName(name.put());
         },
         S_OK},
        {p + "GetDriverInfo(no driver)",
         [=] {
             Bstr name, info;
             return admin->GetDriverInfo(name.put(), info.put());
         },
         S_FALSE},
        {p + "GetInstalledDrivers",
         [=] {
             Variant list;
             return admin->GetInstalledDrivers(&list);
         },
         S_OK},
        {p + "ConnectDriver(TRUE, no driver)", [=] { return admin->ConnectDriver(TRUE); }, S_OK},
        {p + "ConnectDriver(FALSE, no driver)", [=] { return admin->ConnectDriver(FALSE); }, S_OK},
        {p + "UseSubstitute(-1, no companion)", [=] { return admin->UseSubstitute(-1); }, E_FAIL},
        {p + "UseSubstitute(0, no companion)", [=] { return admin->UseSubstitute(0); }, E_FAIL},
    };
}

TEST_F(ServerSweepTest, AdminAnswersBadArgumentsWithoutDriver) {
    for (const IID* iid : {&IID_IServerAdmin, &IID_IServerAdmin2}) {
        ComPtr<IServerAdmin> admin;
        ASSERT_EQ(server->QueryInterface(*iid, admin.put_void()), S_OK);
        const std::string prefix = iid == &IID_IServerAdmin ? "IServerAdmin" : "IServerAdmin2";
        RunSweep(AdminRows(prefix, admin.Get()));
        RunSweep(AdminRowsNoDriver(prefix, admin.Get()));
    }
}

TEST_F(DriverServerSweepTest, DriverSettingsOutOfRange) {
    RunSweep({
        {"GetDriverSetting(0xFFFF)",
         [&] {
             Variant value;
             return sim.admin->GetDriverSetting(0xFFFF, &value);
         },
         E_INVALIDARG},
        {"SetDriverSetting(0xFFFF)",
         [&] {
             VARIANT value;
             VariantInit(&value);
             return sim.admin->SetDriverSetting(0xFFFF, value);
         },
         E_INVALIDARG},
        {"SetDriverSetting(0, malformed value)",
         [&] {
             VARIANT value;
             VariantInit(&value);
             value.vt = static_cast<VARTYPE>(0x7777);
             return sim.admin->SetDriverSetting(0, value);
         },
         DISP_E_BADVARTYPE},
    });
}

TEST_F(DriverServerSweepTest, AdminAnswersBadArgumentsWithDriver) {
    for (const IID* iid : {&IID_IServerAdmin, &IID_IServerAdmin2}) {
        ComPtr<IServerAdmin> admin;
        ASSERT_EQ(sim.server->QueryInterface(*iid, admin.put_void()), S_OK);
        RunSweep(
            AdminRows(iid == &IID_IServerAdmin ? "IServerAdmin" : "IServerAdmin2", admin.Get()));
    }
    // The rows left the driver loaded and connected.
    LONG connected = 0;
    EXPECT_EQ(sim.admin->GetDriverConnected(&connected), S_OK);
    EXPECT_NE(connected, 0);
}

}  // namespace
