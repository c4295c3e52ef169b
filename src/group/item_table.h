// ItemTable: the items of one group, their handles, the driver binding and
// the pins that keep items valid for device I/O.
//
// The table owns its items (keyed by each item's server handle) and guards
// them, every field of every item, the binding, the pins and the retired
// items with one private lock, the table lock.  Nothing of that state is
// reached without it: a caller takes a Locked view, which holds the lock
// for its lifetime and is the only way to the items.
//
//     {
//         ItemTable::Locked table(m_table);       // the table lock, held
//         if (COpcItem* item = table.Find(hServer)) item->m_bActive = TRUE;
//         for (auto& [h, item] : table.Items()) ...
//     }                                           // released
//
// Functions documented "caller holds the table lock" take the Locked view
// as their first argument, so the compiler checks what the comment says.
// The view is held for a few steps only, never across a driver call or a
// client call (one documented exception: COpcGroup::AttachDriver).
//
// An item that leaves the table while any Pin is held is retired: marked
// m_bRemoved, kept aside, and destroyed, its driver item freed, by the last
// pin's release, outside the lock.  Without a pin it is destroyed by the
// caller after the lock (ReleaseItems).  So a device cycle that copied an
// item pointer under the lock may still read and write that item (under
// the lock) after the client removed it, and a driver item is freed exactly
// once, never while a read still uses it.
//
// A few atomic flags are read without the lock: whether a driver is
// attached, whether the scan's active list must be rebuilt, and a counter
// of removals and new registrations (a paused scan that sees it move starts
// over).  They are set under the lock by the changes they announce.
//
// Lock order: after the group's device lock (DeviceLock), before the
// group's leaf locks (name, advise sinks, debug text).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "group/handle_table.h"
#include "group/opc_item.h"
#include "tessel/driver.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/sync.h"

// The group's driver and the optional interfaces it offers.  Written with
// the device lock and the table lock held (AttachDriver, Shutdown), so
// either lock is enough to read it.
struct DriverBinding {
    tessel::ComPtr<IDriver> driver;
    tessel::ComPtr<IDriver2> driver2;
    tessel::ComPtr<IDriver3> driver3;
    tessel::ComPtr<IDriver4> driver4;
    tessel::ComPtr<IDriverItemActivation> itemActivation;
    tessel::ComPtr<IDriverItemsActivation> itemsActivation;
    // The driver's promise that its block answers can be kept (the update
    // scan's block plan); null: every scan asks them.
    tessel::ComPtr<IDriverBlockPlan> blockPlan;

    // Binds pDriver (null: unbinds) and asks it for the optional ones.
    void Bind(IDriver* pDriver);
};

class ItemTable {
  public:
    using Map = HandleTable<std::unique_ptr<COpcItem>>;
    // Buckets of the table (a prime).
    static constexpr std::size_t kBuckets = 10061;

    // An item out of the table that waits for the last pin, with the driver
    // it is registered with (a replaced driver handle of an item travels as
    // an item of its own that holds only the handle).
    struct RetiredItem {
        tessel::ComPtr<IDriver> driver;
        std::unique_ptr<COpcItem> item;
    };

    ItemTable() = default;
    ItemTable(const ItemTable&) = delete;
    ItemTable& operator=(const ItemTable&) = delete;

    // The table with its lock held (re-entrant: a thread holding one view
    // may take another).
    class Locked {
      public:
        explicit Locked(ItemTable& table) : m_table(table), m_lock(table.m_cs) {}
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        // The item under hServer, or null (0 never names one).
        COpcItem* Find(OPCHANDLE hServer);
        Map& Items() noexcept { return m_table.m_map; }
        DriverBinding& Binding() noexcept { return m_table.m_binding; }
        // Items with buffering enabled (the change pass then clears their
        // buffers).
        std::size_t& BufferingItems() noexcept { return m_table.m_nBufferingItems; }

        // Takes the item out of the table's reach for good: marked removed,
        // and destroyed now (into *pNow, released by the caller after the
        // view is gone) or, while a pin is held, by the last pin.
        void Retire(std::unique_ptr<COpcItem> item, std::vector<RetiredItem>* pNow);
        // Keeps a retired entry until the last pin goes (the caller holds
        // a pin).
        void KeepRetired(RetiredItem retired);

      private:
        ItemTable& m_table;
        tessel::Lock m_lock;
    };

    // Keeps every item that the holder took from the table valid (see
    // above).  Made and destroyed with the table lock not held (the
    // destructor may call the driver).
    class Pin {
      public:
        explicit Pin(ItemTable& table);
        ~Pin();
        Pin(const Pin&) = delete;
        Pin& operator=(const Pin&) = delete;

      private:
        ItemTable& m_table;
    };

    // pErrors[i] = S_OK, or OPC_E_INVALIDHANDLE for a handle of no item.
    // Takes the table lock.
    void CheckHandles(DWORD dwCount, const OPCHANDLE* phServer, HRESULT* pErrors);
    // hServer names an item of the table (0 never does).  Takes the lock.
    bool IsValidHandle(OPCHANDLE hServer);

    // Destroys the items, each leaving its driver first (system variables
    // and unregistered items excepted).  No table lock held.
    static void ReleaseItems(std::vector<RetiredItem>& items);

    // The driver binding for a device cycle, which holds the device lock
    // (enough to read it, see DriverBinding) and not the table lock.
    const DriverBinding& BindingForDevice() const noexcept { return m_binding; }
    // The driver, counted.  Takes the table lock.
    tessel::ComPtr<IDriver> CurrentDriver();

    // A driver is attached (the binding holds one).
    bool IsDriverAttached() const noexcept { return m_bDriverAttached.load(); }
    void SetDriverAttached(bool bAttached) noexcept { m_bDriverAttached.store(bAttached); }
    // The scan's active list must be rebuilt before the next scan.
    bool IsListDirty() const noexcept { return m_bListDirty.load(); }
    void MarkListDirty() noexcept { m_bListDirty.store(true); }
    // Clears the flag; the rebuild that clears it holds a view, so a change
    // made meanwhile sets it again after.
    void ClearListDirty(Locked&) noexcept { m_bListDirty.store(false); }
    // Removals and new registrations so far.
    std::size_t ListChanges() const noexcept { return m_nListChanges.load(); }
    void NoteListChange() noexcept { m_nListChanges.fetch_add(1); }

  private:
    // The table lock: guards everything below but the atomics.
    tessel::CriticalSection m_cs;
    // The items, key = item server handle.
    Map m_map{kBuckets};
    // Pins held and the items removed while one was held.
    std::size_t m_nPins = 0;
    std::vector<RetiredItem> m_retired;
    std::size_t m_nBufferingItems = 0;
    DriverBinding m_binding;

    std::atomic<bool> m_bDriverAttached{false};
    std::atomic<bool> m_bListDirty{true};
    std::atomic<std::size_t> m_nListChanges{0};
};
