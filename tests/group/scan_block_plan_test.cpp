// The block questions of the update scan, as a driver sees them: a driver
// without IDriverBlockPlan is asked its blocks and positions on every scan
// (and a failed join question ends the scan), a driver with it only after
// its block generation moved, the list was rebuilt or a scan read a
// failure.  The group runs on a clock the test moves, against a stand-in
// server, with the simulation driver behind a counting forwarder.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "fake_host.h"
#include "group/opc_group.h"
#include "group_test_access.h"
#include "manual_clock.h"
#include "support/forwarding_driver.h"
#include "support/item_helpers.h"
#include "support/server_fixture.h"
#include "tessel/toolkit/task_mem.h"

namespace {

using tessel::ComPtr;
using tessel::Variant;

// What a driver was asked; Take() reads and resets.
struct Counts {
    std::atomic<int> joins{0};
    std::atomic<int> positions{0};
    std::atomic<int> reads{0};
    std::atomic<int> compares{0};
    std::atomic<int> generations{0};
    struct Taken {
        int joins, positions, reads, compares, generations;
    };
    Taken Take() {
        return {joins.exchange(0), positions.exchange(0), reads.exchange(0), compares.exchange(0),
                generations.exchange(0)};
    }
};

// The simulation driver, counting the calls of the scan and failing the
// join question of two different items on request.
template <typename Derived, typename... Extra>
class CountingDriverBase : public tessel::test::ForwardingDriver<Derived, Extra...> {
  public:
    Counts counts;
    std::atomic<bool> bFailJoins{false};

    HRESULT STDMETHODCALLTYPE CompareItems(DWORD a, DWORD b, SHORT* o) override {
        ++counts.compares;
        return this->inner->CompareItems(a, b, o);
    }
    HRESULT STDMETHODCALLTYPE CanJoinBlock(DWORD a, DWORD b, LONG* s, SHORT* n) override {
        return Join(a, b, [&] { return this->inner->CanJoinBlock(a, b, s, n); });
    }
    HRESULT STDMETHODCALLTYPE CanJoinBlockEx(LONG k, DWORD a, DWORD b, LONG* s, SHORT* n) override {
        return Join(a, b, [&] { return this->inner->CanJoinBlockEx(k, a, b, s, n); });
    }
    HRESULT STDMETHODCALLTYPE GetBlockIndex(DWORD h, DWORD f, LONG* i) override {
        ++counts.positions;
        return this->inner->GetBlockIndex(h, f, i);
    }
    HRESULT STDMETHODCALLTYPE GetBlockIndexEx(LONG k, DWORD h, DWORD f, LONG* i) override {
        ++counts.positions;
        return this->inner->GetBlockIndexEx(k, h, f, i);
    }
    HRESULT STDMETHODCALLTYPE Read(DWORD h, DWORD n, VARIANT* v, DWORD* e) override {
        ++counts.reads;
        return this->inner->Read(h, n, v, e);
    }

  private:
    template <typename F>
    HRESULT Join(DWORD a, DWORD b, F forward) {
        ++counts.joins;
        if (bFailJoins.load() && a != b) return E_FAIL;
        return forward();
    }
};

// Offers no IDriverBlockPlan.
class CountingDriver final : public CountingDriverBase<CountingDriver> {};

// Offers the simulation driver's IDriverBlockPlan, or fails it on request.
class CountingPlanDriver final : public CountingDriverBase<CountingPlanDriver, IDriverBlockPlan> {
  public:
    ComPtr<IDriverBlockPlan> plan;
    std::atomic<bool> bFailGeneration{false};
    HRESULT STDMETHODCALLTYPE GetBlockGeneration(DWORD* p) override {
        ++counts.generations;
        if (bFailGeneration.load()) return E_FAIL;
        return plan->GetBlockGeneration(p);
    }
};

class ScanBlockPlanTest : public tessel::test::ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        if (!tessel::test::HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
        host.m_connected.store(1);
    }
    void TearDown() override {
        if (group) group->Shutdown();
        group.Reset();
        link->Sever();
        ComTest::TearDown();
    }

    // Makes the driver over a fresh simulation driver, connected.
    template <typename Driver>
    ComPtr<Driver> MakeDriver() {
        ComPtr<Driver> driver;
        EXPECT_EQ(tessel::CreateComObject<Driver>(&driver), S_OK);
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"Tessel.SimDriver", &clsid), S_OK);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDriver4,
                                   driver->inner.put_void()),
                  S_OK);
        driver->dispatch = driver->inner.template As<IDispatch>();
        EXPECT_EQ(driver->inner->Connect(1), S_OK);
        return driver;
    }

    // An active group at 100 ms on the manual clock with the driver and
    // the items; its first scan has run.
    void StartGroup(IDriver* driver, const std::vector<std::u16string>& ids) {
        group = tessel::MakeComObject<COpcGroup>();
        ASSERT_TRUE(group);
        COpcGroupTestAccess::SetClock(*group, clock);
        group->Init(u"G", TRUE, kRate, 1, nullptr, nullptr, 0, link, 1);
        ASSERT_EQ(group->AttachDriver(driver), S_OK);
        for (const std::u16string& id : ids) AddItem(id);
        ASSERT_TRUE(clock->Settle());
        Scan();
    }
    void AddItem(const std::u16string& id) {
        OPCITEMDEF def{};
        def.szItemID = const_cast<LPWSTR>(id.c_str());
        def.bActive = TRUE;
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(group->AddItems(1, &def, &results, &errors), S_OK);
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
    }
    // One update period: one scan.
    void Scan() { clock->Advance(kRate); }

    static constexpr DWORD kRate = 100;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    tessel::test::FakeHost host;
    std::shared_ptr<GroupHostLink> link = std::make_shared<GroupHostLink>(host);
    ComPtr<COpcGroup> group;
};

