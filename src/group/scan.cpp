// The group's side of the update scan: Scan() takes the server's scan
// lock and the device lock and runs a Scanner (scanner.cpp) over the
// group's parts; ScanSide answers the Scanner's questions from the group's
// device cycle, system variables and settings.
//
// Scan: with the server's scan lock held from start to end (so the scans of
// one server never overlap) and the group's device lock (so a scan never
// interleaves with a device read or write of the group), under an ItemPin.
#include "group/block_queries.h"
#include "group/opc_group.h"
#include "group/scanner.h"
#include "io/item_sample.h"

namespace {

// Poll step for a scan lock held by another group's scan.
constexpr DWORD kScanLockPoll = 1;

}  // namespace

class COpcGroup::ScanSide final : public ScanDevice {
  public:
    explicit ScanSide(COpcGroup& group) noexcept : m_group(group) {}

    HRESULT QueryJoin(LONG lKind, DWORD hFirst, DWORD hNext, LONG* plStop,
                      SHORT* pnCount) override {
        return m_group.m_cycle.QueryJoin(lKind, hFirst, hNext, plStop, pnCount);
    }
    HRESULT QueryBlockPosition(LONG lKind, DWORD hMember, DWORD hHead, LONG* plPosition) override {
        return m_group.m_cycle.QueryBlockPosition(lKind, hMember, hHead, plPosition);
    }
    HRESULT ReadDevice(IDriver* pDriver, const DeviceEntry& head, DWORD dwCount, VARIANT* pValues,
                       DWORD* pErrors, LONG lKind, bool bDebug) override {
        return m_group.m_cycle.ReadDevice(pDriver, head, dwCount, pValues, pErrors, lKind, bDebug);
    }
    HRESULT ReadArrayItem(IDriver* pDriver, const DeviceEntry& item, VARIANT* pValue, LONG lKind,
                          FLOAT fDeadband) override {
        return m_group.m_cycle.ReadArrayItem(pDriver, item, pValue, lKind, fDeadband);
    }
    void SortForDriver(std::vector<DeviceEntry>& entries) override {
        m_group.m_cycle.SortForDriver(entries);
    }
    HRESULT ReadSystemVariable(const COpcItem& item, VARIANT* pValue, bool* pbMakesGood) override {
        return m_group.ReadSystemVariable(item, pValue, pbMakesGood);
    }
    bool IsDebugOn() override { return m_group.IsDebugOn(); }
    DWORD Now() override { return m_group.m_pClock->Now(); }
    bool IsGroupActive() override { return m_group.m_bActive.load() != FALSE; }
    FLOAT PercentDeadband() override { return m_group.m_fPercentDeadband.load(); }

  private:
    COpcGroup& m_group;
};

DWORD COpcGroup::Scan(ScanPass pass) {
    if (IsRemoved() || !m_pHost) return 0;
    const FILETIME ftStart = MakeTimestamp();
    // The use of the server lasts the whole scan, so the server cannot go
    // while this scan holds its scan lock.
    GroupHostLink::Use host{*m_pHost};
    if (!host) return 0;
    // Another group's scan may hold the scan lock for as long as its device
    // takes: the lock is polled, so that a stopping group (RemoveGroup,
    // the last release) never waits for someone else's device.
    while (!host->TryLockScan()) {
        if (m_bShutDown.load() || !m_bRunning.load()) return 0;
        tessel::Sleep(kScanLockPoll);
    }
    {
        DeviceLock::Held device(m_device);
        const ItemPin pin(m_table);
        ScanSide side{*this};
        Scanner scanner(m_table, m_scan, side);
        const bool bConnected = host->IsDriverConnected() != 0;
        const DWORD t0 = tessel::GetTickCount();

        if (!bConnected) {
            // (once per update: a sampling pass has nothing to add)
            if (pass == ScanPass::Update) scanner.MarkNotConnected(ftStart);
        } else {
            scanner.RunConnected(*host.operator->(), device, pass);
        }
        m_scan.SetScanTime(tessel::GetTickCount() - t0);
    }
    host->UnlockScan();
    return 0;
}
