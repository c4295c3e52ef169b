// The item operations of COpcGroup behind IOPCItemMgt: DoAddItems,
// DoValidateItems, DoRemoveItems, DoSetActiveState, DoSetClientHandles,
// DoSetDatatypes, and the creation of one item.
//
// None holds the table lock across a driver call: AddItems
// registers its items with the driver first and then enters them into the
// table; SetActiveState and SetDatatypes change the table and talk to the
// driver in separate steps (SetDatatypes under an ItemPin, so its items
// stay valid); RemoveItems takes the items out of the table and lets them
// leave the driver after the lock (or, while device I/O holds them, when
// the last pin goes).  None takes the device lock, so all of them answer
// while a device read or write of the group is still running.  The
// operations that take server handles skip entries that already carry an
// error.  Every operation answers S_FALSE when an entry ends with an error,
// else S_OK.
#include <algorithm>
#include <new>
#include <utility>

#include "group/array_item_id.h"
#include "group/driver_call.h"
#include "group/flag_scope.h"
#include "group/opc_group.h"
#include "tessel/toolkit/strings.h"

namespace {

// An array item's element count as the group keeps it: at most what the
// driver's 16-bit counts can name.
constexpr DWORD kMaxArraySize = 0xFFFF;
// String length of a VT_BSTR item added without a size.
constexpr DWORD kDefaultStringSize = 8;

tessel::ComPtr<IDriverSettings> SettingsOf(IDriver* driver) {
    tessel::ComPtr<IDriverSettings> settings;
    if (driver == nullptr) return settings;
    if (FAILED(DriverCall(
            [&] { return driver->QueryInterface(IID_IDriverSettings, settings.put_void()); }))) {
        settings.Reset();
    }
    return settings;
}

}  // namespace

tessel::ComPtr<IDriverSettings> COpcGroup::DriverSettings(ItemTable::Locked& table) {
    return SettingsOf(table.Binding().driver.Get());
}

std::unique_ptr<COpcItem> COpcGroup::CreateItem(const OPCITEMDEF& def, IDriver* pDriver,
                                                IDriverSettings* pSettings,
                                                IDriverItemAccess* pAccess, bool bWithSettings,
                                                const FILETIME& ftNow, HRESULT* phr) {
    *phr = S_OK;
    std::unique_ptr<COpcItem> item;
    try {
        item = std::make_unique<COpcItem>(std::u16string(tessel::View(def.szItemID)),
                                          def.vtRequestedDataType, ftNow);
    } catch (const std::bad_alloc&) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    if (item->Register(pDriver, pSettings, pAccess, def.dwBlobSize) == E_OUTOFMEMORY) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    if (!item->m_bValid) (void)FindSystemVariable(*item, bWithSettings);
    return item;
}

HRESULT COpcGroup::DoAddItems(DWORD dwCount, const OPCITEMDEF* pItemArray, OPCITEMRESULT* pResults,
                              HRESULT* pErrors) {
    FlagScope adding(m_bAdding);
    // The items are registered before they enter the table; a driver
    // attached in between would leave them with handles of the old one, so
    // the batch is made again for the new driver (a few times at most).
    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < 4; ++attempt) {
        bool bDriverChanged = false;
        for (DWORD i = 0; i < dwCount; ++i) pErrors[i] = S_OK;
        hr = AddItemsWith(m_table.CurrentDriver(), attempt == 3, dwCount, pItemArray, pResults,
                          pErrors, &bDriverChanged);
        if (!bDriverChanged) break;
    }
    return hr;
}

