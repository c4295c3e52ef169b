// UpdateScan: what the update scan of a group keeps between scans, its
// active list and the sampling schedule.
//
// The active list holds the scan's active driver items in driver order
// (not owned) with the fields they had at the last rebuild; those with a
// sampling rate of their own are in the schedule instead, each with the
// tick of its next sample, and the due ones of the current pass are copied
// out as the pass list.  The lists are used only while the item table's
// list-dirty flag is clear: every removal and change of an item sets it
// (under the table lock), so the lists never lead to an item that is gone.
//
// The lists are guarded by the device lock (DeviceLock): every accessor
// asks for the DeviceLock::Held that proves it is held.  The counts the
// update thread and the system variables read (active items, scheduled
// items, the next sample's tick, the last scan's duration) and the request
// to stop the current scan early are single atomic values.
//
// The scan itself is the Scanner's (scanner.h), the schedule's methods
// (item_sampling.cpp) the group's; they reach this part through the
// methods below.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "group/device_cycle.h"
#include "group/device_lock.h"

class UpdateScan {
  public:
    using Held = DeviceLock::Held;

    // A sample due within this many ms is taken by the pass running now.
    static constexpr DWORD kSampleSlack = 2;
    // `tick` lies at or before `now` + slack on the wrapping tick.
    static bool IsDue(DWORD tick, DWORD now) noexcept {
        return static_cast<LONG>(tick - now) <= static_cast<LONG>(kSampleSlack);
    }

    // The driver's blocks of the active list, as the scan asked them: each
    // block's first and end entry and its value count, and each entry's
    // 1-based position in its block, with the driver's block generation
    // asked before them.  Kept only for a driver that offers
    // IDriverBlockPlan.  Complete once one scan has asked every block and
    // position and read them all without a failure; the scans after it
    // read by the plan instead of asking again while the driver gives the
    // same generation, until the list is rebuilt (every change of the items
    // or of their registration, a driver setting changed, a failed
    // PrepareScan or join question) or a scan by the plan reads any failure
    // (a block, a value, a position outside its block): the scan after that
    // asks the driver again.
    struct Block {
        std::size_t first = 0;
        std::size_t end = 0;
        LONG lValueCount = 1;
    };
    struct Plan {
        std::vector<Block> blocks;
        std::vector<LONG> positions;  // one per entry of the active list
        bool bComplete = false;
        // The driver's block generation asked before the plan's questions.
        DWORD dwGeneration = 0;
        // Starts a plan over for a list of n entries under `generation`.
        void Restart(std::size_t n, DWORD generation) {
            blocks.clear();
            positions.assign(n, 1);
            bComplete = false;
            dwGeneration = generation;
        }
        // Complete, made for a list of n entries under `generation`.
        bool IsUsable(std::size_t n, DWORD generation) const noexcept {
            return bComplete && positions.size() == n && dwGeneration == generation;
        }
    };
    Plan& BlockPlan(Held&) noexcept { return m_plan; }

    // One item of the schedule.
    struct SampledEntry {
        DeviceEntry entry;
        DWORD dwNext = 0;
    };

    // The active list, the pass list (the due samples of the current pass)
    // and the schedule.
    std::vector<DeviceEntry>& ActiveList(Held&) noexcept { return m_active; }
    std::vector<DeviceEntry>& PassList(Held&) noexcept { return m_pass; }
    bool HasSchedule(Held&) const noexcept { return !m_sampled.empty(); }
    // Active system variables counted by the last rebuild.  While the
    // table's list-dirty flag is clear and this is 0, the active list holds
    // every active item of the table without a sampling rate of its own.
    std::size_t ActiveSystemVariables(Held&) const noexcept { return m_nActiveSystemVariables; }
    // Restarts of the current scan.
    DWORD& Restarts(Held&) noexcept { return m_nRestarts; }

    // Installs a rebuilt list and schedule (each item of `sampled` due at
    // `now`; its dwSamplingRate set).
    void Install(Held&, std::vector<DeviceEntry> active, const std::vector<DeviceEntry>& sampled,
                 std::size_t nSystemVariables, DWORD now);
    // Empties the lists (the shutdown).
    void Clear(Held&) noexcept;
    // Fills the pass list with the scheduled entries due at `now` (in
    // driver order) and schedules their next samples.  False when none is
    // due.
    bool SelectDue(Held&, DWORD now);

    // Items of the list and the schedule (the system variable that reports
    // the active items).
    std::size_t ActiveItemCount() const noexcept { return m_nActiveItemCount.load(); }
    // Items of the schedule, and the earliest tick a sample is due.
    std::size_t ScheduledCount() const noexcept { return m_nScheduled.load(); }
    DWORD NextSampleTick() const noexcept { return m_dwNextSampleTick.load(); }
    void SetNextSampleTick(DWORD tick) noexcept { m_dwNextSampleTick.store(tick); }

    // One SetActiveState changed more than one item: the running scan
    // stops early.
    void RequestStop() noexcept { m_bStop.store(true); }
    void ClearStop() noexcept { m_bStop.store(false); }
    bool IsStopRequested() const noexcept { return m_bStop.load(); }

    // Duration of the last scan, ms.
    DWORD ScanTime() const noexcept { return m_dwScanTime.load(); }
    void SetScanTime(DWORD ms) noexcept { m_dwScanTime.store(ms); }

  private:
    // Guarded by the device lock.
    std::vector<DeviceEntry> m_active;
    std::vector<SampledEntry> m_sampled;
    std::vector<DeviceEntry> m_pass;
    Plan m_plan;
    std::size_t m_nActiveSystemVariables = 0;
    DWORD m_nRestarts = 0;

    std::atomic<std::size_t> m_nActiveItemCount{0};
    std::atomic<std::size_t> m_nScheduled{0};
    std::atomic<DWORD> m_dwNextSampleTick{0};
    std::atomic<bool> m_bStop{false};
    std::atomic<DWORD> m_dwScanTime{0};
};
