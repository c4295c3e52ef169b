// Test doubles for the driver part: a host that records what the driver
// part tells the server, and a scriptable driver.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/driver_proxy.h"
#include "support/server_fixture.h"
#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/server.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/connection_point.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/sync.h"

namespace drivertest {

using namespace std::chrono_literals;

// Polls cond every few milliseconds until it holds or the time is up.
template <class Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        tessel::Sleep(2);
    }
    return true;
}

struct RecordedEvent {
    LONG code;
    std::u16string text;
};

// The server side as the driver part sees it.
class FakeHost : public IDriverProxyHost {
  public:
    void SetServerState(DWORD dwState) override {
        if (dwState >= 1 && dwState <= 5) m_state = dwState;
    }
    void AttachDriverToGroups(IDriver* pDriver) override {
        EXPECT_TRUE(m_cs.IsHeldByCurrentThread()) << "groups walked without the server lock";
        std::lock_guard lock(m_mutex);
        m_attached = pDriver;
        ++m_attachCount;
    }
    void MarkGroupsActiveListDirty() override { ++m_dirtyCount; }
    void FireServerEvent(LONG lCode, LPCOLESTR pszText) override {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({lCode, pszText ? pszText : u""});
        }
        m_eventArrived.notify_all();
        if (m_onEvent) m_onEvent(lCode, pszText);
    }
    void LockServer() override { m_cs.Enter(); }
    void UnlockServer() override { m_cs.Leave(); }

    DWORD State() const { return m_state; }
    void ForceState(DWORD dwState) { m_state = dwState; }
    tessel::ComPtr<IDriver> Attached() {
        std::lock_guard lock(m_mutex);
        return m_attached;
    }
    int AttachCount() {
        std::lock_guard lock(m_mutex);
        return m_attachCount;
    }
    int DirtyCount() const { return m_dirtyCount; }
    std::vector<RecordedEvent> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::size_t CountEvents(std::u16string_view text) {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const auto& e : m_events) n += e.text == text ? 1 : 0;
        return n;
    }
    bool WaitForEvent(std::u16string_view text, std::size_t count,
                      std::chrono::milliseconds limit = 5000ms) {
        return WaitUntil([&] { return CountEvents(text) >= count; }, limit);
    }

    // Called on the firing thread after each recorded event.  Set it
    // before anything can fire.
    std::function<void(LONG, LPCOLESTR)> m_onEvent;
    // The server lock.
    tessel::CriticalSection m_cs;

  private:
    std::atomic<DWORD> m_state{3};
    std::atomic<int> m_dirtyCount{0};
    // Guards m_attached, m_attachCount, m_events.
    std::mutex m_mutex;
    std::condition_variable m_eventArrived;
    tessel::ComPtr<IDriver> m_attached;
    int m_attachCount = 0;
    std::vector<RecordedEvent> m_events;
};

// Set when a fake driver is called after its last release (checked by the
// tests; ASan reports the same access as heap-use-after-free).
inline std::atomic<int> g_callsOnDeadDriver{0};
inline std::atomic<int> g_liveFakeDrivers{0};

