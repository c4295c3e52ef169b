// The runtime: devices started on its thread, a failed one reported and
// retried without stopping the others, link changes told, reloads that
// keep what did not change.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "daemon_fixture.h"

namespace tessel::test {
namespace {

using daemon::LinkState;

// Records the listener's calls.
class StateLog {
  public:
    void Attach(daemon::Runtime& rt) {
        rt.OnStateChange([this](const std::string& name, LinkState s) {
            std::lock_guard lock(m_lock);
            m_seen.emplace_back(name, s);
            m_changed.notify_all();
        });
    }
    bool WaitFor(const std::string& name, LinkState s) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(m_seen.begin(), m_seen.end(), std::pair{name, s}) != m_seen.end();
        });
    }

  private:
    std::mutex m_lock;  // guards m_seen
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, LinkState>> m_seen;
};

class RuntimeTest : public DaemonTest {};

// A clock of the device thread's schedule that moves only when the test
// says so.  Settle() waits until the thread waits for a time the clock has
// not reached: everything due by now has run.
class ManualRuntimeClock : public daemon::RuntimeClock {
  public:
    TimePoint Now() override {
        std::lock_guard lock(m_lock);
        return m_now;
    }
    void Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              TimePoint until) override {
        {
            std::lock_guard own(m_lock);
            m_idle = until > m_now;
        }
        // Looks at the manual time again soon (it moves without a notice).
        cv.wait_for(lock, std::chrono::milliseconds(1));
        std::lock_guard own(m_lock);
        m_idle = false;
    }
    // Moves to `ms` after the start and waits until what is due has run.
    bool SettleAt(long ms) {
        {
            std::lock_guard lock(m_lock);
            m_now = TimePoint{} + std::chrono::milliseconds(ms);
            m_idle = false;
        }
        return Eventually([&] {
            std::lock_guard lock(m_lock);
            return m_idle;
        });
    }

  private:
    std::mutex m_lock;  // guards m_now and m_idle
    TimePoint m_now{};
    bool m_idle = false;
};

TEST_F(RuntimeTest, FailedDeviceIsReportedAndTheOthersServe) {
    daemon::DeviceSettings bad;
    bad.name = "Broken";
    bad.session.driver = "Tessel.NoSuchDriver";
    daemon::Runtime rt({SimDevice("Good"), bad}, Fast());
    ASSERT_TRUE(rt.WaitStarted(std::chrono::seconds(10)));
    auto broken = rt.Find("Broken");
    auto good = rt.Find("Good");
    ASSERT_TRUE(broken && good);
    const daemon::DeviceHealth h = broken->Health();
    EXPECT_EQ(h.link, LinkState::kFailed);
    EXPECT_NE(h.lastError.find("Tessel.NoSuchDriver"), std::string::npos) << h.lastError;
    EXPECT_FALSE(broken->Server());
    // Keys are handed out all the same, with the failure; reads answer
    // not connected, subscribers get one change of that quality.
    const auto info = broken->Register({"R1"});
    EXPECT_NE(info[0].key, 0U);
    EXPECT_TRUE(FAILED(info[0].error));
    const auto v = broken->Read({info[0].key}, 0);
    EXPECT_EQ(v[0].quality, OPC_QUALITY_NOT_CONNECTED);
    EXPECT_EQ(v[0].error, info[0].error);
    EXPECT_TRUE(FAILED(broken->Write({info[0].key}, {Variant(short{1})})[0]));
    RecordingSink sink;
    daemon::Subscription s(*broken, sink, {.rate = 50});
    s.Add({{info[0].key, 4}});
    ASSERT_EQ(sink.Changes().size(), 1U);
    EXPECT_EQ(sink.Changes()[0].quality, OPC_QUALITY_NOT_CONNECTED);
    // Tried again and again without touching the other device.
    ASSERT_TRUE(Eventually([&] { return good->Health().link == LinkState::kUp; }));
    const auto key = good->Register({"R1"})[0].key;
    EXPECT_EQ(good->Write({key}, {Variant(short{12})})[0], S_OK);
    EXPECT_EQ(RecordingSink::AsDouble(good->Read({key}, 0)[0].value), 12);
    EXPECT_EQ(rt.Devices().size(), 2U);
    EXPECT_EQ(rt.Devices()[0]->Name(), "Good");
}

