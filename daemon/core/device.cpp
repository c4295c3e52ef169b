// Device (device.h): the item keys and the I/O group, reads and writes,
// the server's attach and release on the device thread, health, and the
// Subscription front of the subscription layer (subscription_layer.h).
#include <unordered_set>

#include "device_impl.h"
#include "tessel/client/failure.h"
#include "tessel/client/task_array.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/strings.h"

namespace tessel::daemon {

const char* LinkStateName(LinkState s) {
    switch (s) {
        case LinkState::kStarting:
            return "starting";
        case LinkState::kUp:
            return "up";
        case LinkState::kDown:
            return "down";
        case LinkState::kFailed:
            return "failed";
    }
    return "failed";
}

bool DeviceSettings::operator==(const DeviceSettings& o) const {
    return name == o.name && session.driver == o.session.driver &&
           session.config == o.session.config && session.sets == o.session.sets &&
           session.clientName == o.session.clientName && items == o.items;
}

// ---------------------------------------------------------------- Impl

namespace {
// The text of a link that is down, cleared when it comes up (other
// errors stay the last error).
constexpr const char* kLinkDown = "the driver's link is down";
}  // namespace

Device::Impl::Impl(DeviceSettings s) : settings(std::move(s)) {}

Device::Impl::~Impl() {
    // The runtime released the device on its thread; this only tidies a
    // device that never had a server.
    std::lock_guard lock(changeLock);
    layer.Release();
    ioGroup.reset();
    session.reset();
}

Device::Impl::Io Device::Impl::Snapshot() const {
    std::lock_guard lock(stateLock);
    return io;
}

LinkState Device::Impl::Link() const {
    std::lock_guard lock(stateLock);
    return health.link;
}

void Device::Impl::RegisterLocked(const std::vector<ItemKey>& keys) {
    std::vector<ItemKey> todo;
    for (ItemKey key : keys) {
        // Another caller may have added it since it was interned.
        if (items.Records({key})[0].io == 0) todo.push_back(key);
    }
    if (todo.empty()) return;
    if (!ioGroup) {
        const HRESULT failure = Snapshot().failure;
        client::ItemInfo none;
        none.error = failure;
        for (ItemKey key : todo) items.SetResult(key, none);
        return;
    }
    const std::vector<std::string> ids = items.Ids(todo);
    std::vector<client::ItemDef> defs(todo.size());
    for (std::size_t i = 0; i < todo.size(); ++i)
        defs[i] = {ToUtf16(ids[i]), todo[i], VT_EMPTY, false};
    const std::vector<client::ItemInfo> results = ioGroup->AddItems(defs);
    for (std::size_t i = 0; i < todo.size() && i < results.size(); ++i)
        items.SetResult(todo[i], results[i]);
}

void Device::Impl::Attach(std::unique_ptr<client::Session> s, bool linkUp) {
    std::lock_guard lock(changeLock);
    if (released) return;  // s goes here, on the device thread
    auto group = std::make_unique<client::ItemGroup>(
        *s, client::GroupOptions{.active = false, .namePrefix = u"tesseld-io-"});
    Io fresh;
    fresh.server = s->Server();
    fresh.sync = group->As<IOPCSyncIO>();
    fresh.failure = S_OK;
    ioGroup = std::move(group);
    session = std::move(s);
    RegisterLocked(items.AllKeys());
    layer.Attach(*session);
    std::lock_guard state(stateLock);
    io = std::move(fresh);
    health.link = linkUp ? LinkState::kUp : LinkState::kDown;
    if (!linkUp) health.lastError = kLinkDown;
}

void Device::Impl::SetFailed(const std::string& why, HRESULT code) {
    items.ClearServer(code);
    std::lock_guard state(stateLock);
    io = Io{};
    io.failure = code;
    health.link = LinkState::kFailed;
    health.lastError = why;
    health.groups = 0;
}

void Device::Impl::Release() {
    std::lock_guard lock(changeLock);
    released = true;
    layer.Release();
    ioGroup.reset();
    {
        std::lock_guard state(stateLock);
        io = Io{};
        io.failure = E_FAIL;
        health.link = LinkState::kFailed;
        health.lastError = "the device was removed";
        health.groups = 0;
    }
    items.ClearServer(E_FAIL);
    session.reset();
}

LinkState Device::Impl::PollHealth() {
    std::lock_guard lock(changeLock);
    if (!session) return Link();
    const bool up = session->DriverConnected();
    const SubscriptionLayer::Stats stats = layer.Poll();
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - lastPoll).count();
    lastPoll = now;
    const double reads = static_cast<double>(deviceReads.exchange(0));
    std::lock_guard state(stateLock);
    const LinkState before = health.link;
    health.link = up ? LinkState::kUp : LinkState::kDown;
    if (!up && before == LinkState::kUp) health.lastError = kLinkDown;
    if (up && health.lastError == kLinkDown) health.lastError.clear();
    health.lastScanMs = stats.lastScanMs;
    health.groups = stats.groups;
    health.readsPerSecond = stats.scansPerSecond + (seconds > 0 ? reads / seconds : 0);
    return health.link;
}

