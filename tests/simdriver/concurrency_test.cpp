// Many threads on one driver (and on two drivers sharing a store): block
// reads stay consistent, counters lose no increment, item management runs
// beside reads.
#include <atomic>
#include <thread>

#include "simdriver/sim_fixture.h"

namespace tessel::simtest {
namespace {

// Races are provoked here by running many threads against the simulated driver and counting what
// goes wrong in atomics, which the main thread checks after joining. The parameter of the fixture
// is a store name: with one, two drivers work on shared memory, and without one, all threads use a
// single driver. The later tests take the plain driver fixture and check counter reads and block
// questions. Threads that loop until a flag is set must be joined after that flag, or the test
// hangs.
class ConcurrencyTest : public SimDriverTest,
                        public ::testing::WithParamInterface<const char16_t*> {};

// Writers fill R0..R63 with one value per call; readers must never see a
// block that mixes two writes.
TEST_P(ConcurrencyTest, BlocksAreReadAndWrittenWhole) {
    ComPtr<IDriver> second = NewDriver();
    ASSERT_TRUE(second);
    ASSERT_EQ(second->Connect(1), S_OK);
    const std::u16string store = GetParam();
    if (!store.empty()) {
        ASSERT_EQ(PutPropertyText(m_driver.Get(), u"Store", store.c_str()), S_OK);
        ASSERT_EQ(PutPropertyText(second.Get(), u"Store", store.c_str()), S_OK);
    } else {
        second = m_driver;  // private banks: all threads on one driver
    }
    // Plain pointers are enough, since every thread is joined before the two ComPtrs go out of
    // scope.
    IDriver* drivers[2] = {m_driver.Get(), second.Get()};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        // The index is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, w] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            IDriver* d = drivers[w];
            DWORD h = AddItem(d, u"R0");
            for (SHORT round = 1; round <= 2000; ++round) {
                // Writer 0 stores 2, 4, up to 4000 and writer 1 stores 3, 5, up to 4001. No two
                // writes share a value, so any mixture shows, and all of them fit a SHORT.
                if (WriteBlock(d, h, std::vector<Variant>(64, Variant(SHORT(round * 2 + w)))) !=
                    S_OK) {
                    ++failures;
                }
            }
            CoUninitialize();
        });
    }
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            IDriver* d = drivers[r % 2];
            DWORD h = AddItem(d, u"R0");
            while (!stop.load()) {
                Block b = ReadBlock(d, h, 64, VT_I2);
                if (b.hr != S_OK) ++failures;
                for (const Variant& v : b.values) {
                    // Each value is compared with the first of its block, so one mixed block can
                    // raise the count by up to 63.
                    if (v.iVal != b.values[0].iVal) ++torn;
                }
            }
            CoUninitialize();
        });
    }
    // Item management beside the I/O.
    threads.emplace_back([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (int i = 0; i < 2000; ++i) {
            // L5 is in another bank than the checked R block, so only the item table is disturbed.
            DWORD h = AddItem(m_driver.Get(), u"L5");
            if (h == 0 || m_driver->RemoveItem(h) != S_OK) ++failures;
        }
        CoUninitialize();
    });
    // The writers and the item thread end by themselves and are joined first; the readers run
    // until stop is set, so they overlap all of that work.
    threads[0].join();
    threads[1].join();
    threads.back().join();
    stop = true;
    // With seven threads this joins indexes 2 to 5, the four readers.
    for (std::size_t i = 2; i + 1 < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(PrivateAndShared, ConcurrencyTest, ::testing::Values(u"", u"concurrent"),
                         [](const ::testing::TestParamInfo<const char16_t*>& info) {
                             // Test names must be unique and made of letters, digits or
                             // underscores, so the cases get words instead of the store text.
                             return std::u16string_view(info.param).empty() ? "Private" : "Shared";
                         });

TEST_F(SimDriverTest, CountersLoseNoIncrementUnderContention) {
    DWORD h = AddItem(m_driver.Get(), u"C9");
    constexpr int kThreads = 4;
    constexpr int kReads = 5000;
    std::atomic<long> sum{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // A private sum keeps the threads from contending on anything but the driver's
            // counter.
            long local = 0;
            for (int i = 0; i < kReads; ++i)
                local += ReadBlock(m_driver.Get(), h, 1, VT_I4).values[0].lVal;
            sum += local;
        });
    }
    for (std::thread& t : threads) t.join();
    // Every value 1..N was handed out exactly once.
    const long n = kThreads * kReads;
    // With n = 20000 the sum is 200010000. A lost increment would hand out one number twice and
    // make the sum smaller.
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

// The block questions need no lock: they go on answering for the items
// they name while another thread registers and removes thousands of others
// (growing the handle table), and a removed handle stays refused.
TEST_F(SimDriverTest, BlockQuestionsRunBesideRegistrationAndRemoval) {
    const DWORD head = AddItem(m_driver.Get(), u"R10");
    const DWORD member = AddItem(m_driver.Get(), u"R12");
    // R11 lies between the other two, but they still join after its removal.
    const DWORD gone = AddItem(m_driver.Get(), u"R11");
    ASSERT_EQ(m_driver->RemoveItem(gone), S_OK);
    ComPtr<IDriver3> d3 = m_driver.As<IDriver3>();
    ASSERT_TRUE(d3);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 2; ++t) {
        askers.emplace_back([&] {
            while (!done.load()) {
                constexpr LONG kScan = TESSEL_DRIVER_OP_SCAN;
                // The outputs start with values the checks reject, so a call that returns S_OK
                // without filling them counts as wrong.
                LONG stop = -1;
                SHORT count = 0;
                LONG index = -1;
                LONG goneIndex = -1;
                const bool joined =
                    d3->CanJoinBlockEx(kScan, head, member, &stop, &count) == S_OK && stop == 0 &&
                    count == 3;
                // R12 is two places after R10, hence index 2 and a block of three values.
                const bool placed =
                    d3->GetBlockIndexEx(kScan, member, head, &index) == S_OK && index == 2;
                const bool refused = d3->GetBlockIndexEx(kScan, gone, head, &goneIndex) ==
                                     TESSEL_E_DRV_UNKNOWNHANDLE;
                if (!joined || !placed || !refused) ++wrong;
            }
        });
    }
    std::vector<DWORD> handles;
    for (int round = 0; round < 3; ++round) {
        // All 5000 handles of a round are held at once, which makes the table grow instead of
        // reusing one slot.
        for (int i = 0; i < 5000; ++i) handles.push_back(AddItem(m_driver.Get(), u"L7"));
        for (DWORD h : handles) EXPECT_EQ(m_driver->RemoveItem(h), S_OK);
        handles.clear();
    }
    // Set only after the last removal, so the questions run beside all three rounds.
    done = true;
    for (std::thread& t : askers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tessel::simtest
