// The MQTT face: the edge node's loop over the runtime's devices.
#include "face.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include "da_source.h"
#include "edge_node.h"
#include "store.h"
#include "tessel/client/session.h"
#include "tessel/daemon/runtime.h"

namespace tessel::mqtt {

namespace {

using Clock = std::chrono::steady_clock;
// How long the loop waits for the runtime's devices to be tried once.
constexpr auto kStartWait = std::chrono::seconds(10);
// Counted from the pass that last polled, so a slow pass delays the next poll instead of causing
// several in a row.
constexpr auto kHealthPeriod = std::chrono::seconds(1);

// Carried as plain int in MqttFace::m_reloads, because the enum is visible in this file only.
enum Reload { kRemoved, kAdded, kChanged };

// A device whose link is down still counts as having a server, so losing and regaining the link
// does not make OnPass bear it again.
bool HasServer(daemon::LinkState s) {
    return s == daemon::LinkState::kUp || s == daemon::LinkState::kDown;
}

}  // namespace

// The face's side of the node, on the face's thread: the sets of each
// runtime device, reloads, the health poll and the status.
class MqttFace::Loop final : public NodeHooks {
  public:
    // Runs inside the MqttFace constructor, on the caller's thread, so a store that cannot be
    // opened fails the construction. The store path and m_wakeFd must already be set.
    explicit Loop(MqttFace& face)
        : m_face(face),
          m_store(face.m_settings.node.store.path,
                  {.maxChanges = face.m_settings.node.store.maxChanges,
                   .fullSync = face.m_settings.node.store.synchronous == "full"}),
          m_da(std::make_unique<DaSource>(face.m_wakeFd, face.m_settings.node.logPrefix)) {}

    // Devices are tracked before the node exists: with m_node still null, Track only fills m_da,
    // and the node is then built over that source.
    void Run() {
        m_face.m_runtime.WaitStarted(kStartWait);
        for (const auto& d : m_face.m_runtime.Devices()) Track(d->Name());
        m_da->PollHealth();  // the first births carry the health
        m_nextPoll = Clock::now() + kHealthPeriod;
        EdgeNode node(m_face.m_settings.node, *m_da, m_store, m_face.m_wakeFd, m_face.m_password,
                      this);
        // From here until Run returns, Track and Untrack, called from OnPass, also tell the node
        // about each set they add or remove.
        m_node = &node;
        node.Run(m_face.m_stop);
        m_node = nullptr;
        Publish(node, false);
    }

    // The subscriptions go on this thread, before the runtime can.
    void Release() { m_da.reset(); }

    // Reloads come first, then devices that were starting, then health, so the status published at
    // the end reflects the work of this pass.
    void OnPass(EdgeNode& node) override {
        std::vector<std::pair<std::string, int>> reloads;
        {
            // Swapping the list out keeps the lock short: the device and MQTT work below runs
            // without it, and what Apply queues meanwhile waits for the next pass.
            std::lock_guard lock(m_face.m_lock);
            reloads.swap(m_face.m_reloads);
        }
        for (const auto& [name, what] : reloads) {
            if (what == kAdded) {
                // Already there when the face started after the reload.
                const auto it = m_tracked.find(name);
                // The same object means nothing is left to do. A different object under the same
                // name is a replacement and goes through Untrack and Track.
                if (it != m_tracked.end() && it->second.device == m_face.m_runtime.Find(name))
                    continue;
            }
            // Also takes the name out of m_starting, so a device removed before it was ever tried
            // is not added later.
            Untrack(name);
            if (what != kRemoved) Track(name);
        }
        // A device being started is added when it was tried once, so that
        // it is born once, with its items when it has its server.
        for (auto it = m_starting.begin(); it != m_starting.end();) {
            const std::shared_ptr<daemon::Device> d = m_face.m_runtime.Find(*it);
            // A name the runtime no longer knows gives null, falls through to the erase, and Track
            // then returns without adding it.
            if (d && d->Health().link == daemon::LinkState::kStarting) {
                ++it;
                continue;
            }
            // Copied because the erase destroys the string. If Track puts the name back, it sorts
            // before the iterator, so it waits for the next pass.
            const std::string name = *it;
            it = m_starting.erase(it);
            Track(name);
        }
        if (Clock::now() >= m_nextPoll) {
            m_nextPoll = Clock::now() + kHealthPeriod;
            m_da->PollHealth();
            // A device whose server came: born again with its items.
            std::vector<std::string> arrived;
            // Names are gathered first because Untrack and Track change m_tracked, which must not
            // happen while this loop walks it.
            for (const auto& [name, t] : m_tracked)
                if (!t.withItems && HasServer(t.device->Health().link)) arrived.push_back(name);
            for (const std::string& name : arrived) {
                Untrack(name);
                Track(name);
            }
        }
        Publish(node, m_online);
    }

