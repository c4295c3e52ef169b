// The update scan of a group (Scanner): one pass over the group's active items,
// run by the update thread once per period (and by a refresh from the
// device).
//
// Scan: with the server's scan lock held from start to end (so the scans of
// one server never overlap) and the group's device lock (so a scan never
// interleaves with a device read or write of the group), under an ItemPin,
//  - driver not connected: every item whose quality is not uncertain turns
//    OPC_QUALITY_NOT_CONNECTED; a good one is marked changed with the scan's
//    start time;
//  - driver connected: the active-item list is rebuilt when marked dirty,
//    ReadActiveItems reads it in the driver's blocks and marks changes, and
//    a last pass over the active items turns OUT_OF_SERVICE into UNCERTAIN,
//    reads the system variables and stamps every active item with the scan
//    time.
// Items with a sampling rate of their own (item_sampling.cpp) change what
// one scan reads: an update pass reads the items that follow the group's
// rate and those of the others that are due, a sampling pass between two
// updates only the latter; either stamps only the items it read, and only
// the update pass reads the system variables.  Without such items every
// scan reads the whole list, as above.
//
// The table lock the table lock is taken for the collection of the list and
// once per block to store the block's results, never across a driver call:
// items added, removed or changed while a block is read do not wait for
// it.  A result is stored only for an item still in the table with the
// handle and type it was read with (DeviceEntry::IsCurrent); the others
// are dropped.  Between blocks the scan gives way to client work: when any
// group of the server is busy it sleeps 50 ms steps (at most AsyncPriority
// of them) with the device lock released.  Items removed or retyped during
// such a pause make the scan rebuild its list and start over, at most 11
// times.
//
// Bounds: the buffers of a block hold max(count, 1) values (1 for a string
// or an array head); a member whose position the driver places outside
// them is a device failure, never an out-of-bounds access.
#include "group/scanner.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "group/block_buffers.h"
#include "group/change_test.h"
#include "group/driver_call.h"
#include "group/opc_item.h"
#include "io/item_sample.h"
#include "io/value_conversion.h"

namespace {

constexpr DWORD kGiveWayStep = 50;
constexpr DWORD kMaxScanRestarts = 11;

// The scan walks up to 100,000s of items that lie apart in memory; asking
// for an item this many places ahead hides most of the wait for it (the
// stamping pass does little per item, so it asks further ahead).  The
// blocks themselves are built from the list's entries, which lie together.
constexpr std::size_t kPrefetchAhead = 16;
constexpr std::size_t kStampPrefetchAhead = 64;

// The fields the scan reads and writes lie in an item's first cache line.
void Prefetch(const COpcItem* item) {
    __builtin_prefetch(item, 1);
}

}  // namespace

void Scanner::RunConnected(IGroupHost& host, Held& device, ScanPass pass) {
    if (m_table.IsListDirty()) RebuildActiveList(device);
    m_scan.Restarts(device) = 0;
    bool bPrepared = false;
    if (pass == ScanPass::Update) {
        (void)ReadActiveItems(host, device, false, true);
        bPrepared = true;
    }
    if (m_scan.SelectDue(device, m_device.Now())) {
        (void)ReadActiveItems(host, device, true, !bPrepared);
    }
    FinishConnectedScan(device, pass);
}

