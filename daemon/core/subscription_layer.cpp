// The subscription layer of a device (subscription_layer.h): DA groups per
// (rate, deadband), items counted across subscriptions, the fan-out.
#include "subscription_layer.h"

#include <algorithm>

#include "tessel/opcerror.h"
#include "tessel/toolkit/strings.h"

namespace tessel::daemon {

namespace {

// The client handle of each group's scan-time system variable: never an
// item key (keys start at 1).
constexpr OPCHANDLE kScanTimeHandle = 0;

FILETIME Now() {
    FILETIME t{};
    CoFileTimeNow(&t);
    return t;
}

Change MakeChange(std::uint32_t handle, WORD quality, HRESULT error, const FILETIME& time) {
    Change c;
    c.handle = handle;
    c.quality = quality;
    c.error = error;
    c.time = time;
    return c;
}

}  // namespace

struct SubscriptionLayer::Slot {
    int refs = 0;           // subscribers holding the item
    OPCHANDLE server = 0;   // the DA item's server handle (0: none)
    HRESULT error = S_OK;   // the AddItems result
    bool hasValue = false;  // a report of the DA item was seen
    Variant value;
    WORD quality = 0;
    FILETIME time{};
    HRESULT valueError = S_OK;
};

struct SubscriptionLayer::Subscriber {
    Subscriber(SubscriberSink* s, Group* g) : sink(s), group(g) {}
    // See the file comment; guards sink (null once closed or released).
    std::mutex deliverLock;
    SubscriberSink* sink;
    Group* const group;
    // m_routeLock: the subscriber's handles and their keys.
    std::unordered_map<std::uint32_t, ItemKey> byHandle;
    std::unordered_map<ItemKey, std::vector<std::uint32_t>> byKey;

    // Calls the sink unless it is gone; deliverLock must not be held.
    void Deliver(std::vector<Change>&& changes) {
        if (changes.empty()) return;
        std::lock_guard lock(deliverLock);
        DeliverLocked(std::move(changes));
    }
    void DeliverLocked(std::vector<Change>&& changes) {
        if (sink != nullptr && !changes.empty()) sink->OnChanges(std::move(changes));
    }
};

struct SubscriptionLayer::Group final : client::ChangeListener {
    Group(SubscriptionLayer& l, GroupKey k) : layer(l), key(k) {}
    void OnChanges(std::vector<client::ItemChange>&& changes) override {
        layer.FanOut(*this, std::move(changes));
    }

    SubscriptionLayer& layer;
    const GroupKey key;
    // change lock: the DA group, its advise and its scan-time item.
    std::unique_ptr<client::ItemGroup> da;
    std::unique_ptr<client::Subscription> advise;
    ComPtr<IOPCSyncIO> io;
    OPCHANDLE scanTime = 0;
    DWORD revised = 0;
    // m_routeLock: who holds what, and the group's IOPCSyncIO2 for reads.
    ComPtr<IOPCSyncIO2> io2;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    std::unordered_map<ItemKey, Slot> slots;
};

SubscriptionLayer::SubscriptionLayer(const ItemTable& items) : m_items(items) {}

SubscriptionLayer::~SubscriptionLayer() {
    // The owner released the layer first (device impl); what remains are
    // groups without a server.
    for (auto& [key, g] : m_groups) {
        g->advise.reset();
        g->da.reset();
    }
}

void SubscriptionLayer::MakeDaGroup(Group& g) {
    if (m_session == nullptr || g.da) return;
    auto da = std::make_unique<client::ItemGroup>(*m_session,
                                                  client::GroupOptions{.active = true,
                                                                       .rate = g.key.first,
                                                                       .deadband = g.key.second,
                                                                       .namePrefix = u"tesseld-"});
    auto advise = std::make_unique<client::Subscription>(*da, g);
    g.io = da->As<IOPCSyncIO>();
    g.revised = da->RevisedRate();
    // The group's own scan time, read by Poll: inactive, so never reported.
    const std::vector<client::ItemInfo> sys =
        da->AddItems({{u"@SystemVariable@GroupScanTime", kScanTimeHandle, VT_EMPTY, false}});
    g.scanTime = (!sys.empty() && SUCCEEDED(sys[0].error)) ? sys[0].server : 0;
    g.da = std::move(da);
    g.advise = std::move(advise);
    std::lock_guard lock(m_routeLock);
    g.io2 = g.da->As<IOPCSyncIO2>();
}

std::vector<SubscriptionLayer::Source> SubscriptionLayer::CacheSources(
    const std::vector<ItemKey>& keys) {
    std::vector<Source> out(keys.size());
    std::lock_guard lock(m_routeLock);
    for (auto& [key, g] : m_groups) {
        if (!g->io2) continue;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (out[i].io) continue;
            auto it = g->slots.find(keys[i]);
            if (it != g->slots.end() && it->second.server != 0)
                out[i] = {g->io2, it->second.server};
        }
    }
    return out;
}

