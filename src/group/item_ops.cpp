// The item operations of COpcGroup behind IOPCItemMgt: DoAddItems,
// DoValidateItems, DoRemoveItems, DoSetActiveState, DoSetClientHandles,
// DoSetDatatypes, and the creation of one item.
//
// Each runs under m_csItems for its whole loop, driver calls included,
// except DoSetActiveState, which tells the driver about the new state
// after it has released the lock.  The operations that take server handles
// skip entries that already carry an error.  Every operation answers
// S_FALSE when an entry ends with an error, else S_OK.
#include <algorithm>
#include <new>
#include <unordered_set>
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

}  // namespace

tessel::ComPtr<IDriverSettings> COpcGroup::DriverSettings() {
    tessel::ComPtr<IDriverSettings> settings;
    if (!m_pDriver) return settings;
    IDriver* driver = m_pDriver.Get();
    if (FAILED(DriverCall(
            [&] { return driver->QueryInterface(IID_IDriverSettings, settings.put_void()); }))) {
        settings.Reset();
    }
    return settings;
}

std::unique_ptr<COpcItem> COpcGroup::CreateItem(const OPCITEMDEF& def, IDriverSettings* pSettings,
                                                bool bWithSettings, const FILETIME& ftNow,
                                                HRESULT* phr) {
    *phr = S_OK;
    std::unique_ptr<COpcItem> item;
    try {
        item = std::make_unique<COpcItem>(std::u16string(tessel::View(def.szItemID)),
                                          def.vtRequestedDataType, ftNow);
    } catch (const std::bad_alloc&) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    if (item->Register(m_pDriver.Get(), pSettings, def.dwBlobSize) == E_OUTOFMEMORY) {
        *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    if (!item->m_bValid) (void)FindSystemVariable(*item, bWithSettings);
    return item;
}

void COpcGroup::RemoveFromActiveItems(const std::vector<COpcItem*>& removed) {
    if (removed.empty() || m_arrActiveItems.empty()) return;
    const std::unordered_set<COpcItem*> gone(removed.begin(), removed.end());
    std::erase_if(m_arrActiveItems, [&](COpcItem* item) { return gone.count(item) != 0; });
}

HRESULT COpcGroup::DoAddItems(DWORD dwCount, const OPCITEMDEF* pItemArray, OPCITEMRESULT* pResults,
                              HRESULT* pErrors) {
    FlagScope adding(m_bAdding);
    tessel::Lock lock(m_csItems);
    const tessel::ComPtr<IDriverSettings> settings = DriverSettings();
    IDriver* driver = m_pDriver.Get();
    bool bAdded = false;
    bool bInterrupted = false;

    // A registered item that does not reach the table leaves the driver
    // again, also when an exception ends the loop.
    struct Registration {
        IDriver* driver = nullptr;
        std::unique_ptr<COpcItem>* item = nullptr;
        ~Registration() {
            if (driver != nullptr && item != nullptr && *item && !(*item)->m_bSystemVariable &&
                (*item)->m_bValid) {
                const DWORD h = (*item)->m_hDriverItem;
                (void)DriverCall([&] { return driver->RemoveItem(h); });
            }
        }
    };

    // One construction time for the batch.
    const FILETIME ftNow = MakeTimestamp();
    try {
        // Room for the whole batch at once, instead of rehashing while the
        // table grows (only a speed-up: without the memory the table grows
        // item by item).
        m_mapItems.ReserveCapacity(m_mapItems.size() + dwCount);
    } catch (...) {
    }
    try {
        for (DWORD i = 0; i < dwCount; ++i) {
            const OPCITEMDEF& def = pItemArray[i];
            HRESULT hr = S_OK;
            std::unique_ptr<COpcItem> item = CreateItem(def, settings.Get(), true, ftNow, &hr);
            if (!item) {
                pErrors[i] = hr;
                continue;
            }
            if (!item->m_bValid) {
                pErrors[i] = OPC_E_INVALIDITEMID;
                continue;
            }
            Registration registration{driver, &item};

            item->m_bChanged = TRUE;
            item->m_bActive = def.bActive ? TRUE : FALSE;
            item->m_hClient = def.hClient;
            item->m_vtRequested = def.vtRequestedDataType;
            if (item->m_vtRequested == VT_EMPTY) {
                item->m_vtRequested = item->m_vtCanonical;
            } else if (item->m_vtRequested != item->m_vtCanonical) {
                // The requested type must be reachable from the (empty)
                // cached value.
                if (FAILED(VariantChangeType(&item->m_vValue, &item->m_vValue, 0,
                                             item->m_vtRequested))) {
                    pErrors[i] = OPC_E_BADTYPE;
                    continue;
                }
            }
            item->ConvertValueToCanonical();

            if (item->m_vtCanonical == VT_BSTR) {
                item->m_dwSize = def.dwBlobSize != 0 ? def.dwBlobSize : kDefaultStringSize;
            } else if (item->IsArray()) {
                item->m_dwSize = std::min(std::max(def.dwBlobSize, item->m_dwSize), kMaxArraySize);
            } else {
                item->m_dwSize = 0;
            }

            // Into the table: the slot first (the only step that allocates),
            // then the item.
            const OPCHANDLE hServer = m_mapItems.Reserve();
            bool bSlot = false;
            try {
                bSlot = m_mapItems.Insert(hServer, nullptr);
            } catch (const std::bad_alloc&) {
                bSlot = false;
            }
            if (!bSlot) {
                pErrors[i] = E_OUTOFMEMORY;
                continue;
            }
            item->m_hServer = hServer;
            OPCITEMRESULT& result = pResults[i];
            result.hServer = hServer;
            result.vtCanonicalDataType = item->m_vtCanonical;
            result.wReserved = 0;
            result.dwAccessRights = item->m_dwAccessRights;
            result.dwBlobSize = 0;
            result.pBlob = nullptr;
            *m_mapItems.Find(hServer) = std::move(item);
            pErrors[i] = S_OK;
            bAdded = true;
        }
    } catch (...) {
        // The loop ends here; entries not reached keep S_OK and a zeroed
        // result.
        bInterrupted = true;
    }

    if (bAdded) m_bActiveListDirty.store(TRUE);
    // A waiting update thread rebuilds its list and scans at once.
    if (m_bActiveListDirty.load()) m_hUpdateEvent.Pulse();
    return bInterrupted || AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}

HRESULT COpcGroup::DoValidateItems(DWORD dwCount, const OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                   OPCITEMRESULT* pResults, HRESULT* pErrors) {
    (void)bBlobUpdate;  // no blobs
    tessel::Lock lock(m_csItems);
    if (!m_bDriverAttached.load()) return E_FAIL;
    const tessel::ComPtr<IDriverSettings> settings = DriverSettings();
    IDriver* driver = m_pDriver.Get();
    const FILETIME ftNow = MakeTimestamp();
    for (DWORD i = 0; i < dwCount; ++i) {
        const OPCITEMDEF& def = pItemArray[i];
        OPCITEMRESULT& result = pResults[i];
        result = OPCITEMRESULT{};
        HRESULT hr = S_OK;
        std::unique_ptr<COpcItem> item = CreateItem(def, settings.Get(), false, ftNow, &hr);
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
    tessel::Lock lock(m_csItems);

    // 1. Out of the active-item array, all in one pass.
    std::vector<COpcItem*> removed;
    removed.reserve(dwCount);
    for (DWORD i = 0; i < dwCount; ++i) {
        if (pErrors[i] != S_OK) continue;
        COpcItem* item = FindItem(phServer[i]);
        if (item == nullptr) {
            pErrors[i] = OPC_E_INVALIDHANDLE;
            continue;
        }
        removed.push_back(item);
    }
    RemoveFromActiveItems(removed);
    if (!removed.empty()) m_bActiveListDirty.store(TRUE);

    // 2. Out of the table and the driver, then destroyed.  A handle named
    //    twice is invalid the second time.
    IDriver* driver = m_bDriverAttached.load() ? m_pDriver.Get() : nullptr;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (pErrors[i] != S_OK) continue;
        std::optional<std::unique_ptr<COpcItem>> taken = m_mapItems.Take(phServer[i]);
        if (!taken || !*taken) {
            pErrors[i] = OPC_E_INVALIDHANDLE;
            continue;
        }
        COpcItem& item = **taken;
        if (driver != nullptr && !item.m_bSystemVariable) {
            const DWORD h = item.m_hDriverItem;
            (void)DriverCall([&] { return driver->RemoveItem(h); });
        }
        item.m_vValue.Clear();
    }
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
        tessel::Lock lock(m_csItems);
        handles.reserve(dwCount);
        for (DWORD i = 0; i < dwCount; ++i) {
            if (pErrors[i] != S_OK) continue;
            COpcItem* item = FindItem(phServer[i]);
            if (item == nullptr) {
                pErrors[i] = OPC_E_INVALIDHANDLE;
                continue;
            }
            item->m_bActive = bNew;
            handles.push_back(item->m_hDriverItem);  // 0 for a system variable
            ++nValid;
        }
        itemsActivation = m_pItemsActivation;
        itemActivation = m_pItemActivation;
    } catch (...) {
        bInterrupted = true;
    }

    // The driver hears of it after the item lock is released.  It is told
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
    if (nValid > 0) m_bActiveListDirty.store(TRUE);
    // Several items changed at once: the running scan stops early.
    if (nValid > 1) m_bStopScan.store(TRUE);
    return bInterrupted || AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}

