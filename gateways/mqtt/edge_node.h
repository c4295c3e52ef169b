// The edge node: one loop that owns the MQTT connection, the births, the
// sequence numbers, the store-and-forward queue and the commands.
//
//   EdgeNode node(config, da, store, wakeFd, password, &hooks);
//   return node.Run(stopFlag);   // until stopFlag is set; then deaths, exit
//   node.AddDevice(id);          // from the hooks, on the loop: a set of da
//   node.RemoveDevice(id);       // its DDEATH; then da.Remove(id)
//
// edge_node.cpp holds the loop and the outbound messages, edge_commands.cpp
// the inbound ones (NCMD, DCMD, STATE).
//
// Life of a connection: a new client with the NDEATH Will carrying the next
// bdSeq connects; on CONNACK the node subscribes to NCMD and DCMD (and the
// primary host's STATE when configured), records the bdSeq in the store and
// publishes NBIRTH (seq 0) and one DBIRTH per device.  Changes then go out
// as DDATA; while there is no connection (or the primary host is away) they
// go to the store, and after the next births the store is replayed with
// is_historical, a window of acknowledged messages at a time, each batch
// deleted when its PUBACK arrives.  A lost connection waits a jittered
// exponential back-off before the next attempt.
//
// A device added while the node is online is born (DBIRTH) once each of its
// items has reported or two seconds have passed; a removed one dies
// (DDEATH) at once.
//
// Everything runs on the caller's thread: the DA callbacks only queue
// changes and wake the loop through wakeFd; the MQTT callbacks run inside
// the loop's own calls to the link; the hooks are called on it once per
// pass (OnPass) and when the node goes online or offline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backoff.h"
#include "config.h"
#include "da_source.h"
#include "metric_codec.h"
#include "mqtt_link.h"
#include "store.h"

namespace tessel::mqtt {

class EdgeNode;

// What the owner of a node runs on its loop.
class NodeHooks {
  public:
    // Once per pass of the loop (at least once a second).
    virtual void OnPass(EdgeNode& node) = 0;
    // The births went out (true), or the connection ended (false).
    virtual void OnOnline(bool online) = 0;

  protected:
    ~NodeHooks() = default;
};

class EdgeNode final : public MqttEvents {
  public:
    EdgeNode(const Config& config, DaSource& da, Store& store, int wakeFd, std::string password,
             NodeHooks* hooks = nullptr);
    EdgeNode(const EdgeNode&) = delete;
    EdgeNode& operator=(const EdgeNode&) = delete;
    ~EdgeNode() override;

    // Runs until stop becomes true; returns the exit status.
    int Run(const std::atomic<bool>& stop);

    // A set of the DaSource becomes a Sparkplug device (born when online),
    // or stops being one (its DDEATH when it was born).
    void AddDevice(std::uint32_t id);
    void RemoveDevice(std::uint32_t id);

    // Messages published since the start.
    std::uint64_t Published() const noexcept { return m_published; }
    std::uint64_t Stored() const noexcept { return m_store.Count(); }

    void OnConnect(int code) override;
    void OnDisconnect(int code) override;
    void OnPublish(int mid) override;
    void OnMessage(const std::string& topic, const std::string& payload) override;

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* kRebirth = "Node Control/Rebirth";
    static constexpr std::uint64_t kRebirthAlias = 1;
    enum class State { kOffline, kConnecting, kWaitingHost, kOnline };

