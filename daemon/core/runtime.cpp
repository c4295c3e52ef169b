// The runtime (runtime.h): the device thread and the devices it starts,
// watches, retries and releases.
//
// One thread, the device thread, joins the multithreaded apartment and
// makes and destroys every device's session (a session is made and
// destroyed on one thread).  It runs the commands posted to it (Apply, the
// shutdown) and, between them, each device when it is due: a device
// without a server is started (load, properties, connect without waiting:
// the server's connect thread retries a link that is down), again after a
// back-off when that failed (retryFirst doubling to retryMax); a device
// with a server has its link and health polled, at once after the start
// and then at growing steps up to pollPeriod, so that a link that comes up
// a moment after the start is seen then.
//
// The schedule runs on options.clock when one is given (tests move it).
//
// m_lock guards the entries, the command queue, the listeners and the stop
// flag.  It is held only to copy in or out: never across a server call, a
// command or a listener call.  The entries change only on the device
// thread; other threads read them under the lock.
#include "tessel/daemon/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "device_impl.h"

namespace tessel::daemon {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kFirstPoll{20};
}  // namespace

struct Runtime::Impl {
    struct Entry {
        std::shared_ptr<Device> device;
        Device::Impl* impl = nullptr;  // device's own
        Clock::time_point due;
        std::chrono::milliseconds backoff{0};
        std::chrono::milliseconds pollStep{0};
        bool tried = false;
        LinkState told = LinkState::kStarting;  // the state listeners last heard
    };

    explicit Impl(RuntimeOptions o) : options(std::move(o)) {}
    Clock::time_point Now() const { return options.clock ? options.clock->Now() : Clock::now(); }
    void Run();
    void Work(Entry& e);  // device thread, m_lock not held
    void Tell(const std::string& name, LinkState state);
    void Post(std::function<void()> command);  // runs it on the device thread, waits
    Entry NewEntry(std::shared_ptr<Device> device) const;

    const RuntimeOptions options;
    mutable std::mutex lock;  // see the file comment
    std::condition_variable wake;
    std::condition_variable startedCv;
    std::vector<Entry> entries;
    std::deque<std::function<void()>> commands;
    std::vector<StateListener> listeners;
    bool stop = false;
    std::thread thread;
    std::thread::id threadId;
};

namespace {
// Names of a device list are its devices' keys: each one once.
void CheckNames(const std::vector<DeviceSettings>& devices) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].name.empty()) throw std::invalid_argument("a device needs a name");
        for (std::size_t j = 0; j < i; ++j) {
            if (devices[j].name == devices[i].name)
                throw std::invalid_argument("device name " + devices[i].name + " is used twice");
        }
    }
}
}  // namespace

std::shared_ptr<Device> Runtime::MakeDevice(const DeviceSettings& settings) {
    return std::shared_ptr<Device>(new Device(std::make_shared<Device::Impl>(settings)));
}

Runtime::Impl::Entry Runtime::Impl::NewEntry(std::shared_ptr<Device> device) const {
    Entry e;
    e.impl = device->m_impl.get();
    e.device = std::move(device);
    e.due = Now();
    e.backoff = options.retryFirst;
    e.pollStep = kFirstPoll;
    return e;
}

void Runtime::Impl::Tell(const std::string& name, LinkState state) {
    std::vector<StateListener> copy;
    {
        std::lock_guard lk(lock);
        copy = listeners;
    }
    for (const StateListener& l : copy) l(name, state);
}

void Runtime::Impl::Work(Entry& e) {
    Device::Impl& d = *e.impl;
    const auto now = Now();
    LinkState state = d.Link();
    if (state == LinkState::kStarting || state == LinkState::kFailed) {
        try {
            auto session = std::make_unique<client::Session>(d.settings.session,
                                                             client::Session::Driver::kLoadOnly);
            // Without waiting for the link: the server's connect thread
            // keeps trying one that is down.
            session->Check(session->Admin()->ConnectDriver(TRUE), "connecting the driver");
            const bool up = session->DriverConnected();
            d.Attach(std::move(session), up);
            state = d.Link();
            e.backoff = options.retryFirst;
            e.pollStep = kFirstPoll;
            e.due = Now() + e.pollStep;
        } catch (const client::Failure& f) {
            d.SetFailed(f.what(), f.Code());
            state = LinkState::kFailed;
        } catch (const std::exception& x) {
            d.SetFailed(x.what(), E_FAIL);
            state = LinkState::kFailed;
        }
        if (state == LinkState::kFailed) {
            e.due = now + e.backoff;
            e.backoff = std::min(e.backoff * 2, options.retryMax);
        }
    } else {
        state = d.PollHealth();
        e.pollStep = std::min(e.pollStep * 2, options.pollPeriod);
        e.due = Now() + e.pollStep;
    }
    bool first = false;
    bool changed = false;
    {
        std::lock_guard lk(lock);
        first = !e.tried;
        e.tried = true;
        changed = state != e.told;
        e.told = state;
    }
    if (first) startedCv.notify_all();
    if (changed) Tell(d.settings.name, state);
}

