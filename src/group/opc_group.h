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
// Threads:
//  - client threads call every interface method;
//  - the update thread (update_thread.cpp) scans and delivers;
//  - the asynchronous worker executes queued transactions (with the
//    asynchronous I/O);
//  - the state fields are single atomic values read by the threads without
//    a lock; the name has its own small lock.
//
// COpcGroup is the COM face: the interface tables and methods, their
// argument checks, the group's state (single atomic values and the name),
// and the calls into its parts.  Each part is a class that owns its state
// and keeps its lock private:
//  - ItemTable (item_table.h): the items, their handles, cached samples
//    and change marks, the driver binding, the item pins and the retired
//    items, under the table lock, reached only through ItemTable::Locked.
//    It is held for a few table operations only, never across a driver
//    call or a client call (one documented exception: AttachDriver).
//  - DeviceLock (device_lock.h): the device lock that serializes the
//    device cycles (DeviceCycle, scanner.cpp) of the group, the client I/O
//    flags and the debug measurements.  A cycle copies what it needs of its
//    items under the table lock (DeviceEntry), pins the items (ItemPin: an
//    item removed meanwhile is retired, not destroyed, and its driver item
//    is freed when the last pin goes), talks to the driver with only the
//    device lock, and stores the results under the table lock, dropping
//    those of items removed or changed in between (DeviceEntry::IsCurrent).
//  - DeviceCycle (device_cycle_part.h): the block building and the driver
//    reads and writes of the client's device I/O and the scan, over the
//    table and the device lock; it asks the group through DeviceCycleHost.
//  - UpdateScan (update_scan.h): the scan's active list and the sampling
//    schedule, guarded by the device lock (its accessors ask for the
//    DeviceLock::Held), and the counts the update thread reads.  The scan
//    itself is a Scanner (scanner.h) over the table and this state; it asks
//    the rest of the group through ScanDevice.
//  - AsyncRequests (src/io/async_requests.h): the asynchronous queue, the
//    ids and cancels and the worker thread, under the queue lock for a few
//    list operations; the worker runs its reads and writes through the
//    device cycle.
//  - CallbackPoint (src/io/callback_point.h): the OPC DA 1.0 advise sinks
//    under their leaf lock and the keep-alive timer; the values of a
//    delivery (src/io/data_callbacks.cpp, data_advise.cpp) are collected
//    under the table lock, the sinks called with no group lock held.
//
// Lock order (outer to inner; a thread takes them only in this order):
//     server lock -> server scan lock -> device lock -> table lock
//         -> name lock, advise slot lock, debug text lock (leaves)
// The queue lock is a leaf of its own, never held together with the device
// lock or the table lock.  No group lock is held while a client is called;
// of the group locks only the device lock is held across driver reads and
// writes.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "group/block_buffers.h"
#include "group/device_cycle.h"
#include "group/device_cycle_part.h"
#include "group/device_lock.h"
#include "group/group_host.h"
#include "group/handle_table.h"
#include "group/item_table.h"
#include "group/opc_item.h"
#include "group/ref_count.h"
#include "group/scanner.h"
#include "group/update_clock.h"
#include "group/update_scan.h"
#include "io/async_queue.h"
#include "io/async_requests.h"
#include "io/callback_point.h"
#include "io/data_callbacks.h"
#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/opcda.h"
#include "tessel/opcda3.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/connection_point.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/sync.h"

struct CallbackArrays;

