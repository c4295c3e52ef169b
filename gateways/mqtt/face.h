// The MQTT face of the runtime: one Sparkplug B edge node whose devices are
// the runtime's devices, run on a thread of its own inside the process that
// holds the runtime (tesseld's native addon).
//
//   MqttFaceSettings s = ParseMqttFace(*config.root, config.file);  // throws ConfigErrors
//   MqttFace face(runtime, s);            // connects, births, on its own thread
//   face.WaitConnected(5s);  puts(face.ReadyText().c_str());
//   face.Apply(runtime.Apply(newDevices)); // after a reload: DDEATH / DBIRTH
//   ~MqttFace                              // DDEATHs, NDEATH, thread joined
//
// Each runtime device is a Sparkplug device named by the device: the items
// it serves (Device::ServedItems) at the face's rate and deadband, and five
// metrics of its health (Status/Link, Status/LastError, Status/ScanMs,
// Status/ReadsPerSecond, Status/Items) polled once a second.  A device
// without a server yet (failed or starting) is born with its health only,
// and born again with its items (DDEATH, DBIRTH) once its server is there.
// Each [[mqtt.set]] is one more Sparkplug device of its own name: chosen
// items of one runtime device at a rate and deadband of its own.
//
// Threads and locks: the node's loop (the MQTT link, the store, every call
// into the devices) runs on the face's thread; the subscriptions' sinks
// only queue changes; Apply, WaitConnected, Status and ReadyText are for
// any other thread and meet the loop under m_lock only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace tessel::daemon {
class Runtime;
struct ReloadResult;
}  // namespace tessel::daemon

namespace tessel::mqtt {

// An item set of one runtime device.
struct FaceSet {
    std::string device;  // the runtime device
    DeviceConfig set;    // name (the Sparkplug device), items, rate, deadband
};

struct MqttFaceSettings {
    bool enabled = false;       // the file has an [mqtt] table
    Config node;                // broker, group, node, mode, store (devices unused)
    std::uint32_t rate = 1000;  // ms, of each device's own Sparkplug device
    float deadband = 0.0F;      // percent
    std::vector<FaceSet> sets;
};

// Reads the [mqtt] table of a tesseld file (its parsed root); throws
// daemon::ConfigErrors with every error and its line.  Without [mqtt] the
// settings are not enabled.
MqttFaceSettings ParseMqttFace(const toml::table& root, const std::string& file);

struct MqttFaceStatus {
    bool connected = false;         // births sent on the current connection
    std::uint64_t connections = 0;  // connections that went online
    std::uint64_t published = 0;    // messages handed to the broker
    std::uint64_t stored = 0;       // changes waiting in the store
    std::uint64_t dropped = 0;      // changes the full store dropped
    std::uint32_t devices = 0;      // Sparkplug devices
};

class MqttFace {
  public:
    // Opens the store and reads the password here (throws ConfigError,
    // StoreError), then starts the thread.  The runtime outlives the face.
    MqttFace(daemon::Runtime& runtime, MqttFaceSettings settings);
    MqttFace(const MqttFace&) = delete;
    MqttFace& operator=(const MqttFace&) = delete;
    // Publishes the deaths, stops the loop and joins its thread.
    ~MqttFace();

    // Waits until the births went out; false on time-out.
    bool WaitConnected(std::chrono::milliseconds timeout);
    // "mqtt connected to HOST:PORT as GROUP/NODE".
    std::string ReadyText() const;
    // Tells the node what a runtime reload changed: removed devices die,
    // added ones are born, changed ones die and are born again.  Returns at
    // once; the loop does it on its next pass.
    void Apply(const daemon::ReloadResult& result);
    MqttFaceStatus Status() const;

  private:
    class Loop;
    void Run() noexcept;

    daemon::Runtime& m_runtime;
    MqttFaceSettings m_settings;
    std::string m_password;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<Loop> m_loop;

    // Guards m_status and m_reloads, shared with the loop; held for copies
    // only (never across a device or MQTT call).
    mutable std::mutex m_lock;
    std::condition_variable m_changed;  // m_status.connected changed
    MqttFaceStatus m_status;
    std::vector<std::pair<std::string, int>> m_reloads;  // device, what (Loop::Reload)

    std::thread m_thread;  // last: started when everything above is ready
};

}  // namespace tessel::mqtt
