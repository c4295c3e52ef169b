// The tessel-mqtt test harness.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessel::mqtt::test {

namespace fs = std::filesystem;

int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

namespace {

bool PortOpen(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

}  // namespace

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "tessel-mqtt-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

Process::~Process() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void Process::Start(const std::vector<std::string>& argv, const std::string& log,
                    const std::map<std::string, std::string>& env) {
    m_log = log;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    m_pid = pid;
}

void Process::Signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
}

int Process::Wait(milliseconds timeout) {
    if (m_pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

std::string Process::Log() const {
    std::ifstream in(m_log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Broker::Broker(const std::string& dir, std::string extra, bool start)
    : m_dir(dir), m_extra(std::move(extra)), m_port(FreePort()) {
    if (start) Start();
}

void Broker::Start() {
    // Persistence keeps the subscriber's session (and what is queued for
    // it) across a restart, so a test sees every message published while
    // its subscriber was reconnecting.
    // Run as ourselves: as root mosquitto would switch to its own user,
    // which cannot write the test's folder.
    const passwd* self = ::getpwuid(::getuid());
    const std::string conf = m_dir + "/mosquitto.conf";
    WriteFile(
        conf,
        "user " + std::string(self ? self->pw_name : "root") + "\nlistener " +
            std::to_string(m_port) + " 127.0.0.1\n" + m_extra +
            (m_extra.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : "") +
            "persistence true\npersistence_location " + m_dir +
            "/\nqueue_qos0_messages true\nmax_queued_messages 0\n"
            "log_dest stdout\nlog_type error\nlog_type warning\nlog_type notice\n");
    m_process.Start({TESSEL_MOSQUITTO, "-c", conf}, m_dir + "/mosquitto.log");
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!PortOpen(m_port)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "mosquitto did not start: " << Log();
            return;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
}

void Broker::Stop() {
    m_process.Signal(SIGTERM);
    m_process.Wait();
}

Subscriber::Subscriber(int port, const std::string& filter, SubscriberOptions options)
    : m_filter(filter) {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    static std::atomic<int> counter{0};
    std::string id = options.clientId;
    if (id.empty()) id = "test-sub-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    m_client = mosquitto_new(id.c_str(), !options.persistent, this);
    mosquitto_message_callback_set(m_client, &Subscriber::OnMessage);
    mosquitto_connect_callback_set(m_client, &Subscriber::OnConnect);
    mosquitto_disconnect_callback_set(m_client, OnDisconnect);
    mosquitto_reconnect_delay_set(m_client, 1, 1, false);
    if (!options.username.empty())
        mosquitto_username_pw_set(m_client, options.username.c_str(), options.password.c_str());
    if (!options.caFile.empty())
        mosquitto_tls_set(m_client, options.caFile.c_str(), nullptr,
                          options.certFile.empty() ? nullptr : options.certFile.c_str(),
                          options.keyFile.empty() ? nullptr : options.keyFile.c_str(), nullptr);
    mosquitto_connect(m_client, "127.0.0.1", port, 30);
    mosquitto_loop_start(m_client);
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, seconds(10), [this] { return m_connected; });
}

Subscriber::~Subscriber() {
    mosquitto_disconnect(m_client);
    mosquitto_loop_stop(m_client, false);
    mosquitto_destroy(m_client);
}

void Subscriber::OnConnect(mosquitto* m, void* self, int rc) {
    auto* s = static_cast<Subscriber*>(self);
    if (rc == 0) mosquitto_subscribe(m, nullptr, s->m_filter.c_str(), 0);
    {
        std::lock_guard lock(s->m_lock);
        s->m_connected = rc == 0;
    }
    s->m_changed.notify_all();
}

void Subscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
    auto* s = static_cast<Subscriber*>(self);
    Message copy{
        m->topic,
        std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
        m->retain};
    {
        std::lock_guard lock(s->m_lock);
        s->m_messages.push_back(std::move(copy));
    }
    s->m_changed.notify_all();
}

void Subscriber::OnDisconnect(mosquitto*, void* self, int) {
    auto* s = static_cast<Subscriber*>(self);
    {
        std::lock_guard lock(s->m_lock);
        s->m_connected = false;
    }
    s->m_changed.notify_all();
}

bool Subscriber::WaitDisconnected(milliseconds timeout) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [this] { return !m_connected; });
}

bool Subscriber::Connected() {
    std::lock_guard lock(m_lock);
    return m_connected;
}

std::size_t Subscriber::Count() {
    std::lock_guard lock(m_lock);
    return m_messages.size();
}

std::vector<Message> Subscriber::Messages() {
    std::lock_guard lock(m_lock);
    return m_messages;
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                         milliseconds timeout) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_messages); });
}

void Subscriber::Publish(const std::string& topic, const std::string& payload, int qos,
                         bool retain) {
    mosquitto_publish(m_client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), qos, retain);
}

Relay::Relay(int target) : m_target(target) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    ::listen(m_listen, 8);
    if (::pipe(m_wake) != 0) throw std::runtime_error("pipe failed");
    m_thread = std::thread([this] { Run(); });
}

