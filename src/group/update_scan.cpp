// The update scan's lists and schedule (see update_scan.h).
#include "group/update_scan.h"

#include <utility>

void UpdateScan::Install(Held&, std::vector<DeviceEntry> active,
                         const std::vector<DeviceEntry>& sampled, std::size_t nSystemVariables,
                         DWORD now) {
    m_active.swap(active);
    m_plan.blocks.clear();
    m_plan.positions.clear();
    m_plan.bComplete = false;
    m_nActiveSystemVariables = nSystemVariables;
    m_nActiveItemCount.store(m_active.size() + sampled.size());
    // Every item with a rate of its own is due at the next pass.
    m_sampled.clear();
    m_pass.clear();
    for (const DeviceEntry& entry : sampled) m_sampled.push_back({entry, now});
    m_nScheduled.store(m_sampled.size());
    m_dwNextSampleTick.store(now);
}

void UpdateScan::Clear(Held&) noexcept {
    m_active.clear();
    m_plan.blocks.clear();
    m_plan.positions.clear();
    m_plan.bComplete = false;
    m_sampled.clear();
    m_pass.clear();
    m_nScheduled.store(0);
    m_nActiveItemCount.store(0);
}

bool UpdateScan::SelectDue(Held&, DWORD now) {
    m_pass.clear();
    if (m_sampled.empty()) return false;
    DWORD earliest = 0;
    bool bFirst = true;
    for (SampledEntry& sampled : m_sampled) {
        if (IsDue(sampled.dwNext, now)) {
            m_pass.push_back(sampled.entry);
            sampled.dwNext = now + sampled.entry.dwSamplingRate;
        }
        if (bFirst || static_cast<LONG>(sampled.dwNext - earliest) < 0) earliest = sampled.dwNext;
        bFirst = false;
    }
    m_dwNextSampleTick.store(earliest);
    return !m_pass.empty();
}