void SubscriptionLayer::AddDaItems(Group& g, const std::vector<ItemKey>& keys) {
    if (keys.empty()) return;
    const FILETIME now = Now();
    std::vector<client::ItemInfo> results;
    HRESULT whole = S_OK;
    if (g.da) {
        const std::vector<std::string> ids = m_items.Ids(keys);
        std::vector<client::ItemDef> defs(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i)
            defs[i] = {ToUtf16(ids[i]), keys[i], VT_EMPTY, true};
        // The group reports each new item's value on its update thread,
        // routed already: the slots and handles were made before.
        results = g.da->AddItems(defs, &whole);
    }
    // Items the server refused (or, without a server, every item) get one
    // change now: the error, or OPC_QUALITY_NOT_CONNECTED.
    std::vector<std::pair<std::shared_ptr<Subscriber>, std::vector<Change>>> batches;
    {
        std::lock_guard lock(m_routeLock);
        for (auto& s : g.subscribers) batches.emplace_back(s, std::vector<Change>{});
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto it = g.slots.find(keys[i]);
            if (it == g.slots.end()) continue;
            Slot& slot = it->second;
            HRESULT error = S_OK;
            WORD quality = OPC_QUALITY_NOT_CONNECTED;
            if (g.da) {
                if (i < results.size() && SUCCEEDED(results[i].error)) {
                    slot.server = results[i].server;
                    slot.error = S_OK;
                    continue;
                }
                error = i < results.size() ? results[i].error : whole;
                slot.error = error;
                quality = OPC_QUALITY_BAD;
            }
            for (auto& [s, out] : batches) {
                auto h = s->byKey.find(keys[i]);
                if (h == s->byKey.end()) continue;
                for (std::uint32_t handle : h->second)
                    out.push_back(MakeChange(handle, quality, error, now));
            }
        }
    }
    for (auto& [s, out] : batches) s->Deliver(std::move(out));
}

void SubscriptionLayer::RemoveDaItems(Group& g, const std::vector<OPCHANDLE>& handles) {
    if (g.da && !handles.empty()) g.da->Remove(handles);
}

void SubscriptionLayer::FanOut(Group& g, std::vector<client::ItemChange>&& changes) {
    std::vector<std::pair<std::shared_ptr<Subscriber>, std::vector<Change>>> batches;
    {
        std::lock_guard lock(m_routeLock);
        batches.reserve(g.subscribers.size());
        for (auto& s : g.subscribers) batches.emplace_back(s, std::vector<Change>{});
        for (client::ItemChange& c : changes) {
            auto it = g.slots.find(static_cast<ItemKey>(c.client));
            if (c.client == kScanTimeHandle || it == g.slots.end()) continue;
            Slot& slot = it->second;
            slot.hasValue = true;
            slot.value = c.value;
            slot.quality = c.quality;
            slot.time = c.time;
            slot.valueError = c.error;
            for (auto& [s, out] : batches) {
                auto h = s->byKey.find(it->first);
                if (h == s->byKey.end()) continue;
                for (std::uint32_t handle : h->second) {
                    Change& d = out.emplace_back();
                    d.handle = handle;
                    d.value = c.value;
                    d.quality = c.quality;
                    d.time = c.time;
                    d.error = c.error;
                }
            }
        }
    }
    // One call per subscriber per report, in the server's order; each
    // subscriber's own lock only, so a closing one waits for its call.
    for (auto& [s, out] : batches) s->Deliver(std::move(out));
}