HRESULT COpcGroup::AddItemsWith(const tessel::ComPtr<IDriver>& driverRef, bool bLastAttempt,
                                DWORD dwCount, const OPCITEMDEF* pItemArray,
                                OPCITEMRESULT* pResults, HRESULT* pErrors, bool* pbDriverChanged) {
    IDriver* driver = driverRef.Get();
    const tessel::ComPtr<IDriverSettings> settings = SettingsOf(driver);
    const tessel::ComPtr<IDriverItemAccess> access = COpcItem::AccessOf(driver);
    bool bAdded = false;
    bool bInterrupted = false;

    // 1. The items are made and registered with the driver, no lock held.
    //    A registered item that does not reach the table (step 3) leaves
    //    the driver again.
    std::vector<std::unique_ptr<COpcItem>> made;
    made.resize(dwCount);
    const FILETIME ftNow = MakeTimestamp();  // one construction time for the batch
    try {
        for (DWORD i = 0; i < dwCount; ++i) {
            const OPCITEMDEF& def = pItemArray[i];
            HRESULT hr = S_OK;
            std::unique_ptr<COpcItem> item =
                CreateItem(def, driver, settings.Get(), access.Get(), true, ftNow, &hr);
            if (!item) {
                pErrors[i] = hr;
                continue;
            }
            if (!item->m_bValid) {
                pErrors[i] = OPC_E_INVALIDITEMID;
                continue;
            }
            made[i] = std::move(item);
            COpcItem& added = *made[i];
            added.m_bChanged = TRUE;
            added.m_bActive = def.bActive ? TRUE : FALSE;
            added.m_hClient = def.hClient;
            added.m_vtRequested = def.vtRequestedDataType;
            if (added.m_vtRequested == VT_EMPTY) {
                added.m_vtRequested = added.m_vtCanonical;
            } else if (added.m_vtRequested != added.m_vtCanonical) {
                // The requested type must be reachable from the (empty)
                // cached value.
                if (FAILED(VariantChangeType(&added.m_vValue, &added.m_vValue, 0,
                                             added.m_vtRequested))) {
                    pErrors[i] = OPC_E_BADTYPE;
                    continue;  // stays in `made`: leaves the driver in step 3
                }
            }
            added.ConvertValueToCanonical();

            if (added.m_vtCanonical == VT_BSTR) {
                added.m_dwSize = def.dwBlobSize != 0 ? def.dwBlobSize : kDefaultStringSize;
            } else if (added.IsArray()) {
                added.m_dwSize = std::min(std::max(def.dwBlobSize, added.m_dwSize), kMaxArraySize);
            } else {
                added.m_dwSize = 0;
            }
            pErrors[i] = S_OK;
        }
    } catch (...) {
        // The loop ends here; entries not reached keep S_OK and a zeroed
        // result.
        bInterrupted = true;
    }

    // 2. Into the table: the slot first (the only step that allocates),
    //    then the item.
    {
        ItemTable::Locked table(m_table);
        // Another driver bound meanwhile: nothing enters the table.
        *pbDriverChanged = table.Binding().driver.Get() != driver && !bLastAttempt;
        try {
            // Room for the whole batch at once, instead of rehashing while
            // the table grows (only a speed-up).
            table.Items().ReserveCapacity(table.Items().size() + dwCount);
        } catch (...) {
        }
        for (DWORD i = 0; i < dwCount && !*pbDriverChanged; ++i) {
            if (!made[i] || pErrors[i] != S_OK) continue;
            const OPCHANDLE hServer = table.Items().Reserve();
            bool bSlot = false;
            try {
                bSlot = table.Items().Insert(hServer, nullptr);
            } catch (const std::bad_alloc&) {
                bSlot = false;
            }
            if (!bSlot) {
                pErrors[i] = E_OUTOFMEMORY;
                continue;
            }
            COpcItem& item = *made[i];
            item.m_hServer = hServer;
            OPCITEMRESULT& result = pResults[i];
            result.hServer = hServer;
            result.vtCanonicalDataType = item.m_vtCanonical;
            result.wReserved = 0;
            result.dwAccessRights = item.m_dwAccessRights;
            result.dwBlobSize = 0;
            result.pBlob = nullptr;
            *table.Items().Find(hServer) = std::move(made[i]);
            bAdded = true;
        }
        if (bAdded) m_table.MarkListDirty();
    }

    // 3. Registered items that did not reach the table leave the driver.
    for (auto& item : made) {
        if (driver != nullptr && item && !item->m_bSystemVariable && item->m_bValid) {
            const DWORD h = item->m_hDriverItem;
            (void)DriverCall([&] { return driver->RemoveItem(h); });
        }
    }
    // The update thread rebuilds its list and scans at once: Set, not
    // Pulse, so that a thread still busy with a turn (its first one, say)
    // does not miss it and leave the new items for a whole period.
    if (m_table.IsListDirty()) m_hUpdateEvent.Set();
    return bInterrupted || AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}

HRESULT COpcGroup::DoValidateItems(DWORD dwCount, const OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                   OPCITEMRESULT* pResults, HRESULT* pErrors) {
    (void)bBlobUpdate;  // no blobs
    if (!m_table.IsDriverAttached()) return E_FAIL;
    // Temporary items only: the table is not touched, no lock is needed.
    const tessel::ComPtr<IDriver> driverRef = m_table.CurrentDriver();
    IDriver* driver = driverRef.Get();
    const tessel::ComPtr<IDriverSettings> settings = SettingsOf(driver);
    const tessel::ComPtr<IDriverItemAccess> access = COpcItem::AccessOf(driver);
    const FILETIME ftNow = MakeTimestamp();
    for (DWORD i = 0; i < dwCount; ++i) {
        const OPCITEMDEF& def = pItemArray[i];
        OPCITEMRESULT& result = pResults[i];
        result = OPCITEMRESULT{};
        HRESULT hr = S_OK;
        std::unique_ptr<COpcItem> item =
            CreateItem(def, driver, settings.Get(), access.Get(), false, ftNow, &hr);
        if (!item) {
            pErrors[i] = hr;
            continue;
        }
        if (!item->m_bValid) {
            pErrors[i] = OPC_E_UNKNOWNITEMID;
            continue;
        }
        result.vtCanonicalDataType = item->m_vtCanonical;
        const VARTYPE vt = def.vtRequestedDataType;
        if (vt == VT_EMPTY || vt == item->m_vtCanonical) {
            pErrors[i] = S_OK;
            result.dwAccessRights = item->m_dwAccessRights;
        } else {
            pErrors[i] = OPC_E_BADTYPE;
        }
        // The temporary registration goes again (a system variable's
        // handle is 0, which the driver ignores).
        const DWORD h = item->m_hDriverItem;
        if (driver != nullptr) (void)DriverCall([&] { return driver->RemoveItem(h); });
    }
    return AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}