TEST_F(RuntimeTest, FailedDeviceIsRetriedAndItsSubscribersServedWhenItComes) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tessel-daemon-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "late.cfg").string();
    std::filesystem::remove(file);
    daemon::DeviceSettings d = SimDevice("Late");
    d.session.config = file;  // missing at the start
    StateLog log;  // outlives the runtime, whose thread calls it
    daemon::Runtime rt({d}, Fast());
    log.Attach(rt);
    ASSERT_TRUE(rt.WaitStarted(std::chrono::seconds(10)));
    auto dev = rt.Find("Late");
    ASSERT_EQ(dev->Health().link, LinkState::kFailed);
    EXPECT_NE(dev->Health().lastError.find("late.cfg"), std::string::npos)
        << dev->Health().lastError;
    const auto key = dev->Register({"R3"})[0].key;
    RecordingSink sink;
    daemon::Subscription s(*dev, sink, {.rate = 50});
    s.Add({{key, 1}});
    ASSERT_EQ(sink.Changes().size(), 1U);
    EXPECT_EQ(sink.Changes()[0].quality, OPC_QUALITY_NOT_CONNECTED);

    std::ofstream(file) << "[driver]\nprogID=Tessel.SimDriver.1\n";
    ASSERT_TRUE(log.WaitFor("Late", LinkState::kUp));
    // The same key and the same subscription, now on the server.
    ASSERT_EQ(dev->Write({key}, {Variant(short{33})})[0], S_OK);
    EXPECT_TRUE(sink.WaitValue(1, 33));
    EXPECT_EQ(dev->Register({"R3"})[0].key, key);
    EXPECT_EQ(dev->Register({"R3"})[0].error, S_OK);
    std::filesystem::remove_all(dir);
}

TEST_F(RuntimeTest, RetriesBackOffFromOneSecondDoublingToAMinute) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tessel-daemon-backoff-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<daemon::DeviceSettings> devices;
    for (const char* name : {"Soon", "Later"}) {
        daemon::DeviceSettings d = SimDevice(name);
        d.session.config = (dir / (std::string(name) + ".cfg")).string();
        std::filesystem::remove(d.session.config);
        devices.push_back(d);
    }
    auto clock = std::make_shared<ManualRuntimeClock>();
    daemon::Runtime rt(devices, {.clock = clock});          // the periods as deployed
    ASSERT_TRUE(rt.WaitStarted(std::chrono::seconds(10)));  // tried at 0 s
    auto soon = rt.Find("Soon");
    auto later = rt.Find("Later");
    const auto write = [&](const daemon::DeviceSettings& d) {
        std::ofstream(d.session.config) << "[driver]\nprogID=Tessel.SimDriver.1\n";
    };
    // Tried at 1 s, then 2 s later: a file written in between is taken at 3 s.
    ASSERT_TRUE(clock->SettleAt(999));
    ASSERT_TRUE(clock->SettleAt(1000));
    write(devices[0]);
    ASSERT_TRUE(clock->SettleAt(2999));
    EXPECT_FALSE(soon->Server());
    ASSERT_TRUE(clock->SettleAt(3000));
    EXPECT_TRUE(soon->Server());
    // Then 4, 8, 16, 32 s; 64 s is capped to 60: after 63 s the next is at 123 s.
    for (long at : {7000L, 15000L, 31000L, 63000L}) ASSERT_TRUE(clock->SettleAt(at));
    write(devices[1]);
    ASSERT_TRUE(clock->SettleAt(122999));
    EXPECT_FALSE(later->Server());
    EXPECT_EQ(later->Health().link, LinkState::kFailed);
    ASSERT_TRUE(clock->SettleAt(123000));
    EXPECT_TRUE(later->Server());
    std::filesystem::remove_all(dir);
}

// The last quality each handle was given.
std::map<std::uint32_t, WORD> LastQualities(const std::vector<daemon::Change>& changes) {
    std::map<std::uint32_t, WORD> last;
    for (const daemon::Change& c : changes) last[c.handle] = c.quality;
    return last;
}

TEST_F(RuntimeTest, LinkDownAndUpAreToldAndEveryWatchedItemGoesNotConnected) {
    StateLog log;  // outlives the runtime, whose thread calls it
    daemon::Runtime rt({SimDevice("Flaky", {"Online=FALSE"})}, Fast());
    log.Attach(rt);
    ASSERT_TRUE(rt.WaitStarted(std::chrono::seconds(10)));
    auto dev = rt.Find("Flaky");
    // The server object is there; the driver's link is down.
    EXPECT_EQ(dev->Health().link, LinkState::kDown);
    ASSERT_TRUE(dev->Server());
    const auto items = dev->Register({"R1", "R2"});
    RecordingSink sink;
    daemon::Subscription s(*dev, sink, {.rate = 50});
    s.Add({{items[0].key, 1}, {items[1].key, 2}});
    ASSERT_TRUE(sink.WaitFor([](const auto& cs) { return !cs.empty(); }));
    EXPECT_NE(sink.Changes()[0].quality & 0xC0, OPC_QUALITY_GOOD);
    Variant none;
    ASSERT_EQ(DriverProperty(*dev, "Online", &none, "TRUE"), S_OK);
    ASSERT_TRUE(log.WaitFor("Flaky", LinkState::kUp));
    EXPECT_TRUE(sink.WaitFor([](const auto& cs) {
        const auto last = LastQualities(cs);
        return last.size() == 2 && last.at(1) == OPC_QUALITY_GOOD && last.at(2) == OPC_QUALITY_GOOD;
    }));
    // R2 fails first, as a read does when the connection breaks: the server
    // reports a device failure, and turns it not connected in its cache
    // without a report once the link is down.  The subscribers see both
    // items not connected.
    ASSERT_EQ(DriverProperty(*dev, "FailItems", &none, "R2"), S_OK);
    ASSERT_TRUE(sink.WaitFor(
        [](const auto& cs) { return LastQualities(cs)[2] == OPC_QUALITY_DEVICE_FAILURE; }));
    ASSERT_EQ(DriverProperty(*dev, "Online", &none, "FALSE"), S_OK);
    EXPECT_TRUE(log.WaitFor("Flaky", LinkState::kDown));
    EXPECT_TRUE(sink.WaitFor([](const auto& cs) {
        const auto last = LastQualities(cs);
        return last.at(1) == OPC_QUALITY_NOT_CONNECTED && last.at(2) == OPC_QUALITY_NOT_CONNECTED;
    })) << "last qualities: 0x"
        << std::hex << LastQualities(sink.Changes())[1] << ", 0x"
        << LastQualities(sink.Changes())[2];
}

