// IOPCSyncIO of COpcGroup and the two group operations behind it,
// ReadItems and WriteItems (the asynchronous transactions run them too).
//
// Read: the front end checks the call, allocates the result and error
// arrays (zeroed task memory) and runs ReadItems, which checks every handle;
// afterwards, outside the table lock, each good non-array value is
// converted in place to the item's requested type.  Write: the same front
// with WriteItems, which refuses an item the driver reports read-only
// (OPC_E_BADRIGHTS) and an array value whose element count is not the
// item's (OPC_E_BADTYPE) before anything goes to the driver; the other
// entries are written.  A cache read takes only the table lock.  A
// device read and a write hold the device lock for their run
// (one device cycle of the group at a time) and an ItemPin, and take the
// table lock only to look the items up and to store the results, never
// across a driver call.  Both set the device part's client I/O flags meanwhile so the
// scans of the server's groups give way.  A device read while the driver is
// not connected reads nothing: every entry answers S_OK with no value and
// OPC_QUALITY_NOT_CONNECTED, the quality the scan gives the cache then (the
// asynchronous, MaxAge, IOPCItemIO and 1.0 device reads all come here).
#include <optional>
#include <vector>

#include "group/flag_scope.h"
#include "group/guarded.h"
#include "group/opc_group.h"
#include "io/value_conversion.h"
#include "tessel/toolkit/task_mem.h"

namespace {

// Frees the value of a result entry the client never received.
struct ClearItemState {
    void operator()(OPCITEMSTATE& state) const noexcept { VariantClear(&state.vDataValue); }
};

}  // namespace

HRESULT STDMETHODCALLTYPE COpcGroup::Read(OPCDATASOURCE dwSource, DWORD dwCount,
                                          OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                                          HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (phServer == nullptr || ppItemValues == nullptr || ppErrors == nullptr) return E_POINTER;
    *ppErrors = nullptr;
    *ppItemValues = nullptr;
    tessel::TaskMem<OPCITEMSTATE, ClearItemState> results(dwCount);
    if (!results) return E_OUTOFMEMORY;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;

    return Guarded([&]() -> HRESULT {
        // ReadItems looks every handle up itself (unknown ones get
        // OPC_E_INVALIDHANDLE), so the handles are not checked first: the
        // zeroed error array starts at S_OK for every entry.
        std::vector<VARTYPE> convert(dwCount, VT_ILLEGAL);
        const HRESULT hr = ReadItems(static_cast<DWORD>(dwSource), dwCount, phServer, results.get(),
                                     errors.get(), convert.data());
        if (FAILED(hr)) return hr;

        // The client's types, on the client's copies only.
        for (DWORD i = 0; i < dwCount; ++i) {
            if (errors[i] != S_OK || convert[i] == VT_ILLEGAL) continue;
            VARIANT& value = results[i].vDataValue;
            if (value.vt == convert[i]) continue;
            tessel::Variant converted;
            const HRESULT hrConvert = VariantChangeType(&converted, &value, 0, convert[i]);
            if (FAILED(hrConvert)) {
                errors[i] = hrConvert;  // the canonical value stays
                continue;
            }
            VariantClear(&value);
            converted.Detach(&value);
        }
        const HRESULT hrResult = AnyFailed(errors.get(), dwCount) ? S_FALSE : S_OK;
        *ppItemValues = results.release();
        *ppErrors = errors.release();
        return hrResult;
    });
}

HRESULT STDMETHODCALLTYPE COpcGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                           HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (phServer == nullptr || pItemValues == nullptr || ppErrors == nullptr) return E_POINTER;
    *ppErrors = nullptr;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    return Guarded([&]() -> HRESULT {
        CheckItemHandles(dwCount, phServer, errors.get());
        const HRESULT hr = WriteItems(dwCount, phServer, pItemValues, errors.get());
        if (FAILED(hr)) return hr;
        *ppErrors = errors.release();
        return hr;
    });
}

