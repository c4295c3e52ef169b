// ServerTest: the ComTest fixture with a server object of its own, created
// by ProgID before each test and released after it.
//
//     class MyTest : public tessel::test::ServerTest {};
//     TEST_F(MyTest, Works) {
//         EXPECT_EQ(GroupCount(), 0u);
//         AddGroup(server.Get(), u"g");
//     }
#pragma once

#include "support/opc_helpers.h"
#include "support/server_fixture.h"

namespace tessel::test {

class ServerTest : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        server = NewServer();
        ASSERT_TRUE(server);
    }
    void TearDown() override {
        server.Reset();
        ComTest::TearDown();
    }

    // dwGroupCount of the server's status; ~0u when GetStatus fails.
    DWORD GroupCount() { return ServerGroupCount(server.Get()); }

    ComPtr<IOPCServer> server;
};

}  // namespace tessel::test
