// The DA side of the edge node: item sets on the runtime's devices, each a
// Sparkplug device subscribed through the device's subscription layer at
// its own rate and deadband, and the data changes they report.
//
//   DaSource da(wakeFd, "tessel-mqtt");
//   std::uint32_t id = da.Add(runtime.Find("Press1"), set, /*health=*/true);
//   std::vector<DaChange> changes;
//   da.TakeChanges(changes);            // in arrival order
//   da.Write(id, {{item, value}});      // a DCMD: Device::Write
//   da.Remove(id);                      // the subscription goes
//
// The subscriptions' sinks (on the server's threads) only copy the values
// into one queue under a short lock and write to wakeFd (an eventfd) so the
// edge node's loop wakes up; nothing else runs on those threads.  Every
// other call is the loop's (not thread-safe).
//
// A set with health carries five metrics of its device's DeviceHealth
// first (Status/Link, Status/LastError, Status/ScanMs,
// Status/ReadsPerSecond, Status/Items): PollHealth queues them as changes
// when they differ from what it queued last.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "tessel/com.h"
#include "tessel/opcda.h"
#include "tessel/toolkit/values.h"

namespace tessel::daemon {
class Device;
}  // namespace tessel::daemon

namespace tessel::mqtt {

struct DaChange {
    std::uint32_t device = 0;  // the set's id
    std::uint32_t item = 0;    // index in the set's item list
    Variant value;
    WORD quality = 0;
    FILETIME time{};
};

struct DaItem {
    std::string id, name;
    VARTYPE canonical = VT_EMPTY;
    HRESULT error = S_OK;  // Register result; failed items are not published
};

// The queue the sinks fill and the loop empties.
class ChangeQueue {
  public:
    explicit ChangeQueue(int wakeFd) noexcept : m_wakeFd(wakeFd) {}
    void Push(std::vector<DaChange>&& changes);
    void Take(std::vector<DaChange>& out);

  private:
    int m_wakeFd;
    // Guards m_changes; a leaf lock held only to move values in or out
    // (never across a server call).
    std::mutex m_lock;
    std::vector<DaChange> m_changes;
};

// The health metrics' names, in the order they lead a set's items.
inline constexpr const char* kHealthMetrics[] = {"Status/Link", "Status/LastError", "Status/ScanMs",
                                                 "Status/ReadsPerSecond", "Status/Items"};
inline constexpr std::uint32_t kHealthCount = 5;

class DaSource {
  public:
    // logPrefix starts the lines it writes on stderr ("tessel-mqtt: ...").
    DaSource(int wakeFd, std::string logPrefix);
    DaSource(const DaSource&) = delete;
    DaSource& operator=(const DaSource&) = delete;
    ~DaSource();

    // Registers the set's items on the device and subscribes to those that
    // exist (the others are logged and kept, unusable); returns the set's
    // id, never reused.  The set's name is its Sparkplug device name.
    std::uint32_t Add(std::shared_ptr<daemon::Device> device, const DeviceConfig& set, bool health);
    // Ends the set's subscription (waiting for a sink call in progress) and
    // lets its device go.  Changes of it still queued are the caller's to
    // skip.
    void Remove(std::uint32_t id);

    std::vector<std::uint32_t> Ids() const;  // in the order added
    bool Has(std::uint32_t id) const { return m_sets.count(id) != 0; }
    const std::string& Name(std::uint32_t id) const;
    const std::vector<DaItem>& Items(std::uint32_t id) const;
    // The runtime device of a set.
    const std::shared_ptr<daemon::Device>& DeviceOf(std::uint32_t id) const;
    // Items that exist on the server, health metrics included.
    std::size_t UsableCount() const;

    void TakeChanges(std::vector<DaChange>& out) { m_queue.Take(out); }
    // Queues the health metrics of every set with health that changed.
    void PollHealth();

    // Writes values to items of set id; one result per value.  A health
    // metric is read-only (OPC_E_BADRIGHTS).
    std::vector<HRESULT> Write(std::uint32_t id,
                               const std::vector<std::pair<std::uint32_t, Variant>>& values);
    // The server's text for a code, with the code.
    std::string Describe(std::uint32_t id, HRESULT hr) const;

  private:
    struct Set;
    ChangeQueue m_queue;
    std::string m_logPrefix;
    std::uint32_t m_nextId = 1;
    std::map<std::uint32_t, std::unique_ptr<Set>> m_sets;
    std::vector<std::uint32_t> m_order;
};

}  // namespace tessel::mqtt
