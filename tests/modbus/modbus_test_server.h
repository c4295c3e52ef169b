// The Modbus server of the Modbus driver's tests and benchmark: the pymodbus
// script modbus_server.py (its header lists the units and data) run as a
// child process on 127.0.0.1, and a raw libmodbus view of its request
// counters.
//
//     ModbusTestServer server;
//     if (!server.Start()) GTEST_SKIP() << server.Error();
//     server.ResetStats();
//     ... driver work against server.Port() ...
//     EXPECT_EQ(server.Stats().fc03, 3u);
//     server.Stop();                 // SIGKILL: the link breaks
//     server.Start(server.Port());   // again on the same port
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tessel::modbustest {

// The counters of unit 200 (requests to all other units since the last
// reset, each modulo 65536).
struct RequestStats {
    unsigned total = 0, fc01 = 0, fc02 = 0, fc03 = 0, fc04 = 0, fc05 = 0, fc06 = 0, fc15 = 0,
             fc16 = 0;
    unsigned lastReadAddress = 0, lastReadCount = 0, lastWriteAddress = 0, lastWriteCount = 0;
    unsigned maxReadCount = 0;
    bool valid = false;
};

class ModbusTestServer {
  public:
    ModbusTestServer() = default;
    ~ModbusTestServer() { Stop(); }
    ModbusTestServer(const ModbusTestServer&) = delete;
    ModbusTestServer& operator=(const ModbusTestServer&) = delete;

    // Starts the script on the port (0: any free one) and waits up to 15 s
    // until it listens.  False, with Error() saying why, when python3 with
    // pymodbus is missing or the server does not come up.
    bool Start(int port = 0);
    // Kills the server (SIGKILL) and reaps it; its connections break.
    void Stop();
    bool Running() const { return m_pid > 0; }
    int Port() const { return m_port; }
    const std::string& Error() const { return m_error; }

    // Through a connection of its own (which the counters do not see).
    RequestStats Stats() const;
    bool ResetStats() const;

  private:
    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_error;
};

}  // namespace tessel::modbustest