TEST_F(RuntimeTest, HealthReportsScansAndReads) {
    // Every driver read sleeps 20 ms: each scan of the group takes as long.
    daemon::Runtime rt({SimDevice("Slow", {"Latency=20"})}, Fast());
    ASSERT_TRUE(rt.WaitStarted(std::chrono::seconds(10)));
    auto dev = rt.Find("Slow");
    const auto keys = dev->Register({"R1", "R2"});
    RecordingSink sink;
    daemon::Subscription s(*dev, sink, {.rate = 100});
    s.Add({{keys[0].key, 1}, {keys[1].key, 2}});
    ASSERT_TRUE(Eventually([&] {
        const daemon::DeviceHealth h = dev->Health();
        return h.link == LinkState::kUp && h.groups == 1 && h.lastScanMs >= 20;
    })) << dev->Health().lastScanMs;
    const daemon::DeviceHealth h = dev->Health();
    EXPECT_EQ(h.items, 2U);
    // One group scanning every 100 ms.
    EXPECT_GE(h.readsPerSecond, 10.0);
    EXPECT_LT(h.readsPerSecond, 20.0);
    EXPECT_EQ(h.lastError, "");
}

TEST_F(RuntimeTest, ApplyKeepsAnUnchangedDeviceDelivering) {
    daemon::Runtime rt({SimDevice("Keep"), SimDevice("Drop"), SimDevice("Edit")}, Fast());
    ASSERT_TRUE(rt.WaitStarted(std::chrono::seconds(10)));
    auto keep = rt.Find("Keep");
    auto drop = rt.Find("Drop");
    ASSERT_TRUE(Eventually([&] { return keep->Health().link == LinkState::kUp; }));
    const auto key = keep->Register({"R4"})[0].key;
    RecordingSink kept, dropped;
    daemon::Subscription sk(*keep, kept, {.rate = 50});
    sk.Add({{key, 1}});
    const auto dropKey = drop->Register({"C1"})[0].key;
    auto sd = std::make_unique<daemon::Subscription>(*drop, dropped,
                                                     daemon::SubscriptionOptions{.rate = 10});
    sd->Add({{dropKey, 1}});
    ASSERT_TRUE(dropped.WaitFor([](const auto& cs) { return !cs.empty(); }));
    const ComPtr<IOPCServer> server = keep->Server();

    const daemon::ReloadResult r =
        rt.Apply({SimDevice("Keep"), SimDevice("Edit", {"BlockSize=8"}), SimDevice("New")});
    EXPECT_EQ(r.kept, std::vector<std::string>{"Keep"});
    EXPECT_EQ(r.changed, std::vector<std::string>{"Edit"});
    EXPECT_EQ(r.added, std::vector<std::string>{"New"});
    EXPECT_EQ(r.removed, std::vector<std::string>{"Drop"});
    // The removed device's subscribers hear nothing more once Apply returns.
    dropped.Retire();
    EXPECT_EQ(drop->Health().link, LinkState::kFailed);
    EXPECT_FALSE(drop->Server());
    // The unchanged one: the same server, the subscription delivering.
    EXPECT_EQ(keep->Server().Get(), server.Get());
    EXPECT_EQ(rt.Find("Keep"), keep);
    ASSERT_EQ(keep->Write({key}, {Variant(short{21})})[0], S_OK);
    EXPECT_TRUE(kept.WaitValue(1, 21));
    EXPECT_FALSE(rt.Find("Drop"));
    ASSERT_TRUE(rt.WaitStarted(std::chrono::seconds(10)));
    EXPECT_TRUE(Eventually([&] { return rt.Find("New")->Health().link == LinkState::kUp; }));
    EXPECT_NE(rt.Find("Edit")->Settings().session.sets, keep->Settings().session.sets);
    // The removed device's subscription may go after the release.
    sd.reset();
    EXPECT_EQ(dropped.Late(), 0);
    ASSERT_EQ(rt.Devices().size(), 3U);
    EXPECT_EQ(rt.Devices()[2]->Name(), "New");
}

}  // namespace
}  // namespace tessel::test