// R1..R4 form one block of the simulation driver: three join questions
// (the head with each other item) and four positions.
const std::vector<std::u16string> kBlockOfFour = {u"R1", u"R2", u"R3", u"R4"};

TEST_F(ScanBlockPlanTest, WithoutThePromiseEveryScanAsksAndAFailedJoinEndsTheScan) {
    auto driver = MakeDriver<CountingDriver>();
    StartGroup(driver.Get(), kBlockOfFour);
    (void)driver->counts.Take();

    for (int scan = 0; scan < 5; ++scan) {
        Scan();
        const Counts::Taken c = driver->counts.Take();
        EXPECT_EQ(c.joins, 3) << "scan " << scan;
        EXPECT_EQ(c.positions, 4) << "scan " << scan;
        EXPECT_EQ(c.reads, 1) << "scan " << scan;
    }

    // A failing join question on a later scan ends it before any read, and
    // the next scan rebuilds its list (sorting it again) before it reads.
    driver->bFailJoins.store(true);
    Scan();
    Counts::Taken c = driver->counts.Take();
    EXPECT_EQ(c.joins, 1);
    EXPECT_EQ(c.reads, 0);
    driver->bFailJoins.store(false);
    Scan();
    c = driver->counts.Take();
    EXPECT_GT(c.compares, 0);
    EXPECT_EQ(c.joins, 3);
    EXPECT_EQ(c.reads, 1);
}

TEST_F(ScanBlockPlanTest, WithThePromiseScansAskAgainOnlyAfterAChange) {
    auto driver = MakeDriver<CountingPlanDriver>();
    driver->plan = driver->inner.As<IDriverBlockPlan>();
    ASSERT_TRUE(driver->plan) << "the simulation driver offers IDriverBlockPlan";
    StartGroup(driver.Get(), kBlockOfFour);
    (void)driver->counts.Take();

    // Read by the plan of the first scan: one generation call per scan.
    for (int scan = 0; scan < 3; ++scan) {
        Scan();
        const Counts::Taken c = driver->counts.Take();
        EXPECT_EQ(c.generations, 1) << "scan " << scan;
        EXPECT_EQ(c.joins + c.positions, 0) << "scan " << scan;
        EXPECT_EQ(c.reads, 1) << "scan " << scan;
    }

    // A BlockSize put straight to the driver (the group knows nothing of
    // it) moves the generation: the next scan asks and reads blocks of two,
    // and the one after that reads by the new plan.
    ASSERT_EQ(PutProperty(driver->dispatch.Get(), u"BlockSize", Variant(LONG{2})), S_OK);
    Scan();
    Counts::Taken c = driver->counts.Take();
    EXPECT_EQ(c.joins, 3) << "R2 joins R1; R3 does not, and heads a block R4 joins";
    EXPECT_EQ(c.reads, 2);
    Scan();
    c = driver->counts.Take();
    EXPECT_EQ(c.joins + c.positions, 0);
    EXPECT_EQ(c.reads, 2);

    // What else makes a scan ask again: a read failure (the scan after the
    // one that read it), a rebuilt list (the scan that rebuilds it), a
    // failed generation call (every scan while it fails).  A clean scan
    // after each leaves a plan the next one reads by.
    struct Case {
        const char* what;
        std::function<void()> cause;
        std::function<void()> undo;
        int joins[2];  // asked by the two scans after the cause
    };
    const std::vector<Case> cases = {
        {"value failure",
         [&] {
             ASSERT_EQ(PutProperty(driver->dispatch.Get(), u"FailItems", Variant(u"R3")), S_OK);
         },
         [&] { ASSERT_EQ(PutProperty(driver->dispatch.Get(), u"FailItems", Variant(u"")), S_OK); },
         {0, 3}},
        // (R5 heads a block of its own: four questions)
        {"rebuilt list", [&] { AddItem(u"R5"); }, [] {}, {4, 0}},
        {"failed generation",
         [&] { driver->bFailGeneration.store(true); },
         [&] { driver->bFailGeneration.store(false); },
         {4, 4}},
    };
    for (const Case& test : cases) {
        test.cause();
        for (int scan = 0; scan < 2; ++scan) {
            Scan();
            EXPECT_EQ(driver->counts.Take().joins, test.joins[scan]) << test.what << " " << scan;
        }
        test.undo();
        Scan();
        (void)driver->counts.Take();
        Scan();
        EXPECT_EQ(driver->counts.Take().joins, 0) << test.what << ": read by a plan again";
    }
}

}  // namespace