// A driver whose connection behaviour the test scripts.  Offers IDriver,
// IDispatch (unless told not to) and an IDriverEvents connection point.
class FakeDriver final : public tessel::ComObject<FakeDriver, IDriver,
                                                  tessel::ConnectionPointContainer<IDriverEvents>>,
                         public IDispatch {
  public:
    explicit FakeDriver(bool bOfferDispatch = true) : m_bOfferDispatch(bOfferDispatch) {
        ++g_liveFakeDrivers;
    }
    ~FakeDriver() override {
        m_magic = 0;
        --g_liveFakeDrivers;
    }

    // ---- script ---------------------------------------------------------
    // Connect(1) fails this many times (with m_hrFailure) before it
    // succeeds; -1 fails for ever.
    std::atomic<int> m_connectFailures{0};
    std::atomic<HRESULT> m_hrFailure{S_FALSE};
    std::atomic<HRESULT> m_hrDisconnect{S_OK};
    std::atomic<bool> m_bThrowOnConnect{false};
    // When set, Connect(1) blocks until the event is set.
    std::shared_ptr<tessel::Event> m_connectGate;
    // ---- observations ----------------------------------------------------
    std::atomic<int> m_connect1Calls{0};
    std::atomic<int> m_connect0Calls{0};
    std::atomic<bool> m_bConnected{false};
    std::atomic<int> m_inConnect{0};

    void Fire(LONG lCode, const char16_t* text) {
        tessel::Bstr bstr(text);
        for (auto& sink : ConnectionPointFor<IDriverEvents>().Sinks())
            sink->OnDriverEvent(lCode, bstr.get());
    }
    std::size_t SinkCount() { return ConnectionPointFor<IDriverEvents>().ConnectionCount(); }

    HRESULT QueryInterfaceExtra(REFIID riid, void** ppv) {
        if (riid == IID_IDispatch && m_bOfferDispatch) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // IUnknown of the IDispatch base goes to the object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return ComObject::QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ComObject::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return ComObject::Release(); }

    // ---- IDriver -----------------------------------------------------------
    HRESULT STDMETHODCALLTYPE GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) override {
        CheckAlive();
        *pbstrName = SysAllocString(u"Fake");
        *pbstrInfo = SysAllocString(u"1.0");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsConnected(LONG* plConnected) override {
        CheckAlive();
        *plConnected = m_bConnected ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Connect(LONG lConnect) override {
        CheckAlive();
        if (!lConnect) {
            ++m_connect0Calls;
            m_bConnected = false;
            return m_hrDisconnect;
        }
        ++m_inConnect;
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
        } leave{m_inConnect};
        ++m_connect1Calls;
        if (m_connectGate) m_connectGate->Wait();
        CheckAlive();
        if (m_bThrowOnConnect) throw std::runtime_error("driver failure");
        int left = m_connectFailures.load();
        if (left != 0) {
            if (left > 0) m_connectFailures = left - 1;
            return m_hrFailure;
        }
        m_bConnected = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetItemIDs(VARIANT*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveItem(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CompareItems(DWORD, DWORD, SHORT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CanJoinBlock(DWORD, DWORD, LONG*, SHORT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Read(DWORD, DWORD, VARIANT*, DWORD*) override {
        CheckAlive();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(DWORD, DWORD, VARIANT*, DWORD*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetItemType(DWORD, VARTYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddItem(BSTR, VARTYPE*, DWORD*, WORD) override { return E_FAIL; }

    // ---- IDispatch (no properties) ------------------------------------------
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    static constexpr unsigned kAlive = 0xA11FEu;
    void CheckAlive() const {
        if (m_magic != kAlive) ++g_callsOnDeadDriver;
    }
    volatile unsigned m_magic = kAlive;
    const bool m_bOfferDispatch;
};

inline tessel::ComPtr<FakeDriver> NewFakeDriver(bool bOfferDispatch = true) {
    auto driver = tessel::MakeComObject<FakeDriver>(bOfferDispatch);
    if (!driver) std::abort();  // out of memory in a test: nothing sensible left to do
    return driver;
}

// ---- the simulation driver -----------------------------------------------

inline tessel::ComPtr<IDispatch> NewSimDriver() {
    CLSID clsid{};
    tessel::ComPtr<IDispatch> driver;
    if (FAILED(CLSIDFromProgID(u"Tessel.SimDriver", &clsid))) return driver;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, driver.put_void());
    return driver;
}

// Sets a property of a driver's IDispatch by name.
inline HRESULT PutProperty(IDispatch* pDispatch, const char16_t* name, VARIANT value) {
    if (!pDispatch) return E_POINTER;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID dispid = 0;
    HRESULT hr = pDispatch->GetIDsOfNames(IID_NULL, names, 1, 0x400, &dispid);
    if (FAILED(hr)) return hr;
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &put, 1, 1};
    return pDispatch->Invoke(dispid, IID_NULL, 0x400, DISPATCH_PROPERTYPUT, &params, nullptr,
                             nullptr, nullptr);
}

inline std::string SubstituteModulePath() {
    return TESSEL_LIB_DIR "/libtessel-substitute.so";
}

// Private registry and apartment; also registers the companion component.
class DriverTest : public tessel::test::ComTest {
  protected:
    static void SetUpTestSuite() {
        tessel::test::ComTest::SetUpTestSuite();
        static std::once_flag once;
        std::call_once(
            once, [] { EXPECT_EQ(tessel::test::RegisterComponent(SubstituteModulePath()), S_OK); });
    }
    void SetUp() override {
        tessel::test::ComTest::SetUp();
        g_callsOnDeadDriver = 0;
    }
    void TearDown() override {
        EXPECT_EQ(g_callsOnDeadDriver.load(), 0) << "a driver was called after its release";
        tessel::test::ComTest::TearDown();
    }
};

// DriverTest with a driver part (CDriverProxy) on a recording host, made
// in the test's apartment and destroyed before the apartment is left.
class ProxyTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        proxy = std::make_unique<CDriverProxy>(host);
    }
    void TearDown() override {
        proxy.reset();
        DriverTest::TearDown();
    }

    FakeHost host;
    std::unique_ptr<CDriverProxy> proxy;
};

// Skips the calling test when the simulation driver was not built.
#define REQUIRE_SIMDRIVER()                                                 \
    do {                                                                    \
        if (!tessel::test::HaveSimDriver()) GTEST_SKIP() << "no simdriver"; \
    } while (0)

}  // namespace drivertest
