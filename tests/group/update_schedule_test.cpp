// The schedules of a group's update thread on a clock the test moves by
// hand: items with sampling rates of their own (slower and faster than the
// update rate, with and without buffering, buffer overflow) and the
// keep-alive of a quiet subscription.  The group runs against a stand-in
// server with the simulation driver, whose counter items C<n> count the
// device reads of each item.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "group/opc_group.h"
#include "group_test_access.h"
#include "manual_clock.h"
#include "support/data_sinks.h"
#include "support/item_helpers.h"
#include "support/server_fixture.h"
#include "tessel/opcda3.h"
#include "tessel/toolkit/task_mem.h"

namespace {

using tessel::ComPtr;
using tessel::test::CallbackCall;
using tessel::test::CallbackItem;

constexpr OPCHANDLE kClientGroup = 77;

LONG AsLong(const VARIANT& v) {
    tessel::Variant converted;
    if (FAILED(VariantChangeType(&converted, &v, 0, VT_I4))) return -1;
    return converted.lVal;
}

// 100-ns units of a FILETIME.
ULONGLONG Ticks(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The entries of client handle h in one data change, in order.
std::vector<CallbackItem> EntriesOf(const CallbackCall& call, OPCHANDLE h) {
    std::vector<CallbackItem> out;
    for (const CallbackItem& item : call.items) {
        if (item.hClient == h) out.push_back(item);
    }
    return out;
}

class UpdateScheduleTest : public tessel::test::ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        if (!tessel::test::HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(u"Tessel.SimDriver", &clsid), S_OK);
        ASSERT_EQ(
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDriver, driver.put_void()),
            S_OK);
        ASSERT_EQ(driver->Connect(1), S_OK);
        host.m_connected.store(1);
        sink = tessel::MakeComObject<tessel::test::RecordingDataSink>();
    }
    void TearDown() override {
        if (group) group->Shutdown();
        group.Reset();
        link->Sever();
        if (driver) driver->Connect(0);
        driver.Reset();
        sink.Reset();
        ComTest::TearDown();
    }

    // An active group at `rate` on the manual clock, bound to the driver,
    // with the items (client handles 1, 2, ...) and the sink advised; every
    // turn due at the start has run.
    void StartGroup(DWORD rate, const std::vector<std::u16string>& ids) {
        group = tessel::MakeComObject<COpcGroup>();
        ASSERT_TRUE(group);
        COpcGroupTestAccess::SetClock(*group, clock);
        group->Init(u"G", TRUE, rate, kClientGroup, nullptr, nullptr, 0, link, 1);
        ASSERT_EQ(group->AttachDriver(driver.Get()), S_OK);
        std::vector<OPCITEMDEF> defs(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            defs[i].szItemID = const_cast<LPWSTR>(ids[i].c_str());
            defs[i].bActive = TRUE;
            defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
        }
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(group->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors),
                  S_OK);
        for (std::size_t i = 0; i < defs.size(); ++i) handles.push_back(results[i].hServer);
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        ASSERT_NE(tessel::test::AdviseDataSink(static_cast<IOPCItemMgt*>(group.Get()),
                                               sink->GetUnknown()),
                  0u);
        ASSERT_TRUE(clock->Settle());
    }

    // Sets the items' sampling rates (and buffering); each must be granted
    // as asked.  The new schedule starts with a turn now.
    void SetSampling(std::vector<std::size_t> items, DWORD rate, BOOL bBuffer = FALSE) {
        std::vector<OPCHANDLE> h;
        for (std::size_t i : items) h.push_back(handles[i]);
        std::vector<DWORD> rates(h.size(), rate);
        std::vector<BOOL> flags(h.size(), bBuffer);
        const auto n = static_cast<DWORD>(h.size());
        DWORD* revised = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(group->SetItemSamplingRate(n, h.data(), rates.data(), &revised, &errors), S_OK);
        CoTaskMemFree(revised);
        CoTaskMemFree(errors);
        ASSERT_EQ(group->SetItemBufferEnable(n, h.data(), flags.data(), &errors), S_OK);
        CoTaskMemFree(errors);
        ASSERT_TRUE(clock->Settle());
    }

    // Adds one more active item (client handle = its index + 1).
    void AddItem(const std::u16string& id) {
        OPCITEMDEF def{};
        def.szItemID = const_cast<LPWSTR>(id.c_str());
        def.bActive = TRUE;
        def.hClient = static_cast<OPCHANDLE>(handles.size() + 1);
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(group->AddItems(1, &def, &results, &errors), S_OK);
        handles.push_back(results[0].hServer);
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
    }

    // The cached counter value of item i (a cache read reads no device),
    // and its quality.
    LONG Cached(std::size_t i, WORD* pQuality = nullptr) {
        OPCHANDLE h = handles[i];
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        EXPECT_EQ(group->Read(OPC_DS_CACHE, 1, &h, &states, &errors), S_OK);
        const LONG value = states != nullptr ? AsLong(states[0].vDataValue) : -1;
        if (pQuality != nullptr) *pQuality = states != nullptr ? states[0].wQuality : 0;
        if (states != nullptr) VariantClear(&states[0].vDataValue);
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
        return value;
    }

    // Moves the clock `steps` times by `step` ms, letting each turn run.
    void Run(DWORD step, int steps) {
        for (int i = 0; i < steps; ++i) clock->Advance(step);
    }

    std::vector<CallbackCall> DataChanges() const {
        std::vector<CallbackCall> out;
        for (const CallbackCall& c : sink->Calls()) {
            if (c.kind == CallbackCall::DataChange && !c.items.empty()) out.push_back(c);
        }
        return out;
    }
    std::size_t KeepAlives() const {
        std::size_t n = 0;
        for (const CallbackCall& c : sink->Calls()) {
            n += c.kind == CallbackCall::DataChange && c.dwTransid == 0 && c.items.empty() ? 1 : 0;
        }
        return n;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    tessel::test::FakeHost host;
    std::shared_ptr<GroupHostLink> link = std::make_shared<GroupHostLink>(host);
    ComPtr<IDriver> driver;
    ComPtr<COpcGroup> group;
    ComPtr<tessel::test::RecordingDataSink> sink;
    std::vector<OPCHANDLE> handles;
};

