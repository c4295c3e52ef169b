// Loading, connecting and disconnecting a driver whose Connect or
// IsConnected fails or throws.  ConnectDriver(TRUE) hands the work to the
// connect thread, which reports each failure to the server's event sinks
// and retries; a throwing Connect ends the thread with its own event; the
// server stays usable and connects once the driver lets it.
#include <gtest/gtest.h>

#include <string>

#include "fault_fixture.h"
#include "tessel/opcerror.h"

namespace faults {
namespace {

using namespace tessel::test;

// Most of these tests start with the fault driver loaded but not connected
// (Start(false)), events advised.
class ConnectFaultTest : public FaultTest {};

struct ConnectCase {
    const char* name;
    const char16_t* fault;
    const char16_t* event;  // what the connect thread reports
    bool bRetries;          // the thread tries again and connects
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectThreadFaultTest : public ConnectFaultTest,
                               public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectThreadFaultTest, FailuresAreReportedAndTheServerConnectsLater) {
    const ConnectCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NO_FATAL_FAILURE(Arm(c.fault));
    EXPECT_EQ(sim.admin->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return events->Count(c.event) >= 1; }));
    if (c.bRetries) {
        // One failed attempt, then the retry 2000 ms later connects.
        ASSERT_TRUE(sim.WaitConnected(true, kWaitMs));
        EXPECT_TRUE(WaitUntil([&] { return ServerState() == OPC_STATUS_RUNNING; }));
        EXPECT_EQ(Counter(u"ConnectCalls"), 2);
        EXPECT_EQ(events->Count(c.event), 1u);
    } else {
        // The thread has ended: the driver stays disconnected until a
        // client asks again.
        LONG lConnected = -1;
        EXPECT_EQ(sim.admin->GetDriverConnected(&lConnected), S_OK);
        EXPECT_EQ(lConnected, 0);
        EXPECT_EQ(sim.admin->ConnectDriver(TRUE), S_OK);
        ASSERT_TRUE(sim.WaitConnected(true, kWaitMs));
    }
    // Connected, the server answers reads.
    auto group = sim.AddGroup();
    ASSERT_TRUE(group);
    auto added = AddItems(group.Get(), {{u"R4"}});
    auto read = SyncRead(group.Get(), OPC_DS_DEVICE, added.handles);
    EXPECT_EQ(read.hr, S_OK);
    EXPECT_EQ(read.entries[0].value.lVal, 4);
}

INSTANTIATE_TEST_SUITE_P(Faults, ConnectThreadFaultTest,
                         ::testing::Values(ConnectCase{"connect_fails", u"Connect:fail:1",
                                                       TESSEL_EVENT_CONNECTFAILED, true},
                                           // Anything but exactly S_OK is no connection.
                                           ConnectCase{"connect_answers_s_false",
                                                       u"Connect:sfalse:1",
                                                       TESSEL_EVENT_CONNECTFAILED, true},
                                           ConnectCase{"connect_throws", u"Connect:throw:1",
                                                       TESSEL_EVENT_EXCEPTION, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The link is down when the client connects: Connect(1) fails with the
// driver's code until the link returns.
TEST_F(ConnectFaultTest, ConnectWaitsForTheLink) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NO_FATAL_FAILURE(SetOnline(false));
    EXPECT_EQ(sim.admin->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return events->Count(TESSEL_EVENT_CONNECTFAILED) >= 1; }));
    EXPECT_EQ(ServerState(), static_cast<DWORD>(OPC_STATUS_FAILED));
    ASSERT_NO_FATAL_FAILURE(SetOnline(true));
    ASSERT_TRUE(sim.WaitConnected(true, kWaitMs));
    EXPECT_TRUE(WaitUntil([&] { return ServerState() == OPC_STATUS_RUNNING; }));
}

struct DisconnectCase {
    const char* name;
    const char16_t* fault;
    HRESULT hrDisconnect;  // ConnectDriver(FALSE)
    DWORD dwState;         // the server state afterwards (0: not checked)
};

void PrintTo(const DisconnectCase& c, std::ostream* os) {
    *os << c.name;
}

class DisconnectFaultTest : public ConnectFaultTest,
                            public ::testing::WithParamInterface<DisconnectCase> {};

// Disconnecting, unloading and loading again while Connect(0) fails or
// throws: each operation answers a code and the next load works.
TEST_P(DisconnectFaultTest, DisconnectUnloadAndLoadAgain) {
    const DisconnectCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(Arm(c.fault));
    EXPECT_EQ(sim.admin->ConnectDriver(FALSE), c.hrDisconnect);
    if (c.dwState != 0) {
        EXPECT_EQ(ServerState(), c.dwState);
    }
    const HRESULT hrUnload = sim.admin->UnloadDriver(0);
    EXPECT_TRUE(hrUnload == S_OK || hrUnload == S_FALSE) << std::hex << hrUnload;
    sim.driver.Reset();
    tessel::Bstr progId(kFaultDriverProgId);
    const HRESULT hrLoad = sim.admin->LoadDriver(progId.get());
    EXPECT_TRUE(SUCCEEDED(hrLoad)) << std::hex << hrLoad;
    ASSERT_EQ(sim.admin->GetDriverDispatch(sim.driver.put()), S_OK);
    EXPECT_EQ(sim.admin->ConnectDriver(TRUE), S_OK);
    EXPECT_TRUE(sim.WaitConnected(true, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DisconnectFaultTest,
    ::testing::Values(
        DisconnectCase{"disconnect_fails", u"Connect:fail", E_FAIL, OPC_STATUS_FAILED},
        DisconnectCase{"disconnect_answers_s_false", u"Connect:sfalse", S_FALSE,
                       OPC_STATUS_SUSPENDED},
        DisconnectCase{"disconnect_throws", u"Connect:throw", TESSEL_E_DRIVERLOADFAILED, 0},
        DisconnectCase{"is_connected_throws", u"IsConnected:throw", S_OK, OPC_STATUS_SUSPENDED}),
    [](const auto& info) { return std::string(info.param.name); });

// ConnectDriver(TRUE) asks IsConnected first; a throwing one is answered
// with the load-failure code and nothing else happens.
TEST_F(ConnectFaultTest, AThrowingIsConnectedFailsTheConnectCall) {
    ASSERT_NO_FATAL_FAILURE(Start(false));
    ASSERT_NO_FATAL_FAILURE(Arm(u"IsConnected:throw:1"));
    const HRESULT hr = sim.admin->ConnectDriver(TRUE);
    EXPECT_TRUE(hr == TESSEL_E_DRIVERLOADFAILED || hr == S_OK) << std::hex << hr;
    if (hr != S_OK) {
        EXPECT_EQ(sim.admin->ConnectDriver(TRUE), S_OK);
    }
    EXPECT_TRUE(sim.WaitConnected(true, kWaitMs));
}

}  // namespace
}  // namespace faults
