// A device of the runtime: one DA server object (created in-process by
// CoCreateInstance, its driver loaded through IServerAdmin or a server
// configuration file), kept for the life of the device, and the one
// subscription layer through which every face of the runtime (UA, MQTT,
// web, history) reads, writes and watches it.
//
//   Device& press = runtime.Find("Press1");
//   std::vector<ItemInfo> items = press.Register({"HR0", "HR1"});   // stable keys
//   Subscription s(press, sink, {.rate = 100});     // sink: a SubscriberSink
//   s.Add({{items[0].key, 7}, {items[1].key, 8}});  // 7, 8: the face's own handles
//   ... sink.OnChanges({{7, value, quality, time}, ...}) on the server's threads
//   std::vector<ItemValue> v = press.Read({items[0].key}, /*maxAgeMs=*/0);
//   std::vector<HRESULT> e = press.Write({items[1].key}, {Variant(5)});
//
// Subscriptions of all faces with the same (rate, deadband) share one DA
// group per device; an item watched by several faces is one DA item of
// that group, reported once per scan and fanned out to every subscriber
// that asked for it (in the server's order, one OnChanges per subscriber
// per group report).  So UA, MQTT and web watching the same 1,000 items
// at 100 ms read the device once per 100 ms.
//
// Item keys are the device's own and stable for its life: they stay valid
// while the server object is recreated after a failure (the groups and
// their items are added again and the subscribers keep their handles).
// While the device has no server object (the driver could not be loaded)
// or its link is down, subscribers get each item once with quality
// OPC_QUALITY_NOT_CONNECTED (0x08) or the server's own bad quality, and
// reads answer the same; writes answer the failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel/client/browse.h"
#include "tessel/client/session.h"
#include "tessel/opcda.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/values.h"

namespace tessel::daemon {

using ItemKey = std::uint32_t;

// What a device serves: its settings as the configuration gives them.
// Two devices with equal settings are the same device to a reload.
struct DeviceSettings {
    std::string name;                // letters, digits, '_' and '-'
    client::SessionOptions session;  // driver (ProgID) or config, and sets
    std::vector<std::string> items;  // item IDs served besides the browse ("HR0..HR9" expanded)
    int line = 0;                    // where the device's table starts in its file
    bool operator==(const DeviceSettings& o) const;  // name, session and items (not line)
};

struct ItemInfo {
    ItemKey key = 0;
    std::string id;
    VARTYPE canonical = VT_EMPTY;
    DWORD rights = 0;      // OPC_READABLE | OPC_WRITEABLE
    HRESULT error = S_OK;  // the server's AddItems result (key still valid)
};

struct ItemValue {
    Variant value;
    WORD quality = 0;
    FILETIME time{};
    HRESULT error = S_OK;
};

// One change delivered to a subscriber, under the subscriber's handle.
struct Change {
    std::uint32_t handle = 0;
    Variant value;
    WORD quality = 0;
    FILETIME time{};
    HRESULT error = S_OK;
};

// What a face implements to receive changes.  Called on the server's
// threads (a group's update thread), the runtime's device thread or the
// thread of a Subscription::Add (the values the layer already has), one
// call at a time per subscription; it moves what it is given into a queue
// of its own under a short lock and wakes its consumer, and never calls
// the device back.
class SubscriberSink {
  public:
    virtual void OnChanges(std::vector<Change>&& changes) = 0;

  protected:
    ~SubscriberSink() = default;
};

enum class LinkState {
    kStarting,  // the server object is being created
    kUp,        // server object present and the driver's link up
    kDown,      // server object present, the driver's link down
    kFailed,    // no server object (load or configuration failed); retried
};
const char* LinkStateName(LinkState s);  // "starting", "up", "down", "failed"

struct DeviceHealth {
    LinkState link = LinkState::kStarting;
    std::string lastError;      // the last failure's text (empty when none)
    double lastScanMs = 0;      // duration of the last scan of its groups
    double readsPerSecond = 0;  // device reads per second (all groups and I/O)
    std::uint32_t items = 0;    // items registered (served)
    std::uint32_t groups = 0;   // DA groups of the subscription layer
};

// Made by the Runtime (runtime.h); faces hold a Device& (or the
// shared_ptr the Runtime hands out) for as long as they use it.
class Device {
  public:
    const DeviceSettings& Settings() const;
    const std::string& Name() const { return Settings().name; }
    DeviceHealth Health() const;

    // The browse tree: every item ID the server lists (flat, in browse
    // order), then the configured items.  Empty while there is no server.
    std::vector<std::string> ServedItems();
    // The branches and leaves under `path` of the server's hierarchical
    // address space (client::ListBranch).  Throws client::Failure for a
    // branch that does not exist, or when there is no server.
    client::BranchContents Browse(const std::vector<std::u16string>& path);

    // Registers items by ID (the same ID always gives the same key) and
    // answers their canonical types and rights from the server.
    std::vector<ItemInfo> Register(const std::vector<std::string>& ids);

    // Reads from the cache when it is no older than maxAgeMs, else from
    // the device (maxAgeMs 0: always the device).  One value per key.
    std::vector<ItemValue> Read(const std::vector<ItemKey>& keys, std::uint32_t maxAgeMs);
    // Writes values[i] to keys[i] synchronously; one error per key.
    std::vector<HRESULT> Write(const std::vector<ItemKey>& keys,
                               const std::vector<Variant>& values);
    // The server's text for a code (a generic text without a server).
    std::string ErrorText(HRESULT hr) const;

    // The driver's administration, as the tools and tests drive it: sets a
    // property of the loaded driver (NAME, VALUE as text), or unloads the
    // driver (the server object stays, without configuration).  A reload
    // does not know of these changes.  Throws client::Failure (no server,
    // or the server's refusal).
    void SetDriverProperty(const std::string& name, const std::string& value);
    void UnloadDriver();

    // The server object while there is one (browse, properties): null
    // otherwise.  Callers hold the reference only for the call at hand.
    ComPtr<IOPCServer> Server() const;

    struct Impl;  // device.cpp

  private:
    friend class Runtime;
    friend class Subscription;
    explicit Device(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

struct SubscriptionOptions {
    std::uint32_t rate = 1000;  // ms; the DA group's update rate
    float deadband = 0.0F;      // percent of the EU range (DA group deadband)
};

// One face's subscription on one device at one rate and deadband.  The
// destructor removes its items (the DA items of no other subscriber go)
// and waits for a call of the sink in progress, so the sink may be
// destroyed right after it.
class Subscription {
  public:
    Subscription(Device& device, SubscriberSink& sink, SubscriptionOptions options);
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    // Adds items under the subscriber's handles; each new item is
    // reported at once (its current value), then on change.
    void Add(const std::vector<std::pair<ItemKey, std::uint32_t>>& items);
    // Removes items by the subscriber's handles.
    void Remove(const std::vector<std::uint32_t>& handles);
    std::uint32_t RevisedRate() const;

  private:
    std::shared_ptr<Device::Impl> m_device;
    std::uint32_t m_id = 0;  // this subscription in the device's layer
};

}  // namespace tessel::daemon
