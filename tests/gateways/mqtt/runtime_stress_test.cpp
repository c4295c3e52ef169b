// The runtime under all its faces at once: the MQTT face on a real broker,
// three threads acting as other faces (subscriptions at two rates opened
// and closed on random devices, items added and removed, reads and writes)
// and the main thread reloading the configuration, a device removed,
// added, changed or kept in turn.  A watchdog ends the process with the
// stage that hung; a sanitizer build reports the races and leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "face.h"
#include "harness.h"
#include "tessel/daemon/runtime.h"

// A namespace of its own: the test sources are compiled as one unit.
namespace tessel::mqtt::test::stress {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 30;
constexpr int kFaces = 3;
const std::vector<std::string> kPool = {"P0", "P1", "P2", "P3"};

// Ends the process when a stage does not finish in time: a deadlock does
// not return to the test to fail it.
class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit) : m_limit(limit), m_thread([this] { Run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_lock);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    void Stage(std::string name) {
        std::lock_guard lock(m_lock);
        m_stage = std::move(name);
        m_deadline = Clock::now() + m_limit;
    }

  private:
    void Run() {
        std::unique_lock lock(m_lock);
        while (!m_done) {
            if (Clock::now() > m_deadline) {
                std::fprintf(stderr, "deadlock: %s took more than %lld s\n", m_stage.c_str(),
                             static_cast<long long>(m_limit.count()));
                std::fflush(stderr);
                std::abort();
            }
            m_changed.wait_until(lock, m_deadline);
        }
    }
    const std::chrono::seconds m_limit;
    // Guards the stage and its deadline, shared with the watchdog's thread.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_stage = "start";
    Clock::time_point m_deadline = Clock::now() + m_limit;
    bool m_done = false;
    std::thread m_thread;  // last: started when the rest is ready
};

// Counts the changes of one subscription and the handles it was given.
class CountingSink : public daemon::SubscriberSink {
  public:
    void OnChanges(std::vector<daemon::Change>&& changes) override {
        {
            std::lock_guard lock(m_lock);
            for (const daemon::Change& c : changes) {
                ++m_count;
                if (c.handle < 1 || c.handle > 4) m_badHandle = c.handle;
            }
        }
        m_changed.notify_all();
    }
    // Waits until `n` changes came, or gone() holds (checked every 50 ms).
    bool WaitCount(std::size_t n, const std::function<bool()>& gone) {
        const auto limit = Clock::now() + std::chrono::seconds(15);
        std::unique_lock lock(m_lock);
        while (m_count < n && Clock::now() < limit) {
            lock.unlock();
            if (gone()) return false;
            lock.lock();
            m_changed.wait_for(lock, milliseconds(50), [&] { return m_count >= n; });
        }
        return m_count >= n;
    }
    std::uint32_t BadHandle() {
        std::lock_guard lock(m_lock);
        return m_badHandle;
    }

  private:
    // Guards the counts, shared with the server's threads.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::size_t m_count = 0;
    std::uint32_t m_badHandle = 0;
};

// What one face thread saw.
struct FaceTally {
    int cycles = 0, missing = 0, removedMeanwhile = 0;
    std::vector<std::string> faults;
};

class RuntimeStress : public ::testing::Test {
  protected:
    RuntimeStress() { ::setenv("TESSEL_REGISTRY", Registry().c_str(), 1); }
    ~RuntimeStress() override {
        std::error_code ec;
        const char* run = std::getenv("XDG_RUNTIME_DIR");
        const fs::path folder = run != nullptr && *run == '/'
                                    ? fs::path(run) / "tessel"
                                    : fs::path("/tmp/tessel-" + std::to_string(::getuid()));
        for (const auto& [device, store] : stores) fs::remove(folder / store, ec);
    }

    // The file of these devices (name, whether it has the extra item R2).
    std::string File(const std::vector<std::pair<std::string, bool>>& devices) {
        std::string text;
        for (const auto& [name, extra] : devices) {
            if (!stores.contains(name)) stores[name] = PrivateStoreName();
            text += "[[device]]\nname = \"" + name +
                    "\"\ndriver = \"Tessel.SimDriver\"\nset = { Store = \"" + stores[name] +
                    "\" }\nitems = " + (extra ? R"(["R1", "C1", "R2"])" : R"(["R1", "C1"])") + "\n";
        }
        return text + "[mqtt]\nbroker = \"127.0.0.1:" + std::to_string(broker.Port()) +
               "\"\ngroup = \"G\"\nnode = \"N\"\nrate = 50\nreconnect_min_ms = 100\n"
               "reconnect_max_ms = 400\n[mqtt.store]\npath = \"" +
               dir / "store.db" + "\"\n";
    }

