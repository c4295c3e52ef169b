// The subscription layer of a device: one DA group per (rate, deadband),
// one DA item per item whatever the number of subscribers, each report
// fanned out to every subscriber under its own handles.
#include <atomic>
#include <memory>
#include <thread>

#include "daemon_fixture.h"

namespace tessel::test {
namespace {

using daemon::ItemKey;

class LayerTest : public DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped()) return;
        m_runtime = std::make_unique<daemon::Runtime>(
            std::vector<daemon::DeviceSettings>{SimDevice("Layer")}, Fast());
        ASSERT_TRUE(m_runtime->WaitStarted(std::chrono::seconds(10)));
        m_device = m_runtime->Find("Layer");
        ASSERT_TRUE(m_device);
        ASSERT_TRUE(Eventually([&] { return m_device->Health().link == daemon::LinkState::kUp; }));
    }
    void TearDown() override {
        m_device.reset();
        m_runtime.reset();
        DaemonTest::TearDown();
    }
    ItemKey Key(const std::string& id) {
        const auto info = m_device->Register({id});
        EXPECT_EQ(info[0].error, S_OK) << id;
        return info[0].key;
    }
    void WriteNumber(ItemKey key, short v) {
        ASSERT_EQ(m_device->Write({key}, {Variant(v)})[0], S_OK);
    }

    std::unique_ptr<daemon::Runtime> m_runtime;
    std::shared_ptr<daemon::Device> m_device;
};

TEST_F(LayerTest, SubscribersOfOneRateShareOneGroupAndOneReadPerScan) {
    const ItemKey counter = Key("C0");
    const ItemKey reg = Key("R1");
    RecordingSink a, b;
    daemon::Subscription sa(*m_device, a, {.rate = 50});
    daemon::Subscription sb(*m_device, b, {.rate = 50});
    sa.Add({{counter, 1}, {reg, 2}});
    sb.Add({{counter, 11}, {reg, 12}});
    // Every change reaches both, each under its own handles.
    WriteNumber(reg, 77);
    ASSERT_TRUE(a.WaitValue(2, 77));
    ASSERT_TRUE(b.WaitValue(12, 77));
    // Each device read adds one to the counter: consecutive values in both
    // subscribers mean one read per scan for the two of them.
    ASSERT_TRUE(a.WaitFor([](const auto& cs) {
        int n = 0;
        for (const auto& c : cs) n += c.handle == 1;
        return n >= 6;
    }));
    ASSERT_TRUE(b.WaitFor([](const auto& cs) {
        int n = 0;
        for (const auto& c : cs) n += c.handle == 11;
        return n >= 6;
    }));
    for (RecordingSink* sink : {&a, &b}) {
        const auto counts = sink->Of(sink == &a ? 1 : 11);
        for (std::size_t i = 1; i < counts.size(); ++i)
            EXPECT_EQ(RecordingSink::AsDouble(counts[i].value),
                      RecordingSink::AsDouble(counts[i - 1].value) + 1)
                << "change " << i;
    }
    EXPECT_EQ(m_device->Health().groups, 1U);
    // Two items of the I/O group, two DA items of the shared group.
    EXPECT_EQ(DriverCount(*m_device, "ItemCount"), 4);
    EXPECT_EQ(a.Empty() + b.Empty(), 0);
    EXPECT_EQ(sa.RevisedRate(), sb.RevisedRate());

    // Another rate is another group.
    RecordingSink c;
    daemon::Subscription sc(*m_device, c, {.rate = 1000});
    sc.Add({{reg, 5}});
    ASSERT_TRUE(c.WaitValue(5, 77));
    EXPECT_TRUE(Eventually([&] { return m_device->Health().groups == 2U; }));
}