void Scanner::MarkNotConnected(const FILETIME& ftNow) {
    ItemTable::Locked table(m_table);
    for (auto& [handle, item] : table.Items()) {
        (void)handle;
        const WORD wQuality = item->m_wQuality;
        if ((wQuality & OPC_QUALITY_MASK) == OPC_QUALITY_UNCERTAIN) continue;
        if ((wQuality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD) {
            (void)item->KeepPendingSample();
            item->m_bChanged = TRUE;
            item->m_ftTimeStamp = ftNow;
        }
        item->m_wQuality = OPC_QUALITY_NOT_CONNECTED;
    }
}

void Scanner::FinishConnectedScan(Held& device, ScanPass pass) {
    const std::vector<DeviceEntry>& passList = m_scan.PassList(device);
    if (!passList.empty()) {
        // The items with sampling rates of their own that this pass read:
        // each one's timestamp tells when it was sampled.
        ItemTable::Locked table(m_table);
        const FILETIME ftNow = MakeTimestamp();
        for (const DeviceEntry& entry : passList) {
            if (!entry.IsCurrent()) continue;
            COpcItem& item = *entry.pItem;
            if (!item.m_bActive) continue;
            if (item.m_wQuality == OPC_QUALITY_OUT_OF_SERVICE) {
                item.m_wQuality = OPC_QUALITY_UNCERTAIN;
            }
            item.m_ftTimeStamp = ftNow;
        }
    }
    if (pass != ScanPass::Update) return;
    // The active system variables are read first, without the table lock
    // (a driver setting may be among them); the scan's pin keeps them.
    struct Fresh {
        COpcItem* item = nullptr;
        tessel::Variant value;
        HRESULT hr = S_OK;
        bool bMakesGood = false;
    };
    std::vector<Fresh> variables;
    {
        ItemTable::Locked table(m_table);
        const FILETIME ftNow = MakeTimestamp();
        if (!m_table.IsListDirty() && m_scan.ActiveSystemVariables(device) == 0) {
            // The active-item array is up to date and there are no system
            // variables: its active items are those of the table.  Walked
            // from the end, where the reads just left the items in the cache.
            // (every item of the list is in the table: a removal sets the flag)
            const std::vector<DeviceEntry>& active = m_scan.ActiveList(device);
            const std::size_t n = active.size();
            for (std::size_t i = n; i-- > 0;) {
                if (i >= kStampPrefetchAhead) {
                    Prefetch(active[i - kStampPrefetchAhead].pItem);
                }
                COpcItem& item = *active[i].pItem;
                if (!item.m_bActive) continue;
                if (item.m_wQuality == OPC_QUALITY_OUT_OF_SERVICE) {
                    item.m_wQuality = OPC_QUALITY_UNCERTAIN;
                }
                item.m_ftTimeStamp = ftNow;
            }
            return;
        }
        for (auto& [handle, item] : table.Items()) {
            (void)handle;
            if (!item->m_bActive || !item->m_bSystemVariable) continue;
            Fresh fresh;
            fresh.item = item.get();
            variables.push_back(std::move(fresh));
        }
    }
    for (Fresh& fresh : variables) {
        fresh.hr = m_device.ReadSystemVariable(*fresh.item, &fresh.value, &fresh.bMakesGood);
    }

    ItemTable::Locked table(m_table);
    const FILETIME ftNow = MakeTimestamp();
    const bool bSampling = m_scan.HasSchedule(device);
    for (auto& [handle, item] : table.Items()) {
        (void)handle;
        if (!item->m_bActive) continue;
        // (an item with a rate of its own is stamped when it is read)
        if (bSampling && item->m_bSamplingRateSet) continue;
        if (item->m_wQuality == OPC_QUALITY_OUT_OF_SERVICE)
            item->m_wQuality = OPC_QUALITY_UNCERTAIN;
        item->m_ftTimeStamp = ftNow;
    }
    for (Fresh& fresh : variables) {
        COpcItem& item = *fresh.item;
        if (item.m_bRemoved || !item.m_bActive) continue;  // gone or deactivated meanwhile
        // The quality before the read: reading Debug makes the item good by
        // itself, and an item that was not good before is reported even
        // when its value stayed the same.
        const WORD wBefore = item.m_wQuality;
        if (fresh.bMakesGood) item.m_wQuality = OPC_QUALITY_GOOD;
        if (FAILED(fresh.hr)) {
            item.m_wQuality = OPC_QUALITY_BAD;
        } else if (!AreValuesEqual(fresh.value, item.m_vValue) || wBefore != OPC_QUALITY_GOOD) {
            // (buffering is refused for system variables: nothing to keep)
            item.m_vValue = std::move(fresh.value);
            item.m_bChanged = TRUE;
            item.m_wQuality = OPC_QUALITY_GOOD;
        }
    }
}

void Scanner::RebuildActiveList(Held& device) {
    std::vector<DeviceEntry> entries;
    std::vector<DeviceEntry> sampled;
    std::size_t nSystemVariables = 0;
    {
        ItemTable::Locked table(m_table);
        m_table.ClearListDirty(table);
        entries.reserve(table.Items().size());
        for (auto& [handle, item] : table.Items()) {
            (void)handle;
            if (!item->m_bActive) continue;
            if (item->m_bSystemVariable) {
                ++nSystemVariables;
            } else if (item->m_bSamplingRateSet) {
                sampled.push_back(DeviceEntry::Of(item.get(), sampled.size()));
                sampled.back().dwSamplingRate = item->m_dwSamplingRate;
            } else {
                entries.push_back(DeviceEntry::Of(item.get(), entries.size()));
            }
        }
    }
    // Registers setting-dependent items again, then sorts into the
    // driver's order (driver calls: the table lock is not held).
    m_device.SortForDriver(entries);
    m_device.SortForDriver(sampled);
    // Every item with a rate of its own is due at the next pass.
    m_scan.Install(device, std::move(entries), sampled, nSystemVariables, m_device.Now());
}

void Scanner::MarkDeviceFailure(COpcItem& item) {
    if ((item.m_wQuality & 0xFC) == OPC_QUALITY_DEVICE_FAILURE) return;
    (void)item.KeepPendingSample();
    item.m_wQuality = OPC_QUALITY_DEVICE_FAILURE;
    item.m_bChanged = TRUE;
}

void Scanner::MarkGoodRead(COpcItem& item) {
    if (!IsQualityGood(item.m_wQuality)) item.m_bChanged = TRUE;
    // Written only when it differs: an unchanged item's memory stays clean.
    if (item.m_bActive && item.m_wQuality != OPC_QUALITY_GOOD) item.m_wQuality = OPC_QUALITY_GOOD;
}

HRESULT Scanner::ReadActiveItems(IGroupHost& host, Held& device, bool bDue, bool bPrepare) {
    m_scan.ClearStop();
    std::vector<DeviceEntry>& list = bDue ? m_scan.PassList(device) : m_scan.ActiveList(device);
    const std::size_t nChangesAtStart = m_table.ListChanges();
    const FLOAT fDeadband = m_device.PercentDeadband();

    if (bPrepare && m_table.BindingForDevice().driver4) {
        IDriver4* driver4 = m_table.BindingForDevice().driver4.Get();
        const HRESULT hr = DriverCall([&] { return driver4->PrepareScan(); });
        if (FAILED(hr)) {
            m_table.MarkListDirty();
            return hr;
        }
    }

    // The active list of a driver that offers IDriverBlockPlan is read by
    // its block plan once one scan has made it, while the driver's block
    // generation stays the one asked before the plan's questions; every
    // other driver, a failed generation call and the due samples (a
    // selection that changes from pass to pass) ask the driver every time.
    UpdateScan::Plan duePlan;
    UpdateScan::Plan& plan = bDue ? duePlan : m_scan.BlockPlan(device);
    bool bKeepsPlan = false;
    DWORD dwGeneration = 0;
    if (!bDue && m_table.BindingForDevice().blockPlan) {
        IDriverBlockPlan* blockPlan = m_table.BindingForDevice().blockPlan.Get();
        bKeepsPlan =
            SUCCEEDED(DriverCall([&] { return blockPlan->GetBlockGeneration(&dwGeneration); }));
    }
    const bool bPlanned = bKeepsPlan && plan.IsUsable(list.size(), dwGeneration);
    if (!bPlanned) plan.Restart(list.size(), dwGeneration);
    bool bPlanSound = true;
    // Asked once per scan, not per block (a change shows from the next scan).
    BlockContext context{fDeadband, m_device.IsDebugOn(), bPlanned, &bPlanSound};

    BlockBuffers buffers;
    std::size_t headPos = 0;
    std::size_t nBlock = 0;
    while (m_table.BindingForDevice().driver && m_device.IsGroupActive() && headPos < list.size()) {
        std::size_t next = headPos + 1;
        LONG lValueCount = 1;
        if (bPlanned) {
            const UpdateScan::Block& block = plan.blocks[nBlock++];
            next = block.end;
            lValueCount = block.lValueCount;
        } else {
            // Form the block: items join the head while the driver says so.
            const DeviceEntry& head = list[headPos];
            const bool bSoloHead = head.IsSoloItem();
            while (!bSoloHead && next < list.size()) {
                const DeviceEntry& candidate = list[next];
                if (candidate.IsSoloItem()) break;
                LONG lStop = 1;
                SHORT nCount = 1;
                const HRESULT hr = m_device.QueryJoin(TESSEL_DRIVER_OP_SCAN, head.hDriverItem,
                                                      candidate.hDriverItem, &lStop, &nCount);
                if (FAILED(hr)) {
                    m_table.MarkListDirty();
                    return hr;
                }
                if (lStop != 0) break;
                lValueCount = nCount;
                ++next;
            }
            if (bKeepsPlan) plan.blocks.push_back({headPos, next, lValueCount});
        }

        // The block's members are the items headPos to next - 1.
        const HRESULT hrBlock =
            ReadScanBlock(list, headPos, next, lValueCount, context, buffers, plan.positions);
        // A plan that read a failure is asked again at the next scan.
        if (!bPlanSound) plan.bComplete = false;
        if (FAILED(hrBlock)) return hrBlock;
        headPos = next;

        // Give way to client work in any group of the server; a device read
        // or write of this group may run meanwhile.  Only between blocks:
        // after the last one the scan ends and lets go anyway, and a pause
        // there would only hold the server's scan lock longer (a device
        // refresh of another group's client waits for it).  The due samples
        // do not pause: they are few, and a pause would cost them their
        // rate.
        if (!bDue && headPos < list.size() && m_table.BindingForDevice().driver &&
            host.IsAnyGroupBusy()) {
            device.Unlock();
            const SHORT nPriority = host.GetAsyncPriority();
            for (SHORT i = 0; i < nPriority && host.IsAnyGroupBusy(); ++i) {
                tessel::Sleep(kGiveWayStep);
            }
            device.Relock();
        }
        if (list.empty() || m_scan.IsStopRequested()) return S_OK;
        if (m_table.ListChanges() != nChangesAtStart) {
            // Items went or changed their registration: start over on a
            // fresh list.  (The due samples stop here, keeping the entries
            // read for their stamps; the fresh schedule takes the rest at
            // the next pass.)
            std::vector<DeviceEntry> read;
            if (bDue)
                read.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(headPos));
            m_table.MarkListDirty();
            RebuildActiveList(device);
            if (bDue) {
                m_scan.PassList(device).swap(read);
                return S_OK;
            }
            if (m_scan.Restarts(device) < kMaxScanRestarts) {
                ++m_scan.Restarts(device);
                return ReadActiveItems(host, device, false, bPrepare);
            }
            return E_FAIL;
        }
    }
    // Every block asked and answered within its values: later scans under
    // the same block generation read by this plan.
    if (bKeepsPlan && !bPlanned && bPlanSound && headPos == list.size()) plan.bComplete = true;
    return S_OK;
}

