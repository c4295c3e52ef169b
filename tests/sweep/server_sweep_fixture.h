// Fixtures of the server-object sweeps: a server without a driver
// (ServerSweepTest) and one with the simulation driver loaded and connected
// (DriverServerSweepTest).  Both check at the end that the sweep left no
// object of the server module alive.
#pragma once

#include <gtest/gtest.h>

#include "support/item_helpers.h"
#include "support/server_test.h"
#include "sweep_table.h"

namespace tessel::test::sweep {

class ServerSweepTest : public ServerTest {
  protected:
    void TearDown() override {
        server.Reset();
        EXPECT_TRUE(ModuleUnloadable()) << "the sweep left a server object alive";
        ServerTest::TearDown();
    }
};

class DriverServerSweepTest : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        if (!HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
        sim = SimServer::Start();
        ASSERT_TRUE(sim) << sim.error;
    }
    void TearDown() override {
        sim = SimServer{};
        EXPECT_TRUE(ModuleUnloadable()) << "the sweep left a server object alive";
        ComTest::TearDown();
    }
    SimServer sim;
};

}  // namespace tessel::test::sweep
