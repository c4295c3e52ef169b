// COpcGroup: the OPC group, a named set of items that a client reads,
// writes and subscribes to at one update rate.
//
// The server creates a group for every AddGroup and CloneGroup:
//
//     ComPtr<COpcGroup> group = MakeComObject<COpcGroup>();
//     group->Init(name, bActive, rate, hClient, pTimeBias, pDeadband, lcid,
//                 hostLink, hServerGroup);         // starts the update thread
//     group->m_dwIntervalMultiplier = multiplier;
//     group->AttachDriver(driver);                  // or none
//     ... registry reference; RemoveGroup: MarkRemoved(), optionally Shutdown()
//
// A client holds the group through IOPCGroupStateMgt (primary); item
// management, I/O, the data callbacks and the OPC DA 1.0 advise add their
// interfaces to the table below as they arrive.
//
// Life of a group: constructed, initialised (its update thread runs from
// now on until destruction, active or not), attached to a driver or not,
// active or inactive, then possibly removed: a removed group answers E_FAIL
// to every method and never reaches its server again.  A removed group that
// a client still holds lives on until its last release; Shutdown() ends its
// work at once (RemoveGroup with bForce, the server's destruction).  The
// destructor runs Shutdown() too: it waits for the group's threads, except
// for the thread it runs on (a client may release its last reference from a
// callback on the group's own thread), which is detached instead.
//
// Threads and locks:
//  - client threads call every interface method;
//  - the update thread (update_thread.cpp) scans and delivers;
//  - the asynchronous worker executes queued transactions (with the
//    asynchronous I/O);
//  - the state fields are single atomic values read by the threads without
//    a lock; the name has its own small lock.
// Lock order: server lock -> m_csItems -> m_csName; m_csAsync is never held
// together with m_csItems.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "group/group_host.h"
#include "group/handle_table.h"
#include "group/opc_item.h"
#include "group/ref_count.h"
#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/opcda.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/sync.h"

class COpcGroup final : public tessel::ComObject<COpcGroup, IOPCGroupStateMgt> {
  public:
    // The smallest update rate a group grants, in milliseconds.
    static constexpr DWORD kMinUpdateRate = 10;
    // Buckets of the item table (a prime).
    static constexpr std::size_t kItemTableBuckets = 10061;
    // Stack reservation and priority (0..255 scale) of the update thread.
    static constexpr std::size_t kUpdateThreadStack = 0x40000;
    static constexpr int kUpdateThreadPriority = 25;

    COpcGroup();
    ~COpcGroup() override;

