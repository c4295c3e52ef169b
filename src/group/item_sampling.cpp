// IOPCItemSamplingMgt of COpcGroup: sampling rates and buffering of single
// items, and the sampling schedule of the update scan.
//
// An item's own sampling rate says how often the update thread collects it
// from the device; the callbacks keep the group's update rate.  An item
// sampled more slowly than the group updates is read only when its sample is
// due (update passes skip it in between); one sampled faster is read by
// sampling passes between two updates as well, each stamping the items it
// read, so a reported timestamp tells when the item was sampled.  With
// buffering enabled (SetItemBufferEnable) every change that a newer sample
// replaces before an update delivered it is kept (SampleBuffer), and the
// next update delivers the kept samples, oldest first, before the current
// one; a buffer that overflowed drops its oldest samples and the update
// reports OPC_S_DATAQUEUEOVERFLOW on the item's first entry.
//
// The schedule: Scanner::RebuildActiveList keeps the items with a rate of their own
// apart from the scan's list (the schedule, in driver order, all due at
// once); every pass reads the due ones after the list (an update pass) or
// alone (a sampling pass) and schedules each one's next sample one rate
// later.  The update thread's wait ends when the
// earliest is due (SamplingWait); a sample due within kSampleSlack ms counts
// as due, so a pass does not run twice a few ms apart.
//
// Rules of the methods (choices where the standard leaves room):
//  - SetItemSamplingRate: 0 asks for the fastest rate, which is the
//    shortest update rate (10 ms); rates below it become it.  A revised
//    rate other than the requested one: OPC_S_UNSUPPORTEDRATE for the entry.
//    System variables are collected at every update: their revised rate is
//    the group's update rate, OPC_S_UNSUPPORTEDRATE, and nothing is stored.
//  - GetItemSamplingRate of an item without one, and ClearItemSamplingRate
//    of one: OPC_E_RATENOTSET; cleared, the item follows the group's rate.
//  - SetItemBufferEnable: array items (updated in place in the cache) and
//    system variables answer OPC_E_NOBUFFERING; disabling drops the kept
//    samples.  GetItemBufferEnable reports the flag of every item.
//  - A clone starts without sampling rates and buffering, as without item
//    deadbands.  Refreshes and reads report the cached sample only.
//  - Unknown handles: OPC_E_INVALIDHANDLE.  S_OK when no entry failed (an
//    OPC_S_UNSUPPORTEDRATE entry succeeded), else S_FALSE; count 0: S_OK
//    with empty arrays; null pointers E_POINTER; a removed group E_FAIL.
//
// Locks: the item fields under the table lock; the schedule under the device lock
// (held by the scan that selects); no driver or client call is made here.
#include <algorithm>
#include <vector>

#include "group/guarded.h"
#include "group/opc_group.h"
#include "tessel/toolkit/task_mem.h"

namespace {

bool IsDue(DWORD tick, DWORD now) {
    return UpdateScan::IsDue(tick, now);
}

}  // namespace

HRESULT STDMETHODCALLTYPE COpcGroup::SetItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer,
                                                         DWORD* pdwRequestedSamplingRate,
                                                         DWORD** ppdwRevisedSamplingRate,
                                                         HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (ppErrors != nullptr) *ppErrors = nullptr;
    if (ppdwRevisedSamplingRate != nullptr) *ppdwRevisedSamplingRate = nullptr;
    if (phServer == nullptr || pdwRequestedSamplingRate == nullptr ||
        ppdwRevisedSamplingRate == nullptr || ppErrors == nullptr) {
        return E_POINTER;
    }
    tessel::TaskMem<DWORD> revised(dwCount);
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!revised || !errors) return E_OUTOFMEMORY;
    return Guarded([&]() -> HRESULT {
        bool bScheduleChanged = false;
        VisitItems(dwCount, phServer, errors.get(), [&](DWORD i, COpcItem& item) {
            const DWORD requested = pdwRequestedSamplingRate[i];
            if (item.m_bSystemVariable) {
                revised[i] = m_dwBaseUpdateRate.load();
                errors[i] = OPC_S_UNSUPPORTEDRATE;
                return;
            }
            const DWORD rate = std::max(requested, kMinUpdateRate);
            item.m_dwSamplingRate = rate;
            item.m_bSamplingRateSet = TRUE;
            revised[i] = rate;
            errors[i] = rate == requested ? S_OK : OPC_S_UNSUPPORTEDRATE;
            m_table.MarkListDirty();
            bScheduleChanged = true;
        });
        // The thread's next turn takes the new schedule (Set, not Pulse: the
        // thread may be scanning right now).
        if (bScheduleChanged) m_hUpdateEvent.Set();
        const HRESULT hr = AnyFailed(errors.get(), dwCount) ? S_FALSE : S_OK;
        *ppdwRevisedSamplingRate = revised.release();
        *ppErrors = errors.release();
        return hr;
    });
}