void Runtime::Impl::Run() {
    client::Apartment apartment;  // the sessions' apartment, for the thread's life
    std::unique_lock lk(lock);
    for (;;) {
        if (!commands.empty()) {
            std::function<void()> command = std::move(commands.front());
            commands.pop_front();
            lk.unlock();
            command();
            lk.lock();
            continue;
        }
        if (stop) break;
        const auto now = Now();
        Entry* due = nullptr;
        auto next = Clock::time_point::max();
        for (Entry& e : entries) {
            if (e.due <= now) {
                due = &e;
                break;
            }
            next = std::min(next, e.due);
        }
        if (due != nullptr) {
            // Entries change only on this thread: the pointer stays good.
            lk.unlock();
            Work(*due);
            lk.lock();
            continue;
        }
        if (options.clock) {
            options.clock->Wait(lk, wake, next);
        } else if (next == Clock::time_point::max()) {
            wake.wait(lk);
        } else {
            wake.wait_until(lk, next);
        }
    }
    std::vector<Entry> all = std::move(entries);
    entries.clear();
    lk.unlock();
    for (auto it = all.rbegin(); it != all.rend(); ++it) it->impl->Release();
}

void Runtime::Impl::Post(std::function<void()> command) {
    bool here = false;
    {
        std::lock_guard lk(lock);
        here = std::this_thread::get_id() == threadId;
    }
    if (here) {
        command();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
        std::lock_guard lk(lock);
        commands.push_back([&] {
            try {
                command();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
    }
    wake.notify_all();
    finished.get();
}

Runtime::Runtime(const std::vector<DeviceSettings>& devices, RuntimeOptions options)
    : m_impl(std::make_unique<Impl>(options)) {
    CheckNames(devices);
    for (const DeviceSettings& s : devices)
        m_impl->entries.push_back(m_impl->NewEntry(MakeDevice(s)));
    std::lock_guard lk(m_impl->lock);
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->Run(); });
    m_impl->threadId = m_impl->thread.get_id();
}

Runtime::~Runtime() {
    {
        std::lock_guard lk(m_impl->lock);
        m_impl->stop = true;
    }
    m_impl->wake.notify_all();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

bool Runtime::WaitStarted(std::chrono::milliseconds timeout) {
    std::unique_lock lk(m_impl->lock);
    return m_impl->startedCv.wait_for(lk, timeout, [&] {
        return std::all_of(m_impl->entries.begin(), m_impl->entries.end(),
                           [](const Impl::Entry& e) { return e.tried; });
    });
}

std::vector<std::shared_ptr<Device>> Runtime::Devices() const {
    std::lock_guard lk(m_impl->lock);
    std::vector<std::shared_ptr<Device>> out;
    out.reserve(m_impl->entries.size());
    for (const Impl::Entry& e : m_impl->entries) out.push_back(e.device);
    return out;
}

std::shared_ptr<Device> Runtime::Find(const std::string& name) const {
    std::lock_guard lk(m_impl->lock);
    for (const Impl::Entry& e : m_impl->entries) {
        if (e.device->Name() == name) return e.device;
    }
    return nullptr;
}

void Runtime::OnStateChange(StateListener listener) {
    std::lock_guard lk(m_impl->lock);
    m_impl->listeners.push_back(std::move(listener));
}

ReloadResult Runtime::Apply(const std::vector<DeviceSettings>& devices) {
    CheckNames(devices);
    ReloadResult result;
    m_impl->Post([&] {
        // On the device thread: the entries are this thread's to change.
        std::vector<Impl::Entry> old;
        {
            std::lock_guard lk(m_impl->lock);
            old = m_impl->entries;
        }
        std::vector<Impl::Entry> next;
        std::vector<Device::Impl*> release;
        for (const DeviceSettings& s : devices) {
            auto it = std::find_if(old.begin(), old.end(), [&](const Impl::Entry& e) {
                return e.device->Name() == s.name;
            });
            if (it != old.end() && it->device->Settings() == s) {
                next.push_back(*it);
                result.kept.push_back(s.name);
                continue;
            }
            if (it != old.end()) {
                release.push_back(it->impl);
                result.changed.push_back(s.name);
            } else {
                result.added.push_back(s.name);
            }
            next.push_back(m_impl->NewEntry(MakeDevice(s)));
        }
        for (const Impl::Entry& e : old) {
            const bool stays =
                std::any_of(devices.begin(), devices.end(),
                            [&](const DeviceSettings& s) { return s.name == e.device->Name(); });
            if (!stays) {
                release.push_back(e.impl);
                result.removed.push_back(e.device->Name());
            }
        }
        for (Device::Impl* d : release) d->Release();
        std::lock_guard lk(m_impl->lock);
        m_impl->entries = std::move(next);
    });
    m_impl->startedCv.notify_all();
    return result;
}

}  // namespace tessel::daemon