HRESULT COpcGroup::DoSetClientHandles(DWORD dwCount, const OPCHANDLE* phServer,
                                      const OPCHANDLE* phClient, HRESULT* pErrors) {
    tessel::Lock lock(m_csItems);
    for (DWORD i = 0; i < dwCount; ++i) {
        if (pErrors[i] != S_OK) continue;
        COpcItem* item = FindItem(phServer[i]);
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
    // Asked before the item lock: the answer decides whether the scan must
    // register the changed items again.
    const bool bConnected = IsDriverConnected();
    tessel::Lock lock(m_csItems);
    if (!m_bDriverAttached.load() || !m_pDriver) return E_FAIL;
    IDriver* driver = m_pDriver.Get();
    const tessel::ComPtr<IDriverSettings> settings = DriverSettings();
    std::vector<COpcItem*> retyped;

    for (DWORD i = 0; i < dwCount; ++i) {
        if (pErrors[i] != S_OK) continue;
        COpcItem* item = FindItem(phServer[i]);
        if (item == nullptr) {
            pErrors[i] = OPC_E_INVALIDHANDLE;
            continue;
        }
        if (item->m_bSystemVariable) {
            pErrors[i] = OPC_E_BADTYPE;
            continue;
        }
        const VARTYPE vtNew = pRequestedDatatypes[i];
        if (item->IsArray()) {
            // A new registration of the array in the new element type; the
            // old one stays until the driver has accepted it.
            const ArrayItemID array = ParseArrayItemID(item->m_strItemID, item->m_vtCanonical);
            tessel::Bstr address(array.bArray ? std::u16string_view(array.strName)
                                              : std::u16string_view(item->m_strItemID));
            const DWORD dwSize = array.bArray ? array.dwCount : item->m_dwSize;
            VARTYPE vt = static_cast<VARTYPE>(vtNew | VT_ARRAY);
            DWORD hNew = 0;
            HRESULT hr = address.get() != nullptr ? S_OK : E_OUTOFMEMORY;
            if (SUCCEEDED(hr)) {
                hr = DriverCall([&] {
                    return driver->AddItem(address.get(), &vt, &hNew,
                                           static_cast<WORD>(std::min(dwSize, kMaxArraySize)));
                });
            }
            if (FAILED(hr)) {
                pErrors[i] = hr;
            } else {
                const DWORD hOld = item->m_hDriverItem;
                item->m_dwSize = std::min(dwSize, kMaxArraySize);
                item->m_vtRequested = item->m_vtCanonical = vt;
                pRequestedDatatypes[i] = vt;
                item->m_vValue.Clear();
                item->m_hDriverItem = hNew;
                (void)DriverCall([&] { return driver->RemoveItem(hOld); });
                item->UpdateSettingDependent(settings.Get());
            }
        } else {
            VARTYPE vt = vtNew;
            const DWORD h = item->m_hDriverItem;
            const HRESULT hr = DriverCall([&] { return driver->SetItemType(h, &vt); });
            if (SUCCEEDED(hr) && vt == vtNew) {
                item->m_vtRequested = item->m_vtCanonical = vtNew;
                item->m_vValue.Clear();
                (void)VariantChangeType(&item->m_vValue, &item->m_vValue, 0, vtNew);
            } else {
                pErrors[i] = OPC_E_BADTYPE;
            }
        }
        retyped.push_back(item);
    }
    if (bConnected && !retyped.empty()) {
        // The next scan registers them again in their new types.
        RemoveFromActiveItems(retyped);
        m_bActiveListDirty.store(TRUE);
    }
    return AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}