TEST_F(LayerTest, LateSubscriberGetsTheCurrentValueAtOnce) {
    const ItemKey reg = Key("R5");
    WriteNumber(reg, 42);
    RecordingSink first, late;
    // A rate no test waits for: only the first reports come.
    daemon::Subscription s1(*m_device, first, {.rate = 600000});
    s1.Add({{reg, 1}});
    ASSERT_TRUE(first.WaitValue(1, 42));
    const long items = DriverCount(*m_device, "ItemCount");
    daemon::Subscription s2(*m_device, late, {.rate = 600000});
    s2.Add({{reg, 9}});
    // Given by the layer from the value it saw, within Add.
    const auto got = late.Changes();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].handle, 9U);
    EXPECT_EQ(RecordingSink::AsDouble(got[0].value), 42);
    EXPECT_EQ(got[0].quality & 0xC0, OPC_QUALITY_GOOD);
    EXPECT_EQ(DriverCount(*m_device, "ItemCount"), items);
}

TEST_F(LayerTest, RemovingOneSubscriberKeepsTheOthersDelivery) {
    const ItemKey r2 = Key("R2");
    const ItemKey r3 = Key("R3");
    RecordingSink a;
    daemon::Subscription sa(*m_device, a, {.rate = 50});
    sa.Add({{r2, 1}, {r3, 2}});
    {
        RecordingSink b;
        daemon::Subscription sb(*m_device, b, {.rate = 50});
        sb.Add({{r2, 1}, {r3, 2}});
        ASSERT_TRUE(b.WaitFor([](const auto& cs) { return cs.size() >= 2; }));
        // One item removed by handle: its DA item stays for a.
        sb.Remove({1});
        WriteNumber(r2, 5);
        ASSERT_TRUE(a.WaitValue(1, 5));
        WriteNumber(r3, 6);
        ASSERT_TRUE(b.WaitValue(2, 6));
        for (const auto& c : b.Of(1)) EXPECT_NE(RecordingSink::AsDouble(c.value), 5);
        EXPECT_EQ(DriverCount(*m_device, "ItemCount"), 4);
    }
    // b's subscription gone: a still gets every change.
    WriteNumber(r2, 8);
    ASSERT_TRUE(a.WaitValue(1, 8));
    WriteNumber(r3, 9);
    ASSERT_TRUE(a.WaitValue(2, 9));
    sa.Remove({1});
    EXPECT_EQ(DriverCount(*m_device, "ItemCount"), 3);
}

TEST_F(LayerTest, NoSinkCallAfterTheDestructorReturns) {
    const ItemKey counter = Key("C1");
    const ItemKey other = Key("C2");
    RecordingSink keeper;
    daemon::Subscription keep(*m_device, keeper, {.rate = 10});
    keep.Add({{counter, 1}});
    for (int round = 0; round < 20; ++round) {
        auto sink = std::make_unique<RecordingSink>();
        {
            daemon::Subscription s(*m_device, *sink, {.rate = 10});
            s.Add({{counter, 1}, {other, 2}});
            ASSERT_TRUE(sink->WaitFor([](const auto& cs) { return cs.size() >= 3; }));
        }
        sink->Retire();
        const int calls = sink->Calls();
        // The shared group goes on reporting (keep holds it).
        const std::size_t seen = keeper.Changes().size();
        ASSERT_TRUE(keeper.WaitFor([&](const auto& cs) { return cs.size() >= seen + 2; }));
        EXPECT_EQ(sink->Late(), 0);
        EXPECT_EQ(sink->Calls(), calls);
        sink.reset();  // destroyed right after: ASan sees any later call
    }
}