std::uint32_t SubscriptionLayer::Open(SubscriberSink& sink, const SubscriptionOptions& options) {
    const GroupKey key{options.rate, options.deadband};
    auto it = m_groups.find(key);
    if (it == m_groups.end()) {
        auto g = std::make_unique<Group>(*this, key);
        g->revised = options.rate;
        if (!m_released) MakeDaGroup(*g);  // throws Failure: nothing kept
        std::lock_guard lock(m_routeLock);
        it = m_groups.emplace(key, std::move(g)).first;
    }
    auto s = std::make_shared<Subscriber>(m_released ? nullptr : &sink, it->second.get());
    {
        std::lock_guard lock(m_routeLock);
        it->second->subscribers.push_back(s);
    }
    const std::uint32_t id = m_nextId++;
    m_subscribers.emplace(id, std::move(s));
    return id;
}

void SubscriptionLayer::Add(std::uint32_t id,
                            const std::vector<std::pair<ItemKey, std::uint32_t>>& items) {
    auto found = m_subscribers.find(id);
    if (found == m_subscribers.end() || items.empty()) return;
    Subscriber& s = *found->second;
    Group& g = *s.group;
    const FILETIME now = Now();
    std::vector<Change> immediate;
    std::vector<ItemKey> fresh;  // slots new to the group
    std::vector<OPCHANDLE> gone;
    std::unique_lock route(m_routeLock);
    for (const auto& [key, handle] : items) {
        // A handle given again moves to its new item.
        if (auto old = s.byHandle.find(handle); old != s.byHandle.end()) {
            const ItemKey oldKey = old->second;
            s.byHandle.erase(old);
            auto& hs = s.byKey[oldKey];
            hs.erase(std::remove(hs.begin(), hs.end(), handle), hs.end());
            if (hs.empty()) {
                s.byKey.erase(oldKey);
                DropSlotRefs(g, {oldKey}, gone);
            }
        }
        if (!m_items.Valid(key)) {
            immediate.push_back(MakeChange(handle, OPC_QUALITY_BAD, OPC_E_INVALIDHANDLE, now));
            continue;
        }
        s.byHandle[handle] = key;
        auto& hs = s.byKey[key];
        hs.push_back(handle);
        // The subscriber's first handle on the item counts it once; an item
        // new to the group becomes a DA item, which reports itself.
        if (hs.size() == 1 && g.slots[key].refs++ == 0) {
            fresh.push_back(key);
            continue;
        }
        const Slot& slot = g.slots[key];
        if (slot.hasValue) {
            Change c = MakeChange(handle, slot.quality, slot.valueError, slot.time);
            c.value = slot.value;
            immediate.push_back(std::move(c));
        } else if (!g.da) {
            immediate.push_back(MakeChange(handle, OPC_QUALITY_NOT_CONNECTED, S_OK, now));
        } else if (FAILED(slot.error)) {
            immediate.push_back(MakeChange(handle, OPC_QUALITY_BAD, slot.error, now));
        }
        // else: the DA item's first report is still to come, and routed here.
    }
    // The delivery lock before the route lock goes: a report routed after
    // this point carries newer values and must reach the sink after these.
    std::unique_lock deliver(s.deliverLock);
    route.unlock();
    s.DeliverLocked(std::move(immediate));
    deliver.unlock();
    RemoveDaItems(g, gone);
    AddDaItems(g, fresh);
}

void SubscriptionLayer::DropSlotRefs(Group& g, const std::vector<ItemKey>& keys,
                                     std::vector<OPCHANDLE>& gone) {
    for (ItemKey key : keys) {
        auto it = g.slots.find(key);
        if (it == g.slots.end()) continue;
        if (--it->second.refs > 0) continue;
        if (it->second.server != 0) gone.push_back(it->second.server);
        g.slots.erase(it);
    }
}

void SubscriptionLayer::Remove(std::uint32_t id, const std::vector<std::uint32_t>& handles) {
    auto found = m_subscribers.find(id);
    if (found == m_subscribers.end()) return;
    Subscriber& s = *found->second;
    std::vector<OPCHANDLE> gone;
    {
        std::lock_guard lock(m_routeLock);
        for (std::uint32_t handle : handles) {
            auto it = s.byHandle.find(handle);
            if (it == s.byHandle.end()) continue;
            const ItemKey key = it->second;
            s.byHandle.erase(it);
            auto& hs = s.byKey[key];
            hs.erase(std::remove(hs.begin(), hs.end(), handle), hs.end());
            if (!hs.empty()) continue;
            s.byKey.erase(key);
            DropSlotRefs(*s.group, {key}, gone);
        }
    }
    RemoveDaItems(*s.group, gone);
}

