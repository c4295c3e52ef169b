/*
 * Runs the Python Modbus server as a child process and reads its request counters over Modbus
 * itself. Start spawns the script with its stdout on a pipe and waits for a line announcing the
 * port; Stop kills and reaps the process. Stats and ResetStats each open a short libmodbus
 * connection of their own to that port, so they need a started server but share no connection with
 * the driver under test.
 */
#include "modbus_test_server.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace tessel::modbustest {

namespace {

constexpr int kStatsUnit = 200;
// Must match the number of registers copied into RequestStats in Stats().
constexpr int kStatFields = 14;

// Reads one line from fd within the deadline; false on timeout or EOF.
bool ReadLine(int fd, std::string* line, std::chrono::steady_clock::time_point deadline) {
    line->clear();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The time left is recomputed on each pass, so the deadline covers the whole line and not
        // each byte.
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout and an interrupted poll both land here; the next pass decides by the clock
        // whether to go on.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c = 0;
        // One byte at a time, so nothing after the newline is consumed.
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line->push_back(c);
    }
}

// A libmodbus connection to unit 200 of the server.
modbus_t* OpenStats(int port) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr) return nullptr;
    modbus_set_response_timeout(ctx, 2, 0);
    // A context is returned only when connected and addressed; otherwise it is freed here. A
    // returned one must go to CloseStats.
    if (modbus_connect(ctx) != 0 || modbus_set_slave(ctx, kStatsUnit) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

void CloseStats(modbus_t* ctx) {
    modbus_close(ctx);
    modbus_free(ctx);
}

}  // namespace

bool ModbusTestServer::Start(int port) {
    // Ends a process from an earlier Start first, so one object never runs two servers.
    Stop();
    m_error.clear();
    const std::string python = TESSEL_MODBUS_PYTHON;
    if (python.empty()) {
        m_error = "no python3 with pymodbus (install python3-pymodbus)";
        return false;
    }
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made by dup2 onto stdout does
    // not inherit the flag and stays open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const std::string script = TESSEL_MODBUS_SERVER_SCRIPT;
    const std::string portText = std::to_string(port);
    std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                               const_cast<char*>("--port"), const_cast<char*>(portText.c_str()),
                               nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or a child that dies early would not produce end of file
    // and ReadLine would wait out the full deadline.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        m_error = "cannot start " + python + ": " + std::strerror(rc);
        return false;
    }
    // Stored before waiting for the answer, so that Stop can end a child that never reports.
    m_pid = pid;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    const bool got = ReadLine(pipeFds[0], &line, deadline);
    close(pipeFds[0]);
    if (!got || line.rfind("LISTENING ", 0) != 0) {
        m_error =
            "the Modbus test server did not start: " + (got ? line : std::string("no answer"));
        Stop();
        return false;
    }
    // Skips the 10 characters of the prefix: "LISTENING 5020" gives 5020. Text that is not a
    // number gives 0, and Start returns false.
    m_port = std::atoi(line.c_str() + 10);
    return m_port > 0;
}

void ModbusTestServer::Stop() {
    if (m_pid <= 0) return;
    // The process gets no chance to shut down in an orderly way, which is how the link tests
    // simulate a server that dies.
    kill(m_pid, SIGKILL);
    int status = 0;
    // Waits until the child is reaped, so it is gone when Stop returns; a wait interrupted by a
    // signal is repeated.
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

RequestStats ModbusTestServer::Stats() const {
    RequestStats stats;
    modbus_t* ctx = OpenStats(m_port);
    if (ctx == nullptr) return stats;
    std::uint16_t v[kStatFields] = {};
    // Values are taken only if all registers arrived. The final true marks the result as valid;
    // otherwise the default RequestStats is returned.
    if (modbus_read_input_registers(ctx, 0, kStatFields, v) == kStatFields) {
        stats = {v[0], v[1], v[2],  v[3],  v[4],  v[5],  v[6], v[7],
                 v[8], v[9], v[10], v[11], v[12], v[13], true};
    }
    CloseStats(ctx);
    return stats;
}

bool ModbusTestServer::ResetStats() const {
    modbus_t* ctx = OpenStats(m_port);
    if (ctx == nullptr) return false;
    // Writing 1 to register 0 of the statistics unit requests the reset; libmodbus returns 1 when
    // the write was confirmed.
    const bool ok = modbus_write_register(ctx, 0, 1) == 1;
    CloseStats(ctx);
    return ok;
}

}  // namespace tessel::modbustest
