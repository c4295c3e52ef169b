// The item table: looking items up, the driver binding, the pins that keep
// items valid for device I/O and the retired items (see item_table.h).
#include "group/item_table.h"

#include <utility>

#include "group/driver_call.h"
#include "tessel/opcerror.h"

// Every optional pointer is overwritten on each call, so none left from a previous driver
// survives. The attached flag is not set here: AttachDriver and Shutdown set it right after, and
// Retire reads it.
void DriverBinding::Bind(IDriver* pDriver) {
    driver = pDriver;
    if (!driver) {
        driver2.Reset();
        driver3.Reset();
        driver4.Reset();
        itemActivation.Reset();
        itemsActivation.Reset();
        blockPlan.Reset();
        return;
    }
    driver2 = driver.As<IDriver2>();
    driver3 = driver.As<IDriver3>();
    driver4 = driver.As<IDriver4>();
    itemActivation = driver.As<IDriverItemActivation>();
    itemsActivation = driver.As<IDriverItemsActivation>();
    blockPlan = driver.As<IDriverBlockPlan>();
}

COpcItem* ItemTable::Locked::Find(OPCHANDLE hServer) {
    if (hServer == 0) return nullptr;
    std::unique_ptr<COpcItem>* found = m_table.m_map.Find(hServer);
    // An empty slot, or an item that carries another handle, counts as not found.
    if (found == nullptr || !*found || (*found)->m_hServer != hServer) return nullptr;
    return found->get();
}

void ItemTable::Locked::Retire(std::unique_ptr<COpcItem> item, std::vector<RetiredItem>* pNow) {
    item->m_bRemoved = TRUE;
    // Keeps the count in step with SetItemBufferEnable. The item's own flag stays set, so an item
    // must be retired only once.
    if (item->m_bBufferEnable) --m_table.m_nBufferingItems;
    // The flag makes the next scan rebuild its list, which may name the item.
    m_table.MarkListDirty();
    m_table.NoteListChange();
    // The entry holds its own driver reference, so RemoveItem still reaches this driver if the
    // binding is replaced before the last pin goes.
    RetiredItem retired{m_table.IsDriverAttached() ? m_table.m_binding.driver : nullptr,
                        std::move(item)};
    if (m_table.m_nPins > 0) {
        m_table.m_retired.push_back(std::move(retired));
    } else {
        pNow->push_back(std::move(retired));
    }
}

void ItemTable::Locked::KeepRetired(RetiredItem retired) {
    m_table.m_retired.push_back(std::move(retired));
}

void ItemTable::CheckHandles(DWORD dwCount, const OPCHANDLE* phServer, HRESULT* pErrors) {
    // One view spans the loop, so all handles are checked against the same table state; an item
    // may still be removed once it returns.
    Locked table(*this);
    for (DWORD i = 0; i < dwCount; ++i) {
        pErrors[i] = table.Find(phServer[i]) != nullptr ? S_OK : OPC_E_INVALIDHANDLE;
    }
}

bool ItemTable::IsValidHandle(OPCHANDLE hServer) {
    if (hServer == 0) return false;
    Locked table(*this);
    return table.Find(hServer) != nullptr;
}

tessel::ComPtr<IDriver> ItemTable::CurrentDriver() {
    Locked table(*this);
    return m_binding.driver;
}

ItemTable::Pin::Pin(ItemTable& table) : m_table(table) {
    tessel::Lock lock(table.m_cs);
    ++table.m_nPins;
}

ItemTable::Pin::~Pin() {
    std::vector<RetiredItem> released;
    {
        tessel::Lock lock(m_table.m_cs);
        // With two pins, the first release (2 to 1) leaves the list alone and the second (1 to 0)
        // takes it whole.
        if (--m_table.m_nPins == 0) released.swap(m_table.m_retired);
    }
    // Runs after the inner scope has dropped the lock, because it calls the driver.
    ReleaseItems(released);
}

void ItemTable::ReleaseItems(std::vector<RetiredItem>& items) {
    for (RetiredItem& retired : items) {
        COpcItem& item = *retired.item;
        if (retired.driver && !item.m_bSystemVariable && item.m_hDriverItem != 0) {
            IDriver* driver = retired.driver.Get();
            const DWORD h = item.m_hDriverItem;
            (void)DriverCall([&] { return driver->RemoveItem(h); });
        }
        // The item goes while the entry still holds its driver reference, which clear() drops
        // last.
        retired.item.reset();
    }
    items.clear();
}
