// The MQTT face inside a process that holds a runtime of several devices:
// each runtime device is a Sparkplug device with its items and its health,
// writes reach the right device, a reload kills and gives birth to the
// right devices, and the [mqtt] table's mistakes come with their lines.
#include "face.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "harness.h"
#include "metric_codec.h"
#include "tessel/daemon/runtime.h"
#include "tessel/server.h"

// A namespace of its own: the test sources are compiled as one unit.
namespace tessel::mqtt::test::face {
namespace {

namespace fs = std::filesystem;
using Metric = spb::Payload_Metric;

// A decoded message of node G/N: its type, device and payload.
struct Seen {
    std::string type, device;
    spb::Payload payload;
};

std::vector<Seen> DecodeNode(const std::vector<Message>& messages) {
    std::vector<Seen> out;
    const std::string prefix = "spBv1.0/G/";
    for (const Message& m : messages) {
        if (!m.topic.starts_with(prefix)) continue;
        const std::string type = TypeOf(m.topic);
        const std::string rest = m.topic.substr(prefix.size() + type.size() + 1);  // N[/device]
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) != "N") continue;
        Seen s{type, slash == std::string::npos ? "" : rest.substr(slash + 1), {}};
        if (type != "NCMD" && type != "DCMD") s.payload = Decode(m);
        out.push_back(std::move(s));
    }
    return out;
}

const Metric* Find(const spb::Payload& p, const std::string& name) {
    for (const Metric& m : p.metrics())
        if (m.name() == name) return &m;
    return nullptr;
}

// The last DBIRTH of a device (null without one).
const Seen* LastBirth(const std::vector<Seen>& seen, const std::string& device) {
    const Seen* last = nullptr;
    for (const Seen& s : seen)
        if (s.type == "DBIRTH" && s.device == device) last = &s;
    return last;
}

std::size_t Count(const std::vector<Seen>& seen, const std::string& type,
                  const std::string& device) {
    std::size_t n = 0;
    for (const Seen& s : seen) n += s.type == type && s.device == device ? 1 : 0;
    return n;
}

// Whether a DDATA of the device carries the metric (by its birth's alias)
// with this long or int value.
bool DataHas(const std::vector<Seen>& seen, const std::string& device, const std::string& metric,
             std::int64_t value) {
    const Seen* birth = LastBirth(seen, device);
    if (birth == nullptr) return false;
    const Metric* b = Find(birth->payload, metric);
    if (b == nullptr) return false;
    for (const Seen& s : seen) {
        if (s.type != "DDATA" || s.device != device) continue;
        for (const Metric& m : s.payload.metrics())
            if (m.alias() == b->alias() &&
                static_cast<std::int16_t>(m.int_value()) == static_cast<std::int16_t>(value))
                return true;
    }
    return false;
}

// The Quality property of a metric; 192 (good) without one.
std::int32_t QualityOf(const Metric& m) {
    for (int k = 0; k < m.properties().keys_size(); ++k)
        if (m.properties().keys(k) == "Quality")
            return static_cast<std::int32_t>(m.properties().values(k).int_value());
    return 192;
}

// Whether a DDATA of the device from message `from` on carries the metric
// so that pred holds.
bool DataAfter(const std::vector<Seen>& seen, std::size_t from, const std::string& device,
               const std::string& metric, const std::function<bool(const Metric&)>& pred) {
    const Seen* birth = LastBirth(seen, device);
    const Metric* b = birth != nullptr ? Find(birth->payload, metric) : nullptr;
    if (b == nullptr) return false;
    for (std::size_t i = from; i < seen.size(); ++i) {
        if (seen[i].type != "DDATA" || seen[i].device != device) continue;
        for (const Metric& m : seen[i].payload.metrics())
            if (m.alias() == b->alias() && pred(m)) return true;
    }
    return false;
}

// Whether the device's Status/Link said "up", in its birth or a DDATA.
bool LinkUp(const std::vector<Seen>& seen, const std::string& device) {
    const Seen* birth = LastBirth(seen, device);
    const Metric* link = birth != nullptr ? Find(birth->payload, "Status/Link") : nullptr;
    if (link != nullptr && link->string_value() == "up") return true;
    return DataAfter(seen, 0, device, "Status/Link",
                     [](const Metric& m) { return m.string_value() == "up"; });
}

