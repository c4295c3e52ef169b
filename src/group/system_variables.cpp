// The system variables of COpcGroup: items whose IDs begin
// "@SystemVariable@", answered by the group itself instead of the driver,
// and items named after one of the driver's named settings.
//
// Item management calls FindSystemVariable for every ID the driver refused;
// ReadItems, WriteItems and the update scan call ReadSystemVariable and
// WriteSystemVariable for items marked m_bSystemVariable.  The reads and
// writes may reach the driver (its named settings, setting 0), so they run
// without the table lock: they use only the fields of the item that never
// change once it is in the table (ID, type, rights, settings key) and leave
// the cache to their callers.  The measurements they report are atomics
// (the package line has its own leaf lock).
//
// The built-in names are matched without regard to case when an item is
// added; the item then carries the table's own spelling, which is what the
// reads and writes compare against.  Group-scoped variables report the
// group's own measurements; Debug and AsyncPriority are the server's
// switches, Index0 the driver's numbered setting 0.
#include <iterator>
#include <string_view>

#include "driver/driver_settings_table.h"
#include "group/opc_group.h"
#include "tessel/toolkit/strings.h"

namespace {

enum class Variable {
    WriteTime,
    ReadTime,
    Debug,
    GroupScanTime,
    PackageInfo,
    DeviceRead,
    DeviceWrite,
    ActiveItems,
    AsyncPriority,
    Index0,
    UpdateClientsTime,
};

struct BuiltIn {
    std::u16string_view name;
    Variable variable;
    VARTYPE vt;
    DWORD dwAccessRights;
};

constexpr DWORD kReadOnly = OPC_READABLE;
constexpr DWORD kReadWrite = OPC_READABLE | OPC_WRITEABLE;

// In the order of the lookup.
constexpr BuiltIn kBuiltIns[] = {
    {u"@SystemVariable@WriteTime", Variable::WriteTime, VT_UI4, kReadOnly},
    {u"@SystemVariable@ReadTime", Variable::ReadTime, VT_UI4, kReadOnly},
    {u"@SystemVariable@Debug", Variable::Debug, VT_BOOL, kReadWrite},
    {u"@SystemVariable@GroupScanTime", Variable::GroupScanTime, VT_UI4, kReadOnly},
    {u"@SystemVariable@PackageInfo", Variable::PackageInfo, VT_BSTR, kReadOnly},
    {u"@SystemVariable@DeviceRead", Variable::DeviceRead, VT_R4, kReadOnly},
    {u"@SystemVariable@DeviceWrite", Variable::DeviceWrite, VT_R4, kReadOnly},
    {u"@SystemVariable@ActiveItems", Variable::ActiveItems, VT_UI4, kReadOnly},
    {u"@SystemVariable@AsyncPriority", Variable::AsyncPriority, VT_I2, kReadWrite},
    {u"@SystemVariable@Index0", Variable::Index0, VT_I2, kReadWrite},
    {u"@SystemVariable@UpdateClientsTime", Variable::UpdateClientsTime, VT_R4, kReadOnly},
};

// The built-in variable named id (exactly, or without regard to case).
const BuiltIn* FindBuiltIn(std::u16string_view id, bool bIgnoreCase) {
    for (const BuiltIn& entry : kBuiltIns) {
        if (bIgnoreCase ? tessel::EqualsNoCase(entry.name, id) : entry.name == id) return &entry;
    }
    return nullptr;
}

// *pValue converted to vt in place; unchanged on failure.
HRESULT CoerceInPlace(VARIANT* pValue, VARTYPE vt) {
    tessel::Variant converted;
    const HRESULT hr = VariantChangeType(&converted, pValue, 0, vt);
    if (FAILED(hr)) return hr;
    VariantClear(pValue);
    return converted.Detach(pValue);
}

}  // namespace

bool COpcGroup::FindBuiltInVariable(COpcItem& item) {
    const BuiltIn* entry = FindBuiltIn(item.m_strItemID, true);
    if (entry == nullptr) return false;
    item.m_strItemID.assign(entry->name);
    item.m_vtCanonical = entry->vt;
    item.m_dwAccessRights = entry->dwAccessRights;
    item.m_hDriverItem = 0;
    item.m_dwSize = 0;
    item.m_bSystemVariable = TRUE;
    item.m_bValid = TRUE;
    return true;
}

HRESULT COpcGroup::FindSystemVariable(COpcItem& item, bool bWithSettings) {
    if (FindBuiltInVariable(item)) return S_OK;
    if (!bWithSettings || !m_pHost) return S_FALSE;

    // One of the driver's named settings.
    GroupHostLink::Use host{*m_pHost};
    if (!host) return S_FALSE;
    CDriverSettingsTable* table = host->DriverSettingsTable();
    if (table == nullptr) return S_FALSE;
    DWORD dwKey = 0;
    DWORD dwRights = 0;
    VARTYPE vt = VT_EMPTY;
    const HRESULT hr = table->Describe(item.m_strItemID.c_str(), &dwKey, &dwRights, &vt);
    if (FAILED(hr)) return hr;
    item.m_vtCanonical = vt;
    item.m_dwAccessRights = dwRights;
    item.m_hDriverItem = dwKey;
    item.m_dwSize = 0;
    item.m_bSystemVariable = TRUE;
    item.m_bValid = TRUE;
    return S_OK;
}

