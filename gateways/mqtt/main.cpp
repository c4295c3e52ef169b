// tessel-mqtt: the Tessel server's items on an MQTT broker, as a Sparkplug
// B edge node (or plain JSON topics), with a store-and-forward queue.
// `tessel-mqtt --help` lists the options; README.md explains them.
//
// It is the one-device form of the runtime: one daemon::Runtime with one
// device made of the [server] settings, and the item sets on that device.
#include <google/protobuf/stubs/common.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "config.h"
#include "da_source.h"
#include "edge_node.h"
#include "store.h"
#include "tessel/client/session.h"
#include "tessel/daemon/runtime.h"

namespace {

using namespace tessel::mqtt;

// Exit status: 0 success, 1 a failure of the server, the driver or the
// broker, 2 a usage or configuration error.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// The device of the runtime that the item sets are on.
constexpr const char* kDeviceName = "server";
// How long the server and its driver may take to start.
constexpr auto kStartTimeout = std::chrono::seconds(30);

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);  // set by a signal handler
int g_wakeFd = -1;

extern "C" void OnStopSignal(int) {
    g_stop = true;
    const std::uint64_t one = 1;
    if (g_wakeFd >= 0) (void)!::write(g_wakeFd, &one, sizeof one);
}

void InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

// Runs the node over a runtime of one device; throws what fails.
int Serve(const Config& config) {
    tessel::client::Apartment apartment;
    const std::string password = config.ReadPassword();
    Store store(config.store.path, {.maxChanges = config.store.maxChanges,
                                    .fullSync = config.store.synchronous == "full"});
    tessel::daemon::DeviceSettings device;
    device.name = kDeviceName;
    device.session.driver = config.driver;
    device.session.config = config.serverConfig;
    device.session.sets = config.sets;
    tessel::daemon::Runtime runtime({device});
    runtime.WaitStarted(kStartTimeout);
    const std::shared_ptr<tessel::daemon::Device> server = runtime.Find(kDeviceName);
    if (!server) throw std::runtime_error("the server was not created");
    if (const auto health = server->Health(); health.link == tessel::daemon::LinkState::kFailed ||
                                              health.link == tessel::daemon::LinkState::kStarting)
        throw std::runtime_error(health.lastError.empty() ? "the server did not start"
                                                          : health.lastError);
    DaSource da(g_wakeFd, config.logPrefix);
    for (const DeviceConfig& set : config.devices) da.Add(server, set, /*health=*/false);
    if (da.UsableCount() == 0) throw ConfigError("none of the configured items exists");
    EdgeNode node(config, da, store, g_wakeFd, password);
    return node.Run(g_stop);
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// libmosquitto takes its own locks in one order in mosquitto_publish and in
// another in its loop functions.  This program calls the library from one
// thread only, so the two orders never meet: ThreadSanitizer's report of a
// possible deadlock there is left out.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libmosquitto.so\n";
}
#endif

int main(int argc, char** argv) {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    Config config;
    try {
        bool run = true;
        config = ParseCommandLine(argc, argv, run);
        if (!run) return kExitOk;
    } catch (const ConfigError& e) {
        std::fprintf(stderr,
                     "tessel-mqtt: usage error: %s\nRun with --help for more information.\n",
                     e.what());
        return kExitUsage;
    }
    if (config.jsonPrefix.empty()) config.jsonPrefix = "tessel/" + config.group + "/" + config.node;
    if (!config.registry.empty()) ::setenv("TESSEL_REGISTRY", config.registry.c_str(), 1);
    if (config.store.path.empty()) config.store.path = DefaultStorePath(config.group, config.node);

    g_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g_wakeFd < 0) {
        std::perror("tessel-mqtt: eventfd");
        return kExitFailed;
    }
    InstallSignals();
    int status = kExitOk;
    try {
        status = Serve(config);
    } catch (const ConfigError& e) {
        std::fprintf(stderr, "tessel-mqtt: %s\n", e.what());
        status = kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessel-mqtt: %s\n", e.what());
        status = kExitFailed;
    }
    ::close(g_wakeFd);
    g_wakeFd = -1;
    google::protobuf::ShutdownProtobufLibrary();
    return status;
}