// Sets the simulation driver's Online property of a runtime device.
void SetOnline(daemon::Device& device, bool online) {
    const ComPtr<IOPCServer> server = device.Server();
    ASSERT_TRUE(server);
    const ComPtr<IServerAdmin> admin = server.As<IServerAdmin>();
    ASSERT_TRUE(admin);
    ComPtr<IDispatch> driver;
    ASSERT_EQ(admin->GetDriverDispatch(driver.put()), S_OK);
    LPOLESTR names[1] = {const_cast<LPOLESTR>(u"Online")};
    DISPID id = 0;
    ASSERT_EQ(driver->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    Variant arg(online);
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&arg, &named, 1, 1};
    ASSERT_EQ(
        driver->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr),
        S_OK);
}

// A tesseld file of simulated devices, each with a private store, and the
// runtime and face made from it.
class MqttFaceRuntime : public ::testing::Test {
  protected:
    MqttFaceRuntime() { ::setenv("TESSEL_REGISTRY", Registry().c_str(), 1); }
    ~MqttFaceRuntime() override {
        face.reset();
        runtime.reset();
        std::error_code ec;
        const char* run = std::getenv("XDG_RUNTIME_DIR");
        const fs::path folder = run != nullptr && *run == '/'
                                    ? fs::path(run) / "tessel"
                                    : fs::path("/tmp/tessel-" + std::to_string(::getuid()));
        for (const auto& [device, store] : stores) fs::remove(folder / store, ec);
    }

    // A [[device]] of the simulation driver with its own store.
    std::string Device(const std::string& name, const std::string& items = R"(["R1", "C1"])",
                       const std::string& driver = "Tessel.SimDriver") {
        if (!stores.contains(name)) stores[name] = PrivateStoreName();
        return "[[device]]\nname = \"" + name + "\"\ndriver = \"" + driver +
               "\"\nset = { Store = \"" + stores[name] + "\" }\nitems = " + items + "\n";
    }
    std::string Mqtt(const std::string& extra = "") {
        return "[mqtt]\nbroker = \"127.0.0.1:" + std::to_string(broker.Port()) +
               "\"\ngroup = \"G\"\nnode = \"N\"\nrate = 50\nreconnect_min_ms = 100\n"
               "reconnect_max_ms = 400\n" +
               extra + "[mqtt.store]\npath = \"" + dir / "store.db" + "\"\n";
    }
    void Start(const std::string& text) {
        const daemon::RuntimeConfig config = daemon::ParseRuntimeConfig(text, "t.toml");
        runtime = std::make_unique<daemon::Runtime>(config.devices);
        ASSERT_TRUE(runtime->WaitStarted(seconds(20)));
        face = std::make_unique<MqttFace>(*runtime, ParseMqttFace(*config.root, "t.toml"));
        ASSERT_TRUE(face->WaitConnected(seconds(20)));
    }
    bool WaitSeen(const std::function<bool(const std::vector<Seen>&)>& pred) {
        return sub.WaitFor([&](const std::vector<Message>& m) { return pred(DecodeNode(m)); });
    }

    TempDir dir;
    Broker broker{dir.path()};
    Subscriber sub{broker.Port(), "spBv1.0/#"};
    std::map<std::string, std::string> stores;  // device, simulation store
    std::unique_ptr<daemon::Runtime> runtime;
    std::unique_ptr<MqttFace> face;
};

