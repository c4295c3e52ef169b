// Scanner: the update scan of a group, one pass over its active items (see
// scanner.cpp for what a pass does).
//
// The scan's state is the UpdateScan part's, its items the ItemTable's; what
// it asks of the rest of the group (the driver's join and position answers,
// the block reads, the sorting into the driver's order, the system
// variables, the clock and the group's settings) goes through ScanDevice.
// A Scanner holds only references: the group makes one for each scan.
//
// Locks: the caller holds the device lock (the DeviceLock::Held every call
// takes) and an ItemPin; the scanner takes the table lock itself for the
// collection of a list and to store each block's results, never across a
// ScanDevice call that reaches the driver.
#pragma once

#include <cstddef>
#include <vector>

#include "group/block_buffers.h"
#include "group/device_cycle.h"
#include "group/device_lock.h"
#include "group/group_host.h"
#include "group/item_table.h"
#include "group/update_scan.h"

// An update pass reads every item; a sampling pass between two updates only
// the due items with a sampling rate of their own.
enum class ScanPass { Update, Sampling };

// What the scan needs of the group beyond its table and its scan state.
// Called with the device lock held and the table lock not held.
class ScanDevice {
  public:
    // The driver's join answer for hNext after hFirst, and the 1-based
    // position of hMember in the block headed by hHead.
    virtual HRESULT QueryJoin(LONG lKind, DWORD hFirst, DWORD hNext, LONG* plStop,
                              SHORT* pnCount) = 0;
    virtual HRESULT QueryBlockPosition(LONG lKind, DWORD hMember, DWORD hHead,
                                       LONG* plPosition) = 0;
    // One block's read, and an array item's read (stores its changed
    // elements under the table lock).
    virtual HRESULT ReadDevice(IDriver* pDriver, const DeviceEntry& head, DWORD dwCount,
                               VARIANT* pValues, DWORD* pErrors, LONG lKind, bool bDebug) = 0;
    virtual HRESULT ReadArrayItem(IDriver* pDriver, const DeviceEntry& item, VARIANT* pValue,
                                  LONG lKind, FLOAT fDeadband) = 0;
    // Sorts into the driver's order, registering setting-dependent items again.
    virtual void SortForDriver(std::vector<DeviceEntry>& entries) = 0;
    // A system variable's value (may reach the driver).
    virtual HRESULT ReadSystemVariable(const COpcItem& item, VARIANT* pValue,
                                       bool* pbMakesGood) = 0;
    // The server's debug flag, the group's clock, active flag and deadband.
    virtual bool IsDebugOn() = 0;
    virtual DWORD Now() = 0;
    virtual bool IsGroupActive() = 0;
    virtual FLOAT PercentDeadband() = 0;

  protected:
    ~ScanDevice() = default;
};

class Scanner {
  public:
    using Held = DeviceLock::Held;

    Scanner(ItemTable& table, UpdateScan& scan, ScanDevice& device) noexcept
        : m_table(table), m_scan(scan), m_device(device) {}

    // The scan of a connected driver: the list rebuilt when dirty, the
    // active items read on an update pass, the due samples read, then
    // FinishConnectedScan.
    void RunConnected(IGroupHost& host, Held& device, ScanPass pass);
    // Driver not connected: qualities turn NOT_CONNECTED (good ones marked
    // changed, stamped ftNow).  Takes the table lock.
    void MarkNotConnected(const FILETIME& ftNow);

  private:
    // Rebuilds the active list: every active driver item that follows the
    // group's rate, registered again when setting-dependent, sorted into
    // the driver's order; and the same for the sampling schedule of those
    // with a rate of their own (all due at once).  Takes the table lock to
    // collect the items.
    void RebuildActiveList(Held& device);
    // After the reads: OUT_OF_SERVICE -> UNCERTAIN and the scan time
    // stamped on the due samples read (the pass list) and, on an update
    // pass, on every active item that follows the group's rate, and the
    // system variables read.  Takes the table lock.
    void FinishConnectedScan(Held& device, ScanPass pass);
    // Reads the active list, or with bDue the due samples the pass list,
    // in driver blocks (kind 1), giving way to client work between blocks
    // (the device lock released meanwhile); bPrepare: the driver's
    // PrepareScan first.
    HRESULT ReadActiveItems(IGroupHost& host, Held& device, bool bDue, bool bPrepare);
    // What every block of one scan shares: the group's deadband, the
    // server's debug flag, whether the positions come from the block plan,
    // and the flag a block clears when the plan it asked cannot be kept.
    struct BlockContext {
        FLOAT fDeadband = 0.0f;
        bool bDebug = false;
        bool bPlanned = false;
        bool* pbPlanSound = nullptr;
    };
    // One block of the scan: its members are the entries first to end - 1
    // of `list`, positions[first..end-1] their positions in the block (from
    // the plan, or asked here and stored); `buffers` is reused from block
    // to block.  The results are stored under the table lock.
    HRESULT ReadScanBlock(const std::vector<DeviceEntry>& list, std::size_t first, std::size_t end,
                          LONG lValueCount, const BlockContext& context, BlockBuffers& buffers,
                          std::vector<LONG>& positions);
    static void MarkDeviceFailure(COpcItem& item);
    static void MarkGoodRead(COpcItem& item);

    ItemTable& m_table;
    UpdateScan& m_scan;
    ScanDevice& m_device;
};
