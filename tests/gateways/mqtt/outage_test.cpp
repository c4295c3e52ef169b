// Store-and-forward of tessel-mqtt: a broker outage while a counter
// changes, the same with the edge node killed during the outage, and a
// full queue.  The broker keeps the subscriber's session across its
// restart (harness.h), so the subscriber sees everything the node sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <set>

#include "harness.h"
#include "metric_codec.h"
#include "store.h"

namespace tessel::mqtt::test {
namespace {

struct CounterValue {
    std::int64_t value = 0;
    bool historical = false;
    std::uint64_t time = 0;
    std::size_t births = 0;  // NBIRTHs that came before it
};

// Values of the metric `name` of device Dev in DDATA, in arrival order
// (aliases from each DBIRTH), and the last NBIRTH's Store/Dropped.
struct Observed {
    std::vector<CounterValue> values;
    std::vector<long long> births;  // bdSeq of each NBIRTH
    std::uint64_t dropped = 0;
};

Observed Observe(const std::vector<Message>& messages, const std::string& name = "C1") {
    Observed o;
    std::uint64_t alias = ~0ULL;
    for (const Message& m : messages) {
        const std::string type = TypeOf(m.topic);
        if (type == "NCMD" || type == "DCMD") continue;
        const spb::Payload p = Decode(m);
        if (type == "NBIRTH") {
            o.births.push_back(BdSeqOf(p));
            for (const auto& x : p.metrics())
                if (x.name() == "Store/Dropped") o.dropped = x.long_value();
        } else if (type == "DBIRTH") {
            for (const auto& x : p.metrics())
                if (x.name() == name) alias = x.alias();
        } else if (type == "DDATA") {
            for (const auto& x : p.metrics())
                // A report without a value (a counter not read yet, under
                // load) is no counter value.
                if (x.alias() == alias && !x.is_null())
                    o.values.push_back({static_cast<std::int32_t>(x.int_value()), x.is_historical(),
                                        x.timestamp(), o.births.size()});
        }
    }
    return o;
}

std::size_t HistoricalCount(const Observed& o) {
    return static_cast<std::size_t>(std::count_if(
        o.values.begin(), o.values.end(), [](const CounterValue& v) { return v.historical; }));
}

// Every value from the smallest to the largest arrived; the historical ones
// in increasing order; a value arrives twice only when it was the last one
// sent live before the outage (in flight, unacknowledged, kept and sent
// again).  `label` names the run in failures.
void ExpectCompleteInOrder(const std::vector<CounterValue>& values, const std::string& label,
                           std::int64_t inFlightAtOutage) {
    SCOPED_TRACE(label);
    ASSERT_FALSE(values.empty());
    std::map<std::int64_t, int> times;
    std::int64_t lastHistorical = -1, lastLive = -1;
    for (const CounterValue& v : values) {
        ++times[v.value];
        std::int64_t& last = v.historical ? lastHistorical : lastLive;
        EXPECT_GT(v.value, last) << (v.historical ? "historical" : "live") << " value out of order";
        last = v.value;
    }
    const std::int64_t lo = times.begin()->first, hi = times.rbegin()->first;
    for (std::int64_t v = lo; v <= hi; ++v) EXPECT_TRUE(times.count(v)) << "value " << v << " lost";
    for (const auto& [v, n] : times) {
        if (n > 1) {
            EXPECT_EQ(v, inFlightAtOutage) << "value " << v << " arrived " << n << " times";
        }
    }
}

// For failure messages: births, then each value (h: historical).
std::string Summary(const std::vector<Message>& messages) {
    const Observed o = Observe(messages);
    std::string s = std::to_string(o.births.size()) + " births, values:";
    for (const CounterValue& v : o.values)
        s += " " + std::to_string(v.value) + (v.historical ? "h" : "");
    return s + "\n";
}

std::int64_t LastLive(const Observed& o) {
    std::int64_t last = -1;
    for (const CounterValue& v : o.values)
        if (!v.historical) last = v.value;
    return last;
}

TEST(MqttOutage, EveryCounterValueArrivesInOrderStoredOnesHistorical) {
    TempDir dir;
    Broker broker(dir.path());
    Subscriber sub(broker.Port(), "spBv1.0/#");
    Edge edge(dir.path(), broker.Port(), {"--item-set", "Dev", "C1", "--rate", "50"});
    ASSERT_TRUE(sub.WaitFor([](auto& m) { return Observe(m).values.size() >= 5; })) << edge.Log();

    broker.Stop();
    const std::int64_t beforeOutage = LastLive(Observe(sub.Messages()));
    std::this_thread::sleep_for(seconds(3));
    broker.Start();
    // After the new births the queue comes as historical data and the
    // counter goes on live.
    ASSERT_TRUE(sub.WaitFor(
        [](auto& m) {
            const Observed o = Observe(m);
            return o.births.size() == 2 && HistoricalCount(o) >= 20 &&
                   !o.values.back().historical && o.values.back().value > 100;
        },
        seconds(30)))
        << Summary(sub.Messages()) << edge.Log();
    EXPECT_EQ(edge.Stop(SIGTERM), 0);
    const Observed o = Observe(sub.Messages());
    // Every replayed row was deleted once the broker acknowledged it: what
    // the stop left in the queue is newer than all of them.
    std::int64_t lastHistorical = -1;
    for (const CounterValue& v : o.values)
        if (v.historical) lastHistorical = std::max(lastHistorical, v.value);
    Store left(dir / "store.db", {});
    for (const StoredChange& row : left.ReadAfter(0, 1000)) {
        Metric m;
        ASSERT_TRUE(m.ParseFromString(row.value));
        EXPECT_GT(static_cast<std::int32_t>(m.int_value()), lastHistorical) << "sent, yet kept";
    }
    EXPECT_EQ(o.births[1], (o.births[0] + 1) % 256);
    ExpectCompleteInOrder(o.values, "outage", beforeOutage);
    // The values replayed after the second birth are those of the outage:
    // after the last live value before it.  (Changes that came while the
    // first connection was being made are history of the first birth.)
    for (const CounterValue& v : o.values) {
        if (v.historical && v.births >= 2) {
            EXPECT_GE(v.value, beforeOutage);
        }
    }
    EXPECT_EQ(o.dropped, 0u);
}

// SIGKILL gives the node no chance to flush anything; SIGTERM stores what
// it holds and exits 0.
class MqttOutageStop : public ::testing::TestWithParam<int> {};

TEST_P(MqttOutageStop, NothingQueuedIsLostWhenTheNodeIsStoppedDuringTheOutage) {
    TempDir dir;
    Broker broker(dir.path());
    Subscriber sub(broker.Port(), "spBv1.0/#");
    Edge edge(dir.path(), broker.Port(), {"--item-set", "Dev", "C1", "--rate", "50"});
    ASSERT_TRUE(sub.WaitFor([](auto& m) { return Observe(m).values.size() >= 5; })) << edge.Log();

    broker.Stop();
    const std::int64_t beforeOutage = LastLive(Observe(sub.Messages()));
    std::this_thread::sleep_for(milliseconds(1500));
    const int status = edge.Stop(GetParam());
    if (GetParam() == SIGKILL)
        EXPECT_EQ(status, 128 + SIGKILL);
    else
        EXPECT_EQ(status, 0) << edge.Log();
    const std::uint64_t killedAt = NowMs();
    // The new process starts while the broker is still away; its counter
    // (a new driver instance) starts again at 1.
    edge.Start();
    std::this_thread::sleep_for(milliseconds(1500));
    broker.Start();
    ASSERT_TRUE(sub.WaitFor(
        [](auto& m) {
            const Observed o = Observe(m);
            return o.births.size() == 2 && HistoricalCount(o) >= 30 &&
                   !o.values.back().historical && o.values.back().value > 60;
        },
        seconds(30)))
        << Summary(sub.Messages()) << edge.Log();
    EXPECT_EQ(edge.Stop(SIGTERM), 0);
    const Observed o = Observe(sub.Messages());
    std::vector<CounterValue> first, second;
    for (const CounterValue& v : o.values) (v.time <= killedAt ? first : second).push_back(v);
    // The killed process's queue arrives whole, in order, before the new
    // process's own history.
    ExpectCompleteInOrder(first, "killed process", beforeOutage);
    ExpectCompleteInOrder(second, "restarted process", -1);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first.back().historical);
    EXPECT_GT(first.back().value, beforeOutage + 10) << "the outage's values before the kill";
    EXPECT_EQ(std::min_element(second.begin(), second.end(),
                               [](auto& a, auto& b) { return a.value < b.value; })
                  ->value,
              1)
        << "the restarted process's start-up value is history too";
}

INSTANTIATE_TEST_SUITE_P(Signals, MqttOutageStop, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) { return info.param == SIGKILL ? "Kill" : "Term"; });