HRESULT COpcGroup::ReadItems(DWORD dwSource, DWORD dwCount, const OPCHANDLE* phServer,
                             OPCITEMSTATE* pResults, HRESULT* pErrors, VARTYPE* pvtConvert,
                             bool bCancellable) {
    const bool bDebug = IsDebugOn();
    const DWORD dwStart = bDebug ? tessel::GetTickCount() : 0;
    DeviceLock::ClientIo reading(m_device, DeviceLock::Io::Read);
    HRESULT hrCycle = S_OK;
    const bool bCache = dwSource == OPC_DS_CACHE;
    const bool bDevice = !bCache && IsDriverConnected();
    {
        // A device read is one device cycle; the pin keeps the items valid
        // between the table steps.
        std::optional<DeviceLock::Held> device;
        if (bDevice) device.emplace(m_device);
        ItemPin pin(m_table);
        std::vector<COpcItem*> items(dwCount, nullptr);
        std::vector<DeviceEntry> driverItems;
        std::vector<DWORD> variables;  // entries of system variables
        {
            ItemTable::Locked table(m_table);
            // Prefill: the client handle, now, quality bad, no value (not
            // connected for a device read while the driver is not: the
            // quality the scan gives the cache then).  One time for the
            // whole read: the clock is read once, not per item.
            const FILETIME ftNow = MakeTimestamp();
            const WORD wPrefill = !bCache && !bDevice ? OPC_QUALITY_NOT_CONNECTED : OPC_QUALITY_BAD;
            for (DWORD i = 0; i < dwCount; ++i) {
                if (pvtConvert != nullptr) pvtConvert[i] = VT_ILLEGAL;
                if (pErrors[i] != S_OK) continue;
                COpcItem* item = table.Find(phServer[i]);
                if (item == nullptr) {
                    pErrors[i] = OPC_E_INVALIDHANDLE;
                    continue;
                }
                items[i] = item;
                OPCITEMSTATE& result = pResults[i];
                VariantClear(&result.vDataValue);
                result.hClient = item->m_hClient;
                result.ftTimeStamp = ftNow;
                result.wQuality = wPrefill;
                result.wReserved = 0;
            }
            if (bCache) {
                // The cache: an inactive group or item is out of service.
                const bool bGroupActive = m_bActive.load() != FALSE;
                for (DWORD i = 0; i < dwCount; ++i) {
                    COpcItem* item = items[i];
                    if (item == nullptr || pErrors[i] != S_OK) continue;
                    OPCITEMSTATE& result = pResults[i];
                    result.ftTimeStamp = item->m_ftTimeStamp;
                    result.wQuality = bGroupActive && item->m_bActive ? item->m_wQuality
                                                                      : OPC_QUALITY_OUT_OF_SERVICE;
                    pErrors[i] = VariantCopy(&result.vDataValue, &item->m_vValue);
                }
            } else if (bDevice) {
                // The device: system variables and driver items, both after
                // the table lock is left.
                driverItems.reserve(dwCount);
                for (DWORD i = 0; i < dwCount; ++i) {
                    COpcItem* item = items[i];
                    if (item == nullptr || pErrors[i] != S_OK) continue;
                    if (item->m_bSystemVariable) {
                        variables.push_back(i);
                    } else {
                        driverItems.push_back(DeviceEntry::Of(item, i));
                    }
                }
            }
            // (not connected: every entry keeps its prefill, S_OK, quality
            // not connected)
        }
        if (!variables.empty()) {
            std::vector<HRESULT> hrVariables(variables.size(), S_OK);
            std::vector<char> makesGood(variables.size(), 0);
            for (std::size_t v = 0; v < variables.size(); ++v) {
                bool bGood = false;
                hrVariables[v] = ReadSystemVariable(*items[variables[v]],
                                                    &pResults[variables[v]].vDataValue, &bGood);
                makesGood[v] = bGood ? 1 : 0;
            }
            ItemTable::Locked table(m_table);
            for (std::size_t v = 0; v < variables.size(); ++v) {
                COpcItem& item = *items[variables[v]];
                OPCITEMSTATE& result = pResults[variables[v]];
                if (makesGood[v] != 0 && !item.m_bRemoved) item.m_wQuality = OPC_QUALITY_GOOD;
                if (FAILED(hrVariables[v])) VariantClear(&result.vDataValue);
                result.ftTimeStamp = item.m_ftTimeStamp;
                result.wQuality = SUCCEEDED(hrVariables[v]) ? OPC_QUALITY_GOOD : OPC_QUALITY_BAD;
            }
        }
        if (!driverItems.empty()) {
            hrCycle = m_cycle.ReadDeviceItems(driverItems, pResults, pErrors, bCancellable);
        }
        if (pvtConvert != nullptr) {
            ItemTable::Locked table(m_table);
            for (DWORD i = 0; i < dwCount; ++i) {
                const COpcItem* item = items[i];
                // An entry without a value (not read: the driver is not
                // connected) stays empty; arrays are never converted.
                const VARTYPE vt = pResults[i].vDataValue.vt;
                if (item == nullptr || pErrors[i] != S_OK || !IsQualityGood(item->m_wQuality) ||
                    vt == VT_EMPTY || (vt & VT_ARRAY) != 0) {
                    continue;
                }
                pvtConvert[i] = item->m_vtRequested;
            }
        }
    }
    if (bDebug) m_device.SetReadTime(tessel::GetTickCount() - dwStart);
    if (FAILED(hrCycle)) return hrCycle;
    return AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}