HRESULT Scanner::ReadScanBlock(const std::vector<DeviceEntry>& list, std::size_t first,
                               std::size_t end, LONG lValueCount, const BlockContext& context,
                               BlockBuffers& buffers, std::vector<LONG>& positions) {
    const DeviceEntry& head = list[first];
    const bool bArray = head.IsArray();
    const bool bString = !bArray && head.vtCanonical == VT_BSTR;
    const std::size_t slots =
        bArray || bString ? 1 : static_cast<std::size_t>(std::max<LONG>(lValueCount, 1));
    const FLOAT fDeadband = context.fDeadband;

    if (!buffers.Allocate(slots, bString ? static_cast<VARTYPE>(VT_BSTR) : head.vtCanonical)) {
        return E_OUTOFMEMORY;
    }
    VARIANT* values = buffers.Values();
    DWORD* errors = buffers.Errors();

    if (bArray) {
        values[0].vt = VT_EMPTY;
        errors[0] = static_cast<DWORD>(
            m_device.ReadArrayItem(m_table.BindingForDevice().driver.Get(), head, &values[0],
                                   TESSEL_DRIVER_OP_SCAN, fDeadband));
    } else {
        const DWORD n = bString ? head.dwSize : static_cast<DWORD>(slots);
        const HRESULT hr =
            m_device.ReadDevice(m_table.BindingForDevice().driver.Get(), head, n, values, errors,
                                TESSEL_DRIVER_OP_SCAN, context.bDebug);
        if (FAILED(hr)) {
            // The whole block failed: it and everything after it in the
            // list are device failures for this scan.
            *context.pbPlanSound = false;
            ItemTable::Locked table(m_table);
            for (std::size_t i = first; i < list.size(); ++i) {
                if (list[i].IsCurrent()) MarkDeviceFailure(*list[i].pItem);
            }
            return hr;
        }
    }

    // The members' positions: from the plan, or asked before the table lock
    // (driver calls).  A block of one member needs no question.
    const std::size_t nMembers = end - first;
    LONG* const position = positions.data() + first;
    std::size_t nAnswered = nMembers;
    HRESULT hrPosition = S_OK;
    if (!context.bPlanned && nMembers > 1) {
        for (std::size_t m = 0; m < nMembers; ++m) {
            hrPosition = m_device.QueryBlockPosition(
                TESSEL_DRIVER_OP_SCAN, list[first + m].hDriverItem, head.hDriverItem, &position[m]);
            if (FAILED(hrPosition)) {
                nAnswered = m;
                *context.pbPlanSound = false;
                break;
            }
        }
    }

    const bool bReinterpretR4 = !bArray && values[0].vt != VT_R4;
    ItemTable::Locked table(m_table);
    for (std::size_t m = 0; m < nMembers; ++m) {
        // (into the next block too: its first items are ready when its
        // read has returned)
        if (first + m + kPrefetchAhead < list.size()) {
            Prefetch(list[first + m + kPrefetchAhead].pItem);
        }
        const DeviceEntry& entry = list[first + m];
        if (!entry.IsCurrent()) continue;  // removed or changed meanwhile: dropped
        COpcItem& member = *entry.pItem;
        if (m >= nAnswered) {
            MarkDeviceFailure(member);
            continue;
        }
        const LONG lPosition = position[m];
        if (lPosition < 1 || static_cast<std::size_t>(lPosition) > slots) {
            // (the driver is asked again at the next scan)
            *context.pbPlanSound = false;
            MarkDeviceFailure(member);
            continue;
        }
        const std::size_t slot = static_cast<std::size_t>(lPosition) - 1;
        if (errors[slot] != 0) {
            *context.pbPlanSound = false;
            MarkDeviceFailure(member);
            continue;
        }
        if (bArray) {
            // ReadArrayItem stored the changed elements and marked a change.
            MarkGoodRead(member);
            continue;
        }
        const VARIANT* fresh = &values[slot];
        VARIANT r4;
        if (entry.vtCanonical == VT_R4 && bReinterpretR4) {
            // A single-precision member of a block of another type: the
            // driver put the float's four bytes into the value.
            VariantInit(&r4);
            r4.vt = VT_R4;
            static_assert(sizeof(r4.fltVal) == sizeof(values[slot].lVal));
            std::memcpy(&r4.fltVal, &values[slot].lVal, sizeof(r4.fltVal));
            fresh = &r4;
        }
        // The usual case first: a number of the cached type that has not
        // moved (what the change test answers first anyway).
        const bool bChanged =
            member.m_bItemDeadbandSet
                ? IsValueChangedByItemDeadband(member.m_vValue, *fresh, member.m_dItemBand)
                : !(fDeadband >= 0.0f && IsSameNumber(member.m_vValue, *fresh)) &&
                      IsValueChangedBy(member.m_vValue, *fresh, fDeadband);
        if (bChanged || !IsQualityGood(member.m_wQuality)) {
            // Either is reported: with buffering, the sample waiting for
            // delivery is kept first.
            (void)member.KeepPendingSample();
        }
        if (bChanged) {
            member.m_bChanged = TRUE;
            if (FAILED(VariantCopy(&member.m_vValue, fresh))) member.m_vValue.Clear();
        }
        MarkGoodRead(member);
    }
    return FAILED(hrPosition) ? hrPosition : S_OK;
}