    struct ItemState {
        std::string name;  // the metric name
        std::uint64_t alias = 0;
        DataType type = kUnknown;
        bool usable = false;   // added to the server
        bool known = false;    // a value was reported
        bool flagged = false;  // the last value sent carried a not-good Quality
        Variant value;
        WORD quality = 0;
        std::uint64_t time = 0;
    };
    struct Device {
        std::uint32_t id = 0;  // the set's id in the DaSource
        std::string name;
        std::vector<ItemState> items;
        std::map<std::string, std::uint32_t> byName;
        bool born = false;     // its DBIRTH went out on this connection
        bool pending = false;  // added while online: born when ready
        Clock::time_point birthDeadline{};
    };
    // A live DATA message awaiting its PUBACK: stored if the link drops.
    struct LiveFlight {
        std::uint32_t device = 0;
        std::vector<std::pair<std::uint32_t, std::string>> metrics;  // item, serialized metric
    };
    // A replayed batch awaiting its PUBACK: rows first..last are deleted then.
    struct ReplayFlight {
        std::int64_t first = 0, last = 0;
    };

    // Loop steps.
    void StartConnect();
    void HandleLost(const std::string& why);
    void KeepUnacknowledged();
    void Prime(unsigned timeoutMs, const std::atomic<bool>& stop);
    void EndConnection();
    void KeepPrimed();
    void HandleInbox();
    void ProcessChanges();
    void Replay();
    void ReportDropped();
    void Shutdown();
    void BirthPending();
    void BirthDevice(Device& d);
    void Log(const std::string& text) const;
    Device* Find(std::uint32_t id);
    void ServiceOnce(int timeoutMs);

    // Sparkplug messages.
    void Birth();
    void PublishNodeDeath();
    std::string DeathPayload() const;
    std::uint64_t NextSeq();
    bool Send(const std::string& topic, const std::string& payload, int qos, bool retain,
              int* mid = nullptr);
    void FillMetric(Metric& m, Device& device, std::uint32_t item, bool birth);
    void HandleNodeCommand(const std::string& payload);
    void HandleDeviceCommand(const std::string& device, const std::string& payload);
    void HandleState(const std::string& payload);

    std::string Topic(const char* type) const;
    std::string DeviceTopic(const char* type, const std::string& device) const;
    std::string JsonTopic(const Device& d, std::uint32_t item) const;
    std::string StatusTopic() const;

    // Queues changes for the store (written once per loop pass).
    void Keep(std::uint32_t device, std::uint32_t item, std::string metric);
    void FlushKept();

    const Config& m_config;
    DaSource& m_da;
    NodeHooks* m_hooks;
    Store& m_store;
    int m_wakeFd;
    MqttLink m_link;
    Backoff m_backoff;
    bool m_json;

    std::vector<Device> m_devices;  // in the order added
    std::uint64_t m_nextAlias = 0;
    std::uint64_t m_published = 0;
    State m_state = State::kOffline;
    Clock::time_point m_nextAttempt{};
    Clock::time_point m_connectDeadline{};
    bool m_lost = false;
    std::string m_lostWhy;
    bool m_loggedOutage = false;
    bool m_refused = false;
    bool m_primed = false;
    // Values reported while priming before each item's last one (a scan
    // may report an item more than once before the node takes them): they
    // become history with the others when the first connection fails, and
    // are dropped when the births carry the current values.
    struct PrimedChange {
        std::uint32_t device = 0, item = 0;
        std::string metric;  // serialized, without alias
    };
    std::vector<PrimedChange> m_primedHistory;
    bool m_accepted = false;  // the current connection got its CONNACK

    std::uint8_t m_bdSeq = 0;  // of the current (or next) connection
    std::uint8_t m_seq = 0;    // next seq
    std::uint64_t m_droppedSent = 0;
    std::uint64_t m_hostTimestamp = 0;
    bool m_hostOffline = false;
    bool m_rebirthRequested = false;

    std::vector<std::pair<std::string, std::string>> m_inbox;  // topic, payload
    std::vector<StoredChange> m_kept;
    std::map<int, LiveFlight> m_live;
    std::map<int, ReplayFlight> m_replay;
    std::int64_t m_replayedUpTo = 0;  // highest row id sent on this connection
    Clock::time_point m_nextReplay{};
    int m_deathMid = -1;
    bool m_deathAcked = false;
};

}  // namespace tessel::mqtt
