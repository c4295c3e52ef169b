// The subscription layer of one device: every face's subscriptions at one
// (update rate, deadband) share one DA group of the device, and an item
// watched by several subscriptions is one DA item of that group, counted
// by its subscribers.  The group's data callback is fanned out to the
// subscriptions that hold the reported items, each under its own handles.
//
// A group per (rate, deadband) rather than one group per rate with each
// item's own deadband: the group deadband is the interface every server
// version has, and two faces asking for different deadbands of one item
// then simply get two DA items, each filtered by the server.
//
// Threads and locks.  The public calls run on the faces' threads (Open,
// Add, Remove, Close) and the device thread (Attach, Release, Poll); all
// of them but CacheSources are made with the device's change lock held
// (device_impl.h), which serialises them and is held across their server
// calls:
// the layer's bookkeeping must match what the server holds when the next
// change starts.  The fan-out runs on the groups' update threads and never
// takes the change lock.
//   m_routeLock (after the change lock): every group's subscribers and
//     slots, every subscriber's handle maps.  Held to route a report or to
//     change the routes; never across a server or a sink call.
//   Subscriber::deliverLock (after m_routeLock, see Add): held across the
//     subscriber's sink call, so Close waits for a call in progress and
//     nothing reaches the sink once it returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "item_table.h"
#include "tessel/client/item_group.h"
#include "tessel/client/subscription.h"
#include "tessel/daemon/device.h"

namespace tessel::daemon {

class SubscriptionLayer {
  public:
    struct Stats {
        std::uint32_t groups = 0;   // DA groups on the server
        double lastScanMs = 0;      // longest last scan of the groups
        double scansPerSecond = 0;  // update periods per second of groups with items
    };

    explicit SubscriptionLayer(const ItemTable& items);
    SubscriptionLayer(const SubscriptionLayer&) = delete;
    SubscriptionLayer& operator=(const SubscriptionLayer&) = delete;
    ~SubscriptionLayer();

    // Every call below is made with the device's change lock held.
    // A new subscription; throws client::Failure when the server refuses
    // the DA group it needs.
    std::uint32_t Open(SubscriberSink& sink, const SubscriptionOptions& options);
    void Add(std::uint32_t id, const std::vector<std::pair<ItemKey, std::uint32_t>>& items);
    void Remove(std::uint32_t id, const std::vector<std::uint32_t>& handles);
    // Removes the subscription's items and waits for a sink call in
    // progress; the sink is called no more.
    void Close(std::uint32_t id);
    std::uint32_t RevisedRate(std::uint32_t id) const;

    // A server to make the groups on (the session outlives the attach: it
    // is detached before it goes).  Every group and its items are made.
    void Attach(const client::Session& session);
    // No sink is called again and the groups leave the server (the
    // subscriptions stay as objects until their owners close them).
    void Release();
    // The groups' scan figures (reads their scan time, a server call).
    Stats Poll();

    // Without the change lock (reads): for each key watched by an active
    // DA item, the IOPCSyncIO2 of its group and its server handle, whose
    // cache the server keeps fresh (null where there is none).
    struct Source {
        ComPtr<IOPCSyncIO2> io;
        OPCHANDLE handle = 0;
    };
    std::vector<Source> CacheSources(const std::vector<ItemKey>& keys);

  private:
    struct Subscriber;
    struct Group;
    struct Slot;
    using GroupKey = std::pair<std::uint32_t, float>;

    // Makes g's DA group, its advise and its scan-time item on the
    // session (nothing without one); throws client::Failure.
    void MakeDaGroup(Group& g);
    // Adds the DA items of keys (routed already); the refused ones, or all
    // without a DA group, get their one change.
    void AddDaItems(Group& g, const std::vector<ItemKey>& keys);
    // A group's report to its subscribers (the group's update thread).
    void FanOut(Group& g, std::vector<client::ItemChange>&& changes);
    // m_routeLock held: one subscriber fewer on each key; the server
    // handles of the DA items no one holds any more go to `gone`.
    void DropSlotRefs(Group& g, const std::vector<ItemKey>& keys, std::vector<OPCHANDLE>& gone);
    void RemoveDaItems(Group& g, const std::vector<OPCHANDLE>& handles);

    const ItemTable& m_items;
    // The session while the device has a server (change lock).
    const client::Session* m_session = nullptr;
    bool m_released = false;     // change lock
    std::uint32_t m_nextId = 1;  // change lock
    // change lock and m_routeLock to change, either to read: the map
    // itself; a group's members as Group says.
    std::map<GroupKey, std::unique_ptr<Group>> m_groups;
    std::unordered_map<std::uint32_t, std::shared_ptr<Subscriber>> m_subscribers;  // change lock
    // See the file comment.
    std::mutex m_routeLock;
};

}  // namespace tessel::daemon