TEST(MqttOutage, AFullQueueDropsTheOldestAndCountsThem) {
    TempDir dir;
    Broker broker(dir.path());
    Subscriber sub(broker.Port(), "spBv1.0/#");
    Edge edge(dir.path(), broker.Port(),
              {"--store-max", "10", "--item-set", "Dev", "C1", "--rate", "50"});
    ASSERT_TRUE(sub.WaitFor([](auto& m) { return Observe(m).values.size() >= 3; })) << edge.Log();
    broker.Stop();
    // every value the broker forwarded is taken in once the subscriber has
    // seen its connection go
    ASSERT_TRUE(sub.WaitDisconnected());
    const std::int64_t beforeOutage = LastLive(Observe(sub.Messages()));
    std::this_thread::sleep_for(seconds(2));
    broker.Start();
    ASSERT_TRUE(sub.WaitFor([](auto& m) {
        const Observed o = Observe(m);
        return o.births.size() == 2 && HistoricalCount(o) >= 10 && !o.values.back().historical;
    })) << Summary(sub.Messages())
        << edge.Log();
    EXPECT_EQ(edge.Stop(SIGTERM), 0);
    const Observed o = Observe(sub.Messages());
    std::vector<std::int64_t> historical;
    std::set<std::int64_t> afterBirth;
    // (the outage's history is what follows the second birth; changes made
    // while the first connection was set up are history of the first)
    for (const CounterValue& v : o.values) {
        if (v.births < 2) continue;
        afterBirth.insert(v.value);
        if (v.historical) historical.push_back(v.value);
    }
    // The newest ten were kept, and the births count the ones dropped.
    ASSERT_EQ(historical.size(), 10u);
    for (std::size_t k = 1; k < historical.size(); ++k)
        EXPECT_EQ(historical[k], historical[k - 1] + 1);
    // From the oldest kept on, no value is missing: the live ones go on
    // where the history ends (a live value may be sent before the history
    // is, when a change comes between the birth and the first replay).
    ASSERT_FALSE(afterBirth.empty());
    EXPECT_EQ(static_cast<std::int64_t>(afterBirth.size()),
              *afterBirth.rbegin() - historical.front() + 1)
        << "a value after the oldest kept one is missing";
    EXPECT_EQ(*afterBirth.begin(), historical.front());
    EXPECT_GT(*afterBirth.rbegin(), historical.back()) << "live values follow the history";
    EXPECT_GT(o.dropped, 0u);
    // The dropped ones are those between the last live value and the oldest
    // kept one, less one at most: the broker, killed, may have acknowledged
    // a value it never forwarded, which the node rightly counts as sent.
    const std::int64_t gap = historical.front() - beforeOutage - 1;
    EXPECT_GE(static_cast<std::int64_t>(o.dropped), gap - 1);
    EXPECT_LE(static_cast<std::int64_t>(o.dropped), gap);
}

}  // namespace
}  // namespace tessel::mqtt::test
