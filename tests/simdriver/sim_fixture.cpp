/*
 * Gives the driver tests one throwaway environment per process and wraps the driver's COM
 * interfaces in calls that take plain C++ values. Property helpers look names up through
 * IDispatch, while item and block helpers call IDriver directly. The environment must exist before
 * the first NewDriver, because the ProgID lookup relies on the registration made there;
 * SimDriverTest gets that order from its suite set-up running before SetUp.
 */
#include "simdriver/sim_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "support/server_fixture.h"
#include "tessel/toolkit/strings.h"

namespace tessel::simtest {
namespace {

std::string g_root;
std::string g_runtime;

void RemoveRoot() {
    if (g_root.empty()) return;
    // With an error_code, remove_all reports a file system failure instead of throwing out of an
    // exit handler.
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

// Hands back the IDispatch together with the id, because the caller must invoke on the same object
// that resolved the name.
HRESULT DispIdOf(IDriver* driver, const char16_t* name, ComPtr<IDispatch>* dispatch,
                 DISPID* dispid) {
    ComPtr<IDriver> ref(driver);
    HRESULT hr = ref.As(dispatch);
    if (FAILED(hr)) return hr;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    return (*dispatch)->GetIDsOfNames(IID_NULL, names, 1, 0x400, dispid);
}

}  // namespace

void SetUpPrivateEnvironment() {
    static std::once_flag once;
    // A failing ASSERT only returns from the lambda, so call_once counts the set-up as done and
    // later calls do not retry it.
    std::call_once(once, [] {
        std::string pattern = "/tmp/tessel-simtest-XXXXXX";
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name
        // afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        g_root = pattern;
        g_runtime = g_root + "/run";
        ASSERT_EQ(mkdir(g_runtime.c_str(), 0700), 0);
        // The variables are set before the registration below, so that it lands in the private
        // registry file.
        setenv("TESSEL_REGISTRY", (g_root + "/registry.reg").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", g_runtime.c_str(), 1);
        std::atexit(RemoveRoot);
        ASSERT_EQ(test::RegisterComponent(DriverPath()), S_OK) << DriverPath();
    });
}

const std::string& RuntimeDir() {
    return g_runtime;
}

std::string DriverPath() {
    return TESSEL_LIB_DIR "/libtessel-simdriver.so";
}

ComPtr<IDriver> NewDriver(const char16_t* progId) {
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(progId, &clsid))) return nullptr;
    // Created as the server creates drivers: for IDispatch, then IDriver.
    ComPtr<IDispatch> dispatch;
    if (FAILED(CoCreateInstance(clsid, nullptr, 0x17, IID_IDispatch, dispatch.put_void()))) {
        return nullptr;
    }
    return dispatch.As<IDriver>();
}

DWORD AddItem(IDriver* driver, const char16_t* id, VARTYPE* type, WORD count, HRESULT* phr) {
    VARTYPE vt = type != nullptr ? *type : static_cast<VARTYPE>(VT_EMPTY);
    DWORD handle = 0;
    Bstr address(id);
    HRESULT hr = driver->AddItem(address.get(), &vt, &handle, count);
    // The type goes back to the caller even when the call failed; only the handle is forced to 0
    // then.
    if (type != nullptr) *type = vt;
    if (phr != nullptr) *phr = hr;
    return SUCCEEDED(hr) ? handle : 0;
}

HRESULT PutProperty(IDriver* driver, const char16_t* name, const VARIANT& value) {
    ComPtr<IDispatch> dispatch;
    DISPID dispid = 0;
    HRESULT hr = DispIdOf(driver, name, &dispatch, &dispid);
    if (FAILED(hr)) return hr;
    Variant arg(value);
    // A property put has to name its single argument DISPID_PROPERTYPUT.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&arg, &named, 1, 1};
    return dispatch->Invoke(dispid, IID_NULL, 0x400, DISPATCH_PROPERTYPUT, &params, nullptr,
                            nullptr, nullptr);
}

HRESULT PutPropertyText(IDriver* driver, const char16_t* name, const char16_t* text) {
    return PutProperty(driver, name, Variant(text));
}

HRESULT GetProperty(IDriver* driver, const char16_t* name, Variant* value) {
    ComPtr<IDispatch> dispatch;
    DISPID dispid = 0;
    HRESULT hr = DispIdOf(driver, name, &dispatch, &dispid);
    if (FAILED(hr)) return hr;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    value->Clear();
    return dispatch->Invoke(dispid, IID_NULL, 0x400, DISPATCH_PROPERTYGET, &none, value, nullptr,
                            nullptr);
}

LONG GetLongProperty(IDriver* driver, const char16_t* name) {
    Variant v;
    EXPECT_EQ(GetProperty(driver, name, &v), S_OK) << ToUtf8(name);
    EXPECT_EQ(v.ChangeType(VT_I4), S_OK);
    return v.lVal;
}

Block ReadBlock(IDriver* driver, DWORD handle, DWORD n, VARTYPE vt, DWORD slots) {
    Block block;
    // n is what the driver is asked for and slots is how many values come back: a text is read
    // with n 8 and slots 1. Slots 0 means n, and at least one slot must result because errors[0]
    // is written below.
    if (slots == 0) slots = n;
    block.values.resize(slots);
    block.errors.assign(slots, 0);
    for (Variant& v : block.values) {
        // Zeroed before the type is set, so a VT_BSTR preset holds a null string that can be
        // freed.
        v.llVal = 0;
        v.vt = vt;
    }
    block.errors[0] = TESSEL_DRIVER_OP_READ;
    block.hr = driver->Read(handle, n, block.values.data(), block.errors.data());
    return block;
}

HRESULT WriteBlock(IDriver* driver, DWORD handle, std::vector<Variant> values,
                   std::vector<DWORD>* errors) {
    std::vector<DWORD> local(values.size(), 0);
    HRESULT hr =
        driver->Write(handle, static_cast<DWORD>(values.size()), values.data(), local.data());
    if (errors != nullptr) *errors = local;
    return hr;
}

void SimDriverTest::SetUp() {
    m_comInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_TRUE(m_comInitialized);
    m_driver = NewDriver();
    ASSERT_TRUE(m_driver);
    ASSERT_EQ(m_driver->Connect(1), S_OK);
}

void SimDriverTest::TearDown() {
    // The driver must be released while COM is still initialized.
    m_driver.Reset();
    if (m_comInitialized) CoUninitialize();
    m_comInitialized = false;
}

}  // namespace tessel::simtest