TEST_F(UpdateScheduleTest, ItemsAreCollectedAtTheirOwnRatesAndStampedWhenSampled) {
    // C1 follows the update rate (1000 ms); C2 is sampled every 2500 ms,
    // C3 every 300 ms, without buffering.
    StartGroup(1000, {u"C1", u"C2", u"C3"});
    SetSampling({1}, 2500);
    SetSampling({2}, 300);
    const LONG c1 = Cached(0), c2 = Cached(1), c3 = Cached(2);
    sink->Clear();

    Run(100, 50);  // 5 s
    EXPECT_EQ(Cached(0) - c1, 5) << "one read per update";
    EXPECT_EQ(Cached(1) - c2, 2) << "read at 2.5 s and 5 s only";
    EXPECT_EQ(Cached(2) - c3, 16) << "read every 300 ms";

    // Callbacks keep the update rate; the fast item is reported once per
    // update with its latest value, stamped by its last sample (0.9 s for
    // the update at 1 s, where C1 was read).
    const auto changes = DataChanges();
    ASSERT_EQ(changes.size(), 5u);
    for (const CallbackCall& c : changes) EXPECT_EQ(EntriesOf(c, 3).size(), 1u);
    const auto c1First = EntriesOf(changes[0], 1);
    const auto c3First = EntriesOf(changes[0], 3);
    ASSERT_EQ(c1First.size(), 1u);
    ASSERT_EQ(c3First.size(), 1u);
    EXPECT_EQ(AsLong(c3First[0].value), c3 + 3);
    EXPECT_LT(Ticks(c3First[0].ftTimeStamp), Ticks(c1First[0].ftTimeStamp));

    // Cleared, C3 follows the update rate again.
    OPCHANDLE h = handles[2];
    HRESULT* errors = nullptr;
    ASSERT_EQ(group->ClearItemSamplingRate(1, &h, &errors), S_OK);
    CoTaskMemFree(errors);
    ASSERT_TRUE(clock->Settle());
    const LONG after = Cached(2);
    Run(100, 20);
    EXPECT_EQ(Cached(2) - after, 2);
}

TEST_F(UpdateScheduleTest, BufferedChangesAreAllDeliveredAtTheNextUpdate) {
    StartGroup(1000, {u"C1", u"C2"});
    SetSampling({1}, 100, TRUE);
    const LONG c2 = Cached(1);
    sink->Clear();

    Run(100, 10);
    const auto changes = DataChanges();
    ASSERT_EQ(changes.size(), 1u);
    const auto entries = EntriesOf(changes[0], 2);
    ASSERT_EQ(entries.size(), 10u) << "nine kept samples and the current one";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(AsLong(entries[i].value), c2 + 1 + static_cast<LONG>(i));
        EXPECT_EQ(entries[i].error, S_OK);
        EXPECT_EQ(entries[i].wQuality, OPC_QUALITY_GOOD);
        if (i > 0) {
            EXPECT_LE(Ticks(entries[i - 1].ftTimeStamp), Ticks(entries[i].ftTimeStamp));
        }
    }
    EXPECT_EQ(EntriesOf(changes[0], 1).size(), 1u);

    // Buffering off: the next update has the current value only.
    sink->Clear();
    OPCHANDLE h = handles[1];
    BOOL off = FALSE;
    HRESULT* errors = nullptr;
    ASSERT_EQ(group->SetItemBufferEnable(1, &h, &off, &errors), S_OK);
    CoTaskMemFree(errors);
    Run(100, 10);
    const auto later = DataChanges();
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(EntriesOf(later.back(), 2).size(), 1u);
}