HRESULT COpcGroup::DoRemoveItems(DWORD dwCount, const OPCHANDLE* phServer, HRESULT* pErrors) {
    FlagScope removing(m_bRemoving);
    std::vector<ItemTable::RetiredItem> now;
    {
        ItemTable::Locked table(m_table);
        // A handle named twice is invalid the second time.
        for (DWORD i = 0; i < dwCount; ++i) {
            if (pErrors[i] != S_OK) continue;
            if (table.Find(phServer[i]) == nullptr) {
                pErrors[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            std::optional<std::unique_ptr<COpcItem>> taken = table.Items().Take(phServer[i]);
            table.Retire(std::move(*taken), &now);
        }
    }
    // Out of the driver and destroyed, the lock released (the items device
    // I/O still holds go when its pin does).
    ItemTable::ReleaseItems(now);
    return AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}

HRESULT COpcGroup::DoSetActiveState(DWORD dwCount, const OPCHANDLE* phServer, BOOL bActive,
                                    HRESULT* pErrors) {
    const BOOL bNew = bActive ? TRUE : FALSE;
    std::vector<DWORD> handles;
    tessel::ComPtr<IDriverItemsActivation> itemsActivation;
    tessel::ComPtr<IDriverItemActivation> itemActivation;
    DWORD nValid = 0;
    bool bInterrupted = false;
    try {
        ItemTable::Locked table(m_table);
        handles.reserve(dwCount);
        for (DWORD i = 0; i < dwCount; ++i) {
            if (pErrors[i] != S_OK) continue;
            COpcItem* item = table.Find(phServer[i]);
            if (item == nullptr) {
                pErrors[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            item->m_bActive = bNew;
            handles.push_back(item->m_hDriverItem);  // 0 for a system variable
            ++nValid;
        }
        itemsActivation = table.Binding().itemsActivation;
        itemActivation = table.Binding().itemActivation;
    } catch (...) {
        bInterrupted = true;
    }

    // The driver hears of it after the table lock is released.  It is told
    // even when an item was in that state already.
    if (!handles.empty()) {
        if (itemsActivation) {
            IDriverItemsActivation* driver = itemsActivation.Get();
            (void)DriverCall([&] {
                return driver->SetItemsActive(handles.data(), static_cast<DWORD>(handles.size()),
                                              bNew);
            });
        } else if (itemActivation) {
            IDriverItemActivation* driver = itemActivation.Get();
            for (DWORD h : handles)
                (void)DriverCall([&] { return driver->SetItemActive(h, bNew); });
        }
    }
    if (nValid > 0) m_table.MarkListDirty();
    // Several items changed at once: the running scan stops early.
    if (nValid > 1) m_scan.RequestStop();
    return bInterrupted || AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}

HRESULT COpcGroup::DoSetClientHandles(DWORD dwCount, const OPCHANDLE* phServer,
                                      const OPCHANDLE* phClient, HRESULT* pErrors) {
    ItemTable::Locked table(m_table);
    for (DWORD i = 0; i < dwCount; ++i) {
        if (pErrors[i] != S_OK) continue;
        COpcItem* item = table.Find(phServer[i]);
        if (item == nullptr) {
            pErrors[i] = OPC_E_INVALIDHANDLE;
            continue;
        }
        item->m_hClient = phClient[i];
    }
    return AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}

HRESULT COpcGroup::DoSetDatatypes(DWORD dwCount, const OPCHANDLE* phServer,
                                  VARTYPE* pRequestedDatatypes, HRESULT* pErrors) {
    // Asked before the table lock: the answer decides whether the scan must
    // register the changed items again.
    const bool bConnected = IsDriverConnected();
    ItemPin pin(m_table);

    // 1. The items and their fields, under the table lock.
    struct Change {
        COpcItem* item = nullptr;
        DWORD i = 0;
        DeviceEntry before;
        HRESULT hr = S_OK;
        DWORD hNew = 0;
        VARTYPE vtNew = VT_EMPTY;
        DWORD dwSize = 0;
        bool bSettingDependent = false;
    };
    std::vector<Change> changes;
    tessel::ComPtr<IDriver> driverRef;
    {
        ItemTable::Locked table(m_table);
        if (!m_table.IsDriverAttached() || !table.Binding().driver) return E_FAIL;
        driverRef = table.Binding().driver;
        changes.reserve(dwCount);
        for (DWORD i = 0; i < dwCount; ++i) {
            if (pErrors[i] != S_OK) continue;
            COpcItem* item = table.Find(phServer[i]);
            if (item == nullptr) {
                pErrors[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            if (item->m_bSystemVariable) {
                pErrors[i] = OPC_E_BADTYPE;
                continue;
            }
            Change change;
            change.item = item;
            change.i = i;
            change.before = DeviceEntry::Of(item, i);
            changes.push_back(change);
        }
    }
    IDriver* driver = driverRef.Get();
    const tessel::ComPtr<IDriverSettings> settings = SettingsOf(driver);

    // 2. The driver's part, no lock held.
    for (Change& change : changes) {
        const VARTYPE vtNew = pRequestedDatatypes[change.i];
        const std::u16string& id = change.item->m_strItemID;  // never changes
        if (change.before.IsArray()) {
            // A new registration of the array in the new element type; the
            // old one stays until the driver has accepted it.
            const ArrayItemID array = ParseArrayItemID(id, change.before.vtCanonical);
            tessel::Bstr address(array.bArray ? std::u16string_view(array.strName)
                                              : std::u16string_view(id));
            change.dwSize =
                std::min(array.bArray ? array.dwCount : change.before.dwSize, kMaxArraySize);
            VARTYPE vt = static_cast<VARTYPE>(vtNew | VT_ARRAY);
            DWORD hNew = 0;
            change.hr = address.get() != nullptr ? S_OK : E_OUTOFMEMORY;
            if (SUCCEEDED(change.hr)) {
                change.hr = DriverCall([&] {
                    return driver->AddItem(address.get(), &vt, &hNew,
                                           static_cast<WORD>(change.dwSize));
                });
            }
            if (SUCCEEDED(change.hr)) {
                change.hNew = hNew;
                change.vtNew = vt;
                if (settings) {
                    change.bSettingDependent =
                        DriverCall([&] { return settings->IsSettingDependent(hNew); }) == S_OK;
                }
            }
        } else {
            VARTYPE vt = vtNew;
            const DWORD h = change.before.hDriverItem;
            change.hr = DriverCall([&] { return driver->SetItemType(h, &vt); });
            if (SUCCEEDED(change.hr) && vt != vtNew) change.hr = OPC_E_BADTYPE;
            if (FAILED(change.hr)) change.hr = OPC_E_BADTYPE;
            change.vtNew = vtNew;
        }
    }

    // 3. The results into the table.  A replaced driver handle of an array
    //    is retired like an item, since a device cycle may still read it; a
    //    new one whose item went meanwhile leaves the driver at once.
    std::vector<DWORD> orphans;
    {
        ItemTable::Locked table(m_table);
        for (const Change& change : changes) {
            COpcItem& item = *change.item;
            if (FAILED(change.hr)) {
                pErrors[change.i] = change.hr;
                continue;
            }
            if (!change.before.IsCurrent()) {
                // Removed or changed by another call meanwhile.
                if (change.hNew != 0) orphans.push_back(change.hNew);
                pErrors[change.i] =
                    change.before.pItem->m_bRemoved ? OPC_E_INVALIDHANDLE : OPC_E_BADTYPE;
                continue;
            }
            if (change.before.IsArray()) {
                item.m_dwSize = change.dwSize;
                item.m_vtRequested = item.m_vtCanonical = change.vtNew;
                pRequestedDatatypes[change.i] = change.vtNew;
                item.m_vValue.Clear();
                item.m_hDriverItem = change.hNew;
                item.m_bSettingDependent = change.bSettingDependent ? TRUE : FALSE;
                auto stub = std::make_unique<COpcItem>();
                stub->m_hDriverItem = change.before.hDriverItem;
                table.KeepRetired(ItemTable::RetiredItem{driverRef, std::move(stub)});
            } else {
                item.m_vtRequested = item.m_vtCanonical = change.vtNew;
                item.m_vValue.Clear();
                (void)VariantChangeType(&item.m_vValue, &item.m_vValue, 0, change.vtNew);
            }
        }
        // The next scan registers them again in their new types.
        if (bConnected && !changes.empty()) {
            m_table.MarkListDirty();
            m_table.NoteListChange();
        }
    }
    for (DWORD h : orphans) (void)DriverCall([&] { return driver->RemoveItem(h); });
    return AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}