    // The flag is remembered because Publish writes the connected state again on every pass.
    void OnOnline(bool online) override {
        m_online = online;
        {
            std::lock_guard lock(m_face.m_lock);
            m_face.m_status.connected = online;
            if (online) ++m_face.m_status.connections;
        }
        m_face.m_changed.notify_all();
    }

  private:
    struct Tracked {
        // Shared ownership keeps the object alive until Untrack even if the runtime drops it, so
        // the pointer comparison in OnPass cannot match a new device at a reused address.
        std::shared_ptr<daemon::Device> device;
        std::vector<std::uint32_t> ids;  // sets in the DaSource: the device's own first
        bool withItems = false;          // its server was there when it was added
    };

    // Adds the device's own set and, when it has a server, its configured sets. A device still
    // starting is only noted in m_starting, and an unknown name is ignored.
    void Track(const std::string& name) {
        const std::shared_ptr<daemon::Device> device = m_face.m_runtime.Find(name);
        if (!device) return;
        const daemon::LinkState link = device->Health().link;
        if (link == daemon::LinkState::kStarting) {
            m_starting.insert(name);
            return;
        }
        const MqttFaceSettings& s = m_face.m_settings;
        Tracked t;
        t.device = device;
        t.withItems = HasServer(link);
        // If an Add throws, the error is logged and the sets added before it stay: their ids are
        // still passed to the node and recorded for Untrack.
        try {
            DeviceConfig own{name, {}, s.rate, s.deadband};
            if (t.withItems) {
                // Starting with the health names leaves out a served item whose ID equals one of
                // them, as well as repeated IDs, so metric names within the set stay unique.
                std::set<std::string> seen(std::begin(kHealthMetrics), std::end(kHealthMetrics));
                for (std::string& id : device->ServedItems())
                    if (seen.insert(id).second) own.items.push_back({id, id});
            }
            t.ids.push_back(m_da->Add(device, own, /*health=*/true));
            if (t.withItems)
                for (const FaceSet& set : s.sets)
                    if (set.device == name) t.ids.push_back(m_da->Add(device, set.set, false));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: device %s: %s\n", s.node.logPrefix.c_str(), name.c_str(),
                         e.what());
        }
        // Null during the first round in Run, when the node has not been built yet.
        if (m_node != nullptr)
            for (const std::uint32_t id : t.ids) m_node->AddDevice(id);
        m_tracked[name] = std::move(t);
    }

    // Safe to call for a name that is not tracked. Track relies on it having run first, since it
    // overwrites the entry and would lose the old ids.
    void Untrack(const std::string& name) {
        m_starting.erase(name);
        const auto it = m_tracked.find(name);
        if (it == m_tracked.end()) return;
        for (const std::uint32_t id : it->second.ids) {
            // The node must let go of the set before the DaSource removes it, as its DDEATH still
            // refers to that set.
            if (m_node != nullptr) m_node->RemoveDevice(id);
            m_da->Remove(id);
        }
        m_tracked.erase(it);
    }