    // One face: opens subscriptions on random devices until `stop`.
    void RunFace(daemon::Runtime& runtime, unsigned seed, const std::atomic<bool>& stop,
                 FaceTally& tally, std::atomic<int>& cycles) {
        std::mt19937 random(seed);
        while (!stop) {
            const std::string name = kPool[random() % kPool.size()];
            const std::shared_ptr<daemon::Device> device = runtime.Find(name);
            if (!device) {
                ++tally.missing;
                std::this_thread::yield();
                continue;
            }
            // The device stays while the runtime still hands out this one.
            const auto gone = [&] { return runtime.Find(name) != device; };
            const std::vector<daemon::ItemInfo> items = device->Register({"R1", "C1"});
            if (items.size() != 2) {
                tally.faults.push_back(name + ": Register answered " +
                                       std::to_string(items.size()) + " items for 2");
                continue;
            }
            const daemon::ItemKey r1 = items[0].key, c1 = items[1].key;
            CountingSink fast, slow;
            bool fastGot = false, slowGot = false;
            {
                daemon::Subscription a(*device, fast, {.rate = 20});
                daemon::Subscription b(*device, slow, {.rate = 50});
                a.Add({{r1, 1}, {c1, 2}});
                b.Add({{c1, 3}});
                if (device->Read({r1, c1}, 0).size() != 2)
                    tally.faults.push_back(name + ": Read answered another count");
                const auto value = static_cast<short>(random() % 1000);
                if (device->Write({r1}, {Variant(value)}).size() != 1)
                    tally.faults.push_back(name + ": Write answered another count");
                // The counter C1 changes on each scan: a few changes show the
                // groups scan, not only the first report of Add.
                fastGot = fast.WaitCount(4, gone);
                b.Add({{r1, 4}});
                a.Remove({1});
                slowGot = slow.WaitCount(3, gone);
            }
            for (CountingSink* s : {&fast, &slow})
                if (s->BadHandle() != 0)
                    tally.faults.push_back(name + ": a change under handle " +
                                           std::to_string(s->BadHandle()));
            if (gone()) {
                ++tally.removedMeanwhile;
            } else if (!fastGot || !slowGot) {
                tally.faults.push_back(name + ": a subscriber of a device that stayed got " +
                                       "no changes (" + (fastGot ? "slow" : "fast") + ")");
            }
            ++tally.cycles;
            ++cycles;
        }
    }

    TempDir dir;
    Broker broker{dir.path()};
    Subscriber sub{broker.Port(), "spBv1.0/#"};
    std::map<std::string, std::string> stores;  // device, simulation store
};

// The last DBIRTH or DDEATH of each device of node G/N, by the topics.
std::map<std::string, std::string> LastBirthOrDeath(const std::vector<Message>& messages) {
    std::map<std::string, std::string> last;
    for (const Message& m : messages) {
        for (const std::string type : {"DBIRTH", "DDEATH"}) {
            const std::string prefix = "spBv1.0/G/" + type + "/N/";
            if (m.topic.starts_with(prefix)) last[m.topic.substr(prefix.size())] = type;
        }
    }
    return last;
}

