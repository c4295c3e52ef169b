// FakeHost: a server as far as a group can tell (IGroupHost), for the
// white-box tests of the group's threads.
#pragma once

#include <atomic>
#include <mutex>

#include "group/group_host.h"
#include "group/opc_group.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/sync.h"

namespace tessel::test {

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
        tessel::ComPtr<COpcGroup> last;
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
    LONG IsDriverConnected() override { return m_connected.load(); }
    HRESULT STDMETHODCALLTYPE AddGroup(LPCWSTR, BOOL, DWORD, OPCHANDLE, LONG*, FLOAT*, DWORD,
                                       OPCHANDLE*, DWORD*, REFIID, LPUNKNOWN*) override {
        return E_NOTIMPL;
    }

    void ReleaseOnUpdate(tessel::ComPtr<COpcGroup> group) {
        std::lock_guard lock(m_mutex);
        m_releaseOnUpdate = std::move(group);
    }

    std::atomic<int> m_scans{0};
    std::atomic<int> m_updates{0};
    std::atomic<bool> m_overlap{false};
    // What IsDriverConnected answers (the groups then scan their driver).
    std::atomic<LONG> m_connected{0};

  private:
    tessel::CriticalSection m_registry;
    tessel::CriticalSection m_scan;
    std::atomic<int> m_inScan{0};
    std::mutex m_mutex;
    tessel::ComPtr<COpcGroup> m_releaseOnUpdate;
};

}  // namespace tessel::test