TEST_F(MqttFaceRuntime, EachRuntimeDeviceIsASparkplugDeviceWithItsItemsAndHealthAndSets) {
    // And an item set of Press1 with a metric named of its own.
    Start(Device("Press1") + Device("Oven2") + Mqtt() +
          "[[mqtt.set]]\ndevice = \"Press1\"\nname = \"Press1Fast\"\nrate = 20\n"
          "items = [{ id = \"R1\", name = \"Speed\" }]\n");
    EXPECT_EQ(face->ReadyText(),
              "mqtt connected to 127.0.0.1:" + std::to_string(broker.Port()) + " as G/N");
    ASSERT_TRUE(WaitSeen([](const auto& s) {
        return LastBirth(s, "Press1") != nullptr && LastBirth(s, "Oven2") != nullptr &&
               LastBirth(s, "Press1Fast") != nullptr;
    }));
    const std::vector<Seen> seen = DecodeNode(sub.Messages());
    // The set: its own metric only, no health of its own.
    const spb::Payload& fast = LastBirth(seen, "Press1Fast")->payload;
    ASSERT_EQ(fast.metrics_size(), 1);
    EXPECT_EQ(fast.metrics(0).name(), "Speed");
    EXPECT_EQ(fast.metrics(0).datatype(), static_cast<std::uint32_t>(kInt16));
    ASSERT_GE(seen.size(), 3U);
    EXPECT_EQ(seen[0].type, "NBIRTH");
    for (const char* device : {"Press1", "Oven2"}) {
        SCOPED_TRACE(device);
        const spb::Payload& birth = LastBirth(seen, device)->payload;
        // The configured items with their types, and the health metrics.
        struct Expected {
            const char* name;
            DataType type;
        };
        for (const Expected& e :
             {Expected{"R1", kInt16}, Expected{"C1", kInt32}, Expected{"Status/Link", kString},
              Expected{"Status/LastError", kString}, Expected{"Status/ScanMs", kDouble},
              Expected{"Status/ReadsPerSecond", kDouble}, Expected{"Status/Items", kUInt32}}) {
            const Metric* m = Find(birth, e.name);
            ASSERT_NE(m, nullptr) << e.name;
            EXPECT_EQ(m->datatype(), static_cast<std::uint32_t>(e.type)) << e.name;
        }
        EXPECT_GE(Find(birth, "Status/Items")->long_value(), 2U);
    }
    // Every alias is the node's own: none is shared by two devices.
    std::set<std::uint64_t> aliases;
    std::size_t metrics = 0;
    for (const char* device : {"Press1", "Oven2", "Press1Fast"})
        for (const Metric& m : LastBirth(seen, device)->payload.metrics()) {
            aliases.insert(m.alias());
            ++metrics;
        }
    EXPECT_EQ(aliases.size(), metrics);
    // Both links come up (in the birth, or by DDATA once connected).
    ASSERT_TRUE(WaitSeen([](const auto& s) { return LinkUp(s, "Press1") && LinkUp(s, "Oven2"); }));

    // A DCMD reaches its own device only: the stores are distinct.
    spb::Payload cmd;
    Metric* w = cmd.add_metrics();
    w->set_name("R1");
    w->set_datatype(kInt16);
    w->set_int_value(static_cast<std::uint32_t>(-7));
    sub.Publish("spBv1.0/G/DCMD/N/Press1", cmd.SerializeAsString());
    ASSERT_TRUE(WaitSeen([](const auto& s) {
        return DataHas(s, "Press1", "R1", -7) && DataHas(s, "Press1Fast", "Speed", -7);
    })) << "no DDATA of Press1 with R1 = -7 and of Press1Fast with Speed = -7";
    // The counters of both devices keep reporting: both are live.
    ASSERT_TRUE(WaitSeen([](const auto& s) {
        return Count(s, "DDATA", "Press1") >= 2 && Count(s, "DDATA", "Oven2") >= 2;
    }));
    EXPECT_FALSE(DataHas(DecodeNode(sub.Messages()), "Oven2", "R1", -7));
    const MqttFaceStatus status = face->Status();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.devices, 3U);
    EXPECT_GT(status.published, 3U);

    // The destructor publishes the deaths.
    face.reset();
    ASSERT_TRUE(WaitSeen([](const auto& s) {
        return Count(s, "DDEATH", "Press1") == 1 && Count(s, "DDEATH", "Oven2") == 1 &&
               Count(s, "DDEATH", "Press1Fast") == 1 && Count(s, "NDEATH", "") == 1;
    }));
}