HRESULT COpcGroup::ReadSystemVariable(const COpcItem& item, VARIANT* pValue, bool* pbMakesGood) {
    if (pbMakesGood != nullptr) *pbMakesGood = false;
    if (!item.m_bSystemVariable) return S_FALSE;
    if (pValue == nullptr) return E_POINTER;
    if ((item.m_dwAccessRights & OPC_READABLE) == 0) return OPC_E_BADRIGHTS;

    const BuiltIn* entry = FindBuiltIn(item.m_strItemID, false);
    if (entry == nullptr) {
        // A driver setting: read through the server's settings table.
        if (!m_pHost) return OPC_E_INVALIDHANDLE;
        GroupHostLink::Use host{*m_pHost};
        CDriverSettingsTable* table = host ? host->DriverSettingsTable() : nullptr;
        if (table == nullptr) return OPC_E_INVALIDHANDLE;
        const HRESULT hr = CoerceInPlace(pValue, item.m_vtCanonical);
        if (FAILED(hr)) return hr;
        return table->ReadSetting(item.m_hDriverItem, pValue);
    }

    // A zero of the variable's type, then its current value.
    HRESULT hr = CoerceInPlace(pValue, entry->vt);
    if (FAILED(hr)) return hr;
    switch (entry->variable) {
        case Variable::WriteTime:
            pValue->ulVal = m_device.WriteTime();
            break;
        case Variable::ReadTime:
            pValue->ulVal = m_device.ReadTime();
            break;
        case Variable::GroupScanTime:
            pValue->ulVal = m_scan.ScanTime();
            break;
        case Variable::DeviceRead:
            pValue->fltVal = m_device.DeviceReadSeconds();
            break;
        case Variable::DeviceWrite:
            pValue->fltVal = m_device.DeviceWriteSeconds();
            break;
        case Variable::UpdateClientsTime:
            pValue->fltVal = m_fUpdateClientsTime.load();
            break;
        case Variable::ActiveItems:
            pValue->ulVal = static_cast<ULONG>(m_scan.ActiveItemCount());
            break;
        case Variable::PackageInfo: {
            std::u16string info;
            try {
                info = m_device.PackageInfo();
            } catch (...) {
                return E_OUTOFMEMORY;
            }
            BSTR text = SysAllocStringLen(info.data(), static_cast<UINT>(info.size()));
            if (text == nullptr) return E_OUTOFMEMORY;
            SysFreeString(pValue->bstrVal);
            pValue->bstrVal = text;
            break;
        }
        case Variable::Debug:
        case Variable::AsyncPriority:
        case Variable::Index0: {
            // The server's switches and the driver's setting 0.
            if (!m_pHost) return E_FAIL;
            GroupHostLink::Use host{*m_pHost};
            if (!host) return E_FAIL;
            if (entry->variable == Variable::Debug) {
                pValue->boolVal = host->GetDebugFlag() != 0 ? VARIANT_TRUE : VARIANT_FALSE;
                if (pbMakesGood != nullptr) *pbMakesGood = true;
            } else if (entry->variable == Variable::AsyncPriority) {
                pValue->iVal = host->GetAsyncPriority();
            } else {
                // A driver without settings leaves 0; the read still
                // succeeds.  The value keeps the variable's type.
                tessel::Variant setting;
                if (SUCCEEDED(host->GetDriverSettingValue(0, &setting)) &&
                    SUCCEEDED(setting.ChangeType(VT_I2))) {
                    pValue->iVal = setting.iVal;
                }
            }
            break;
        }
    }
    return S_OK;
}

HRESULT COpcGroup::WriteSystemVariable(const COpcItem& item, const VARIANT& value,
                                       tessel::Variant* pStored) {
    pStored->Clear();
    if (!item.m_bSystemVariable) return S_FALSE;
    if ((item.m_dwAccessRights & OPC_WRITEABLE) == 0) return OPC_E_BADRIGHTS;

    if (!m_pHost) return OPC_E_INVALIDHANDLE;
    GroupHostLink::Use host{*m_pHost};
    const BuiltIn* entry = FindBuiltIn(item.m_strItemID, false);
    if (entry == nullptr) {
        // A driver setting.
        CDriverSettingsTable* table = host ? host->DriverSettingsTable() : nullptr;
        if (table == nullptr) return OPC_E_INVALIDHANDLE;
        const HRESULT hr = VariantChangeType(pStored, &value, 0, item.m_vtCanonical);
        if (FAILED(hr)) return hr;
        return table->WriteSetting(item.m_hDriverItem, pStored);
    }

    // Debug, AsyncPriority and Index0 (the other built-ins are read-only).
    // A value that does not convert, or a driver refusing setting 0, is not
    // reported: the answer is S_FALSE either way.
    tessel::Variant converted;
    if (FAILED(VariantChangeType(&converted, &value, 0, entry->vt))) return S_FALSE;
    *pStored = converted;
    if (!host) return S_FALSE;
    switch (entry->variable) {
        case Variable::Debug:
            host->SetDebugFlag(converted.boolVal != 0 ? -1 : 0);
            break;
        case Variable::AsyncPriority:
            host->SetAsyncPriority(converted.iVal);
            break;
        case Variable::Index0:
            (void)host->SetDriverSettingValue(0, &converted);
            break;
        default:
            break;
    }
    return S_FALSE;
}