    // ---- IUnknown: the group keeps its own count (see RefCount) ----------
    ULONG STDMETHODCALLTYPE AddRef() override { return m_refs.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override;
    ULONG GetRefCount() const noexcept { return m_refs.Get(); }

    // ---- IOPCGroupStateMgt (group_state.cpp) -----------------------------
    HRESULT STDMETHODCALLTYPE GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName,
                                       LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                                       OPCHANDLE* phClientGroup, OPCHANDLE* phServerGroup) override;
    HRESULT STDMETHODCALLTYPE SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate,
                                       BOOL* pActive, LONG* pTimeBias, FLOAT* pPercentDeadband,
                                       DWORD* pLCID, OPCHANDLE* phClientGroup) override;
    HRESULT STDMETHODCALLTYPE SetName(LPCWSTR szName) override;
    HRESULT STDMETHODCALLTYPE CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;

    // ---- the server's side of the contract -------------------------------

    // First initialisation: stores the server link, the name, the active
    // flag, the rate (through SetUpdateRate), the client handle, the time
    // bias and deadband when given, the LCID and the server handle; then
    // starts the update thread.  Reports nothing (a thread that cannot be
    // started leaves a group that never scans).
    void Init(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
              const LONG* pTimeBias, const FLOAT* pPercentDeadband, DWORD dwLCID,
              std::shared_ptr<GroupHostLink> host, OPCHANDLE hServerGroup);

    // Binds the group to the driver (null: unbinds it) under m_csItems and
    // registers the items with it again.  Called by the server only, with
    // the server lock held.  S_OK.
    HRESULT AttachDriver(IDriver* pDriver);

    // From now on every interface method answers E_FAIL and the group no
    // longer calls its server.  Set by the server's RemoveGroup.
    void MarkRemoved() noexcept { m_bRemoved.store(TRUE); }
    bool IsRemoved() const noexcept { return m_bRemoved.load() != FALSE; }

    // Ends the group's work at once: queued transactions dropped, update
    // thread and worker stopped and awaited (detached when called on one of
    // them), items unregistered from the driver and destroyed, advise sinks
    // and driver references released.  The object stays valid.  Idempotent.
    void Shutdown();

    // m_dwUpdateRate = rate raised to kMinUpdateRate; m_dwBaseUpdateRate
    // follows.
    void SetUpdateRate(DWORD dwRate) noexcept;
    DWORD GetUpdateRate() const noexcept { return m_dwUpdateRate.load(); }

    // TRUE while client work runs in the group: queued transactions, a
    // device read or write, AddItems or RemoveItems.  Reads atomics only, so
    // the server may ask it under any lock.
    BOOL IsBusy() const noexcept;

    // The next scan rebuilds the active-item array.
    void MarkActiveListDirty() noexcept { m_bActiveListDirty.store(TRUE); }

    OPCHANDLE GetServerHandle() const noexcept { return m_hServerGroup; }
    // A driver is bound (AttachDriver with a driver, not shut down since).
    bool IsDriverAttached() const noexcept { return m_bDriverAttached.load() != FALSE; }
    // A copy of the name.
    std::u16string GetName() const;
    // True when the name equals szName exactly (no copy made).
    bool HasName(std::u16string_view name) const;

    // Duration of the last scan, milliseconds.
    DWORD GetGroupScanTime() const noexcept { return m_dwGroupScanTime.load(); }

    // ---- update thread (update_thread.cpp) -------------------------------

    // One update scan.  Returns 0.
    DWORD Scan();
    // Delivers the changed values to the advised clients.
    void UpdateClients();
    // UpdateClients, timed in debug mode (m_fUpdateClientsTime).
    void UpdateClientsTimed();
    // Called by SetState with whether the active flag changed (not after an
    // activation); does nothing in this class.
    void OnActiveStateChanged(bool bChanged) noexcept { (void)bChanged; }

    // The server copies its GroupIntervalMultiplier setting here at creation.
    void SetIntervalMultiplier(DWORD dwMultiplier) noexcept {
        m_dwIntervalMultiplier.store(dwMultiplier);
    }
    DWORD GetIntervalMultiplier() const noexcept { return m_dwIntervalMultiplier.load(); }

  private:
    // White-box access for the tests of the group's threads.
    friend struct COpcGroupTestAccess;

    // ---- fields of the group ---------------------------------------------
    // Every part of the group (items, device cycle, scan, I/O) is a member
    // of this class and uses them directly; each says what guards it.

    // (the IOPCDataCallback connection point joins the interface table)
    // OPC DA 1.0 advise sinks, one per stream format; released by Shutdown.
    tessel::ComPtr<IAdviseSink> m_pAdviseSink[3];

    // The update thread and its loop flag.
    tessel::Thread m_hUpdateThread;
    std::atomic<BOOL> m_bRunning{TRUE};
    // Changed values wait to be delivered.
    std::atomic<BOOL> m_bUpdatePending{FALSE};

    // The item lock: guards m_mapItems, the items' fields and
    // m_arrActiveItems.  Held across driver calls.  After the server lock
    // and the scan lock in the lock order.
    tessel::CriticalSection m_csItems;

    // Auto-reset; wakes the update thread before its wait runs out.
    tessel::Event m_hUpdateEvent{tessel::EventReset::Auto};
    // The asynchronous worker is executing a transaction.
    std::atomic<BOOL> m_bAsyncBusy{FALSE};
    // The IOPCAsyncIO2 enable flag.
    std::atomic<BOOL> m_bEnable{TRUE};

    std::atomic<BOOL> m_bActive{FALSE};
    // Effective update rate (the scan period) in ms.
    std::atomic<DWORD> m_dwUpdateRate{1000};
    std::atomic<OPCHANDLE> m_hClientGroup{0};
    std::atomic<LONG> m_lTimeBias{0};
    std::atomic<FLOAT> m_fPercentDeadband{0.0f};
    std::atomic<DWORD> m_dwLCID{0};
    std::atomic<BOOL> m_bRemoved{FALSE};

    // The item table, key = item server handle; the group owns its items.
    // Guarded by m_csItems.
    HandleTable<std::unique_ptr<COpcItem>> m_mapItems{kItemTableBuckets};
    // Next asynchronous transaction id.
    DWORD m_dwNextTransactionID = 2;
    // The asynchronous worker, started by the first asynchronous request.
    tessel::Thread m_hAsyncThread;
    // Number of queued asynchronous transactions (the queue itself arrives
    // with the asynchronous I/O, guarded by m_csAsync); IsBusy reads it.
    std::atomic<std::size_t> m_nQueuedTransactions{0};

    // -- driver-aware part

    // Factor applied to the update rate while the transaction queue is long.
    std::atomic<DWORD> m_dwIntervalMultiplier{2};
    // Duration of the last scan, ms.
    std::atomic<DWORD> m_dwGroupScanTime{0};
    // Manual-reset; stops the asynchronous worker.
    tessel::Event m_hAsyncStopEvent{tessel::EventReset::Manual};
    // Guards the transaction queue.  Never held together with m_csItems.
    tessel::CriticalSection m_csAsync;
    // The update rate last granted to the client, before any multiplication.
    std::atomic<DWORD> m_dwBaseUpdateRate{1000};
    // m_arrActiveItems must be rebuilt before the next scan.  An atomic flag,
    // so it can be set with or without m_csItems.
    std::atomic<BOOL> m_bActiveListDirty{TRUE};
    // Set when one SetActiveState changed more than one item; the scan
    // stops early when it finds it set.
    std::atomic<BOOL> m_bStopScan{FALSE};
    // A driver is attached (m_pDriver not empty).
    std::atomic<BOOL> m_bDriverAttached{FALSE};
    // Active driver items in driver order; not owned.  Guarded by m_csItems.
    std::vector<COpcItem*> m_arrActiveItems;
    // The driver binding and its optional interfaces.  Guarded by m_csItems.
    tessel::ComPtr<IDriver> m_pDriver;
    tessel::ComPtr<IDriver2> m_pDriver2;
    tessel::ComPtr<IDriver3> m_pDriver3;
    tessel::ComPtr<IDriver4> m_pDriver4;
    tessel::ComPtr<IDriverItemActivation> m_pItemActivation;
    tessel::ComPtr<IDriverItemsActivation> m_pItemsActivation;
    // Client work in progress (IsBusy).
    std::atomic<BOOL> m_bWriting{FALSE};
    std::atomic<BOOL> m_bReading{FALSE};
    std::atomic<BOOL> m_bAdding{FALSE};
    std::atomic<BOOL> m_bRemoving{FALSE};
    // Timing diagnostics, measured in debug mode only.
    std::atomic<DWORD> m_dwWriteTime{0};
    std::atomic<DWORD> m_dwReadTime{0};
    std::atomic<FLOAT> m_fUpdateClientsTime{0.0f};
    // Text of the last device read or write line.  Guarded by m_csItems.
    std::u16string m_strPackageInfo;
    // High-resolution counter frequency, read at construction.
    LONGLONG m_liPerfFrequency = 0;
    std::atomic<FLOAT> m_fDeviceRead{0.0f};
    std::atomic<FLOAT> m_fDeviceWrite{0.0f};
    // Restarts of the current scan.  Update thread only.
    DWORD m_nScanRestarts = 0;
    // Transaction id named by the last Cancel2; empty when none is pending.
    std::optional<DWORD> m_dwCancelTransactionID;
    // Id of the transaction the worker is executing.
    std::atomic<DWORD> m_dwCurrentTransactionID{0xFFFFFFFF};

    // Body of the update thread.
    void UpdateThread();
    // Delivers pending changes on the update thread, holding a reference of
    // its own across the client calls.  False when the group was destroyed
    // meanwhile (the thread must then leave without touching it).
    bool DeliverOnUpdateThread();
    // Any item of the table (active or not) marked changed; takes m_csItems.
    bool HasChangedItems();
    // Stops one of the group's threads: joins it, or detaches it when called
    // on that very thread.
    static void StopThread(tessel::Thread& thread);

    RefCount m_refs;
    // The way to the server (see GroupHostLink); null before Init.
    std::shared_ptr<GroupHostLink> m_pHost;
    // The group's server handle, unique within the server; set by Init.
    OPCHANDLE m_hServerGroup = 0;
    // Guards m_strName only.  A leaf lock.
    mutable tessel::CriticalSection m_csName;
    std::u16string m_strName;
    // Shutdown has run.
    std::atomic<bool> m_bShutDown{false};
};
