// Item sets on the runtime's devices, their subscriptions and sinks.
#include "da_source.h"

#include <unistd.h>

#include <cstdio>

#include "tessel/daemon/device.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/strings.h"

namespace tessel::mqtt {

namespace {

// The sink of one set's subscription: moves each report into the shared
// queue, tagged with the set.
class SetSink final : public daemon::SubscriberSink {
  public:
    SetSink(ChangeQueue& queue, std::uint32_t set) noexcept : m_queue(queue), m_set(set) {}

    void OnChanges(std::vector<daemon::Change>&& changes) override {
        std::vector<DaChange> copies(changes.size());
        for (std::size_t i = 0; i < changes.size(); ++i) {
            DaChange& c = copies[i];
            c.device = m_set;
            c.item = changes[i].handle;
            c.value = std::move(changes[i].value);
            c.quality = changes[i].quality;
            c.time = changes[i].time;
        }
        m_queue.Push(std::move(copies));
    }

  private:
    ChangeQueue& m_queue;
    std::uint32_t m_set;
};

// The device's text for a code, with the code.
std::string Described(const daemon::Device& device, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, " (0x%08X)", static_cast<unsigned>(hr));
    const std::string text = device.ErrorText(hr);
    return (text.empty() ? std::string("error") : text) + code;
}

Variant Text(const std::string& s) {
    return Variant(std::u16string_view(ToUtf16(s)));
}

}  // namespace

struct DaSource::Set {
    std::string name;
    bool health = false;
    std::vector<DaItem> items;
    std::vector<daemon::ItemKey> keys;  // per item; unused for health metrics
    // Destroyed in reverse: the subscription before the sink and the device.
    std::shared_ptr<daemon::Device> device;
    std::unique_ptr<SetSink> sink;
    std::unique_ptr<daemon::Subscription> subscription;
    bool healthSent = false;
    daemon::DeviceHealth lastHealth;
};

void ChangeQueue::Push(std::vector<DaChange>&& changes) {
    {
        std::lock_guard lock(m_lock);
        for (DaChange& c : changes) m_changes.push_back(std::move(c));
    }
    const std::uint64_t one = 1;
    if (m_wakeFd >= 0) (void)!::write(m_wakeFd, &one, sizeof one);
}

void ChangeQueue::Take(std::vector<DaChange>& out) {
    std::lock_guard lock(m_lock);
    if (out.empty()) {
        out.swap(m_changes);
    } else {
        for (DaChange& c : m_changes) out.push_back(std::move(c));
        m_changes.clear();
    }
}

DaSource::DaSource(int wakeFd, std::string logPrefix)
    : m_queue(wakeFd), m_logPrefix(std::move(logPrefix)) {}

DaSource::~DaSource() {
    // Subscriptions first (each waits for its sink), while the queue lives.
    for (auto& [id, set] : m_sets) set->subscription.reset();
    m_sets.clear();
}

std::uint32_t DaSource::Add(std::shared_ptr<daemon::Device> device, const DeviceConfig& config,
                            bool health) {
    const std::uint32_t id = m_nextId++;
    auto set = std::make_unique<Set>();
    set->name = config.name;
    set->health = health;
    set->device = std::move(device);
    if (health) {
        const VARTYPE types[kHealthCount] = {VT_BSTR, VT_BSTR, VT_R8, VT_R8, VT_UI4};
        for (std::uint32_t k = 0; k < kHealthCount; ++k) {
            set->items.push_back({"", kHealthMetrics[k], types[k], S_OK});
            set->keys.push_back(0);
        }
    }
    std::vector<std::string> ids;
    for (const ItemConfig& i : config.items) ids.push_back(i.id);
    std::vector<daemon::ItemInfo> infos;
    if (!ids.empty()) infos = set->device->Register(ids);
    infos.resize(ids.size());
    std::vector<std::pair<daemon::ItemKey, std::uint32_t>> subscribed;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto index = static_cast<std::uint32_t>(set->items.size());
        DaItem item{config.items[i].id, config.items[i].name, infos[i].canonical, infos[i].error};
        if (FAILED(item.error))
            std::fprintf(stderr, "%s: device %s: item %s: %s; not published\n", m_logPrefix.c_str(),
                         config.name.c_str(), item.id.c_str(),
                         Described(*set->device, item.error).c_str());
        else
            subscribed.emplace_back(infos[i].key, index);
        set->items.push_back(item);
        set->keys.push_back(infos[i].key);
    }
    set->sink = std::make_unique<SetSink>(m_queue, id);
    if (!subscribed.empty()) {
        set->subscription = std::make_unique<daemon::Subscription>(
            *set->device, *set->sink,
            daemon::SubscriptionOptions{.rate = config.rate, .deadband = config.deadband});
        set->subscription->Add(subscribed);
    }
    m_sets.emplace(id, std::move(set));
    m_order.push_back(id);
    return id;
}

