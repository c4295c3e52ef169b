// CallbackPoint: the OPC DA 1.0 advise sinks of a group, one per stream
// format, and the keep-alive timer of its data callbacks.
//
// The IOPCDataCallback sinks live in the group's connection point (a base
// of the COM object); this part keeps what the connection point does not:
// the three IAdviseSink slots (data with time, data, write complete) under
// a private leaf lock, and the keep-alive time with the tick of the last
// OnDataChange, single atomic values read without a lock.
//
// The slot lock is held for one slot operation only: no sink is called or
// released while it is held (a sink taken out is handed to the caller,
// which releases it after), so it may be taken under the table lock.
//
//     if (!point.Install(CallbackPoint::kData, sink)) return CONNECT_E_ADVISELIMIT;
//     tessel::ComPtr<IAdviseSink> s = point.Sink(CallbackPoint::kData);
#pragma once

#include <atomic>

#include "tessel/com.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/sync.h"

class CallbackPoint {
  public:
    // The slots of the OPC DA 1.0 advise sinks.
    static constexpr int kDataTime = 0;
    static constexpr int kData = 1;
    static constexpr int kWriteComplete = 2;
    static constexpr int kSlots = 3;

    // The slot of a stream format number; -1 for any other number.
    static int SlotOf(DWORD dwFormat);

    // A counted copy of the slot's sink (empty if none or no such slot).
    tessel::ComPtr<IAdviseSink> Sink(int slot);
    // The slot holds a sink.
    bool IsTaken(int slot);
    // Stores *pSink in the empty slot (taking it) and returns true; false
    // when the slot is taken (the sink is left with the caller, to be
    // released after the lock).
    bool Install(int slot, tessel::ComPtr<IAdviseSink>* pSink);
    // Takes the slot's sink out; empty when there was none.
    tessel::ComPtr<IAdviseSink> Remove(int slot);
    // Takes every sink out (the caller releases them).
    void RemoveAll(tessel::ComPtr<IAdviseSink> (&out)[kSlots]);

    // The keep-alive time in force, ms; 0: none.
    DWORD KeepAlive() const noexcept { return m_dwKeepAlive.load(); }
    // Sets the keep-alive time; the timer starts at `now`.
    void SetKeepAlive(DWORD dwKeepAlive, DWORD now) noexcept {
        NoteCallback(now);
        m_dwKeepAlive.store(dwKeepAlive);
    }
    // An OnDataChange went to the sinks at `now` (restarts the timer).
    void NoteCallback(DWORD now) noexcept { m_dwLastCallback.store(now); }
    // Milliseconds until the keep-alive is due at `now`, or `limit` when
    // that comes first (no keep-alive in force: limit).  bOn: the
    // subscription is on; while it is off the timer restarts and the next
    // look comes one keep-alive time later.
    DWORD KeepAliveWait(DWORD now, DWORD limit, bool bOn) noexcept;

  private:
    // Guards m_sinks only.  A leaf lock.
    tessel::CriticalSection m_cs;
    tessel::ComPtr<IAdviseSink> m_sinks[kSlots];

    std::atomic<DWORD> m_dwKeepAlive{0};
    // Tick of the last OnDataChange sent to the IOPCDataCallback sinks (or
    // of the moment the keep-alive timer last started).
    std::atomic<DWORD> m_dwLastCallback{0};
};
