// What the tessel-mqtt tests run against: a real mosquitto on a free port
// of 127.0.0.1 with a configuration file of its own, a decoding subscriber,
// a TCP relay that can cut connections, and the tessel-mqtt program itself
// with a private registry and simulation store.
//
//   Broker broker(dir);                      // started; Stop() / Start() again
//   Subscriber sub(broker.Port(), "spBv1.0/#");
//   Edge edge(dir, broker.Port(), {"--item-set", "Dev", "C1", "--rate", "50"});
//   ASSERT_TRUE(sub.WaitFor([](auto& m) { return Count(m, "DBIRTH") > 0; }));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sparkplug_b.pb.h"

struct mosquitto;
struct mosquitto_message;

namespace tessel::mqtt::test {

namespace spb = org::eclipse::tahu::protobuf;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A free TCP port of 127.0.0.1 (bound and released).
int FreePort();
// A new private folder under the temporary folder; removed by ~TempDir.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// A child process with its output in a log file.
class Process {
  public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();
    void Start(const std::vector<std::string>& argv, const std::string& log,
               const std::map<std::string, std::string>& env = {});
    void Signal(int sig);
    // The exit status (128 + n when killed by signal n); -1 on time-out.
    int Wait(milliseconds timeout = seconds(20));
    bool Running() const { return m_pid > 0; }
    std::string Log() const;

  private:
    pid_t m_pid = -1;
    std::string m_log;
};

class Broker {
  public:
    // extra: more lines of mosquitto.conf for the listener (TLS, passwords).
    explicit Broker(const std::string& dir, std::string extra = "", bool start = true);
    void Start();
    void Stop();
    int Port() const { return m_port; }
    std::string Log() const { return m_process.Log(); }

  private:
    std::string m_dir, m_extra;
    int m_port;
    Process m_process;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

struct SubscriberOptions {
    std::string clientId;    // empty: a generated one
    bool persistent = true;  // clean session false: survives broker restarts
    std::string username, password;
    std::string caFile, certFile, keyFile;
};

// A libmosquitto client on its own thread that records every message.
class Subscriber {
  public:
    Subscriber(int port, const std::string& filter, SubscriberOptions options = {});
    ~Subscriber();
    std::vector<Message> Messages();
    std::size_t Count();
    // Waits until pred(messages) holds; false on time-out.
    bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                 milliseconds timeout = seconds(20));
    void Publish(const std::string& topic, const std::string& payload, int qos = 1,
                 bool retain = false);
    bool Connected();
    // Waits until the connection is gone (every message that came before
    // it has been taken in by then); false on time-out.
    bool WaitDisconnected(milliseconds timeout = seconds(20));

  private:
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    mosquitto* m_client = nullptr;
    std::string m_filter;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Message> m_messages;
    bool m_connected = false;
};

// A TCP relay from Port() to 127.0.0.1:target; Cut() closes every relayed
// connection at once (the far end sees the peer vanish).
class Relay {
  public:
    explicit Relay(int target);
    ~Relay();
    int Port() const { return m_port; }
    void Cut();

  private:
    void Run();
    int m_target, m_port, m_listen = -1, m_wake[2] = {-1, -1};
    std::mutex m_lock;
    bool m_cut = false;
    std::thread m_thread;
};

// The registry file of this test program, with the server and the
// simulation driver registered (once, on first use).
const std::string& Registry();
// A simulation store name of its own for each call.
std::string PrivateStoreName();

// tessel-mqtt with the test's usual options: --registry, --store in dir,
// --set Store=<private>, short reconnect delays, group G, node N unless
// args name others.
class Edge {
  public:
    Edge(const std::string& dir, int port, std::vector<std::string> args, bool start = true);
    // Fails the test when a sanitizer reported anything in the node's log.
    ~Edge();
    void Start(const std::map<std::string, std::string>& env = {});
    int Stop(int sig = 2);
    void Kill();
    Process& process() { return m_process; }
    const std::string& store() const { return m_simStore; }
    std::string Log() const { return m_process.Log(); }

  private:
    std::vector<std::string> m_argv;
    std::string m_log, m_simStore;
    Process m_process;
};

// Runs `tessel` with the registry and args; its exit status, and its
// output (stdout and stderr) in `output` when given.
int RunTessel(const std::vector<std::string>& args, std::string* output = nullptr);

// Decoding helpers.
spb::Payload Decode(const Message& m);
// The message type of a Sparkplug topic ("NBIRTH", "DDATA", ...).
std::string TypeOf(const std::string& topic);
std::size_t CountType(const std::vector<Message>& m, const std::string& type);
// The long_value of the NBIRTH/NDEATH metric bdSeq; -1 without one.
long long BdSeqOf(const spb::Payload& p);

}  // namespace tessel::mqtt::test
