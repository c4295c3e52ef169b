// DeviceCycle: the device cycle of a group, the block building and the
// driver reads and writes behind the client's device reads and writes and
// the update scan (device_blocks.cpp, device_read.cpp, device_write.cpp).
//
// It owns no state of its own: it works on the item table (ItemTable) and
// the device lock's measurements (DeviceLock), and asks the rest of the
// group through DeviceCycleHost (the server's debug flag, a cancel of the
// running transaction).  Every method runs with the device lock held and
// the table lock not held; the results are stored under the table lock,
// never across a driver call.
#pragma once

#include <cstddef>
#include <vector>

#include "group/block_buffers.h"
#include "group/device_cycle.h"
#include "group/device_lock.h"
#include "group/item_table.h"
#include "tessel/driver.h"
#include "tessel/opcda.h"
#include "tessel/opcerror.h"

// What the device cycle asks of its group.
class DeviceCycleHost {
  public:
    // The server's debug flag (false when the server is gone).
    virtual bool IsDebugOn() = 0;
    // The asynchronous transaction the worker runs was cancelled.
    virtual bool IsTransactionCancelled() = 0;

  protected:
    ~DeviceCycleHost() = default;
};

class DeviceCycle {
  public:
    DeviceCycle(ItemTable& table, DeviceLock& device, DeviceCycleHost& host) noexcept
        : m_table(table), m_device(device), m_host(host) {}

    // Sorts the items into the driver's order (CompareItems), each item
    // registered again first when it depends on a setting (its new handle
    // stored under the table lock).  Caller holds the device lock and a pin.
    void SortForDriver(std::vector<DeviceEntry>& entries);
    // The registration again of the setting-dependent entries (handle and
    // type in the entry and, unless replaced meanwhile, in the item).
    void ReRegisterSettingDependent(std::vector<DeviceEntry>& entries);
    // The device read cycle: reads the sorted entries in driver blocks of
    // operation kind lKind and reports each item to the sink.  S_OK,
    // S_FALSE (an item failed), E_ABORT (the sink reported a cancel) or
    // E_OUTOFMEMORY.  Caller holds the device lock and a pin, not the table lock.
    HRESULT ReadBlocks(const std::vector<DeviceEntry>& sorted, LONG lKind, BlockReadSink& sink);
    // What the blocks of one read share: the buffers and position arrays
    // reused from block to block, and the server's debug flag, asked once.
    struct BlockPass {
        BlockBuffers buffers;
        std::vector<LONG> positions;
        std::vector<HRESULT> hrPositions;
        bool bDebug = false;
    };
    HRESULT ReadBlock(const std::vector<DeviceEntry>& sorted,
                      const std::vector<std::size_t>& members, LONG lValueCount, LONG lKind,
                      BlockReadSink& sink, BlockPass& pass);
    // The client's device read (kind 2) of the entries, sorted here: each
    // item's cache and its entry pResults/pErrors[entry.nIndex].
    // bCancellable: stops with E_ABORT at a cancel of the transaction.
    HRESULT ReadDeviceItems(std::vector<DeviceEntry>& entries, OPCITEMSTATE* pResults,
                            HRESULT* pErrors, bool bCancellable);
    // The device write cycle over the entries (sorted here): each value
    // pValues[entry.nIndex] converted to the canonical type and written in
    // blocks of adjacent items, results into pErrors[entry.nIndex].  S_OK,
    // S_FALSE, a block's failure or E_OUTOFMEMORY.  Caller holds the device lock
    // and a pin, not the table lock.
    HRESULT WriteDeviceItems(std::vector<DeviceEntry>& entries, const VARIANT* pValues,
                             HRESULT* pErrors);
    // The driver's join answer for next after first (CanJoinBlockEx with
    // kind lKind when IDriver3 is offered, else CanJoinBlock).
    HRESULT QueryJoin(LONG lKind, DWORD hFirst, DWORD hNext, LONG* plStop, SHORT* pnCount);
    // 1-based position of member in the block headed by head.
    HRESULT QueryBlockPosition(LONG lKind, DWORD hMember, DWORD hHead, LONG* plPosition);
    // The four per-block driver operations (the array ones store the cache
    // under the table lock).
    HRESULT ReadDevice(IDriver* pDriver, const DeviceEntry& head, DWORD dwCount, VARIANT* pValues,
                       DWORD* pErrors, LONG lKind);
    // The same with the server's debug flag asked by the caller (once per
    // scan).
    HRESULT ReadDevice(IDriver* pDriver, const DeviceEntry& head, DWORD dwCount, VARIANT* pValues,
                       DWORD* pErrors, LONG lKind, bool bDebug);
    HRESULT WriteDevice(IDriver* pDriver, const DeviceEntry& head, DWORD dwCount, VARIANT* pValues,
                        DWORD* pErrors);
    // ReadArrayItem stores an element only when it changed by the change
    // test with fDeadband (the scan passes the group's; a device read 0, so
    // every difference); a changed element or array marks the item changed.
    HRESULT ReadArrayItem(IDriver* pDriver, const DeviceEntry& item, VARIANT* pValue, LONG lKind,
                          FLOAT fDeadband = 0.0f);
    HRESULT WriteArrayItem(IDriver* pDriver, const DeviceEntry& item, const VARIANT& value);

  private:
    // The driver binding as the device cycle reads it (device lock held).
    const DriverBinding& DeviceBinding() const noexcept { return m_table.BindingForDevice(); }

    ItemTable& m_table;
    DeviceLock& m_device;
    DeviceCycleHost& m_host;
};