TEST_F(RuntimeStress, FacesAndReloadsTogetherNeitherHangNorLoseTheDevicesThatStay) {
    Watchdog watchdog(std::chrono::seconds(30));
    std::vector<std::pair<std::string, bool>> current = {
        {"P0", false}, {"P1", false}, {"P2", false}};
    std::vector<std::string> spare = {"P3"};  // the pool's devices not in `current`
    const daemon::RuntimeConfig config = daemon::ParseRuntimeConfig(File(current), "t.toml");
    daemon::Runtime runtime(config.devices);
    ASSERT_TRUE(runtime.WaitStarted(seconds(20)));
    auto face = std::make_unique<MqttFace>(runtime, ParseMqttFace(*config.root, "t.toml"));
    ASSERT_TRUE(face->WaitConnected(seconds(20)));

    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::vector<FaceTally> tallies(kFaces);
    std::vector<std::thread> faces;
    // Stops and joins the face threads, also when an assertion returns early.
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        void Join() {
            stop = true;
            for (std::thread& t : threads)
                if (t.joinable()) t.join();
        }
        ~Joiner() { Join(); }
    } joiner{stop, faces};
    for (int i = 0; i < kFaces; ++i)
        faces.emplace_back([&, i] {
            RunFace(runtime, 1000U + static_cast<unsigned>(i), stop,
                    tallies[static_cast<std::size_t>(i)], cycles);
        });

    for (int round = 0; round < kRounds; ++round) {
        watchdog.Stage("reload round " + std::to_string(round));
        std::size_t removed = 0, added = 0, changed = 0;
        switch (round % 4) {
            case 0:  // the oldest device goes
                spare.push_back(current.front().first);
                current.erase(current.begin());
                removed = 1;
                break;
            case 1:  // the device that left longest ago comes back
                current.emplace_back(spare.front(), false);
                spare.erase(spare.begin());
                added = 1;
                break;
            case 2:  // one device gets another item list
                current[static_cast<std::size_t>(round / 4) % current.size()].second ^= true;
                changed = 1;
                break;
            default:  // the same file
                break;
        }
        const daemon::RuntimeConfig next = daemon::ParseRuntimeConfig(File(current), "t.toml");
        const int before = cycles;
        const std::size_t seen = sub.Count();
        const daemon::ReloadResult result = runtime.Apply(next.devices);
        ASSERT_EQ(result.removed.size(), removed) << "round " << round;
        ASSERT_EQ(result.added.size(), added) << "round " << round;
        ASSERT_EQ(result.changed.size(), changed) << "round " << round;
        ASSERT_EQ(result.kept.size(), current.size() - added - changed) << "round " << round;
        face->Apply(result);
        // A removed device the face had given birth to dies before the next
        // reload; births wait for the end (the face gives birth to a device
        // once it was tried, so reloads meet it with devices still starting).
        const auto born = [seen](const std::vector<Message>& m, const std::string& name) {
            const std::vector<Message> before(m.begin(), m.begin() + static_cast<long>(seen));
            const auto last = LastBirthOrDeath(before);
            const auto it = last.find(name);
            return it != last.end() && it->second == "DBIRTH";
        };
        ASSERT_TRUE(sub.WaitFor([&](const std::vector<Message>& m) {
            for (const std::string& name : result.removed) {
                if (!born(m, name)) continue;
                bool died = false;
                for (std::size_t i = seen; i < m.size(); ++i)
                    died = died || m[i].topic == "spBv1.0/G/DDEATH/N/" + name;
                if (!died) return false;
            }
            return true;
        })) << "round "
            << round << ": no DDEATH of the removed device";
        // The faces go on between reloads: at least one cycle of theirs
        // per round (the watchdog bounds the wait).
        while (cycles < before + 1) std::this_thread::sleep_for(milliseconds(5));
    }

    watchdog.Stage("the face births the final devices");
    std::set<std::string> final;
    for (const auto& d : current) final.insert(d.first);
    const bool born = sub.WaitFor([&](const std::vector<Message>& m) {
        const auto last = LastBirthOrDeath(m);
        for (const std::string& name : kPool) {
            const auto it = last.find(name);
            if (final.contains(name) ? it == last.end() || it->second != "DBIRTH"
                                     : it != last.end() && it->second != "DDEATH")
                return false;
        }
        return true;
    });
    std::string states;
    for (const auto& [name, type] : LastBirthOrDeath(sub.Messages()))
        states += " " + name + ":" + type;
    EXPECT_TRUE(born) << "the final devices (" << final.size()
                      << ") are not all born, or a removed one not dead; last:" << states;
    const MqttFaceStatus status = face->Status();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.devices, final.size());

    watchdog.Stage("the faces stop");
    joiner.Join();
    int total = 0, stayed = 0;
    for (const FaceTally& t : tallies) {
        for (const std::string& f : t.faults) ADD_FAILURE() << f;
        total += t.cycles;
        stayed += t.cycles - t.removedMeanwhile;
    }
    EXPECT_GE(total, kRounds);
    EXPECT_GT(stayed, 0) << "no subscription lived through on a device that stayed";

    watchdog.Stage("shutdown");
    const std::size_t deaths = CountType(sub.Messages(), "NDEATH");
    face.reset();
    ASSERT_TRUE(sub.WaitFor([deaths](const std::vector<Message>& m) {
        return CountType(m, "NDEATH") > deaths;
    })) << "no NDEATH at the face's end";
}

}  // namespace
}  // namespace tessel::mqtt::test::stress
