// The runtime: the devices of a configuration, each a Device (device.h),
// started, watched and retried on the runtime's own device thread, and
// changed in place by a reload.
//
//   RuntimeConfig config = LoadRuntimeConfig("/etc/tessel/tesseld.toml");  // throws ConfigErrors
//   Runtime runtime(config.devices);
//   runtime.WaitStarted(std::chrono::seconds(5));   // every device tried once
//   std::shared_ptr<Device> d = runtime.Find("Press1");
//   ReloadResult r = runtime.Apply(LoadRuntimeConfig(path).devices);  // SIGHUP
//
// A device whose server cannot be created or whose driver cannot be loaded
// is kFailed with the reason in its health, and tried again with a
// back-off (1 s doubling to 60 s); it never stops the others.  A device
// whose link is down is the driver's to reconnect (the server object
// stays).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessel/daemon/device.h"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace tessel::daemon {

// One error of a configuration file: its line (0 when none) and text.
struct ConfigIssue {
    int line = 0;
    std::string message;
};
// Every error of a file, "FILE:LINE: message" per line in what().
class ConfigErrors : public std::runtime_error {
  public:
    ConfigErrors(std::string file, std::vector<ConfigIssue> issues);
    const std::vector<ConfigIssue>& Issues() const noexcept { return m_issues; }

  private:
    std::vector<ConfigIssue> m_issues;
};

// The [ua] face's settings (the keys of tessel-ua's own file).
struct UaFaceSettings {
    bool enabled = false;
    int port = 4840;
    std::string host;        // empty: all interfaces
    std::string pki, users;  // empty: the defaults of tessel-ua
    bool allowAnonymous = false;
    std::vector<std::string> security = {"sign", "sign-encrypt"};
};

// A parsed tesseld file.  Face tables other than [ua] ([mqtt], [web],
// [history]) are kept as parsed for their face to read with lines.
struct RuntimeConfig {
    std::string file;
    std::vector<DeviceSettings> devices;
    UaFaceSettings ua;
    std::string users;     // the shared users file (top-level `users`), empty: default
    std::string registry;  // the COM registry file (`registry`), empty: the process's own
    std::shared_ptr<const toml::table> root;  // the whole file (faces' tables)
};

// Reads and checks a file; throws ConfigErrors with every error and its
// line (unknown keys, wrong types, bad or duplicate device names, a device
// without driver and da_config or with both, bad item ranges).
RuntimeConfig LoadRuntimeConfig(const std::string& file);
// The same for text in memory (tests, the embedded default).
RuntimeConfig ParseRuntimeConfig(const std::string& text, const std::string& file);

struct ReloadResult {
    std::vector<std::string> added, removed, changed, kept;  // device names
};

// The clock of the device thread's schedule (start, retries, polls):
// the steady clock, or one a test moves.
class RuntimeClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~RuntimeClock() = default;
    virtual TimePoint Now() = 0;
    // Waits on cv (lock held, as condition_variable::wait_until) until
    // `until` by this clock, a notification, or a spurious wake-up.
    virtual void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      TimePoint until) = 0;
};

// The runtime's periods (tests shorten them or give a clock of their own).
struct RuntimeOptions {
    std::chrono::milliseconds retryFirst{1000};     // first back-off of a failed device
    std::chrono::milliseconds retryMax{60000};      // the back-off doubles up to this
    std::chrono::milliseconds pollPeriod{1000};     // link and health poll of each device
    std::shared_ptr<RuntimeClock> clock = nullptr;  // null: the steady clock
};

class Runtime {
  public:
    // Throws std::invalid_argument for a device without a name or a name
    // given twice (Apply too, changing nothing).
    explicit Runtime(const std::vector<DeviceSettings>& devices, RuntimeOptions options = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Releases every device (their subscriptions first): the server
    // objects go on the device thread.
    ~Runtime();

    // Waits until every device has been tried once (up, down or failed).
    bool WaitStarted(std::chrono::milliseconds timeout);

    std::vector<std::shared_ptr<Device>> Devices() const;  // in configuration order
    std::shared_ptr<Device> Find(const std::string& name) const;

    // Applies a new device list: unchanged devices stay as they are (their
    // server, groups and subscriptions); removed ones are released before
    // it returns (their subscribers are called no more, their groups and
    // server go; a holder's Device answers as failed until it lets go);
    // changed ones are removed and added again (a new server object);
    // added ones start on the device thread, and listeners hear their
    // states as they come.  Runs on the device thread (it waits for it).
    ReloadResult Apply(const std::vector<DeviceSettings>& devices);

    // Called on the device thread when a device's link state changes (the
    // UA face adds a device's nodes when it first comes up), until the
    // runtime is destroyed: what the listener uses must outlive it.
    using StateListener = std::function<void(const std::string& device, LinkState state)>;
    void OnStateChange(StateListener listener);

    struct Impl;

  private:
    static std::shared_ptr<Device> MakeDevice(const DeviceSettings& settings);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tessel::daemon