TEST_F(MqttFaceRuntime, AReloadKillsRemovedAndChangedDevicesAndGivesBirthToAddedOnes) {
    Start(Device("Press1") + Device("Oven2") + Device("Lathe4") + Mqtt());
    ASSERT_TRUE(WaitSeen([](const auto& s) {
        return LastBirth(s, "Press1") && LastBirth(s, "Oven2") && LastBirth(s, "Lathe4");
    }));
    const std::size_t before = sub.Messages().size();

    // Press1 kept, Oven2 removed, Lathe4 changed (another item), Mill3 added.
    const daemon::RuntimeConfig next = daemon::ParseRuntimeConfig(
        Device("Press1") + Device("Lathe4", R"(["R1", "C1", "R2"])") + Device("Mill3") + Mqtt(),
        "t.toml");
    const daemon::ReloadResult result = runtime->Apply(next.devices);
    EXPECT_THAT(result.removed, ::testing::ElementsAre("Oven2"));
    EXPECT_THAT(result.changed, ::testing::ElementsAre("Lathe4"));
    EXPECT_THAT(result.added, ::testing::ElementsAre("Mill3"));
    face->Apply(result);

    const auto after = [before](const std::vector<Message>& all) {
        return DecodeNode(std::vector<Message>(all.begin() + static_cast<long>(before), all.end()));
    };
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Message>& m) {
        const auto s = after(m);
        return Count(s, "DDEATH", "Oven2") == 1 && Count(s, "DBIRTH", "Mill3") == 1 &&
               Count(s, "DBIRTH", "Lathe4") == 1 && Count(s, "DDATA", "Mill3") >= 1;
    })) << "no DDEATH of Oven2, DBIRTH of Mill3 and Lathe4";
    const std::vector<Seen> s = after(sub.Messages());
    // The changed device died before it was born again, with its new item.
    std::size_t death = s.size(), birth = s.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i].device != "Lathe4") continue;
        if (s[i].type == "DDEATH" && death == s.size()) death = i;
        if (s[i].type == "DBIRTH") birth = i;
    }
    EXPECT_LT(death, birth);
    EXPECT_NE(Find(LastBirth(s, "Lathe4")->payload, "R2"), nullptr);
    ASSERT_NE(Find(LastBirth(s, "Mill3")->payload, "Status/Link"), nullptr);
    // The kept device was neither killed nor born again, and the removed
    // one sends nothing after its death.
    EXPECT_EQ(Count(s, "DBIRTH", "Press1") + Count(s, "DDEATH", "Press1"), 0U);
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) { return Count(after(m), "DDATA", "Press1") >= 2; }));
    bool dead = false;
    for (const Seen& x : after(sub.Messages())) {
        if (x.device != "Oven2") continue;
        EXPECT_FALSE(dead) << x.type << " of Oven2 after its DDEATH";
        dead = dead || x.type == "DDEATH";
    }
    EXPECT_EQ(face->Status().devices, 3U);
}

TEST_F(MqttFaceRuntime, ADeviceWithoutItsServerIsBornWithItsFailureAndTheOthersGoOn) {
    Start(Device("Press1") + Device("Broken", R"(["R1"])", "Tessel.NoSuchDriver") + Mqtt());
    ASSERT_TRUE(WaitSeen([](const auto& s) {
        return LastBirth(s, "Press1") != nullptr && LastBirth(s, "Broken") != nullptr &&
               Count(s, "DDATA", "Press1") >= 2;
    }));
    const std::vector<Seen> seen = DecodeNode(sub.Messages());
    const spb::Payload& broken = LastBirth(seen, "Broken")->payload;
    ASSERT_NE(Find(broken, "Status/Link"), nullptr);
    EXPECT_EQ(Find(broken, "Status/Link")->string_value(), "failed");
    EXPECT_NE(Find(broken, "Status/LastError")->string_value(), "");
    EXPECT_EQ(Find(broken, "R1"), nullptr) << "an item of a device without a server";
}

TEST_F(MqttFaceRuntime, ADeviceWhoseLinkIsDownReportsBadQualityWhileTheOthersGoOn) {
    Start(Device("Press1") + Device("Oven2") + Mqtt());
    ASSERT_TRUE(WaitSeen([](const auto& s) {
        return Count(s, "DDATA", "Press1") >= 1 && Count(s, "DDATA", "Oven2") >= 1 &&
               LinkUp(s, "Press1") && LinkUp(s, "Oven2");
    }));
    const std::size_t down = DecodeNode(sub.Messages()).size();
    SetOnline(*runtime->Find("Press1"), false);
    const auto bad = [](const Metric& m) { return (QualityOf(m) & 0xC0) != 0xC0; };
    const auto text = [](const char* t) {
        return [t](const Metric& m) { return m.string_value() == t; };
    };
    ASSERT_TRUE(WaitSeen([&](const auto& s) {
        return DataAfter(s, down, "Press1", "C1", bad) &&
               DataAfter(s, down, "Press1", "Status/Link", text("down"));
    })) << "Press1's counter not bad, or its link not down";
    // The other device keeps counting meanwhile, with good values.
    const std::size_t meanwhile = DecodeNode(sub.Messages()).size();
    ASSERT_TRUE(WaitSeen([&](const auto& s) {
        return DataAfter(s, meanwhile, "Oven2", "C1",
                         [](const Metric& m) { return m.properties().keys_size() == 0; });
    }));
    // Back: good values (the good quality once more), the link up.
    const std::size_t up = DecodeNode(sub.Messages()).size();
    SetOnline(*runtime->Find("Press1"), true);
    ASSERT_TRUE(WaitSeen([&](const auto& s) {
        return DataAfter(s, up, "Press1", "C1",
                         [](const Metric& m) {
                             return m.properties().keys_size() == 1 && QualityOf(m) == 192;
                         }) &&
               DataAfter(s, up, "Press1", "Status/Link", text("up"));
    })) << "Press1 did not come back";
}