// ---------------------------------------------------------------- Device

namespace {

// IOPCSyncIO2::ReadMaxAge of handles into out[where[i]].
void ReadMaxAgeInto(IOPCSyncIO2* io, std::vector<OPCHANDLE> handles, std::uint32_t maxAgeMs,
                    std::vector<ItemValue>& out, const std::vector<std::size_t>& where) {
    std::vector<DWORD> ages(handles.size(), maxAgeMs);
    client::TaskArray<VARIANT> values;
    client::TaskArray<WORD> qualities;
    client::TaskArray<FILETIME> times;
    client::TaskArray<HRESULT> errors;
    const HRESULT hr =
        io->ReadMaxAge(static_cast<DWORD>(handles.size()), handles.data(), ages.data(),
                       values.put(), qualities.put(), times.put(), errors.put());
    for (std::size_t j = 0; j < where.size(); ++j) {
        ItemValue& v = out[where[j]];
        if (FAILED(hr)) {
            v.error = hr;
            continue;
        }
        if (values) {
            v.value = values[j];
            VariantClear(&values[j]);
        }
        if (qualities) v.quality = qualities[j];
        if (times) v.time = times[j];
        if (errors) v.error = errors[j];
    }
}

}  // namespace

Device::Device(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

const DeviceSettings& Device::Settings() const {
    return m_impl->settings;
}

DeviceHealth Device::Health() const {
    DeviceHealth h;
    {
        std::lock_guard lock(m_impl->stateLock);
        h = m_impl->health;
    }
    h.items = static_cast<std::uint32_t>(m_impl->items.Size());
    return h;
}

ComPtr<IOPCServer> Device::Server() const {
    return m_impl->Snapshot().server;
}

std::string Device::ErrorText(HRESULT hr) const {
    return client::ErrorText(Server().Get(), hr);
}

// Under the change lock: the session pointer is the device thread's to
// replace, and the call is as short as the browses the lock also covers.
void Device::SetDriverProperty(const std::string& name, const std::string& value) {
    std::lock_guard lock(m_impl->changeLock);
    if (!m_impl->session) throw client::Failure(Name() + ": the device has no server", E_FAIL);
    m_impl->session->SetDriverProperty(name, value);
}

void Device::UnloadDriver() {
    std::lock_guard lock(m_impl->changeLock);
    if (!m_impl->session) throw client::Failure(Name() + ": the device has no server", E_FAIL);
    m_impl->session->UnloadDriver();
}

std::vector<std::string> Device::ServedItems() {
    std::vector<std::string> out;
    {
        std::lock_guard lock(m_impl->changeLock);
        if (m_impl->session) {
            auto browse =
                ComPtr<IOPCServer>(m_impl->session->Server()).As<IOPCBrowseServerAddressSpace>();
            ComPtr<IEnumString> names;
            if (browse &&
                SUCCEEDED(browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, names.put())) &&
                names) {
                for (const std::u16string& id : client::AllStrings(names.Get()))
                    out.push_back(ToUtf8(id));
            }
        }
    }
    std::unordered_set<std::string> seen(out.begin(), out.end());
    for (const std::string& id : m_impl->settings.items) {
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

client::BranchContents Device::Browse(const std::vector<std::u16string>& path) {
    std::lock_guard lock(m_impl->changeLock);
    if (!m_impl->session)
        throw client::Failure("browse: the device has no server", m_impl->Snapshot().failure);
    auto browse = ComPtr<IOPCServer>(m_impl->session->Server()).As<IOPCBrowseServerAddressSpace>();
    if (!browse) throw client::Failure("browse: not available in this build", E_NOINTERFACE);
    return client::ListBranch(browse.Get(), *m_impl->session, path);
}

std::vector<ItemInfo> Device::Register(const std::vector<std::string>& ids) {
    std::vector<ItemKey> added;
    const std::vector<ItemKey> keys = m_impl->items.Intern(ids, added);
    if (!added.empty()) {
        std::lock_guard lock(m_impl->changeLock);
        if (!m_impl->released) m_impl->RegisterLocked(added);
    }
    const std::vector<ItemRecord> records = m_impl->items.Records(keys);
    std::vector<ItemInfo> out(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out[i].key = keys[i];
        out[i].id = records[i].id;
        out[i].canonical = records[i].canonical;
        out[i].rights = records[i].rights;
        out[i].error = records[i].error;
    }
    return out;
}

std::vector<ItemValue> Device::Read(const std::vector<ItemKey>& keys, std::uint32_t maxAgeMs) {
    std::vector<ItemValue> out(keys.size());
    const Impl::Io io = m_impl->Snapshot();
    const std::vector<ItemRecord> records = m_impl->items.Records(keys);
    std::vector<OPCHANDLE> handles;
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out[i].quality = OPC_QUALITY_BAD;
        if (!io.sync) {
            out[i].quality = OPC_QUALITY_NOT_CONNECTED;
            out[i].error =
                records[i].error == OPC_E_INVALIDHANDLE ? OPC_E_INVALIDHANDLE : io.failure;
        } else if (records[i].io == 0) {
            out[i].error = FAILED(records[i].error) ? records[i].error : E_FAIL;
        } else {
            handles.push_back(records[i].io);
            where.push_back(i);
        }
    }
    if (handles.empty()) return out;
    // maxAge > 0: the items an active DA group of the layer holds are read
    // through that group, whose cache the server keeps fresh (the I/O group
    // is inactive, so its reads always go to the device).
    if (maxAgeMs > 0) {
        std::vector<ItemKey> subset(where.size());
        for (std::size_t j = 0; j < where.size(); ++j) subset[j] = keys[where[j]];
        const auto sources = m_impl->layer.CacheSources(subset);
        std::vector<OPCHANDLE> rest;
        std::vector<std::size_t> restWhere;
        for (std::size_t j = 0; j < where.size(); ++j) {
            if (!sources[j].io) {
                rest.push_back(handles[j]);
                restWhere.push_back(where[j]);
                continue;
            }
            // One call per item's group: few groups, and most reads ask
            // for items of one.
            ReadMaxAgeInto(sources[j].io.Get(), {sources[j].handle}, maxAgeMs, out, {where[j]});
            // The DA item (or its group) may have gone since it was looked
            // up, when its last subscriber left: the device answers then.
            const HRESULT e = out[where[j]].error;
            if (e == OPC_E_INVALIDHANDLE || e == E_FAIL) {
                out[where[j]] = ItemValue{};
                out[where[j]].quality = OPC_QUALITY_BAD;
                rest.push_back(handles[j]);
                restWhere.push_back(where[j]);
            }
        }
        handles = std::move(rest);
        where = std::move(restWhere);
        if (handles.empty()) return out;
    }
    ++m_impl->deviceReads;
    client::ReadResult r = client::SyncRead(io.sync.Get(), OPC_DS_DEVICE, handles);
    for (std::size_t j = 0; j < where.size() && j < r.states.size(); ++j) {
        ItemValue& v = out[where[j]];
        v.value = std::move(r.states[j].value);
        v.quality = r.states[j].quality;
        v.time = r.states[j].time;
        v.error = r.states[j].error;
    }
    return out;
}

std::vector<HRESULT> Device::Write(const std::vector<ItemKey>& keys,
                                   const std::vector<Variant>& values) {
    if (values.size() != keys.size()) return std::vector<HRESULT>(keys.size(), E_INVALIDARG);
    std::vector<HRESULT> out(keys.size(), S_OK);
    const Impl::Io io = m_impl->Snapshot();
    const std::vector<ItemRecord> records = m_impl->items.Records(keys);
    std::vector<OPCHANDLE> handles;
    std::vector<VARIANT> raw;  // views of the caller's values (owned there)
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!io.sync) {
            out[i] = records[i].error == OPC_E_INVALIDHANDLE ? OPC_E_INVALIDHANDLE : io.failure;
        } else if (records[i].io == 0) {
            out[i] = FAILED(records[i].error) ? records[i].error : E_FAIL;
        } else {
            handles.push_back(records[i].io);
            raw.push_back(static_cast<const VARIANT&>(values[i]));
            where.push_back(i);
        }
    }
    if (handles.empty()) return out;
    const std::vector<HRESULT> errors = client::SyncWrite(io.sync.Get(), handles, raw);
    for (std::size_t j = 0; j < where.size() && j < errors.size(); ++j) out[where[j]] = errors[j];
    return out;
}

// ---------------------------------------------------------- Subscription

Subscription::Subscription(Device& device, SubscriberSink& sink, SubscriptionOptions options)
    : m_device(device.m_impl) {
    std::lock_guard lock(m_device->changeLock);
    m_id = m_device->layer.Open(sink, options);
}

Subscription::~Subscription() {
    std::lock_guard lock(m_device->changeLock);
    m_device->layer.Close(m_id);
}

void Subscription::Add(const std::vector<std::pair<ItemKey, std::uint32_t>>& items) {
    std::lock_guard lock(m_device->changeLock);
    m_device->layer.Add(m_id, items);
}

void Subscription::Remove(const std::vector<std::uint32_t>& handles) {
    std::lock_guard lock(m_device->changeLock);
    m_device->layer.Remove(m_id, handles);
}

std::uint32_t Subscription::RevisedRate() const {
    std::lock_guard lock(m_device->changeLock);
    return m_device->layer.RevisedRate(m_id);
}

}  // namespace tessel::daemon