HRESULT STDMETHODCALLTYPE COpcGroup::GetItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer,
                                                         DWORD** ppdwSamplingRate,
                                                         HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (ppErrors != nullptr) *ppErrors = nullptr;
    if (ppdwSamplingRate != nullptr) *ppdwSamplingRate = nullptr;
    if (phServer == nullptr || ppdwSamplingRate == nullptr || ppErrors == nullptr) return E_POINTER;
    tessel::TaskMem<DWORD> rates(dwCount);
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!rates || !errors) return E_OUTOFMEMORY;
    VisitItems(dwCount, phServer, errors.get(), [&](DWORD i, const COpcItem& item) {
        if (item.m_bSamplingRateSet) {
            rates[i] = item.m_dwSamplingRate;
        } else {
            errors[i] = OPC_E_RATENOTSET;
        }
    });
    const HRESULT hr = AnyFailed(errors.get(), dwCount) ? S_FALSE : S_OK;
    *ppdwSamplingRate = rates.release();
    *ppErrors = errors.release();
    return hr;
}

HRESULT STDMETHODCALLTYPE COpcGroup::ClearItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer,
                                                           HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (ppErrors != nullptr) *ppErrors = nullptr;
    if (phServer == nullptr || ppErrors == nullptr) return E_POINTER;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    bool bScheduleChanged = false;
    VisitItems(dwCount, phServer, errors.get(), [&](DWORD i, COpcItem& item) {
        if (!item.m_bSamplingRateSet) {
            errors[i] = OPC_E_RATENOTSET;
            return;
        }
        item.m_bSamplingRateSet = FALSE;
        item.m_dwSamplingRate = 0;
        m_table.MarkListDirty();
        bScheduleChanged = true;
    });
    if (bScheduleChanged) m_hUpdateEvent.Set();
    const HRESULT hr = AnyFailed(errors.get(), dwCount) ? S_FALSE : S_OK;
    *ppErrors = errors.release();
    return hr;
}

HRESULT STDMETHODCALLTYPE COpcGroup::SetItemBufferEnable(DWORD dwCount, OPCHANDLE* phServer,
                                                         BOOL* pbEnable, HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (ppErrors != nullptr) *ppErrors = nullptr;
    if (phServer == nullptr || pbEnable == nullptr || ppErrors == nullptr) return E_POINTER;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    VisitItems(dwCount, phServer, errors.get(),
               [&](ItemTable::Locked& table, DWORD i, COpcItem& item) {
                   if (item.m_bSystemVariable || item.IsArray()) {
                       errors[i] = OPC_E_NOBUFFERING;
                       return;
                   }
                   const bool bEnable = pbEnable[i] != FALSE;
                   if (bEnable == (item.m_bBufferEnable != FALSE)) return;
                   item.m_bBufferEnable = bEnable ? TRUE : FALSE;
                   if (bEnable) {
                       ++table.BufferingItems();
                   } else {
                       --table.BufferingItems();
                       item.m_pBuffer.reset();
                   }
               });
    const HRESULT hr = AnyFailed(errors.get(), dwCount) ? S_FALSE : S_OK;
    *ppErrors = errors.release();
    return hr;
}

HRESULT STDMETHODCALLTYPE COpcGroup::GetItemBufferEnable(DWORD dwCount, OPCHANDLE* phServer,
                                                         BOOL** ppbEnable, HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (ppErrors != nullptr) *ppErrors = nullptr;
    if (ppbEnable != nullptr) *ppbEnable = nullptr;
    if (phServer == nullptr || ppbEnable == nullptr || ppErrors == nullptr) return E_POINTER;
    tessel::TaskMem<BOOL> flags(dwCount);
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!flags || !errors) return E_OUTOFMEMORY;
    VisitItems(dwCount, phServer, errors.get(),
               [&](DWORD i, const COpcItem& item) { flags[i] = item.m_bBufferEnable; });
    const HRESULT hr = AnyFailed(errors.get(), dwCount) ? S_FALSE : S_OK;
    *ppbEnable = flags.release();
    *ppErrors = errors.release();
    return hr;
}

// ---------------------------------------------------------------------------
// The schedule

DWORD COpcGroup::SamplingWait(DWORD now, DWORD limit) const noexcept {
    if (m_scan.ScheduledCount() == 0 || !m_bActive.load()) return limit;
    const DWORD next = m_scan.NextSampleTick();
    if (IsDue(next, now)) return 0;
    return std::min(next - now, limit);
}

void COpcGroup::SampleOnUpdateThread() {
    const DWORD now = m_pClock->Now();
    if (SamplingWait(now, 1) != 0) return;  // not due (or nothing to sample)
    Scan(ScanPass::Sampling);
    // A pass that did not run (driver not connected, list rebuilt and
    // empty) must not make the thread spin: the next try lies one minimal
    // update period ahead.
    if (IsDue(m_scan.NextSampleTick(), now)) m_scan.SetNextSampleTick(now + kMinUpdateRate);
}
