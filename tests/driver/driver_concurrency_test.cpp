// Replacing the driver while client threads, "group" threads and the
// connect thread use it: no interface may be released while a call on it is
// running.  Meant to run under ASan and TSan as well.
#include <thread>
#include <vector>

#include "driver/driver_proxy.h"
#include "driver_test_support.h"

namespace drivertest {
namespace {

// A host whose "groups" keep the attached driver and call it from their own
// threads, as the real groups do with the reference AttachDriver hands them.
class GroupingHost : public FakeHost {
  public:
    void AttachDriverToGroups(IDriver* pDriver) override {
        FakeHost::AttachDriverToGroups(pDriver);
        std::lock_guard lock(m_groupMutex);
        m_groupDriver = pDriver;
    }
    tessel::ComPtr<IDriver> GroupDriver() {
        std::lock_guard lock(m_groupMutex);
        return m_groupDriver;
    }

  private:
    // Guards m_groupDriver (the "item lock" of the simulated groups).
    std::mutex m_groupMutex;
    tessel::ComPtr<IDriver> m_groupDriver;
};

class DriverConcurrencyTest : public DriverTest {};

TEST_F(DriverConcurrencyTest, ReplacingTheDriverUnderConcurrentCallsReleasesNothingInUse) {
    GroupingHost host;
    const int liveBefore = g_liveFakeDrivers;
    {
        CDriverProxy proxy(host);
        proxy.SetConnectRetryPeriodForTesting(1);
        std::atomic<bool> stop{false};
        std::atomic<long> calls{0};
        std::vector<std::thread> threads;

        // Client threads: the read-only operations of the admin interface.
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                while (!stop) {
                    LONG lConnected = 0;
                    proxy.GetDriverConnected(&lConnected);
                    proxy.IsDriverConnected();
                    tessel::Bstr name, info;
                    proxy.GetDriverInfo(name.put(), info.put());
                    proxy.GetDriverName(name.put());
                    tessel::ComPtr<IDispatch> dispatch;
                    if (proxy.GetDriverDispatch(dispatch.put()) == S_OK) {
                        UINT n = 0;
                        dispatch->GetTypeInfoCount(&n);
                    }
                    tessel::Variant v;
                    proxy.GetDriverSetting(0, &v);
                    VARIANT_BOOL b = 0;
                    proxy.IsSubstituteActive(&b);
                    ++calls;
                }
                CoUninitialize();
            });
        }
        // "Group" threads: calls on the reference handed to the groups.
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                while (!stop) {
                    if (auto driver = host.GroupDriver()) {
                        LONG lConnected = 0;
                        driver->IsConnected(&lConnected);
                        DWORD error = TESSEL_DRIVER_OP_SCAN;
                        VARIANT value;
                        VariantInit(&value);
                        driver->Read(1, 0, &value, &error);
                    }
                    tessel::ComPtr<IDriver> active;
                    if (proxy.GetActiveDriver(active.put()) == S_OK) {
                        LONG lConnected = 0;
                        active->IsConnected(&lConnected);
                    }
                    ++calls;
                }
                CoUninitialize();
            });
        }
        // Driver events fired from the driver's own thread meanwhile.
        std::mutex currentMutex;
        tessel::ComPtr<FakeDriver> current;
        threads.emplace_back([&] {
            while (!stop) {
                tessel::ComPtr<FakeDriver> driver;
                {
                    std::lock_guard lock(currentMutex);
                    driver = current;
                }
                if (driver) driver->Fire(1, u"tick");
                std::this_thread::yield();
            }
        });

        // The configuration thread: load, connect, substitute, unload.
        const auto end = std::chrono::steady_clock::now() + 1500ms;
        int round = 0;
        while (std::chrono::steady_clock::now() < end) {
            auto driver = NewFakeDriver();
            driver->m_connectFailures = round % 3;
            {
                std::lock_guard lock(currentMutex);
                current = driver;
            }
            ASSERT_EQ(proxy.LoadDriverObject(driver->GetUnknown()), S_OK);
            EXPECT_EQ(proxy.ConnectDriver(TRUE), S_OK);
            if (round % 2) proxy.UseSubstitute(1);
            tessel::Sleep(round % 4);
            if (round % 2) proxy.UseSubstitute(0);
            if (round % 5 == 0) {
                EXPECT_EQ(proxy.UnloadDriver(0), S_OK);
            }
            {
                std::lock_guard lock(currentMutex);
                current.Reset();
            }
            ++round;
        }
        stop = true;
        for (auto& t : threads) t.join();
        EXPECT_GT(round, 10);
        EXPECT_GT(calls.load(), 100);
    }
    EXPECT_EQ(g_callsOnDeadDriver.load(), 0);
    EXPECT_TRUE(WaitUntil([&] { return g_liveFakeDrivers == liveBefore; }))
        << "driver references leaked";
}

}  // namespace
}  // namespace drivertest
