// The fault-injection fixture; see fault_fixture.h.
#include "fault_fixture.h"

#include <chrono>
#include <thread>

#include "tessel/opcerror.h"
#include "tessel/toolkit/task_mem.h"

namespace faults {

using namespace tessel::test;

bool WaitUntil(const std::function<bool()>& pred, unsigned timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

HRESULT ServerEventSink::OnServerEvent(LONG lCode, LPCWSTR szText) {
    std::lock_guard lock(m_mutex);
    m_events.push_back({lCode, szText ? szText : u""});
    return S_OK;
}

std::size_t ServerEventSink::Count(std::u16string_view text, LONG code) const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& e : m_events) n += e.text == text && (code == -1 || e.code == code) ? 1 : 0;
    return n;
}

std::vector<RecordedServerEvent> ServerEventSink::Events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

namespace {

AsyncResult FinishAsync(HRESULT hr, DWORD dwCount, DWORD dwCancelId, HRESULT* pErrors) {
    AsyncResult r;
    r.hr = hr;
    r.dwCancelId = dwCancelId;
    if (pErrors != nullptr) {
        r.errors.assign(pErrors, pErrors + dwCount);
        CoTaskMemFree(pErrors);
    }
    return r;
}

}  // namespace

AsyncResult AsyncRead2(IUnknown* group, const std::vector<OPCHANDLE>& handles, DWORD dwTransid) {
    ComPtr<IOPCAsyncIO2> io;
    if (FAILED(group->QueryInterface(IID_IOPCAsyncIO2, io.put_void()))) return {};
    std::vector<OPCHANDLE> h = handles;
    DWORD dwCancelId = 0;
    HRESULT* pErrors = nullptr;
    const HRESULT hr =
        io->Read(static_cast<DWORD>(h.size()), h.data(), dwTransid, &dwCancelId, &pErrors);
    return FinishAsync(hr, static_cast<DWORD>(h.size()), dwCancelId, pErrors);
}

AsyncResult AsyncWrite2(IUnknown* group, const std::vector<OPCHANDLE>& handles,
                        const std::vector<Variant>& values, DWORD dwTransid) {
    ComPtr<IOPCAsyncIO2> io;
    if (FAILED(group->QueryInterface(IID_IOPCAsyncIO2, io.put_void()))) return {};
    std::vector<OPCHANDLE> h = handles;
    std::vector<VARIANT> v(values.begin(), values.end());
    DWORD dwCancelId = 0;
    HRESULT* pErrors = nullptr;
    const HRESULT hr = io->Write(static_cast<DWORD>(h.size()), h.data(), v.data(), dwTransid,
                                 &dwCancelId, &pErrors);
    return FinishAsync(hr, static_cast<DWORD>(h.size()), dwCancelId, pErrors);
}

const CallbackCall* FindCall(const std::vector<CallbackCall>& calls, CallbackCall::Kind kind,
                             DWORD dwTransid) {
    for (const auto& c : calls) {
        if (c.kind == kind && c.dwTransid == dwTransid) return &c;
    }
    return nullptr;
}

void FaultTest::SetUpTestSuite() {
    ComTest::SetUpTestSuite();
    ASSERT_EQ(RegisterComponent(TESSEL_TEST_FAULT_DRIVER), S_OK);
}

void FaultTest::Start(bool bConnect) {
    sim = SimServer::Start(kFaultDriverProgId, bConnect);
    ASSERT_TRUE(sim) << sim.error;
    auto container = sim.server.As<IConnectionPointContainer>();
    ASSERT_TRUE(container);
    ASSERT_EQ(container->FindConnectionPoint(IID_IServerEvents, eventPoint.put()), S_OK);
    events = tessel::MakeComObject<ServerEventSink>();
    ASSERT_EQ(eventPoint->Advise(events->GetUnknown(), &dwEventCookie), S_OK);
}

void FaultTest::Arm(const char16_t* text) {
    ASSERT_EQ(PutProperty(sim.driver.Get(), u"Fault", Variant(text)), S_OK) << "bad fault text";
}

void FaultTest::SetOnline(bool bOnline) {
    ASSERT_EQ(PutProperty(sim.driver.Get(), u"Online", Variant(bOnline)), S_OK);
}

LONG FaultTest::Counter(const char16_t* name) const {
    return GetLong(sim.driver.Get(), name);
}

DWORD FaultTest::ServerState() const {
    OPCSERVERSTATUS* status = nullptr;
    if (FAILED(sim.server->GetStatus(&status)) || !status) return 0;
    const DWORD dwState = status->dwServerState;
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    return dwState;
}

void FaultTest::ReleaseAll() {
    // Nothing may stay blocked in the driver while the server goes.
    if (sim.driver) {
        (void)PutProperty(sim.driver.Get(), u"Fault", Variant(u"none"));
        (void)PutProperty(sim.driver.Get(), u"Release", Variant(LONG{1}));
    }
    held.clear();
    if (eventPoint && dwEventCookie != 0) eventPoint->Unadvise(dwEventCookie);
    dwEventCookie = 0;
    eventPoint.Reset();
    events.Reset();
    sim = SimServer{};
}

void FaultTest::TearDown() {
    ReleaseAll();
    // Threads that end on their own (a connect thread, a stopped group's
    // thread) hold the module until they are gone.
    EXPECT_TRUE(WaitUntil([] {
        return CallModuleExport(ServerModulePath(), "DllCanUnloadNow") == S_OK;
    })) << "the server module is still in use";
    EXPECT_TRUE(WaitUntil([] {
        return CallModuleExport(TESSEL_TEST_FAULT_DRIVER, "DllCanUnloadNow") == S_OK;
    })) << "the driver module is still in use";
    ComTest::TearDown();
}

}  // namespace faults