    // Leaves connections alone, which OnOnline counts. It is called on the face's thread, where
    // the store and the DaSource are used.
    void Publish(const EdgeNode& node, bool online) {
        std::lock_guard lock(m_face.m_lock);
        MqttFaceStatus& st = m_face.m_status;
        st.connected = online;
        st.published = node.Published();
        st.stored = m_store.Count();
        st.dropped = m_store.Dropped();
        st.devices = static_cast<std::uint32_t>(m_da->Ids().size());
    }

    MqttFace& m_face;
    Store m_store;
    std::unique_ptr<DaSource> m_da;
    EdgeNode* m_node = nullptr;  // while the node runs
    bool m_online = false;
    std::map<std::string, Tracked> m_tracked;
    std::set<std::string> m_starting;  // devices to add once they were tried
    Clock::time_point m_nextPoll{};
};

MqttFace::MqttFace(daemon::Runtime& runtime, MqttFaceSettings settings)
    : m_runtime(runtime), m_settings(std::move(settings)) {
    // The defaults are filled in before the Loop is built, because its constructor reads the store
    // path. Group plant and node line1 give the prefix tessel/plant/line1.
    Config& c = m_settings.node;
    if (c.jsonPrefix.empty()) c.jsonPrefix = "tessel/" + c.group + "/" + c.node;
    if (c.store.path.empty()) c.store.path = DefaultStorePath(c.group, c.node);
    m_password = c.ReadPassword();
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) throw std::runtime_error("mqtt: no eventfd");
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    try {
        m_loop = std::make_unique<Loop>(*this);
    } catch (...) {
        ::close(m_wakeFd);
        throw;
    }
    m_thread = std::thread([this] { Run(); });
}

MqttFace::~MqttFace() {
    // Set before the write, so that the loop sees it when it wakes. The Loop is destroyed only
    // after the join, and the descriptor is closed last because the Loop's parts use it.
    m_stop = true;
    const std::uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
    m_loop.reset();
    ::close(m_wakeFd);
}

// An exception leaving this function would end the process, so errors are logged and the thread
// finishes. The apartment is declared first to outlive both the run and the release.
void MqttFace::Run() noexcept {
    client::Apartment apartment;
    try {
        m_loop->Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", m_settings.node.logPrefix.c_str(), e.what());
    }
    // A separate try, so the subscriptions are released on this thread even when the run failed.
    try {
        m_loop->Release();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", m_settings.node.logPrefix.c_str(), e.what());
    }
    {
        std::lock_guard lock(m_lock);
        m_status.connected = false;
    }
    m_changed.notify_all();
}

// Returns at once when already online. If the thread has ended, the wait still lasts for the whole
// time-out and gives false.
bool MqttFace::WaitConnected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [this] { return m_status.connected; });
}

std::string MqttFace::ReadyText() const {
    const BrokerConfig& b = m_settings.node.broker;
    // Port 0 stands for the default: 8883 when a CA file is set, otherwise 1883. A host containing
    // a colon is an IPv6 address and gets brackets, as in [::1]:1883.
    const int port = b.port != 0 ? b.port : (b.tlsCa.empty() ? 1883 : 8883);
    const std::string host = b.host.find(':') != std::string::npos ? "[" + b.host + "]" : b.host;
    return "mqtt connected to " + host + ":" + std::to_string(port) + " as " +
           m_settings.node.group + "/" + m_settings.node.node;
}

void MqttFace::Apply(const daemon::ReloadResult& result) {
    {
        // Queued as removed, changed, added, and handled in that order. The wake-up is written
        // after the lock is released, and several calls before one pass are all taken by its
        // single swap.
        std::lock_guard lock(m_lock);
        for (const std::string& d : result.removed) m_reloads.emplace_back(d, kRemoved);
        for (const std::string& d : result.changed) m_reloads.emplace_back(d, kChanged);
        for (const std::string& d : result.added) m_reloads.emplace_back(d, kAdded);
    }
    const std::uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
}

MqttFaceStatus MqttFace::Status() const {
    std::lock_guard lock(m_lock);
    return m_status;
}

}  // namespace tessel::mqtt
