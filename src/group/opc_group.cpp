// COpcGroup: construction, initialisation, the driver binding, shutdown and
// destruction.
#include "group/opc_group.h"

#include <utility>

#include "group/driver_call.h"
#include "tessel/toolkit/strings.h"

COpcGroup::COpcGroup() = default;

COpcGroup::~COpcGroup() {
    Shutdown();
}

ULONG STDMETHODCALLTYPE COpcGroup::Release() {
    const ULONG left = m_refs.Release();
    if (left == 0) delete this;
    return left;
}

void COpcGroup::Init(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                     OPCHANDLE hClientGroup, const LONG* pTimeBias, const FLOAT* pPercentDeadband,
                     DWORD dwLCID, std::shared_ptr<GroupHostLink> host, OPCHANDLE hServerGroup) {
    m_pHost = std::move(host);
    m_hServerGroup = hServerGroup;
    {
        tessel::Lock lock(m_csName);
        m_strName.assign(tessel::View(szName));
    }
    m_bActive.store(bActive ? TRUE : FALSE);
    m_dwUpdateRate.store(dwRequestedUpdateRate);
    SetUpdateRate(dwRequestedUpdateRate);
    m_hClientGroup.store(hClientGroup);
    if (pTimeBias != nullptr) m_lTimeBias.store(*pTimeBias);
    if (pPercentDeadband != nullptr) m_fPercentDeadband.store(*pPercentDeadband);
    m_dwLCID.store(dwLCID);

    tessel::ThreadOptions options;
    options.stackSize = kUpdateThreadStack;
    options.priority = kUpdateThreadPriority;
    options.name = "tessel-group";
    // A thread that cannot be started is not reported: the group then never
    // scans, but answers every call.
    (void)m_hUpdateThread.Start([this] { UpdateThread(); }, options);
}

void COpcGroup::SetUpdateRate(DWORD dwRate) noexcept {
    const DWORD granted = dwRate < kMinUpdateRate ? kMinUpdateRate : dwRate;
    m_dwUpdateRate.store(granted);
    m_dwBaseUpdateRate.store(granted);
}

HRESULT COpcGroup::AttachDriver(IDriver* pDriver) {
    // No device cycle runs while the binding changes.  The table lock stays
    // held across the registrations with the new driver (the one exception
    // to its rule): the items must not be seen half bound, and the call
    // comes from the server alone, with the server lock held, when a group
    // is made or the server's driver is replaced.
    DeviceLock::Held device(m_device);
    ItemTable::Locked table(m_table);
    DriverBinding& binding = table.Binding();
    binding.Bind(pDriver);
    m_table.SetDriverAttached(binding.driver.Get() != nullptr);
    if (!binding.driver) return S_OK;
    // Every driver item registers with the new driver (the ID parsed again,
    // AddItem, the cached value converted to the canonical type, the
    // setting dependency asked again).  A refused item stays in the table.
    const tessel::ComPtr<IDriverSettings> settings = DriverSettings(table);
    const tessel::ComPtr<IDriverItemAccess> access = COpcItem::AccessOf(binding.driver.Get());
    for (auto& [handle, item] : table.Items()) {
        (void)handle;
        if (!item->m_bSystemVariable)
            item->RegisterAgain(binding.driver.Get(), settings.Get(), access.Get());
    }
    MarkActiveListDirty();
    // A scan paused between its blocks starts over on the new registrations.
    m_table.NoteListChange();
    return S_OK;
}

BOOL COpcGroup::IsBusy() const noexcept {
    return m_async.Queued() != 0 || m_device.IsClientIoRunning() || m_bAdding.load() ||
                   m_bRemoving.load()
               ? TRUE
               : FALSE;
}

std::u16string COpcGroup::GetName() const {
    tessel::Lock lock(m_csName);
    return m_strName;
}

bool COpcGroup::HasName(std::u16string_view name) const {
    tessel::Lock lock(m_csName);
    return m_strName == name;
}

void COpcGroup::Shutdown() {
    if (m_bShutDown.exchange(true)) return;

    // 1. Queued transactions are dropped (the queue arrives with the
    //    asynchronous I/O; it is emptied here by AsyncRequests::Close).
    {
        std::vector<TransactionPtr> dropped;
        std::vector<TransactionPtr> cancelled;
        m_async.Close(&dropped, &cancelled);
        // The records' values are released here, outside the lock; no
        // completion of any kind is sent for them.
    }

    // 2. The update thread.
    m_bActive.store(FALSE);
    m_bRunning.store(FALSE);
    m_hUpdateEvent.Set();
    StopGroupThread(m_hUpdateThread);

    // 3. The asynchronous worker.
    m_async.StopWorker();

    // 4. Items leave the table, then the driver (a device read of a client
    //    thread still running finishes first; items an item operation still
    //    holds go with its pin).
    {
        DeviceLock::Held device(m_device);
        std::vector<ItemTable::RetiredItem> now;
        {
            ItemTable::Locked table(m_table);
            m_scan.Clear(device);
            auto items = table.Items().TakeAll();
            for (auto& [handle, item] : items) {
                (void)handle;
                if (item) table.Retire(std::move(item), &now);
            }
        }
        ItemTable::ReleaseItems(now);
        //    The driver binding goes with the items: a shut-down group never
        //    talks to the driver again.
        ItemTable::Locked table(m_table);
        table.Binding().Bind(nullptr);
        m_table.SetDriverAttached(false);
    }

    // 5. The OPC DA 1.0 advise sinks (released outside every lock).
    tessel::ComPtr<IAdviseSink> sinks[CallbackPoint::kSlots];
    m_callbacks.RemoveAll(sinks);
    for (auto& sink : sinks) sink.Reset();
    ConnectionPointFor<IOPCDataCallback>().UnadviseAll();
}

bool COpcGroup::IsDebugOn() {
    if (IsRemoved() || !m_pHost) return false;
    GroupHostLink::Use host{*m_pHost};
    return host && host->GetDebugFlag() != 0;
}

bool COpcGroup::IsDriverConnected() {
    if (!m_pHost) return false;
    GroupHostLink::Use host{*m_pHost};
    return host && host->IsDriverConnected() != 0;
}

bool COpcGroup::IsCurrentTransactionCancelled() {
    // Cancel2 named the transaction the worker is running (set under
    // the queue lock by the cancel, cleared when the worker takes the next
    // record).  An atomic, because the read asks with no lock of the queue.
    return m_async.IsRunningCancelled();
}