void SubscriptionLayer::Close(std::uint32_t id) {
    auto found = m_subscribers.find(id);
    if (found == m_subscribers.end()) return;
    std::shared_ptr<Subscriber> s = std::move(found->second);
    m_subscribers.erase(found);
    Group& g = *s->group;
    std::vector<OPCHANDLE> gone;
    bool empty = false;
    {
        std::lock_guard lock(m_routeLock);
        std::vector<ItemKey> keys;
        keys.reserve(s->byKey.size());
        for (const auto& [key, hs] : s->byKey) keys.push_back(key);
        DropSlotRefs(g, keys, gone);
        s->byKey.clear();
        s->byHandle.clear();
        g.subscribers.erase(std::remove(g.subscribers.begin(), g.subscribers.end(), s),
                            g.subscribers.end());
        empty = g.subscribers.empty();
    }
    if (empty) {
        // The last subscriber of the group: the DA group goes (the advise
        // first, which waits for a report in progress).
        g.advise.reset();
        g.io.Reset();
        {
            std::lock_guard lock(m_routeLock);
            g.io2.Reset();
        }
        g.da.reset();
        std::lock_guard lock(m_routeLock);
        m_groups.erase(g.key);
    } else {
        RemoveDaItems(g, gone);
    }
    // A report routed before the routes changed may be calling the sink:
    // wait for it, and let none start after.
    std::lock_guard lock(s->deliverLock);
    s->sink = nullptr;
}

std::uint32_t SubscriptionLayer::RevisedRate(std::uint32_t id) const {
    auto found = m_subscribers.find(id);
    if (found == m_subscribers.end()) return 0;
    return found->second->group->revised;
}

void SubscriptionLayer::Attach(const client::Session& session) {
    if (m_released) return;
    m_session = &session;
    for (auto& [key, g] : m_groups) {
        std::vector<ItemKey> keys;
        try {
            MakeDaGroup(*g);
        } catch (const client::Failure&) {
            // Without its DA group the items get the NOT_CONNECTED change
            // below and the group is tried again with the next server.
        }
        {
            std::lock_guard lock(m_routeLock);
            for (auto& [k, slot] : g->slots) {
                slot.server = 0;
                slot.hasValue = false;
                keys.push_back(k);
            }
        }
        AddDaItems(*g, keys);
    }
}

void SubscriptionLayer::Release() {
    m_released = true;
    for (auto& [id, s] : m_subscribers) {
        std::lock_guard lock(s->deliverLock);
        s->sink = nullptr;
    }
    for (auto& [key, g] : m_groups) {
        g->advise.reset();
        g->io.Reset();
        {
            std::lock_guard lock(m_routeLock);
            g->io2.Reset();
            for (auto& [k, slot] : g->slots) {
                slot.server = 0;
                slot.hasValue = false;
            }
        }
        g->da.reset();
        g->scanTime = 0;
        g->revised = g->key.first;
    }
    m_session = nullptr;
}

SubscriptionLayer::Stats SubscriptionLayer::Poll() {
    Stats stats;
    for (auto& [key, g] : m_groups) {
        if (!g->da) continue;
        ++stats.groups;
        bool hasItems = false;
        {
            std::lock_guard lock(m_routeLock);
            hasItems = !g->slots.empty();
        }
        if (hasItems && g->revised > 0) stats.scansPerSecond += 1000.0 / g->revised;
        if (g->scanTime == 0 || !g->io) continue;
        const client::ReadResult r = client::SyncRead(g->io.Get(), OPC_DS_DEVICE, {g->scanTime});
        if (FAILED(r.hr) || r.states.empty() || FAILED(r.states[0].error)) continue;
        Variant ms;
        if (SUCCEEDED(VariantChangeType(&ms, &r.states[0].value, 0, VT_R8)))
            stats.lastScanMs = std::max(stats.lastScanMs, ms.dblVal);
    }
    return stats;
}

}  // namespace tessel::daemon
