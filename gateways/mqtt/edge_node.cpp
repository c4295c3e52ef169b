// The edge node's loop.
#include "edge_node.h"

#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "json_payload.h"

namespace tessel::mqtt {

namespace {

// Runs the node as a single loop that moves value changes from the DA source to the broker, or
// into the store while there is no usable connection. Prime collects the first values, then each
// pass of Run services the socket, handles a lost link and the inbox, publishes or keeps the
// changes, flushes what was kept and replays stored rows. A failed Send or a disconnect only sets
// m_lost and its reason; the loop later calls HandleLost, which puts unacknowledged data back in
// line for the store. Stored rows are deleted once their replay is acknowledged, so a row can be
// sent twice but is not dropped by a broken link.
constexpr const char* kDropped = "Store/Dropped";
constexpr std::uint64_t kDroppedAlias = 2;
constexpr std::uint64_t kFirstItemAlias = 16;
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr std::size_t kMaxMetricsPerMessage = 10000;
// How long a device added while online waits for its items' first values
// before its birth goes out without them.
constexpr auto kBirthWait = std::chrono::seconds(2);
// Only the two major quality bits count, so good with a substatus is still good: 0xD8 & 0xC0 is
// 0xC0, while uncertain, 0x40, is not.
bool IsGood(WORD q) {
    return (q & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD;
}

// Keys and values are parallel lists matched by position, so both grow together. A second call on
// the same metric would add a second entry.
void SetQuality(Metric& m, WORD quality) {
    auto* props = m.mutable_properties();
    props->add_keys("Quality");
    auto* v = props->add_values();
    v->set_type(kInt32);
    v->set_int_value(quality);
}

std::string Serialize(const spb::Payload& p) {
    std::string out;
    p.SerializeToString(&out);
    return out;
}

}  // namespace

void EdgeNode::Log(const std::string& text) const {
    std::fprintf(stderr, "%s: %s\n", m_config.logPrefix.c_str(), text.c_str());
}

EdgeNode::EdgeNode(const Config& config, DaSource& da, Store& store, int wakeFd,
                   std::string password, NodeHooks* hooks)
    : m_config(config),
      m_da(da),
      m_hooks(hooks),
      m_store(store),
      m_wakeFd(wakeFd),
      m_link(config.broker, std::move(password), *this),
      m_backoff(config.broker.reconnectMinMs, config.broker.reconnectMaxMs),
      m_json(config.mode == Mode::kJson) {
    // Must be set before the AddDevice calls below. Item aliases start at 16, clear of the node's
    // own metrics: a first device with three items gets 16 to 18, the next starts at 19.
    m_nextAlias = kFirstItemAlias;
    for (const std::uint32_t id : da.Ids()) AddDevice(id);
    // The bdSeq of the last connection is kept in the store, so that a
    // restarted node goes on counting and a host never sees an old bdSeq
    // birth again.
    const std::int64_t last = store.GetCounter("bdSeq", -1);
    // With no stored counter, -1 + 1 gives bdSeq 0; after 255 the mask turns 256 into 0 again.
    m_bdSeq = static_cast<std::uint8_t>((last + 1) & 0xFF);
    // Drops counted before this start are not news for ReportDropped; the node birth carries the
    // total in any case.
    m_droppedSent = store.Dropped();
}

EdgeNode::~EdgeNode() = default;

EdgeNode::Device* EdgeNode::Find(std::uint32_t id) {
    for (Device& d : m_devices)
        if (d.id == id) return &d;
    return nullptr;
}

// Does nothing for an id the source does not have or the node already holds, so a repeated call
// creates no second device and uses up no aliases.
void EdgeNode::AddDevice(std::uint32_t id) {
    if (!m_da.Has(id) || Find(id) != nullptr) return;
    Device device;
    device.id = id;
    device.name = m_da.Name(id);
    // Aliases are never reused within the node's life, so a host never
    // confuses a removed device's metric with a new one.
    for (const DaItem& item : m_da.Items(id)) {
        ItemState s;
        s.name = item.name;
        s.alias = m_nextAlias++;
        s.type = DataTypeOf(item.canonical);
        // An item that failed keeps its slot, because changes address items by their index in this
        // list. It is then skipped by births, data and commands.
        s.usable = SUCCEEDED(item.error);
        device.byName[item.name] = static_cast<std::uint32_t>(device.items.size());
        device.items.push_back(std::move(s));
    }
    // Only a Sparkplug node that is already online has to send a separate birth later, through
    // BirthPending. In the other cases the next Birth covers the device.
    device.pending = !m_json && m_state == State::kOnline;
    device.birthDeadline = Clock::now() + kBirthWait;
    m_devices.push_back(std::move(device));
}

// The death goes out before the erase, which invalidates d. Unacknowledged changes of the device
// are discarded later, when Keep no longer finds its id.
void EdgeNode::RemoveDevice(std::uint32_t id) {
    Device* d = Find(id);
    if (d == nullptr) return;
    if (!m_json && m_state == State::kOnline && d->born && !m_lost) {
        spb::Payload p;
        p.set_timestamp(NowMs());
        p.set_seq(NextSeq());
        Send(DeviceTopic("DDEATH", d->name), Serialize(p), 0, false);
    }
    std::erase_if(m_devices, [id](const Device& x) { return x.id == id; });
}

std::string EdgeNode::Topic(const char* type) const {
    return "spBv1.0/" + m_config.group + "/" + type + "/" + m_config.node;
}

std::string EdgeNode::DeviceTopic(const char* type, const std::string& device) const {
    return Topic(type) + "/" + device;
}

std::string EdgeNode::StatusTopic() const {
    return m_config.jsonPrefix + "/status";
}

std::string EdgeNode::JsonTopic(const Device& d, std::uint32_t item) const {
    return m_config.jsonPrefix + "/" + d.name + "/" + d.items[item].name;
}

std::uint64_t EdgeNode::NextSeq() {
    return m_seq++;  // uint8_t: wraps 255 -> 0
}

// Serves both as the will and as the death sent on purpose. It carries the same bdSeq as the
// births of this connection, because m_bdSeq changes only in EndConnection.
std::string EdgeNode::DeathPayload() const {
    if (m_json) return R"({"online":false})";
    spb::Payload p;
    p.set_timestamp(NowMs());
    Metric* m = p.add_metrics();
    m->set_name("bdSeq");
    m->set_timestamp(p.timestamp());
    m->set_datatype(kInt64);
    m->set_long_value(m_bdSeq);
    return Serialize(p);
}

bool EdgeNode::Send(const std::string& topic, const std::string& payload, int qos, bool retain,
                    int* mid) {
    const int rc = m_link.Publish(topic, payload, qos, retain, mid);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++m_published;
        return true;
    }
    // Only the first reason is kept; later failures on the same broken link would hide the cause.
    // Run sees m_lost and ends the connection, so callers need only stop or keep their data.
    if (!m_lost) {
        m_lost = true;
        m_lostWhy = "publishing failed: " + MqttLink::ErrorText(rc);
    }
    return false;
}

// Builds the metric from the item's current state and also updates s.flagged. It must therefore
// run once per report and in report order, and before the state is overwritten if the earlier
// value is wanted. The name is set only in a birth; other messages rely on the alias.
void EdgeNode::FillMetric(Metric& m, Device& device, std::uint32_t item, bool birth) {
    ItemState& s = device.items[item];
    if (birth) m.set_name(s.name);
    m.set_alias(s.alias);
    m.set_timestamp(s.time != 0 ? s.time : NowMs());
    if (s.known)
        SetMetricValue(m, s.value, s.type);
    else {
        m.set_datatype(s.type);
        m.set_is_null(true);
    }
    // The quality goes with every value that is not good, and once more
    // with the first good value after one, so the host sees it return.
    if (s.known && (!IsGood(s.quality) || (s.flagged && !birth))) SetQuality(m, s.quality);
    s.flagged = s.known && !IsGood(s.quality);
}

// Starts or restarts the session: sequence numbers begin again at 0 with NBIRTH, so the first
// DBIRTH carries 1. In Sparkplug mode a failed send returns before m_state changes, and Run then
// handles the lost link.
void EdgeNode::Birth() {
    m_seq = 0;
    // The births now carry the start-up values, so KeepPrimed must not store them again as history
    // on a later loss.
    m_primed = false;
    m_primedHistory.clear();  // the births carry the current values
    if (m_json) {
        Send(StatusTopic(), R"({"online":true})", 1, true);
        for (Device& d : m_devices)
            for (std::uint32_t i = 0; i < d.items.size(); ++i) {
                if (!d.items[i].usable || !d.items[i].known) continue;
                Metric m;
                FillMetric(m, d, i, false);
                Send(JsonTopic(d, i), JsonPayload(m, false), m_config.jsonQos, true);
            }
        m_state = State::kOnline;
        if (m_hooks != nullptr) m_hooks->OnOnline(true);
        return;
    }
    spb::Payload node;
    node.set_timestamp(NowMs());
    node.set_seq(NextSeq());
    Metric* bd = node.add_metrics();
    bd->set_name("bdSeq");
    bd->set_timestamp(node.timestamp());
    bd->set_datatype(kInt64);
    bd->set_long_value(m_bdSeq);
    Metric* rebirth = node.add_metrics();
    rebirth->set_name(kRebirth);
    rebirth->set_alias(kRebirthAlias);
    rebirth->set_timestamp(node.timestamp());
    rebirth->set_datatype(kBoolean);
    rebirth->set_boolean_value(false);
    Metric* dropped = node.add_metrics();
    dropped->set_name(kDropped);
    dropped->set_alias(kDroppedAlias);
    dropped->set_timestamp(node.timestamp());
    dropped->set_datatype(kUInt64);
    dropped->set_long_value(m_store.Dropped());
    m_droppedSent = m_store.Dropped();
    if (!Send(Topic("NBIRTH"), Serialize(node), 0, false)) return;
    // A node birth voids the earlier device births, so each device counts as unborn until its own
    // DBIRTH has gone out.
    for (Device& d : m_devices) d.born = false;
    for (Device& d : m_devices) {
        BirthDevice(d);
        if (m_lost) return;
    }
    m_state = State::kOnline;
    if (m_hooks != nullptr) m_hooks->OnOnline(true);
}

void EdgeNode::BirthDevice(Device& d) {
    spb::Payload p;
    p.set_timestamp(NowMs());
    p.set_seq(NextSeq());
    for (std::uint32_t i = 0; i < d.items.size(); ++i)
        if (d.items[i].usable) FillMetric(*p.add_metrics(), d, i, true);
    d.pending = false;
    // born stays false when the send fails, so no DDEATH is sent for a device that was not
    // announced.
    d.born = Send(DeviceTopic("DBIRTH", d.name), Serialize(p), 0, false);
}

void EdgeNode::BirthPending() {
    if (m_json || m_state != State::kOnline || m_lost) return;
    const auto now = Clock::now();
    for (Device& d : m_devices) {
        if (!d.pending) continue;
        bool ready = now >= d.birthDeadline;
        if (!ready) {
            ready = true;
            // Items that failed do not hold the birth back. A device without any usable item is
            // therefore ready at once.
            for (const ItemState& s : d.items) ready = ready && (!s.usable || s.known);
        }
        if (ready) BirthDevice(d);
        if (m_lost) return;
    }
}

void EdgeNode::PublishNodeDeath() {
    // Topic, QoS and retain flag match the will set in StartConnect. In JSON mode the retained
    // message replaces the retained {"online":true}. The message id lets Shutdown wait for the
    // acknowledgement.
    Send(m_json ? StatusTopic() : Topic("NDEATH"), DeathPayload(), 1, m_json, &m_deathMid);
}

void EdgeNode::StartConnect() {
    Will will;
    will.topic = m_json ? StatusTopic() : Topic("NDEATH");
    will.payload = DeathPayload();
    will.qos = 1;
    will.retain = m_json;
    std::string clientId = m_config.broker.clientId;
    if (clientId.empty()) clientId = "tessel-" + m_config.group + "-" + m_config.node;
    std::string error;
    // Cleared before Connect, so that whatever this attempt reports is not mixed up with the end
    // of the last one.
    m_lost = false;
    m_refused = false;
    if (!m_link.Connect(clientId, will, error)) {
        HandleLost(error);
        return;
    }
    m_state = State::kConnecting;
    m_connectDeadline = Clock::now() + kConnectTimeout;
}

void EdgeNode::OnConnect(int code) {
    if (code != 0) {
        // Makes HandleLost log each refusal, even during an outage it has already logged.
        m_refused = true;
        m_lost = true;
        m_lostWhy = "the broker refused the connection: " + MqttLink::ConnackText(code);
        return;
    }
    m_backoff.Reset();
    m_loggedOutage = false;
    m_accepted = true;
    try {
        // Stored as soon as the broker has accepted the connection, so a restart after a crash
        // continues with the next number. A store error is only logged and the connection goes on.
        m_store.SetCounter("bdSeq", m_bdSeq);
    } catch (const StoreError& e) {
        Log(e.what());
    }
    Log("connected to " + m_link.Address() +
        (m_json ? "" : " (bdSeq " + std::to_string(m_bdSeq) + ")"));
    if (!m_json) {
        // The subscriptions are requested before the births, so a host can answer a birth with a
        // command straight away.
        m_link.Subscribe(Topic("NCMD"), 1);
        m_link.Subscribe(Topic("DCMD") + "/+", 1);
        if (!m_config.primaryHost.empty()) {
            m_link.Subscribe("spBv1.0/STATE/" + m_config.primaryHost, 1);
            // No births yet: HandleState calls Birth when the primary host reports online. Until
            // then ProcessChanges stores the changes.
            m_state = State::kWaitingHost;
            return;
        }
    }
    Birth();
}

void EdgeNode::OnDisconnect(int code) {
    if (!m_lost) {
        m_lost = true;
        m_lostWhy = code == 0 ? "disconnected" : "connection lost: " + MqttLink::ErrorText(code);
    }
}

// Called for a message that is done. A live message only gives up its copy, while a replayed one
// has its rows deleted here and not earlier, so a link lost before this point leaves them in the
// store.
void EdgeNode::OnPublish(int mid) {
    if (mid == m_deathMid) m_deathAcked = true;
    if (auto it = m_live.find(mid); it != m_live.end()) {
        m_live.erase(it);
        return;
    }
    if (auto it = m_replay.find(mid); it != m_replay.end()) {
        try {
            m_store.DeleteRange(it->second.first, it->second.last);
        } catch (const StoreError& e) {
            Log(e.what());
        }
        m_replay.erase(it);
    }
}

void EdgeNode::OnMessage(const std::string& topic, const std::string& payload) {
    m_inbox.emplace_back(topic, payload);
}

void EdgeNode::EndConnection() {
    // The next connection, and only a connection the broker accepted,
    // counts one up (a refused or failed attempt keeps its bdSeq).
    if (m_accepted) m_bdSeq = static_cast<std::uint8_t>(m_bdSeq + 1);
    m_accepted = false;
}

void EdgeNode::KeepUnacknowledged() {
    // What the broker did not acknowledge is kept for the replay; replayed
    // rows not acknowledged stay in the store and go again.
    for (auto& [mid, flight] : m_live)
        for (auto& [item, metric] : flight.metrics) Keep(flight.device, item, std::move(metric));
    m_live.clear();
    m_replay.clear();
    // Puts the read position back to the start, so the next replay begins with the oldest row
    // still stored.
    m_replayedUpTo = 0;
    // A message id of the next connection must not be taken for the old death.
    m_deathMid = -1;
}

void EdgeNode::Prime(unsigned timeoutMs, const std::atomic<bool>& stop) {
    // Waits (ten seconds at most) for the first value of every item, so that
    // the first births carry values rather than nulls.  A report without a
    // value of an item not read yet (the uncertain quality of a new item,
    // out of service, or not connected while the driver is still
    // connecting) is kept but waited past; any other
    // report, a failing item's bad quality too, is the item's first state.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::map<std::uint32_t, std::vector<bool>> have;
    std::size_t missing = 0;
    for (const Device& d : m_devices) {
        // One flag per item index, including unusable items, so that c.item can be used as the
        // index directly; only usable items count as missing.
        have[d.id].assign(d.items.size(), false);
        for (const ItemState& s : d.items) missing += s.usable ? 1 : 0;
    }
    while (missing > 0 && Clock::now() < deadline && !stop) {
        std::vector<DaChange> changes;
        m_da.TakeChanges(changes);
        for (DaChange& c : changes) {
            Device* device = Find(c.device);
            if (device == nullptr || c.item >= device->items.size()) continue;
            ItemState& s = device->items[c.item];
            if (!s.usable) continue;
            std::vector<bool>& got = have[c.device];
            const WORD status = c.quality & ~WORD{0x03};  // without the limit bits
            const bool notReadYet =
                c.value.vt == VT_EMPTY &&
                (status == OPC_QUALITY_UNCERTAIN || status == OPC_QUALITY_OUT_OF_SERVICE ||
                 status == OPC_QUALITY_NOT_CONNECTED);
            if (got[c.item]) {
                // The item's earlier value is kept for the history.
                Metric m;
                // Must come before the new value is assigned below, since FillMetric reads the
                // item's state.
                FillMetric(m, *device, c.item, false);
                m.clear_alias();
                m_primedHistory.push_back({c.device, c.item, m.SerializeAsString()});
            }
            // A placeholder report leaves the flag unset, so the real value that follows replaces
            // it without adding it to the history.
            if (!notReadYet && !got[c.item]) {
                got[c.item] = true;
                --missing;
            }
            s.value = std::move(c.value);
            s.quality = c.quality;
            s.time = FileTimeToMs(c.time);
            s.known = true;
            m_primed = true;
        }
        if (missing > 0) {
            // Waits in steps of 20 ms at most, so stop and the deadline are checked often. Reading
            // the counter clears the wake-up; otherwise poll would return at once each time.
            pollfd wake{m_wakeFd, POLLIN, 0};
            ::poll(&wake, 1, 20);
            std::uint64_t count = 0;
            if ((wake.revents & POLLIN) != 0) (void)!::read(m_wakeFd, &count, sizeof count);
        }
    }
}

void EdgeNode::KeepPrimed() {
    // The start-up values were meant for the first births; when the first
    // connection fails they are history like every later change.
    if (!m_primed) return;
    m_primed = false;
    // The earlier values go first and each item's current value after them, so every item's
    // history stays in order.
    for (PrimedChange& c : m_primedHistory) Keep(c.device, c.item, std::move(c.metric));
    m_primedHistory.clear();
    for (Device& d : m_devices)
        for (std::uint32_t i = 0; i < d.items.size(); ++i) {
            const ItemState& s = d.items[i];
            if (!s.usable || !s.known) continue;
            Metric m;
            FillMetric(m, d, i, false);
            // The alias belongs to this run of the node. The row is stored under device and metric
            // name, and Replay sets the alias valid at that time.
            m.clear_alias();
            Keep(d.id, i, m.SerializeAsString());
        }
}

void EdgeNode::HandleLost(const std::string& what) {
    // What libmosquitto logged as errors on the way, such as OpenSSL's
    // reason for refusing the broker's certificate.
    std::string why = what;
    if (const std::string errors = m_link.TakeErrors(); !errors.empty()) why += " (" + errors + ")";
    m_link.Drop();
    // Both are read before m_state is overwritten, as they decide about the hook and the log line
    // below.
    const bool wasUp = m_state == State::kOnline || m_state == State::kWaitingHost;
    const bool wasOnline = m_state == State::kOnline;
    m_state = State::kOffline;
    // No device stays pending, because the next Birth announces all of them.
    for (Device& d : m_devices) d.born = d.pending = false;
    if (wasOnline && m_hooks != nullptr) m_hooks->OnOnline(false);
    EndConnection();
    KeepUnacknowledged();
    KeepPrimed();
    const auto wait = m_backoff.Next();
    m_nextAttempt = Clock::now() + wait;
    // Repeated failures of one outage are logged once; a lost working connection and a refusal are
    // always logged.
    if (wasUp || !m_loggedOutage || m_refused)
        Log(why + "; next attempt in " + std::to_string(wait.count()) + " ms, changes are stored");
    m_loggedOutage = true;
}

// Replaces ids and indexes by names, which still identify the row after a restart. The change
// waits in m_kept until FlushKept writes it.
void EdgeNode::Keep(std::uint32_t device, std::uint32_t item, std::string metric) {
    const Device* d = Find(device);
    if (d == nullptr || item >= d->items.size()) return;  // removed meanwhile
    StoredChange c;
    c.device = d->name;
    c.metric = d->items[item].name;
    c.value = std::move(metric);
    m_kept.push_back(std::move(c));
}

void EdgeNode::FlushKept() {
    if (m_kept.empty()) return;
    try {
        m_store.Append(m_kept);
    } catch (const StoreError& e) {
        Log(std::string(e.what()) + "; " + std::to_string(m_kept.size()) + " changes lost");
    }
    // Cleared after a failed Append too: the changes are given up and not tried again, so the list
    // cannot grow without limit while the store fails.
    m_kept.clear();
}

// Brings each item's state up to date, then publishes the change, leaves it to a pending birth or
// keeps it for the store. Sparkplug changes are gathered per device and sent at the end of the
// pass; JSON changes go out one by one.
void EdgeNode::ProcessChanges() {
    std::vector<DaChange> changes;
    m_da.TakeChanges(changes);
    if (changes.empty()) return;
    const bool online = m_state == State::kOnline;
    // One DATA message per device and pass (split when very large).
    std::map<std::uint32_t, spb::Payload> data;
    // Runs parallel to the metrics in data: entry k is the item index of metric k. Both must be
    // filled and cleared together.
    std::map<std::uint32_t, std::vector<std::uint32_t>> dataItems;
    const auto sendDevice = [&](std::uint32_t d) {
        spb::Payload& p = data[d];
        if (p.metrics_size() == 0) return;
        LiveFlight flight;
        flight.device = d;
        // With QoS 0 no acknowledgement comes from the broker, so keeping copies would serve
        // nothing.
        const bool tracked = m_config.dataQos > 0;
        if (tracked)
            for (int k = 0; k < p.metrics_size(); ++k) {
                Metric copy = p.metrics(k);
                copy.clear_alias();
                flight.metrics.emplace_back(dataItems[d][static_cast<std::size_t>(k)],
                                            copy.SerializeAsString());
            }
        p.set_timestamp(NowMs());
        p.set_seq(NextSeq());
        int mid = 0;
        // Find cannot return null here: data holds only devices found in this pass, and the pass
        // does not change m_devices.
        if (Send(DeviceTopic("DDATA", Find(d)->name), Serialize(p), m_config.dataQos, false,
                 &mid)) {
            if (tracked) m_live.emplace(mid, std::move(flight));
            p.Clear();
            dataItems[d].clear();
        }
        // A failed send leaves the message in data[d], kept by keepGathered.
    };
    // When the link breaks during this pass, the changes gathered for it so
    // far are stored before the later ones, so the queue keeps their order.
    const auto keepGathered = [&] {
        for (auto& [d, p] : data) {
            for (int k = 0; k < p.metrics_size(); ++k) {
                Metric copy = p.metrics(k);
                copy.clear_alias();
                Keep(d, dataItems[d][static_cast<std::size_t>(k)], copy.SerializeAsString());
            }
            p.Clear();
            dataItems[d].clear();
        }
    };
    Device* last = nullptr;
    for (DaChange& c : changes) {
        // Changes come in runs of one device: the last one found first.
        if (last == nullptr || last->id != c.device) last = Find(c.device);
        if (last == nullptr) continue;  // removed meanwhile
        Device& device = *last;
        if (c.item >= device.items.size() || !device.items[c.item].usable) continue;
        ItemState& s = device.items[c.item];
        // Every report is a change: the server's groups report an item only
        // when its value or quality changed (beyond the group's deadband).
        s.value = std::move(c.value);
        s.quality = c.quality;
        s.time = FileTimeToMs(c.time);
        s.known = true;
        // A device waiting for its birth carries the value in it.
        if (online && device.pending) continue;
        if (online && !m_lost) {
            if (m_json) {
                Metric m;
                FillMetric(m, device, c.item, false);
                int mid = 0;
                const int qos = m_config.jsonQos;
                // Taken before the send, because the same bytes are needed whether it is
                // acknowledged later, lost in flight or refused at once.
                std::string blob = m.SerializeAsString();
                if (Send(JsonTopic(device, c.item), JsonPayload(m, false), qos, true, &mid)) {
                    if (qos > 0) {
                        LiveFlight f;
                        f.device = c.device;
                        f.metrics.emplace_back(c.item, std::move(blob));
                        m_live.emplace(mid, std::move(f));
                    }
                } else {
                    Keep(c.device, c.item, std::move(blob));
                }
                continue;
            }
            FillMetric(*data[c.device].add_metrics(), device, c.item, false);
            dataItems[c.device].push_back(c.item);
            // At 10000 metrics the device's message goes out at once and gathering starts afresh.
            // If that send fails, the next change takes the branch below, which stores the
            // gathered ones first.
            if (static_cast<std::size_t>(data[c.device].metrics_size()) >= kMaxMetricsPerMessage)
                sendDevice(c.device);
        } else {
            // Harmless when repeated for later changes, since it empties what it has stored.
            if (online) keepGathered();
            Metric m;
            FillMetric(m, device, c.item, false);
            m.clear_alias();
            Keep(c.device, c.item, m.SerializeAsString());
        }
    }
    if (!online) return;
    if (m_lost) {
        keepGathered();
        return;
    }
    // Stops at the first failure; that message and the ones not yet tried are then kept together
    // below.
    for (auto& [d, p] : data) {
        if (m_lost) break;
        sendDevice(d);
    }
    if (m_lost) keepGathered();
}

void EdgeNode::ReportDropped() {
    if (m_json || m_state != State::kOnline || m_store.Dropped() == m_droppedSent) return;
    spb::Payload p;
    p.set_timestamp(NowMs());
    p.set_seq(NextSeq());
    Metric* m = p.add_metrics();
    m->set_alias(kDroppedAlias);
    m->set_timestamp(p.timestamp());
    m->set_datatype(kUInt64);
    m->set_long_value(m_store.Dropped());
    // After a failed send the old count stays, so the difference is still seen; a new birth
    // reports the total anyway.
    if (Send(Topic("NDATA"), Serialize(p), 0, false)) m_droppedSent = m_store.Dropped();
}

void EdgeNode::Replay() {
    if (m_state != State::kOnline || m_lost || m_store.Count() == 0) return;
    // History follows the births: a device still waiting for its own
    // holds the replay back (for two seconds at most).
    for (const Device& d : m_devices)
        if (d.pending) return;
    const StoreConfig& sc = m_config.store;
    // The window counts messages. A JSON message carries one row, so its window is multiplied:
    // with a window of 4 and batches of 100, up to 400 JSON messages may be in flight.
    const std::size_t window =
        m_json ? static_cast<std::size_t>(sc.replayWindow) * sc.replayBatch : sc.replayWindow;
    const auto now = Clock::now();
    while (m_replay.size() < window && !m_lost && now >= m_nextReplay) {
        std::vector<StoredChange> rows;
        try {
            // Reads past the last row already handed out, so rows still in flight are not sent
            // twice on this connection.
            rows = m_store.ReadAfter(m_replayedUpTo, m_json ? 1 : sc.replayBatch);
        } catch (const StoreError& e) {
            Log(e.what());
            return;
        }
        if (rows.empty()) return;
        std::size_t sent = 0;
        // One message per run of rows of one device.
        for (std::size_t start = 0; start < rows.size() && !m_lost;) {
            // Only neighbouring rows are joined, which keeps the stored order: devices A, A, B, A
            // give three messages.
            std::size_t end = start;
            while (end < rows.size() && rows[end].device == rows[start].device) ++end;
            const Device* device = nullptr;
            for (const Device& d : m_devices)
                if (d.name == rows[start].device) device = &d;
            spb::Payload p;
            std::string jsonTopic, jsonBody;
            for (std::size_t r = start; r < end; ++r) {
                if (device == nullptr) break;
                const auto it = device->byName.find(rows[r].metric);
                if (it == device->byName.end()) continue;
                Metric m;
                if (!m.ParseFromString(rows[r].value)) continue;
                m.set_is_historical(true);
                if (m_json) {
                    jsonTopic = JsonTopic(*device, it->second);
                    jsonBody = JsonPayload(m, true);
                } else {
                    m.set_alias(device->items[it->second].alias);
                    *p.add_metrics() = std::move(m);
                }
            }
            // Covers the whole run, so rows skipped above are deleted together with the sent ones
            // once the message is acknowledged.
            const ReplayFlight flight{rows[start].id, rows[end - 1].id};
            // Moves on before the outcome is known. If the send fails, the link counts as lost and
            // KeepUnacknowledged sets the position back to 0, so the rows are read again.
            m_replayedUpTo = flight.last;
            int mid = 0;
            bool published = false;
            if (m_json && !jsonTopic.empty()) {
                // Not retained, so that an old value does not replace the retained current one on
                // the topic. QoS 1 is needed because the acknowledgement deletes the row.
                published = Send(jsonTopic, jsonBody, 1, false, &mid);
            } else if (!m_json && p.metrics_size() > 0) {
                p.set_timestamp(NowMs());
                p.set_seq(NextSeq());
                published = Send(DeviceTopic("DDATA", device->name), Serialize(p), 1, false, &mid);
                sent += static_cast<std::size_t>(p.metrics_size());
            } else {
                // Rows of devices or metrics no longer configured, or
                // unreadable: nothing to send, nothing to keep.
                try {
                    m_store.DeleteRange(flight.first, flight.last);
                } catch (const StoreError& e) {
                    Log(e.what());
                }
            }
            if (published) m_replay.emplace(mid, flight);
            start = end;
        }
        // Spaces the batches by the metrics sent: 500 metrics at a rate of 1000 give 500 * 1000000
        // / 1000 = 500000 microseconds, half a second.
        if (sc.replayRate > 0 && sent > 0)
            m_nextReplay =
                Clock::now() + std::chrono::microseconds(sent * 1000000ULL / sc.replayRate);
        // With a rate set, one batch per pass is enough; Run shortens its wait to wake up for the
        // next.
        if (sc.replayRate > 0) break;
    }
}

// Waits for a wake-up, the socket or the timeout. The socket takes the second slot only if there
// is one, and the link is serviced after a plain timeout too, with both flags false.
void EdgeNode::ServiceOnce(int timeoutMs) {
    pollfd fds[2];
    int n = 0;
    fds[n++] = {m_wakeFd, POLLIN, 0};
    const int sock = m_link.Socket();
    if (sock >= 0) {
        fds[n++] = {sock, static_cast<short>(POLLIN | (m_link.WantWrite() ? POLLOUT : 0)), 0};
    }
    ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(m_wakeFd, &count, sizeof count);
    }
    if (sock >= 0) {
        // Errors and hang-ups count as readable, so the link is told to read and can notice the
        // failure.
        const bool readable = (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool writable = (fds[1].revents & POLLOUT) != 0;
        m_link.Service(readable, writable);
    }
}

int EdgeNode::Run(const std::atomic<bool>& stop) {
    // The first reports are the current values, carried by the births.
    Prime(m_config.primeMs, stop);
    m_nextAttempt = Clock::now();
    while (!stop) {
        const auto now = Clock::now();
        int timeout = 1000;
        if (m_state == State::kOffline) {
            if (now >= m_nextAttempt) {
                StartConnect();
                continue;
            }
            // The cast cuts off fractions, so 0.4 ms left would become 0 and the loop would spin;
            // adding 1 avoids that. The cap of 1000 ms lets the loop look at stop regularly.
            timeout = static_cast<int>(std::min<long long>(
                1000,
                std::chrono::duration_cast<std::chrono::milliseconds>(m_nextAttempt - now).count() +
                    1));
        } else if (m_state == State::kConnecting && now >= m_connectDeadline) {
            HandleLost("no answer from " + m_link.Address());
            continue;
        }
        if (m_state == State::kOnline && m_store.Count() > 0 && m_config.store.replayRate > 0 &&
            m_nextReplay > now)
            timeout = static_cast<int>(std::min<long long>(
                timeout,
                std::chrono::duration_cast<std::chrono::milliseconds>(m_nextReplay - now).count() +
                    1));
        ServiceOnce(timeout);
        // Catches a socket that closed without a callback having set m_lost.
        if (m_state != State::kOffline && m_link.Socket() < 0 && !m_lost) {
            m_lost = true;
            m_lostWhy = "connection lost";
        }
        if (m_lost && m_state != State::kOffline) {
            HandleLost(m_lostWhy);
        }
        HandleInbox();
        // Runs before ProcessChanges, which holds pointers into m_devices during its pass; a hook
        // that adds or removes devices must not do so in the middle of it.
        if (m_hooks != nullptr) m_hooks->OnPass(*this);
        ProcessChanges();
        BirthPending();
        // Checked again because the steps since the first check also send. It comes before
        // FlushKept, so unacknowledged changes reach the store in the same pass.
        if (m_lost && m_state != State::kOffline) HandleLost(m_lostWhy);
        FlushKept();
        ReportDropped();
        Replay();
    }
    Shutdown();
    return 0;
}

// Announces the deaths, waits briefly for acknowledgements, closes the link and moves everything
// still held in memory to the store.
void EdgeNode::Shutdown() {
    if (m_state == State::kOnline || m_state == State::kWaitingHost) {
        if (m_state == State::kOnline && !m_json)
            for (const Device& d : m_devices) {
                if (!d.born) continue;
                spb::Payload p;
                p.set_timestamp(NowMs());
                p.set_seq(NextSeq());
                Send(DeviceTopic("DDEATH", d.name), Serialize(p), 0, false);
            }
        m_deathAcked = false;
        PublishNodeDeath();
        // Wait a little for the death and the live data in flight to be
        // acknowledged, so that nothing is stored that the broker has.
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        // Waits in steps of 50 ms, at most three seconds in all, and ends early when the link
        // breaks. What is still in m_live afterwards is stored.
        while (!m_lost && Clock::now() < deadline && (!m_deathAcked || !m_live.empty()))
            ServiceOnce(50);
        if (!m_lost) m_link.Disconnect();
    }
    m_link.Drop();
    if (m_state == State::kOnline && m_hooks != nullptr) m_hooks->OnOnline(false);
    // Must be set before ProcessChanges below, which then stores the last changes and does not try
    // to publish them on the closed link.
    m_state = State::kOffline;
    KeepUnacknowledged();
    KeepPrimed();
    // Changes that arrived meanwhile are stored too.
    ProcessChanges();
    FlushKept();
    m_link.Drop();
    Log("stopped; " + std::to_string(m_store.Count()) + " changes in the store");
}

}  // namespace tessel::mqtt
