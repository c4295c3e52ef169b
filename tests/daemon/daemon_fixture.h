// The runtime's tests: simulated devices with stores of their own (per
// test program and device, so that parallel programs share no registers),
// a sink that records what it is given, and waits for conditions.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/server_fixture.h"
#include "tessel/daemon/runtime.h"
#include "tessel/toolkit/strings.h"

namespace tessel::test {

inline daemon::DeviceSettings SimDevice(const std::string& name,
                                        std::vector<std::string> sets = {}) {
    daemon::DeviceSettings d;
    d.name = name;
    d.session.driver = "Tessel.SimDriver";
    d.session.sets = {"Store=daemon-" + std::to_string(::getpid()) + "-" + name};
    for (std::string& s : sets) d.session.sets.push_back(std::move(s));
    return d;
}

// Polls pred until it holds (at most 10 s): for states that have no
// callback of their own (health, a driver's counters).
inline bool Eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Records every batch; counts calls after Retire() and empty batches.
class RecordingSink : public daemon::SubscriberSink {
  public:
    void OnChanges(std::vector<daemon::Change>&& changes) override {
        std::lock_guard lock(m_lock);
        ++m_calls;
        if (m_retired) ++m_late;
        if (changes.empty()) ++m_empty;
        for (daemon::Change& c : changes) m_changes.push_back(std::move(c));
        m_arrived.notify_all();
    }
    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock lock(m_lock);
        return m_arrived.wait_for(lock, std::chrono::seconds(10), [&] { return pred(m_changes); });
    }
    // Waits for a change of handle whose value converts to the given number.
    bool WaitValue(std::uint32_t handle, double value) {
        return WaitFor([&](const std::vector<daemon::Change>& cs) {
            for (const daemon::Change& c : cs) {
                if (c.handle == handle && AsDouble(c.value) == value) return true;
            }
            return false;
        });
    }
    std::vector<daemon::Change> Changes() {
        std::lock_guard lock(m_lock);
        return m_changes;
    }
    std::vector<daemon::Change> Of(std::uint32_t handle) {
        std::lock_guard lock(m_lock);
        std::vector<daemon::Change> out;
        for (const daemon::Change& c : m_changes) {
            if (c.handle == handle) out.push_back(c);
        }
        return out;
    }
    int Calls() {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    void Retire() {
        std::lock_guard lock(m_lock);
        m_retired = true;
    }
    int Late() {
        std::lock_guard lock(m_lock);
        return m_late;
    }
    int Empty() {
        std::lock_guard lock(m_lock);
        return m_empty;
    }
    static double AsDouble(const VARIANT& v) {
        Variant d;
        if (FAILED(VariantChangeType(&d, &v, 0, VT_R8))) return -1e300;
        return d.dblVal;
    }

  private:
    std::mutex m_lock;  // guards every member below
    std::condition_variable m_arrived;
    std::vector<daemon::Change> m_changes;
    int m_calls = 0;
    bool m_retired = false;
    int m_late = 0;
    int m_empty = 0;
};

// A driver property of the device's server (ReadCalls, ActiveItems, ...),
// read or written through the driver's IDispatch.
inline HRESULT DriverProperty(daemon::Device& device, const char* name, Variant* get,
                              const char* put = nullptr) {
    auto admin = device.Server().As<IServerAdmin>();
    if (!admin) return E_NOINTERFACE;
    ComPtr<IDispatch> dispatch;
    HRESULT hr = admin->GetDriverDispatch(dispatch.put());
    if (FAILED(hr) || !dispatch) return FAILED(hr) ? hr : E_FAIL;
    std::u16string wname = ToUtf16(name);
    LPOLESTR names[] = {wname.data()};
    DISPID id = 0;
    hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0x0409, &id);
    if (FAILED(hr)) return hr;
    if (put != nullptr) {
        const std::u16string text = ToUtf16(put);
        Variant arg(std::u16string_view{text});
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{&arg, &named, 1, 1};
        return dispatch->Invoke(id, IID_NULL, 0x0409, DISPATCH_PROPERTYPUT, &params, nullptr,
                                nullptr, nullptr);
    }
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return dispatch->Invoke(id, IID_NULL, 0x0409, DISPATCH_PROPERTYGET, &none, get, nullptr,
                            nullptr);
}

inline long DriverCount(daemon::Device& device, const char* name) {
    Variant v;
    if (FAILED(DriverProperty(device, name, &v))) return -1;
    return static_cast<long>(RecordingSink::AsDouble(v));
}

class DaemonTest : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        if (!HaveSimDriver()) GTEST_SKIP() << "the simulation driver was not built";
    }
    static daemon::RuntimeOptions Fast() {
        return {.retryFirst = std::chrono::milliseconds(20),
                .retryMax = std::chrono::milliseconds(200),
                .pollPeriod = std::chrono::milliseconds(50)};
    }
};

}  // namespace tessel::test
