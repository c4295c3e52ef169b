// The group's update thread against a stand-in server (IGroupHost): the
// scans are serialised by the host's scan lock, a group whose last
// reference goes on its own update thread ends without waiting for itself,
// and a group whose server is gone leaves it alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "group/opc_group.h"
#include "support/opc_helpers.h"
#include "support/server_fixture.h"

// Reaches into a group for the tests (declared a friend of COpcGroup).
struct COpcGroupTestAccess {
    // Adds an item marked changed, so the update thread delivers.
    static void AddChangedItem(COpcGroup& group) {
        auto item = std::make_unique<COpcItem>();
        item->m_bActive = TRUE;
        item->m_bChanged = TRUE;
        tessel::Lock lock(group.m_csItems);
        group.m_mapItems.Add(std::move(item));
    }
};

namespace {

using namespace std::chrono_literals;
using tessel::ComPtr;

template <class Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A server as far as a group can tell.  Records the scans and can hand a
// group reference to the first NoteUpdateTime, which runs on the group's
// update thread right after a delivery.
class FakeHost final : public IGroupHost {
  public:
    COpcGroup* FindGroupByName(LPCWSTR) override { return nullptr; }
    void LockRegistry() override { m_registry.Enter(); }
    void UnlockRegistry() override { m_registry.Leave(); }
    void NoteUpdateTime() override {
        ++m_updates;
        ComPtr<COpcGroup> last;
        {
            std::lock_guard lock(m_mutex);
            last = std::move(m_releaseOnUpdate);
        }
        last.Reset();  // the client's last reference, released on the update thread
    }
    BOOL IsAnyGroupBusy() override { return FALSE; }
    SHORT GetDebugFlag() override { return 0; }
    void SetDebugFlag(SHORT) override {}
    SHORT GetAsyncPriority() override { return 1; }
    void SetAsyncPriority(SHORT) override {}
    void LockScan() override {
        m_scan.Enter();
        if (++m_inScan > 1) m_overlap = true;
        ++m_scans;
    }
    void UnlockScan() override {
        --m_inScan;
        m_scan.Leave();
    }
    LONG IsDriverConnected() override { return 0; }
    HRESULT STDMETHODCALLTYPE AddGroup(LPCWSTR, BOOL, DWORD, OPCHANDLE, LONG*, FLOAT*, DWORD,
                                       OPCHANDLE*, DWORD*, REFIID, LPUNKNOWN*) override {
        return E_NOTIMPL;
    }

    void ReleaseOnUpdate(ComPtr<COpcGroup> group) {
        std::lock_guard lock(m_mutex);
        m_releaseOnUpdate = std::move(group);
    }

    std::atomic<int> m_scans{0};
    std::atomic<int> m_updates{0};
    std::atomic<bool> m_overlap{false};

  private:
    tessel::CriticalSection m_registry;
    tessel::CriticalSection m_scan;
    std::atomic<int> m_inScan{0};
    std::mutex m_mutex;
    ComPtr<COpcGroup> m_releaseOnUpdate;
};

class GroupThreadTest : public tessel::test::ComTest {
  protected:
    void TearDown() override {
        link->Sever();
        ComTest::TearDown();
    }

    ComPtr<COpcGroup> NewGroup(DWORD rate, BOOL active) {
        ComPtr<COpcGroup> group = tessel::MakeComObject<COpcGroup>();
        EXPECT_TRUE(group);
        if (group) {
            group->Init(u"G", active, rate, 0, nullptr, nullptr, 0, link, ++nextHandle);
        }
        return group;
    }

    FakeHost host;
    std::shared_ptr<GroupHostLink> link = std::make_shared<GroupHostLink>(host);
    OPCHANDLE nextHandle = 0;
};

TEST_F(GroupThreadTest, ScansOfOneServerNeverOverlap) {
    std::vector<ComPtr<COpcGroup>> groups;
    for (int i = 0; i < 4; ++i) groups.push_back(NewGroup(10, TRUE));
    EXPECT_TRUE(WaitUntil([&] { return host.m_scans.load() >= 40; }));
    groups.clear();
    EXPECT_FALSE(host.m_overlap.load());
}

TEST_F(GroupThreadTest, InactiveGroupDoesNotScanUntilActivated) {
    ComPtr<COpcGroup> group = NewGroup(10, FALSE);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(host.m_scans.load(), 0);
    DWORD revised = 0;
    BOOL active = TRUE;
    ASSERT_EQ(group->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_TRUE(WaitUntil([&] { return host.m_scans.load() > 0; }));
}

TEST_F(GroupThreadTest, LastReleaseOnTheUpdateThreadDoesNotWaitForItself) {
    const int threads = tessel::test::ProcessThreadCount();
    const LONG objects = tessel::ModuleLockCount();
    ComPtr<COpcGroup> group = NewGroup(10, TRUE);
    ASSERT_TRUE(group);
    EXPECT_EQ(tessel::test::ProcessThreadCount(), threads + 1);

    // The client's only reference goes to the host, which drops it from the
    // update thread after a delivery: the group is destroyed there.
    COpcGroupTestAccess::AddChangedItem(*group);
    host.ReleaseOnUpdate(std::move(group));
    EXPECT_TRUE(WaitUntil([&] { return tessel::ModuleLockCount() == objects; }))
        << "the group was destroyed";
    EXPECT_GE(host.m_updates.load(), 1);
    EXPECT_TRUE(tessel::test::WaitForThreadCount(threads)) << "its thread ended by itself";
}

TEST_F(GroupThreadTest, GroupLeavesASeveredServerAlone) {
    ComPtr<COpcGroup> group = NewGroup(10, TRUE);
    ASSERT_TRUE(WaitUntil([&] { return host.m_scans.load() > 0; }));
    link->Sever();
    const int scans = host.m_scans.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(host.m_scans.load(), scans) << "no scan reaches a server that is gone";
    EXPECT_EQ(group->SetName(u"Other"), E_FAIL);
    ComPtr<IUnknown> clone;
    EXPECT_EQ(group->CloneGroup(nullptr, IID_IUnknown, clone.put()), E_FAIL);
}

}  // namespace