TEST_F(UpdateScheduleTest, AnOverflowingBufferDropsTheOldestAndSaysSo) {
    // 200 samples per update, more than an item's buffer holds.
    StartGroup(2000, {u"C1"});
    SetSampling({0}, 10, TRUE);
    const LONG c1 = Cached(0);
    sink->Clear();

    Run(10, 200);
    const auto changes = DataChanges();
    ASSERT_EQ(changes.size(), 1u);
    const auto entries = EntriesOf(changes[0], 1);
    ASSERT_EQ(entries.size(), SampleBuffer::kCapacity + 1);
    EXPECT_EQ(entries.front().error, OPC_S_DATAQUEUEOVERFLOW);
    EXPECT_EQ(changes[0].hrMasterError, S_OK) << "an overflow is no failure";
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i].error, S_OK);
    EXPECT_EQ(AsLong(entries.back().value), c1 + 200);
    EXPECT_EQ(AsLong(entries.front().value), c1 + 200 - static_cast<LONG>(SampleBuffer::kCapacity));

    // The next update starts with an empty buffer, without the overflow.
    sink->Clear();
    Run(10, 50);
    ASSERT_TRUE(clock->Settle());
    Run(1000, 2);
    const auto next = DataChanges();
    ASSERT_FALSE(next.empty());
    for (const CallbackItem& e : EntriesOf(next.front(), 1)) EXPECT_EQ(e.error, S_OK);
}

TEST_F(UpdateScheduleTest, ItemsAddedDuringATurnAreScannedRightAfterIt) {
    // An hour between updates; the driver takes 300 ms per read, so a turn
    // is still scanning R1 when C2 is added.  The wake-up of AddItems must
    // not be lost on the busy thread, or C2 waits an hour for its value.
    StartGroup(3600000, {u"R1"});
    auto dispatch = driver.As<IDispatch>();
    ASSERT_TRUE(dispatch);
    ASSERT_EQ(tessel::test::PutProperty(dispatch.Get(), u"Latency", tessel::Variant(LONG{300})),
              S_OK);
    DWORD revised = 0;
    ASSERT_EQ(group->SetKeepAlive(0, &revised), S_OK);  // wakes the thread for a turn
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clock->IsWaiting() && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    AddItem(u"C2");
    ASSERT_TRUE(clock->Settle());
    // (read once or, when the busy turn had not built its list yet, twice)
    WORD quality = 0;
    EXPECT_GE(Cached(1, &quality), 1);
    EXPECT_EQ(quality, OPC_QUALITY_GOOD);
}

TEST_F(UpdateScheduleTest, KeepAlivesFollowTheClockWhileTheSubscriptionIsOn) {
    // R1 does not change after the first update: only keep-alives follow.
    StartGroup(1000, {u"R1"});
    DWORD revised = 0;
    ASSERT_EQ(group->SetKeepAlive(300, &revised), S_OK);
    ASSERT_TRUE(clock->Settle());
    sink->Clear();

    clock->Advance(299);
    EXPECT_EQ(KeepAlives(), 0u);
    clock->Advance(1);
    EXPECT_EQ(KeepAlives(), 1u) << "300 ms after SetKeepAlive";
    Run(100, 9);  // to 1.2 s: the update at 1 s sends nothing
    EXPECT_EQ(KeepAlives(), 4u);
    for (const CallbackCall& c : sink->Calls()) {
        EXPECT_EQ(c.hGroup, kClientGroup);
        EXPECT_EQ(c.hrMasterQuality, S_OK);
        EXPECT_EQ(c.hrMasterError, S_OK);
    }

    // Callbacks disabled, then the group inactive: none.
    ASSERT_EQ(group->SetEnable(FALSE), S_OK);
    Run(100, 30);
    EXPECT_EQ(KeepAlives(), 4u);
    ASSERT_EQ(group->SetEnable(TRUE), S_OK);
    BOOL inactive = FALSE;
    DWORD rate = 0;
    ASSERT_EQ(group->SetState(nullptr, &rate, &inactive, nullptr, nullptr, nullptr, nullptr), S_OK);
    Run(100, 30);
    EXPECT_EQ(KeepAlives(), 4u);
    // Back on: the timer starts again.
    BOOL active = TRUE;
    ASSERT_EQ(group->SetState(nullptr, &rate, &active, nullptr, nullptr, nullptr, nullptr), S_OK);
    Run(100, 7);
    EXPECT_GE(KeepAlives(), 5u);
}

TEST_F(UpdateScheduleTest, DataCallbacksRestartTheKeepAliveTimer) {
    // C1 changes at every update (100 ms), more often than the keep-alive.
    StartGroup(100, {u"C1"});
    DWORD revised = 0;
    ASSERT_EQ(group->SetKeepAlive(250, &revised), S_OK);
    ASSERT_TRUE(clock->Settle());
    sink->Clear();
    Run(100, 20);
    EXPECT_EQ(DataChanges().size(), 20u);
    EXPECT_EQ(KeepAlives(), 0u);
}

}  // namespace
