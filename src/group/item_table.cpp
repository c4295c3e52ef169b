// The item table of COpcGroup: looking items up, the driver binding as a
// counted copy, and the pins that keep items valid for device I/O.
//
// Everything here takes the table lock m_csItems (or runs with it held, as
// FindItem says) for a few steps only.  An item that leaves the table while
// any ItemPin is held is retired: marked m_bRemoved, kept in m_retired, and
// destroyed, its driver item freed, by the last pin's release, outside the
// lock.  Without a pin it is destroyed by the caller after the lock.  So a
// device cycle that copied an item pointer under the lock may still read
// and write that item (under the lock) after the client removed it, and a
// driver item is freed exactly once, never while a read still uses it.
#include <utility>

#include "group/driver_call.h"
#include "group/opc_group.h"

void COpcGroup::CheckItemHandles(DWORD dwCount, const OPCHANDLE* phServer, HRESULT* pErrors) {
    tessel::Lock lock(m_csItems);
    for (DWORD i = 0; i < dwCount; ++i) {
        COpcItem* item = FindItem(phServer[i]);
        pErrors[i] = item != nullptr ? S_OK : OPC_E_INVALIDHANDLE;
    }
}

COpcItem* COpcGroup::FindItem(OPCHANDLE hServer) {
    if (hServer == 0) return nullptr;
    std::unique_ptr<COpcItem>* found = m_mapItems.Find(hServer);
    if (found == nullptr || !*found || (*found)->m_hServer != hServer) return nullptr;
    return found->get();
}

BOOL COpcGroup::IsValidItemHandle(OPCHANDLE hServer) {
    if (hServer == 0) return FALSE;
    tessel::Lock lock(m_csItems);
    return FindItem(hServer) != nullptr ? TRUE : FALSE;
}

tessel::ComPtr<IDriver> COpcGroup::CurrentDriver() {
    tessel::Lock lock(m_csItems);
    return m_pDriver;
}

// ---------------------------------------------------------------------------
// Pins and retired items

COpcGroup::ItemPin::ItemPin(COpcGroup& group) : m_group(group) {
    tessel::Lock lock(group.m_csItems);
    ++group.m_nItemPins;
}

COpcGroup::ItemPin::~ItemPin() {
    std::vector<RetiredItem> released;
    {
        tessel::Lock lock(m_group.m_csItems);
        if (--m_group.m_nItemPins == 0) released.swap(m_group.m_retired);
    }
    ReleaseItems(released);
}

void COpcGroup::RetireItem(std::unique_ptr<COpcItem> item, std::vector<RetiredItem>* pNow) {
    item->m_bRemoved = TRUE;
    if (item->m_bBufferEnable) --m_nBufferingItems;
    // The flag makes the next scan rebuild its list, which may name the item.
    m_bActiveListDirty.store(TRUE);
    m_nListChanges.fetch_add(1);
    RetiredItem retired{m_bDriverAttached.load() ? m_pDriver : nullptr, std::move(item)};
    if (m_nItemPins > 0) {
        m_retired.push_back(std::move(retired));
    } else {
        pNow->push_back(std::move(retired));
    }
}

void COpcGroup::ReleaseItems(std::vector<RetiredItem>& items) {
    for (RetiredItem& retired : items) {
        COpcItem& item = *retired.item;
        if (retired.driver && !item.m_bSystemVariable && item.m_hDriverItem != 0) {
            IDriver* driver = retired.driver.Get();
            const DWORD h = item.m_hDriverItem;
            (void)DriverCall([&] { return driver->RemoveItem(h); });
        }
        retired.item.reset();
    }
    items.clear();
}