class COpcGroup final
    : public tessel::ComObject<COpcGroup, tessel::Alias<IOPCGroupStateMgt2, IOPCGroupStateMgt>,
                               IOPCItemMgt, tessel::Alias<IOPCSyncIO2, IOPCSyncIO>, IOPCAsyncIO,
                               IDataObject, tessel::Alias<IOPCAsyncIO3, IOPCAsyncIO2>,
                               IOPCItemDeadbandMgt, IOPCItemSamplingMgt,
                               tessel::ConnectionPointContainer<IOPCDataCallback>> {
  public:
    // The smallest update rate a group grants, in milliseconds.
    static constexpr DWORD kMinUpdateRate = 10;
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

    // Binds the group to the driver (null: unbinds it) under the table lock and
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
    void MarkActiveListDirty() noexcept { m_table.MarkListDirty(); }

    OPCHANDLE GetServerHandle() const noexcept { return m_hServerGroup; }
    // A driver is bound (AttachDriver with a driver, not shut down since).
    bool IsDriverAttached() const noexcept { return m_table.IsDriverAttached(); }
    // A copy of the name.
    std::u16string GetName() const;
    // True when the name equals szName exactly (no copy made).
    bool HasName(std::u16string_view name) const;

    // Duration of the last scan, milliseconds.
    DWORD GetGroupScanTime() const noexcept { return m_scan.ScanTime(); }

    // ---- IOPCItemMgt (item_mgt.cpp; the operations in item_ops.cpp) ------
    HRESULT STDMETHODCALLTYPE AddItems(DWORD dwCount, OPCITEMDEF* pItemArray,
                                       OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                            OPCITEMRESULT** ppValidationResults,
                                            HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE RemoveItems(DWORD dwCount, OPCHANDLE* phServer,
                                          HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                             HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE SetClientHandles(DWORD dwCount, OPCHANDLE* phServer,
                                               OPCHANDLE* phClient, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE SetDatatypes(DWORD dwCount, OPCHANDLE* phServer,
                                           VARTYPE* pRequestedDatatypes,
                                           HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override;

    // ---- IOPCSyncIO (src/io/sync_io.cpp) ---------------------------------
    HRESULT STDMETHODCALLTYPE Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                                   OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                    HRESULT** ppErrors) override;

    // ---- IOPCSyncIO2 (src/io/sync_io2.cpp) --------------------------------
    HRESULT STDMETHODCALLTYPE ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge,
                                         VARIANT** ppvValues, WORD** ppwQualities,
                                         FILETIME** ppftTimeStamps, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                                       HRESULT** ppErrors) override;

    // ---- IOPCAsyncIO3 (src/io/async_io3.cpp) ------------------------------
    HRESULT STDMETHODCALLTYPE ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge,
                                         DWORD dwTransactionID, DWORD* pdwCancelID,
                                         HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT,
                                       DWORD dwTransactionID, DWORD* pdwCancelID,
                                       HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID,
                                            DWORD* pdwCancelID) override;

    // ---- IOPCGroupStateMgt2 (src/group/keep_alive.cpp) --------------------
    HRESULT STDMETHODCALLTYPE SetKeepAlive(DWORD dwKeepAliveTime,
                                           DWORD* pdwRevisedKeepAliveTime) override;
    HRESULT STDMETHODCALLTYPE GetKeepAlive(DWORD* pdwKeepAliveTime) override;

    // ---- IOPCItemDeadbandMgt (src/group/item_deadband.cpp) ----------------
    HRESULT STDMETHODCALLTYPE SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                              FLOAT* pPercentDeadband, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                              FLOAT** ppPercentDeadband,
                                              HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                                HRESULT** ppErrors) override;

    // ---- IOPCItemSamplingMgt (src/group/item_sampling.cpp) ---------------
    HRESULT STDMETHODCALLTYPE SetItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer,
                                                  DWORD* pdwRequestedSamplingRate,
                                                  DWORD** ppdwRevisedSamplingRate,
                                                  HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE GetItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer,
                                                  DWORD** ppdwSamplingRate,
                                                  HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE ClearItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer,
                                                    HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE SetItemBufferEnable(DWORD dwCount, OPCHANDLE* phServer,
                                                  BOOL* pbEnable, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE GetItemBufferEnable(DWORD dwCount, OPCHANDLE* phServer,
                                                  BOOL** ppbEnable, HRESULT** ppErrors) override;

    // Per entry whose error is S_OK: whether the item can have a deadband
    // of its own (a numeric, non-array driver item whose EU type the
    // driver's IDriverItemProperties reports analog, with an EU range
    // {low, high}); else the entry's error becomes OPC_E_INVALIDHANDLE or,
    // with bMarkUnsupported, OPC_E_DEADBANDNOTSUPPORTED.  pSpans (may be
    // null; one per entry) receives high - low of the supported ones.  Asks
    // the driver with no group lock held.
    void CheckDeadbandSupport(DWORD dwCount, const OPCHANDLE* phServer, HRESULT* pErrors,
                              bool bMarkUnsupported, double* pSpans = nullptr);
    // The error of each entry (indices into phServer) whose item has no
    // deadband of its own: OPC_E_DEADBANDNOTSET where it could have one,
    // else what CheckDeadbandSupport answers.  No group lock held.
    void ReportUnsetDeadbands(const OPCHANDLE* phServer, const std::vector<DWORD>& unset,
                              HRESULT* pErrors);

    // ---- MaxAge reads and VQT writes (src/io/sync_io2.cpp) ----------------
    // Per entry whose error is S_OK: true when the cache answers a read
    // with that MaxAge (0xFFFFFFFF always; 0 never; otherwise a GOOD value
    // of an active item of an active group at most MaxAge ms old).  Takes
    // the table lock.
    std::vector<char> CacheAnswers(DWORD dwCount, const OPCHANDLE* phServer, const DWORD* pdwMaxAge,
                                   const HRESULT* pErrors);
    // ReadItems with a MaxAge per entry: the entries the cache answers read
    // from the cache, the others from the device (same contract otherwise).
    HRESULT ReadItemsMaxAge(DWORD dwCount, const OPCHANDLE* phServer, const DWORD* pdwMaxAge,
                            OPCITEMSTATE* pResults, HRESULT* pErrors, VARTYPE* pvtConvert);
    // True when any active item's cache is too old (or not GOOD) for the
    // MaxAge, so a refresh must scan the device first.  Takes the table lock.
    bool CacheTooOldForRefresh(DWORD dwMaxAge);
    // Writes the entries as WriteVQT does: values alone through WriteItems,
    // entries with a quality or timestamp through the driver's
    // IDriverWriteVQT (OPC_E_NOTSUPPORTED without one).  Same contract and
    // locks as WriteItems.
    HRESULT WriteVQTItems(DWORD dwCount, const OPCHANDLE* phServer, const OPCITEMVQT* pVQT,
                          HRESULT* pErrors);

    // ---- item operations behind IOPCItemMgt (item_ops.cpp) ---------------
    // Each fills the arrays the front end allocated (errors: S_OK or, for
    // the methods taking server handles, OPC_E_INVALIDHANDLE for entries to
    // skip) and answers S_OK, S_FALSE (an entry failed) or a failure.
    HRESULT DoAddItems(DWORD dwCount, const OPCITEMDEF* pItemArray, OPCITEMRESULT* pResults,
                       HRESULT* pErrors);
    HRESULT DoValidateItems(DWORD dwCount, const OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                            OPCITEMRESULT* pResults, HRESULT* pErrors);
    HRESULT DoRemoveItems(DWORD dwCount, const OPCHANDLE* phServer, HRESULT* pErrors);
    HRESULT DoSetActiveState(DWORD dwCount, const OPCHANDLE* phServer, BOOL bActive,
                             HRESULT* pErrors);
    HRESULT DoSetClientHandles(DWORD dwCount, const OPCHANDLE* phServer, const OPCHANDLE* phClient,
                               HRESULT* pErrors);
    HRESULT DoSetDatatypes(DWORD dwCount, const OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                           HRESULT* pErrors);
    // TRUE when hServer names an item of this group (0 never does).  Takes
    // the table lock (re-entrant) so the table is read consistently.
    BOOL IsValidItemHandle(OPCHANDLE hServer) {
        return m_table.IsValidHandle(hServer) ? TRUE : FALSE;
    }
    // Makes the item one of the built-in system variables when its ID names
    // one (in any case); true then.  For items made without a group (the
    // temporary items of the item properties): the driver's named settings
    // need a group and are not looked up.
    static bool FindBuiltInVariable(COpcItem& item);
    // A new IEnumOPCItemAttributes over a snapshot of the item table
    // (item_enum.cpp); E_OUTOFMEMORY when it cannot be built.
    HRESULT CreateItemEnumerator(IEnumOPCItemAttributes** ppEnum);

    // ---- reads and writes (src/io/sync_io.cpp, the device cycle in
    //      device_read.cpp and device_write.cpp) ---------------------------
    // Reads the listed items from the cache (OPC_DS_CACHE) or the device
    // (any other source) into pResults/pErrors, which the caller allocated
    // zeroed with pErrors[i] S_OK or the error of a handle to skip.  A
    // cache read takes the table lock only; a device read holds the device
    // lock and takes the table lock only to look the items up and to store
    // the results (never across a driver call).  pvtConvert, when given,
    // receives per entry the requested type the value must be converted to
    // for the client, or VT_ILLEGAL to leave it (bad quality, array, no
    // value, error).
    // bCancellable: the read serves an asynchronous transaction, which a
    // cancel stops before its next block with E_ABORT.  S_OK, S_FALSE (an
    // entry failed), E_ABORT or E_OUTOFMEMORY.
    HRESULT ReadItems(DWORD dwSource, DWORD dwCount, const OPCHANDLE* phServer,
                      OPCITEMSTATE* pResults, HRESULT* pErrors, VARTYPE* pvtConvert = nullptr,
                      bool bCancellable = false);
    // Writes the values to the device (system variables to the group),
    // with the same contract and the same locks as a device read.  S_OK, S_FALSE, the failure of a
    // block the driver refused as a whole, or E_OUTOFMEMORY.
    HRESULT WriteItems(DWORD dwCount, const OPCHANDLE* phServer, const VARIANT* pValues,
                       HRESULT* pErrors);
    // The asynchronous transaction the worker executes has been cancelled
    // (what stops a cancellable read).
    bool IsCurrentTransactionCancelled();

    // Keeps every item that the holder took from the table valid (see
    // ItemTable::Pin).
    using ItemPin = ItemTable::Pin;

    // ---- IOPCAsyncIO (src/io/async_io.cpp) -------------------------------
    HRESULT STDMETHODCALLTYPE Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount,
                                   OPCHANDLE* phServer, DWORD* pTransactionID,
                                   HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer,
                                    VARIANT* pItemValues, DWORD* pTransactionID,
                                    HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE Refresh(DWORD dwConnection, OPCDATASOURCE dwSource,
                                      DWORD* pTransactionID) override;
    HRESULT STDMETHODCALLTYPE Cancel(DWORD dwTransactionID) override;

    // ---- IOPCAsyncIO2 (src/io/async_io2.cpp) -----------------------------
    HRESULT STDMETHODCALLTYPE Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                                   DWORD* pdwCancelID, HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                    DWORD dwTransactionID, DWORD* pdwCancelID,
                                    HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID,
                                       DWORD* pdwCancelID) override;
    HRESULT STDMETHODCALLTYPE Cancel2(DWORD dwCancelID) override;
    HRESULT STDMETHODCALLTYPE SetEnable(BOOL bEnable) override;
    HRESULT STDMETHODCALLTYPE GetEnable(BOOL* pbEnable) override;

    // ---- asynchronous worker (src/io/async_worker.cpp) -------------------
    // Body of the worker thread.
    void AsyncWorker();
    // Reads the record's items (the record's source; cancellable) and
    // leaves each item's result in record.errors (see async_transaction.h).
    void ExecuteRead(CAsyncTransaction& record);
    // ---- update thread (update_thread.cpp) -------------------------------

    // What one scan reads: an update pass (at the update rate) reads the
    // items that follow the group's rate and the items with a sampling rate
    // of their own that are due; a sampling pass (between two updates) only
    // the latter.
    using ScanPass = ::ScanPass;
    // One update scan.  Returns 0.
    DWORD Scan(ScanPass pass = ScanPass::Update);
    // Delivers the changed values to the advised clients.
    void UpdateClients();

    // ---- data callbacks and OPC DA 1.0 advise (src/io/data_callbacks.cpp,
    //      src/io/data_advise.cpp) ------------------------------------------
    // The completion of one executed asynchronous transaction of any kind
    // (see io/data_callbacks.h).  Call with no group lock held.
    void CompleteTransaction(const TransactionResult& done);
    // OnCancelComplete to every IOPCDataCallback sink.  No lock held.
    void CompleteCancel(DWORD dwTransactionID);
    // An IAdviseSink is advised for the stream format number.
    bool HasAdviseSink(DWORD dwFormat);
    // Slots of the OPC DA 1.0 advise sinks.
    static constexpr int kAdviseDataTime = CallbackPoint::kDataTime;
    static constexpr int kAdviseData = CallbackPoint::kData;
    static constexpr int kAdviseWriteComplete = CallbackPoint::kWriteComplete;

    // ---- IDataObject ------------------------------------------------------
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* pformatetc) override;
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* pformatectIn,
                                                    FORMATETC* pformatetcOut) override;
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium,
                                      BOOL fRelease) override;
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD dwDirection,
                                            IEnumFORMATETC** ppenumFormatEtc) override;
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                                      DWORD* pdwConnection) override;
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD dwConnection) override;
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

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
    friend struct COpcGroupItemsTestAccess;  // tests/group/device_cycle_debug_test.cpp

    // ---- fields of the group, by part ------------------------------------
    // Each part's fields say what guards them; the lock order is at the top
    // of this file.

    // -- the state (single atomic values, read without a lock)
    std::atomic<BOOL> m_bActive{FALSE};
    // Effective update rate (the scan period) in ms.
    std::atomic<DWORD> m_dwUpdateRate{1000};
    // The update rate last granted to the client, before any multiplication.
    std::atomic<DWORD> m_dwBaseUpdateRate{1000};
    // Factor applied to the update rate while the transaction queue is long.
    std::atomic<DWORD> m_dwIntervalMultiplier{2};
    std::atomic<OPCHANDLE> m_hClientGroup{0};
    std::atomic<LONG> m_lTimeBias{0};
    std::atomic<FLOAT> m_fPercentDeadband{0.0f};
    std::atomic<DWORD> m_dwLCID{0};
    std::atomic<BOOL> m_bRemoved{FALSE};
    // The IOPCAsyncIO2 enable flag.
    std::atomic<BOOL> m_bEnable{TRUE};

    // -- the item table (item_table.h): the items, the driver binding, the
    //    pins, with the table lock
    ItemTable m_table;
    // Item management in progress (IsBusy).
    std::atomic<BOOL> m_bAdding{FALSE};
    std::atomic<BOOL> m_bRemoving{FALSE};

    // -- the device cycle (device_lock.h): the device lock, the client I/O
    //    flags and the debug measurements
    DeviceLock m_device;
    // -- the update scan (update_scan.h): the active list and the sampling
    //    schedule, guarded by the device lock
    UpdateScan m_scan;

    // -- the update thread
    // Its clock (the real one unless a test set another before Init).
    std::shared_ptr<UpdateClock> m_pClock = UpdateClock::Real();
    tessel::Thread m_hUpdateThread;
    std::atomic<BOOL> m_bRunning{TRUE};
    // Auto-reset; wakes the update thread before its wait runs out.
    tessel::Event m_hUpdateEvent{tessel::EventReset::Auto};
    // Changed values wait to be delivered.
    std::atomic<BOOL> m_bUpdatePending{FALSE};
    std::atomic<FLOAT> m_fUpdateClientsTime{0.0f};

    // -- the asynchronous queue and worker (async_requests.h), with the
    //    queue lock; the worker runs AsyncWorker
    AsyncRequests m_async{[this] { AsyncWorker(); }};

    // -- the callback point (callback_point.h): the OPC DA 1.0 advise sinks
    //    with their leaf lock, and the keep-alive timer (the IOPCDataCallback
    //    connection point is a base of the object)
    CallbackPoint m_callbacks;
    // Milliseconds until the keep-alive is due at tick `now`, or `limit`
    // when that comes first (no keep-alive in force or the subscription is
    // off: limit).  Restarts the timer while the subscription is off.
    DWORD KeepAliveWait(DWORD now, DWORD limit) noexcept;
    // Sends the keep-alive (an OnDataChange of no items) when it is due,
    // on the update thread, under a reference of its own as
    // DeliverOnUpdateThread does; false when the group was destroyed.
    bool KeepAliveOnUpdateThread();
    // Notes that an OnDataChange went to the sinks (restarts the timer).
    void NoteDataCallback() noexcept { m_callbacks.NoteCallback(m_pClock->Now()); }

    // Body of the update thread.
    void UpdateThread();
    // Delivers pending changes on the update thread, holding a reference of
    // its own across the client calls.  False when the group was destroyed
    // meanwhile (the thread must then leave without touching it).
    bool DeliverOnUpdateThread();
    // Any item of the table (active or not) marked changed; takes the table lock.
    bool HasChangedItems();

    // ---- items and the device cycle (private) ----------------------------

    // Under the table lock: visit(i, item) (or visit(table, i, item)) for
    // each entry i whose handle names an item of the table; the others get
    // OPC_E_INVALIDHANDLE in pErrors.
    template <class Visit>
    void VisitItems(DWORD dwCount, const OPCHANDLE* phServer, HRESULT* pErrors, Visit&& visit) {
        ItemTable::Locked table(m_table);
        for (DWORD i = 0; i < dwCount; ++i) {
            COpcItem* item = table.Find(phServer[i]);
            if (item == nullptr) {
                pErrors[i] = OPC_E_INVALIDHANDLE;
            } else {
                if constexpr (std::is_invocable_v<Visit&, ItemTable::Locked&, DWORD, COpcItem&>) {
                    visit(table, i, *item);
                } else {
                    visit(i, *item);
                }
            }
        }
    }
    // The common handle step of the IOPCItemMgt and IOPCSyncIO front ends:
    // pErrors[i] = S_OK, or OPC_E_INVALIDHANDLE for a handle of no item.
    void CheckItemHandles(DWORD dwCount, const OPCHANDLE* phServer, HRESULT* pErrors) {
        m_table.CheckHandles(dwCount, phServer, pErrors);
    }
    // One attempt of DoAddItems with the driver binding it was given:
    // *pbDriverChanged (and nothing added) when another driver was bound
    // meanwhile, unless bLastAttempt.
    HRESULT AddItemsWith(const tessel::ComPtr<IDriver>& driverRef, bool bLastAttempt, DWORD dwCount,
                         const OPCITEMDEF* pItemArray, OPCITEMRESULT* pResults, HRESULT* pErrors,
                         bool* pbDriverChanged);
    // A new item for one definition, registered with the driver or found
    // among the system variables (bWithSettings: the driver's named
    // settings too), stamped ftNow.  Null with E_OUTOFMEMORY in *phr when
    // it cannot be made.  No group lock needed: the item is in no table yet.
    std::unique_ptr<COpcItem> CreateItem(const OPCITEMDEF& def, IDriver* pDriver,
                                         IDriverSettings* pSettings, IDriverItemAccess* pAccess,
                                         bool bWithSettings, const FILETIME& ftNow, HRESULT* phr);
    // The driver's IDriverSettings, or null.
    tessel::ComPtr<IDriverSettings> DriverSettings(ItemTable::Locked& table);

    // The device cycle's questions to the group (device lock held).
    class CycleSide final : public DeviceCycleHost {
      public:
        explicit CycleSide(COpcGroup& group) noexcept : m_group(group) {}
        bool IsDebugOn() override { return m_group.IsDebugOn(); }
        bool IsTransactionCancelled() override { return m_group.IsCurrentTransactionCancelled(); }

      private:
        COpcGroup& m_group;
    };
    // The server's debug flag (0 when the server is gone).
    bool IsDebugOn();
    // The server's driver reports itself connected.
    bool IsDriverConnected();

    // ---- system variables (system_variables.cpp) ---------------------------
    // Items whose IDs begin "@SystemVariable@" are answered by the group.
    // FindSystemVariable: S_OK and the item made a system variable when the
    // ID names one (bWithSettings: the driver's named settings too), else
    // S_FALSE (for an item in no table yet).  Read/Write: S_FALSE for an
    // item that is none.
    HRESULT FindSystemVariable(COpcItem& item, bool bWithSettings);
    // Both run without the table lock (they may reach the driver) and
    // touch only the item's fixed fields: the read reports in *pbMakesGood
    // that the item turns good (Debug), the write leaves the value the
    // cache takes in *pStored (empty: none).
    HRESULT ReadSystemVariable(const COpcItem& item, VARIANT* pValue, bool* pbMakesGood = nullptr);

    // ---- update scan (scan.cpp; the scan itself is the Scanner's) ---------
    // Answers the Scanner's questions from the device cycle and the settings.
    class ScanSide;
    // Milliseconds until the next sampling pass is due at `now`, or `limit`
    // when that comes first (no item with a rate of its own, or the group
    // inactive: limit).
    DWORD SamplingWait(DWORD now, DWORD limit) const noexcept;
    // Runs the sampling pass on the update thread when one is due, then
    // makes sure the next one lies ahead (a pass that could not run waits
    // one minimal update period).
    void SampleOnUpdateThread();

    // ---- delivery helpers (data_callbacks.cpp, data_advise.cpp) -----------
    // Fills the callback arrays of a completion.  Caller holds the table lock.
    void CollectTransactionItems(ItemTable::Locked& table, const TransactionResult& done,
                                 CallbackArrays& arrays);
    // A counted copy of the advise sink of a format number (empty if none).
    tessel::ComPtr<IAdviseSink> AdviseSinkFor(DWORD dwFormat);
    HRESULT WriteSystemVariable(const COpcItem& item, const VARIANT& value,
                                tessel::Variant* pStored);

    // ---- asynchronous transactions (src/io/async_*.cpp) ------------------

    // The request steps shared by both asynchronous interfaces: allocate
    // *ppErrors, check the handles, build the record and queue it; *pdwID
    // receives the transaction (cancel) id.  Callers did the removed,
    // pointer and connection checks.
    // pdwMaxAge (reads) and pVQT (writes, beside pValues) are the
    // IOPCAsyncIO3 parts, copied into the record when given.
    HRESULT QueueItemRequest(AsyncKind kind, DWORD dwConnection, DWORD dwSource, DWORD dwCount,
                             const OPCHANDLE* phServer, const VARIANT* pValues,
                             DWORD dwTransactionID, DWORD* pdwID, HRESULT** ppErrors,
                             const DWORD* pdwMaxAge = nullptr, const OPCITEMVQT* pVQT = nullptr);
    HRESULT QueueRefreshRequest(AsyncKind kind, DWORD dwConnection, DWORD dwSource,
                                DWORD dwTransactionID, DWORD* pdwID,
                                std::optional<DWORD> dwMaxAge = std::nullopt);
    // Queues the record with the asynchronous part (AsyncRequests::Queue),
    // which assigns the id and wakes or starts the worker.  A full queue: S_FALSE, pErrors (the
    // record's count of entries, may be null) all E_FAIL.
    HRESULT QueueTransaction(TransactionPtr record, HRESULT* pErrors, DWORD* pdwID);
    // Removes the queued records with the id (bWithWrites: writes too, the
    // OPC DA 1.0 Cancel; else the running read is cancelled as well, the
    // OPC DA 2.0 Cancel2).  OPC DA 2.0 records removed get OnCancelComplete
    // from the worker.
    void CancelTransactions(DWORD dwTransactionID, bool bWithWrites);
    // IOPCAsyncIO read/refresh connection: S_OK, E_INVALIDARG (not a data
    // format) or CONNECT_E_NOCONNECTION (no sink advised for it).
    HRESULT CheckDataConnection(DWORD dwConnection);
    // The update-rate rule under load, for nQueued records before a take.
    void ApplyBackPressure(std::size_t nQueued) noexcept;
    // Runs one record (read, write or refresh) on the worker.
    void ExecuteTransaction(CAsyncTransaction& record);
    // The completions on the worker, under a reference of its own; false
    // when the worker must leave at once (the group was destroyed or shut
    // down from inside a callback).
    bool CompleteOnWorker(const CAsyncTransaction& record);
    bool NotifyCancelled(const std::vector<TransactionPtr>& cancelled);
    bool ReleaseOnWorker();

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

    // -- the device cycle (device_cycle_part.h) and its questions to the group
    CycleSide m_cycleSide{*this};
    DeviceCycle m_cycle{m_table, m_device, m_cycleSide};
};