void DaSource::Remove(std::uint32_t id) {
    const auto it = m_sets.find(id);
    if (it == m_sets.end()) return;
    it->second->subscription.reset();
    m_sets.erase(it);
    std::erase(m_order, id);
}

std::vector<std::uint32_t> DaSource::Ids() const {
    return m_order;
}

const std::string& DaSource::Name(std::uint32_t id) const {
    return m_sets.at(id)->name;
}

const std::vector<DaItem>& DaSource::Items(std::uint32_t id) const {
    return m_sets.at(id)->items;
}

const std::shared_ptr<daemon::Device>& DaSource::DeviceOf(std::uint32_t id) const {
    return m_sets.at(id)->device;
}

std::size_t DaSource::UsableCount() const {
    std::size_t n = 0;
    for (const auto& [id, set] : m_sets)
        for (const DaItem& i : set->items) n += SUCCEEDED(i.error) ? 1 : 0;
    return n;
}

void DaSource::PollHealth() {
    FILETIME now{};
    CoFileTimeNow(&now);
    for (const auto& [id, set] : m_sets) {
        if (!set->health) continue;
        const daemon::DeviceHealth h = set->device->Health();
        const daemon::DeviceHealth& was = set->lastHealth;
        const bool all = !set->healthSent;
        std::vector<DaChange> changes;
        const auto add = [&](std::uint32_t item, Variant v) {
            DaChange c;
            c.device = id;
            c.item = item;
            c.value = std::move(v);
            c.quality = OPC_QUALITY_GOOD;
            c.time = now;
            changes.push_back(std::move(c));
        };
        if (all || h.link != was.link) add(0, Text(daemon::LinkStateName(h.link)));
        if (all || h.lastError != was.lastError) add(1, Text(h.lastError));
        if (all || h.lastScanMs != was.lastScanMs) add(2, Variant(h.lastScanMs));
        if (all || h.readsPerSecond != was.readsPerSecond) add(3, Variant(h.readsPerSecond));
        if (all || h.items != was.items) add(4, Variant(static_cast<ULONG>(h.items)));
        set->lastHealth = h;
        set->healthSent = true;
        if (!changes.empty()) m_queue.Push(std::move(changes));
    }
}

std::vector<HRESULT> DaSource::Write(std::uint32_t id,
                                     const std::vector<std::pair<std::uint32_t, Variant>>& values) {
    std::vector<HRESULT> results(values.size(), OPC_E_BADRIGHTS);
    const auto it = m_sets.find(id);
    if (it == m_sets.end()) return std::vector<HRESULT>(values.size(), E_FAIL);
    Set& set = *it->second;
    const std::uint32_t first = set.health ? kHealthCount : 0;
    std::vector<daemon::ItemKey> keys;
    std::vector<Variant> vs;
    std::vector<std::size_t> where;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const auto& [item, value] = values[k];
        if (item < first || item >= set.keys.size()) continue;
        keys.push_back(set.keys[item]);
        vs.push_back(value);
        where.push_back(k);
    }
    if (keys.empty()) return results;
    std::vector<HRESULT> written = set.device->Write(keys, vs);
    written.resize(keys.size(), E_FAIL);
    for (std::size_t j = 0; j < where.size(); ++j) results[where[j]] = written[j];
    return results;
}

std::string DaSource::Describe(std::uint32_t id, HRESULT hr) const {
    const auto it = m_sets.find(id);
    if (it == m_sets.end()) {
        char code[24];
        std::snprintf(code, sizeof code, "error (0x%08X)", static_cast<unsigned>(hr));
        return code;
    }
    return Described(*it->second->device, hr);
}

}  // namespace tessel::mqtt
