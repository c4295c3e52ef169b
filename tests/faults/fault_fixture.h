// The fixture of the fault-injection tests: a server created by ProgID with
// the fault driver (components/fault_driver.h) loaded and connected, the
// driver's properties at hand, a recording IServerEvents sink, and the
// asynchronous requests in one-line forms.
//
//     class MyTest : public FaultTest {};
//     TEST_F(MyTest, ReadFails) {
//         ASSERT_NO_FATAL_FAILURE(Start());
//         auto group = sim.AddGroup();
//         auto added = AddItems(group.Get(), {{u"R1"}});
//         Arm(u"Read:fail");
//         ...
//     }
//
// TearDown releases everything the test held and then checks that both the
// server module and the driver module answer DllCanUnloadNow with S_OK:
// no reference, thread or object of either is left behind by a fault.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "components/fault_driver.h"
#include "support/data_sinks.h"
#include "support/item_helpers.h"
#include "support/server_fixture.h"
#include "tessel/com/ocidl.h"
#include "tessel/server.h"

namespace faults {

using tessel::ComPtr;
using tessel::Variant;

// Generous bound for every wait on a condition; nothing waits this long
// unless the server is wrong.
inline constexpr unsigned kWaitMs = 15000;

// Polls pred every 2 ms until it holds, at most timeoutMs.
bool WaitUntil(const std::function<bool()>& pred, unsigned timeoutMs = kWaitMs);

struct RecordedServerEvent {
    LONG code = 0;
    std::u16string text;
};

class ServerEventSink final : public tessel::ComObject<ServerEventSink, IServerEvents> {
  public:
    static constexpr bool kCountsModuleLock = false;
    HRESULT STDMETHODCALLTYPE OnServerEvent(LONG lCode, LPCWSTR szText) override;
    // Events with this text (code ignored when it is -1).
    std::size_t Count(std::u16string_view text, LONG code = -1) const;
    std::vector<RecordedServerEvent> Events() const;

  private:
    mutable std::mutex m_mutex;  // guards m_events; a leaf lock
    std::vector<RecordedServerEvent> m_events;
};

struct AsyncResult {
    HRESULT hr = E_FAIL;
    DWORD dwCancelId = 0;
    std::vector<HRESULT> errors;
};
// IOPCAsyncIO2::Read / Write with the given transaction id.
AsyncResult AsyncRead2(IUnknown* group, const std::vector<OPCHANDLE>& handles, DWORD dwTransid);
AsyncResult AsyncWrite2(IUnknown* group, const std::vector<OPCHANDLE>& handles,
                        const std::vector<Variant>& values, DWORD dwTransid);

// The first callback of the kind with the transaction id; null when none.
const tessel::test::CallbackCall* FindCall(const std::vector<tessel::test::CallbackCall>& calls,
                                           tessel::test::CallbackCall::Kind kind, DWORD dwTransid);

class FaultTest : public tessel::test::ComTest {
  protected:
    static void SetUpTestSuite();
    void TearDown() override;

    // Loads the fault driver and, unless bConnect is false, connects it;
    // advises `events` on the server.
    void Start(bool bConnect = true);
    // Puts the driver's Fault text (asserts that the driver took it).
    void Arm(const char16_t* text);
    void SetOnline(bool bOnline);
    // A driver counter ("ReadCalls", "LiveItems", ...).
    LONG Counter(const char16_t* name) const;
    DWORD ServerState() const;
    // Drops every reference the test holds; a test that needs the order
    // itself calls it before its end.
    void ReleaseAll();

    tessel::test::SimServer sim;
    ComPtr<ServerEventSink> events;
    ComPtr<IConnectionPoint> eventPoint;
    DWORD dwEventCookie = 0;
    // References a test wants released before the server in TearDown.
    std::vector<ComPtr<IUnknown>> held;
};

}  // namespace faults