Relay::~Relay() {
    const char q = 'q';
    (void)!::write(m_wake[1], &q, 1);
    m_thread.join();
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void Relay::Cut() {
    const char c = 'c';
    (void)!::write(m_wake[1], &c, 1);
}

void Relay::Run() {
    std::vector<std::pair<int, int>> pairs;  // client, upstream
    const auto closeAll = [&] {
        for (auto [a, b] : pairs) {
            ::shutdown(a, SHUT_RDWR);
            ::close(a);
            ::close(b);
        }
        pairs.clear();
    };
    for (;;) {
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        for (auto [a, b] : pairs) {
            fds.push_back({a, POLLIN, 0});
            fds.push_back({b, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 1000);
        if (fds[0].revents & POLLIN) {
            char c = 0;
            (void)!::read(m_wake[0], &c, 1);
            closeAll();
            if (c == 'q') return;
            continue;
        }
        if (fds[1].revents & POLLIN) {
            const int a = ::accept(m_listen, nullptr, nullptr);
            const int b = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in t{};
            t.sin_family = AF_INET;
            t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            t.sin_port = htons(static_cast<uint16_t>(m_target));
            if (a >= 0 && ::connect(b, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
                pairs.emplace_back(a, b);
            } else {
                if (a >= 0) ::close(a);
                ::close(b);
            }
            continue;
        }
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const pollfd& pa = fds[2 + 2 * k];
            const pollfd& pb = fds[3 + 2 * k];
            char buf[65536];
            bool dead = false;
            if (pa.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(pairs[k].first, buf, sizeof buf);
                dead = n <= 0 ||
                       ::send(pairs[k].second, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
            }
            if (!dead && (pb.revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = ::read(pairs[k].second, buf, sizeof buf);
                dead = n <= 0 ||
                       ::send(pairs[k].first, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
            }
            if (dead) {
                ::close(pairs[k].first);
                ::close(pairs[k].second);
                pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(k));
                break;
            }
        }
    }
}

namespace {

std::string BinDir() {
    return TESSEL_BIN_DIR;
}

}  // namespace

int RunTessel(const std::vector<std::string>& args, std::string* output) {
    Process p;
    std::vector<std::string> argv{BinDir() + "/tessel", "--registry", Registry()};
    argv.insert(argv.end(), args.begin(), args.end());
    static TempDir logs;
    static std::atomic<int> runs{0};
    p.Start(argv, logs / ("tessel-" + std::to_string(++runs) + ".log"));
    const int status = p.Wait();
    if (output != nullptr) *output = p.Log();
    return status;
}

const std::string& Registry() {
    static TempDir dir;
    static const std::string path = [] {
        const std::string reg = dir / "registry.reg";
        Process p;
        p.Start({BinDir() + "/tessel", "--registry", reg, "register",
                 std::string(TESSEL_LIB_DIR) + "/libtesselhalde.so",
                 std::string(TESSEL_LIB_DIR) + "/libtessel-simdriver.so"},
                dir / "register.log");
        if (p.Wait() != 0) ADD_FAILURE() << "tessel register failed: " << p.Log();
        return reg;
    }();
    return path;
}

std::string PrivateStoreName() {
    static std::atomic<int> counter{0};
    return "mqtttest" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

Edge::Edge(const std::string& dir, int port, std::vector<std::string> args, bool start)
    : m_log(dir + "/edge.log"), m_simStore(PrivateStoreName()) {
    m_argv = {BinDir() + "/tessel-mqtt",
              "--broker",
              "127.0.0.1:" + std::to_string(port),
              "--registry",
              Registry(),
              "--store",
              dir + "/store.db",
              "--set",
              "Store=" + m_simStore,
              "--reconnect-min",
              "100",
              "--reconnect-max",
              "400"};
    bool named = false;
    for (const std::string& a : args) named = named || a == "--group";
    if (!named) m_argv.insert(m_argv.end(), {"--group", "G", "--node", "N"});
    m_argv.insert(m_argv.end(), args.begin(), args.end());
    if (start) Start();
}

Edge::~Edge() {
    if (m_process.Running()) Stop(SIGTERM);
    const std::string log = Log();
    if (log.find("Sanitizer") != std::string::npos ||
        log.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "tessel-mqtt reported:\n" << log;
    // The simulation store file of this node.
    std::error_code ec;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/')
        fs::remove(fs::path(runtime) / "tessel" / m_simStore, ec);
    else
        fs::remove(fs::path("/tmp/tessel-" + std::to_string(::getuid())) / m_simStore, ec);
}

void Edge::Start(const std::map<std::string, std::string>& env) {
    m_process.Start(m_argv, m_log, env);
}

int Edge::Stop(int sig) {
    m_process.Signal(sig);
    return m_process.Wait();
}

void Edge::Kill() {
    m_process.Signal(SIGKILL);
    m_process.Wait();
}

spb::Payload Decode(const Message& m) {
    spb::Payload p;
    EXPECT_TRUE(p.ParseFromString(m.payload)) << "undecodable payload on " << m.topic;
    return p;
}

std::string TypeOf(const std::string& topic) {
    // spBv1.0/<group>/<type>/...
    const auto a = topic.find('/');
    const auto b = topic.find('/', a + 1);
    const auto c = topic.find('/', b + 1);
    if (a == std::string::npos || b == std::string::npos) return {};
    return topic.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
}

std::size_t CountType(const std::vector<Message>& m, const std::string& type) {
    std::size_t n = 0;
    for (const Message& x : m) n += TypeOf(x.topic) == type ? 1 : 0;
    return n;
}

long long BdSeqOf(const spb::Payload& p) {
    for (const auto& m : p.metrics())
        if (m.name() == "bdSeq") return static_cast<long long>(m.long_value());
    return -1;
}

}  // namespace tessel::mqtt::test