TEST_F(LayerTest, SubscribersComeAndGoWhileOthersReadAndReport) {
    const std::vector<daemon::ItemInfo> items = m_device->Register({"C3", "R8", "R9"});
    RecordingSink steady;
    daemon::Subscription keep(*m_device, steady, {.rate = 10});
    keep.Add({{items[0].key, 1}});
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 15 && !failed; ++round) {
                RecordingSink sink;
                daemon::Subscription s(*m_device, sink, {.rate = t == 0 ? 10U : 20U});
                s.Add({{items[0].key, 1}, {items[1].key, 2}, {items[2].key, 3}});
                if (!sink.WaitFor([](const auto& cs) { return cs.size() >= 3; })) failed = true;
                s.Remove({2});
                s.Add({{items[1].key, 4}});
            }
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < 50 && !failed; ++round) {
            const auto v = m_device->Read({items[0].key, items[1].key}, round % 2 == 0 ? 0 : 50);
            if (FAILED(v[0].error) || FAILED(v[1].error)) failed = true;
            m_device->Register({"R" + std::to_string(100 + round)});
            (void)m_device->Health();
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(failed);
    // The steady subscriber was served throughout, and the others' items
    // are gone with them: its one DA item is left in the 10 ms group.
    const std::size_t seen = steady.Changes().size();
    EXPECT_TRUE(steady.WaitFor([&](const auto& cs) { return cs.size() > seen; }));
    EXPECT_TRUE(Eventually([&] { return m_device->Health().groups == 1U; }));
}

TEST_F(LayerTest, UnknownKeyAndRefusedItemAreReportedNotDropped) {
    const auto info = m_device->Register({"R7", "NotAnItem", "R7"});
    EXPECT_EQ(info[0].key, info[2].key);
    EXPECT_NE(info[1].key, 0U);
    EXPECT_EQ(info[1].error, static_cast<HRESULT>(OPC_E_INVALIDITEMID));
    EXPECT_EQ(info[0].canonical, VT_I2);
    EXPECT_EQ(info[0].rights, static_cast<DWORD>(OPC_READABLE | OPC_WRITEABLE));
    RecordingSink s;
    daemon::Subscription sub(*m_device, s, {.rate = 100});
    sub.Add({{info[1].key, 1}, {999999, 2}, {info[0].key, 3}});
    ASSERT_TRUE(s.WaitFor([](const auto& cs) { return cs.size() >= 3; }));
    ASSERT_FALSE(s.Of(1).empty());
    EXPECT_EQ(s.Of(1)[0].error, static_cast<HRESULT>(OPC_E_INVALIDITEMID));
    ASSERT_FALSE(s.Of(2).empty());
    EXPECT_EQ(s.Of(2)[0].error, static_cast<HRESULT>(OPC_E_INVALIDHANDLE));
    // Reads and writes answer per key too.
    const auto v = m_device->Read({info[0].key, info[1].key, 999999}, 0);
    EXPECT_EQ(v[0].error, S_OK);
    EXPECT_EQ(v[1].error, static_cast<HRESULT>(OPC_E_INVALIDITEMID));
    EXPECT_EQ(v[2].error, static_cast<HRESULT>(OPC_E_INVALIDHANDLE));
    const auto w = m_device->Write({info[0].key, 999999}, {Variant(short{3}), Variant(short{4})});
    EXPECT_EQ(w[0], S_OK);
    EXPECT_EQ(w[1], static_cast<HRESULT>(OPC_E_INVALIDHANDLE));
}

TEST_F(LayerTest, ReadWithMaxAgeUsesAWatchedItemsCache) {
    const ItemKey counter = Key("C9");
    const auto read = [&](std::uint32_t maxAge) {
        return RecordingSink::AsDouble(m_device->Read({counter}, maxAge)[0].value);
    };
    // Not watched: every read reaches the device (a counter adds one per read).
    const double first = read(0);
    EXPECT_EQ(read(600000), first + 1);
    // Watched by a group that scans seldom: reads within the age are its
    // cache (two alike, which device reads never are); a device read is not.
    RecordingSink sink;
    daemon::Subscription s(*m_device, sink, {.rate = 600000});
    s.Add({{counter, 1}});
    ASSERT_TRUE(sink.WaitFor([](const auto& cs) { return !cs.empty(); }));
    double cached = 0;
    ASSERT_TRUE(Eventually([&] {
        cached = read(600000);
        return read(600000) == cached;
    }));
    EXPECT_GT(read(0), cached);
    EXPECT_EQ(read(600000), cached);
}

}  // namespace
}  // namespace tessel::test
