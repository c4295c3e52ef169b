// Device::Impl: one device of the runtime, its server (while there is
// one), its item keys, its I/O group and its subscription layer.
//
// Threads.  The runtime's device thread attaches and releases the server
// (Attach, SetFailed, Release, PollHealth); the faces' threads register,
// read, write, browse and subscribe.  Locks, in their order:
//   changeLock: the session pointer, the I/O group, the layer's groups and
//     items.  Held across the server calls that add or remove groups and
//     items (the bookkeeping must match the server when the next change
//     starts) and across browses (the browse position is one per server
//     object).  Never taken by the server's threads.
//   the layer's route lock and a subscriber's delivery lock
//     (subscription_layer.h).
//   stateLock: the snapshot that reads and writes use without the change
//     lock (server, sync I/O interfaces) and the health fields.  A leaf.
//   the item table's lock (item_table.h).  A leaf.
// Reads and writes copy the interfaces and handles out and call the server
// without any lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "item_table.h"
#include "subscription_layer.h"
#include "tessel/client/browse.h"
#include "tessel/client/session.h"
#include "tessel/daemon/device.h"

namespace tessel::daemon {

struct Device::Impl {
    explicit Impl(DeviceSettings s);
    ~Impl();

    // Device thread: the server is there (link up or down).  Takes the
    // session; the I/O group, the items and the layer's groups are made on
    // it.  Throws client::Failure when the server refuses the I/O group
    // (the session is then destroyed by the caller's unwinding).
    void Attach(std::unique_ptr<client::Session> session, bool linkUp);
    // Device thread: no server (creation or load failed), with the reason.
    void SetFailed(const std::string& why, HRESULT code);
    // Device thread: everything goes (groups, items, server); the sinks
    // are called no more.  The session is destroyed here, on this thread.
    void Release();
    // Device thread: reads the link and the layer's figures; returns the
    // link state.
    LinkState PollHealth();
    // The link as last known.
    LinkState Link() const;

    // The snapshot of the server for calls without the change lock.
    struct Io {
        ComPtr<IOPCServer> server;
        ComPtr<IOPCSyncIO> sync;
        HRESULT failure = E_FAIL;  // without a server: why
    };
    Io Snapshot() const;

    // Adds the items of keys (those without an I/O handle) to the I/O
    // group; change lock held.
    void RegisterLocked(const std::vector<ItemKey>& keys);

    const DeviceSettings settings;
    ItemTable items;

    std::mutex changeLock;  // see the file comment
    std::unique_ptr<client::Session>
        session;  // changeLock (made and destroyed on the device thread)
    std::unique_ptr<client::ItemGroup> ioGroup;  // changeLock
    bool released = false;                       // changeLock
    SubscriptionLayer layer{items};              // changeLock (and its own locks)

    mutable std::mutex stateLock;  // see the file comment
    Io io;                         // stateLock
    DeviceHealth health;           // stateLock (items filled when asked)

    // Device reads made through Read since the last health poll.
    std::atomic<std::uint64_t> deviceReads{0};
    std::chrono::steady_clock::time_point lastPoll = std::chrono::steady_clock::now();
};

}  // namespace tessel::daemon