HRESULT COpcGroup::WriteItems(DWORD dwCount, const OPCHANDLE* phServer, const VARIANT* pValues,
                              HRESULT* pErrors) {
    const bool bDebug = IsDebugOn();
    const DWORD dwStart = bDebug ? tessel::GetTickCount() : 0;
    DeviceLock::ClientIo writing(m_device, DeviceLock::Io::Write);
    HRESULT hrCycle = S_OK;
    if (!IsDriverConnected()) {
        // Nothing is written; each entry says so instead of pretending
        // success (a write that would be refused anyway says why).
        ItemTable::Locked table(m_table);
        for (DWORD i = 0; i < dwCount; ++i) {
            if (pErrors[i] != S_OK) continue;
            const COpcItem* item = table.Find(phServer[i]);
            const HRESULT hrRefused =
                item != nullptr && !item->m_bSystemVariable ? item->WriteRefusal(pValues[i]) : S_OK;
            pErrors[i] = FAILED(hrRefused) ? hrRefused : TESSEL_E_DRV_NOTCONNECTED;
        }
    } else {
        DeviceLock::Held device(m_device);
        ItemPin pin(m_table);
        std::vector<DeviceEntry> driverItems;
        std::vector<std::pair<COpcItem*, DWORD>> variables;  // item, entry
        {
            ItemTable::Locked table(m_table);
            driverItems.reserve(dwCount);
            for (DWORD i = 0; i < dwCount; ++i) {
                if (pErrors[i] != S_OK) continue;
                // The item may have gone since the front end checked.
                COpcItem* item = table.Find(phServer[i]);
                if (item == nullptr) {
                    pErrors[i] = OPC_E_INVALIDHANDLE;
                    continue;
                }
                if (item->m_bSystemVariable) {
                    variables.emplace_back(item, i);
                } else if (const HRESULT hr = item->WriteRefusal(pValues[i]); FAILED(hr)) {
                    // Read-only, or an array of the wrong length: the driver
                    // never sees it, and no block is built around it.
                    pErrors[i] = hr;
                } else {
                    driverItems.push_back(DeviceEntry::Of(item, i));
                }
            }
        }
        // System variables first, as before, without the table lock (a
        // driver setting may be among them); the cache takes the value
        // afterwards.
        if (!variables.empty()) {
            std::vector<tessel::Variant> stored(variables.size());
            for (std::size_t v = 0; v < variables.size(); ++v) {
                const auto [item, i] = variables[v];
                const HRESULT hr = WriteSystemVariable(*item, pValues[i], &stored[v]);
                if (FAILED(hr)) pErrors[i] = hr;
            }
            ItemTable::Locked table(m_table);
            for (std::size_t v = 0; v < variables.size(); ++v) {
                COpcItem& item = *variables[v].first;
                if (item.m_bRemoved) continue;
                if (stored[v].vt != VT_EMPTY) item.m_vValue = std::move(stored[v]);
                item.m_bChanged = TRUE;
            }
        }
        if (!driverItems.empty()) hrCycle = m_cycle.WriteDeviceItems(driverItems, pValues, pErrors);
    }
    if (bDebug) m_device.SetWriteTime(tessel::GetTickCount() - dwStart);
    if (FAILED(hrCycle)) return hrCycle;
    return AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}