// tessel-mqtt, the one-device form: a driver that cannot be loaded is a
// failure of the server (exit 1, with the reason), not an endless retry.
TEST(MqttOneDevice, ADriverThatCannotBeLoadedEndsTheProgramWithItsReason) {
    TempDir dir;
    Broker broker(dir.path());
    Edge edge(dir.path(), broker.Port(),
              {"--driver", "Tessel.NoSuchDriver", "--item-set", "Dev", "R1"});
    EXPECT_EQ(edge.process().Wait(), 1) << edge.Log();
    EXPECT_THAT(edge.Log(), ::testing::HasSubstr("tessel-mqtt: "));
}

// The [mqtt] table's mistakes: each one found, with its line.
TEST(MqttFaceConfig, MistakesComeWithTheirLines) {
    const std::string devices = "[[device]]\nname = \"Press1\"\ndriver = \"X\"\n";  // lines 1-3
    struct Case {
        std::string mqtt;  // from line 4
        int line;
        std::string text;
    };
    const Case cases[] = {
        {"[mqtt]\ngroup = \"G\"\nnode = \"N\"\nbrokr = \"h\"\n", 7, "unknown key brokr"},
        {"[mqtt]\nnode = \"N\"\n", 4, "needs group"},
        {"[mqtt]\ngroup = \"G\"\nnode = \"N\"\nbroker = \"h:99999\"\n", 7, "port must be"},
        {"[mqtt]\ngroup = \"G/x\"\nnode = \"N\"\n", 4, "may not contain"},
        {"[mqtt]\ngroup = \"G\"\nnode = \"N\"\nrate = \"fast\"\n", 7, "rate must be an integer"},
        {"[mqtt]\ngroup = \"G\"\nnode = \"N\"\n[mqtt.store]\nsynchronous = \"off\"\n", 8,
         "synchronous must be"},
        {"[mqtt]\ngroup = \"G\"\nnode = \"N\"\n[[mqtt.set]]\ndevice = \"Nope\"\nname = \"S\"\n"
         "items = [\"R1\"]\n",
         7, "Nope is not a [[device]]"},
        {"[mqtt]\ngroup = \"G\"\nnode = \"N\"\n[[mqtt.set]]\ndevice = \"Press1\"\n"
         "name = \"Press1\"\nitems = [\"R1\"]\n",
         7, "already a device's"},
        {"[mqtt]\ngroup = \"G\"\nnode = \"N\"\n[[mqtt.set]]\ndevice = \"Press1\"\nname = \"S\"\n"
         "items = [\"R1\", { id = \"R2\", name = \"R1\" }]\n",
         7, "metric R1 is given twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mqtt);
        const toml::table root = toml::parse(devices + c.mqtt);
        try {
            ParseMqttFace(root, "t.toml");
            ADD_FAILURE() << "accepted";
        } catch (const daemon::ConfigErrors& e) {
            ASSERT_EQ(e.Issues().size(), 1U) << e.what();
            EXPECT_EQ(e.Issues()[0].line, c.line) << e.what();
            EXPECT_THAT(e.Issues()[0].message, ::testing::HasSubstr(c.text));
        }
    }
    // A good table, and a file without one.
    const MqttFaceSettings s = ParseMqttFace(
        toml::parse(devices +
                    "[mqtt]\nbroker = \"b:1884\"\ngroup = \"G\"\nnode = \"N\"\nmode = \"json\"\n"
                    "[[mqtt.set]]\ndevice = \"Press1\"\nname = \"Fast\"\nrate = 10\n"
                    "items = [{ id = \"R1\", name = \"Speed\" }]\n"),
        "t.toml");
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.node.broker.host, "b");
    EXPECT_EQ(s.node.broker.port, 1884);
    EXPECT_EQ(s.node.mode, Mode::kJson);
    ASSERT_EQ(s.sets.size(), 1U);
    EXPECT_EQ(s.sets[0].device, "Press1");
    EXPECT_EQ(s.sets[0].set.rate, 10U);
    EXPECT_EQ(s.sets[0].set.items[0].name, "Speed");
    EXPECT_FALSE(ParseMqttFace(toml::parse(devices), "t.toml").enabled);
}

}  // namespace
}  // namespace tessel::mqtt::test::face
