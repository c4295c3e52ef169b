// CDriverSettingsTable: named driver settings by name and key.
#include "driver/driver_settings_table.h"

#include "tessel/com/oaidl.h"

namespace {

// The name a setting is known by: GetName, or GetPropertyName when that
// fails.  Empty when neither gives one.
std::u16string SettingName(IDriverSetting* pSetting) {
    tessel::Bstr name;
    // A GetName that succeeds with an empty string also falls through to the property name.
    if (SUCCEEDED(pSetting->GetName(name.put())) && !name.empty())
        return std::u16string(name.view());
    tessel::Bstr property;
    if (SUCCEEDED(pSetting->GetPropertyName(property.put())))
        return std::u16string(property.view());
    return {};
}

// The setting called name in the driver's current list: by Item(name), else
// by walking the list for an exact GetName match.
HRESULT FindInList(IDriverSettings* pSettings, const std::u16string& name,
                   tessel::ComPtr<IDriverSetting>& setting) {
    tessel::ComPtr<IDriverSettingList> list;
    if (FAILED(pSettings->GetSettingList(list.put())) || !list) return E_FAIL;
    tessel::Variant byName(std::u16string_view{name});
    // A hit is accepted without comparing its name. The walk below compares GetName only, so a
    // name that SettingName took from GetPropertyName relies on this lookup.
    if (SUCCEEDED(list->Item(byName, setting.put())) && setting) return S_OK;
    LONG lCount = 0;
    if (FAILED(list->Count(&lCount))) return E_FAIL;
    // The list counts from 1: with lCount 3 the items asked for are 1, 2 and 3. An item that
    // cannot be fetched is skipped and the search goes on.
    for (LONG i = 1; i <= lCount; ++i) {
        tessel::Variant number(i);
        tessel::ComPtr<IDriverSetting> candidate;
        if (FAILED(list->Item(number, candidate.put())) || !candidate) continue;
        tessel::Bstr candidateName;
        if (SUCCEEDED(candidate->GetName(candidateName.put())) && candidateName.view() == name) {
            setting = std::move(candidate);
            return S_OK;
        }
    }
    // A failed Item(name) may have left something in setting, so callers get null together with
    // E_FAIL.
    setting.Reset();
    return E_FAIL;
}

}  // namespace

// Replaces the whole table. A null driver, or one without IDriverSettings, leaves it empty with no
// settings reference, so every later Lookup fails until the next Attach.
void CDriverSettingsTable::Attach(IDriver* pDriver) {
    tessel::ComPtr<IDriverSettings> settings;
    if (pDriver) pDriver->QueryInterface(IID_IDriverSettings, settings.put_void());

    // Fill a new table outside the lock (these are driver calls), then swap.
    std::vector<std::u16string> names;
    if (settings) {
        tessel::ComPtr<IDriverSettingList> list;
        LONG lCount = 0;
        if (SUCCEEDED(settings->GetSettingList(list.put())) && list &&
            SUCCEEDED(list->Count(&lCount))) {
            for (LONG i = 1; i <= lCount; ++i) {
                tessel::Variant number(i);
                tessel::ComPtr<IDriverSetting> setting;
                // Unlike FindInList, the filling stops at the first item that fails: if item 3 of
                // 5 fails, only settings 1 and 2 are recorded.
                if (FAILED(list->Item(number, setting.put())) || !setting) break;
                names.push_back(SettingName(setting.Get()));
            }
        }
    }

    // Declared before the lock guard so that it is destroyed after it: the release of the previous
    // settings object, which may run driver code, then happens with m_cs free.
    tessel::ComPtr<IDriverSettings> old;
    std::lock_guard lock(m_cs);
    old.Swap(m_pSettings);
    m_pSettings = std::move(settings);
    m_entries.clear();
    for (auto& name : names) {
        // Every name uses up a key, even an empty one that is not stored: from key 1, the names
        // "A", "" and "B" give entries 1 and 3, and the next key is 4. Key 0 is skipped on
        // wrap-around because FindByName hands out 0 for "not found".
        const DWORD dwKey = m_dwNextKey++;
        if (m_dwNextKey == 0) m_dwNextKey = 1;
        if (!name.empty()) m_entries.emplace_back(dwKey, std::move(name));
    }
}

HRESULT CDriverSettingsTable::FindByName(LPCOLESTR pszName, DWORD* pdwKey) {
    if (pdwKey) *pdwKey = 0;
    if (!pszName) return E_FAIL;
    const std::u16string_view name(pszName);
    std::lock_guard lock(m_cs);
    // Entries are in list order, so of two settings with the same name the earlier one is found.
    // The later one keeps its own key but cannot be reached by name.
    for (const auto& [dwKey, entryName] : m_entries) {
        if (!entryName.empty() && entryName == name) {
            if (pdwKey) *pdwKey = dwKey;
            return S_OK;
        }
    }
    return E_FAIL;
}

// Copies the settings reference and the name under one lock, so both come from the same filling.
// The caller can then make driver calls without m_cs, and the settings object stays alive even if
// Attach replaces it meanwhile.
bool CDriverSettingsTable::Lookup(DWORD dwKey, Snapshot& out) {
    std::lock_guard lock(m_cs);
    if (!m_pSettings) return false;
    for (const auto& [key, name] : m_entries) {
        if (key == dwKey) {
            out.settings = m_pSettings;
            out.name = name;
            return true;
        }
    }
    return false;
}

// The table caches no setting objects: the key gives a name, and the name is resolved in the
// driver's list on every call. A setting the driver has since dropped therefore yields E_FAIL
// although its key is still in the table.
HRESULT CDriverSettingsTable::FindSetting(DWORD dwKey, IDriverSetting** ppSetting) {
    if (!ppSetting) return E_POINTER;
    *ppSetting = nullptr;
    Snapshot snapshot;
    if (!Lookup(dwKey, snapshot)) return E_FAIL;
    tessel::ComPtr<IDriverSetting> setting;
    if (FAILED(FindInList(snapshot.settings.Get(), snapshot.name, setting))) return E_FAIL;
    *ppSetting = setting.Detach();
    return S_OK;
}

HRESULT CDriverSettingsTable::Describe(LPCOLESTR pszName, DWORD* pdwKey, DWORD* pdwAccessRights,
                                       VARTYPE* pvtType) {
    DWORD dwKey = 0;
    HRESULT hr = FindByName(pszName, &dwKey);
    // Written before the setting is resolved, so the caller may hold a valid key even when the
    // result is a failure.
    if (pdwKey) *pdwKey = dwKey;
    if (FAILED(hr)) return hr;
    tessel::ComPtr<IDriverSetting> setting;
    // Takes the lock anew. If Attach ran since FindByName, the key is gone and this fails instead
    // of describing a setting of another driver.
    hr = FindSetting(dwKey, setting.put());
    if (FAILED(hr)) return hr;
    if (pdwAccessRights) {
        DWORD dwRights = 0;
        // A failing getter leaves the caller's variable untouched and does not change the result,
        // so callers should preset both outputs. The same holds for the data type.
        if (SUCCEEDED(setting->GetAccessRights(&dwRights))) *pdwAccessRights = dwRights;
    }
    if (pvtType) {
        VARTYPE vt = VT_EMPTY;
        if (SUCCEEDED(setting->GetDataType(&vt))) *pvtType = vt;
    }
    return hr;
}

HRESULT CDriverSettingsTable::InvokeSetting(DWORD dwKey, bool bWrite, VARIANT* pValue) {
    Snapshot snapshot;
    if (!Lookup(dwKey, snapshot)) return E_FAIL;
    tessel::ComPtr<IDriverSetting> setting;
    if (FAILED(FindInList(snapshot.settings.Get(), snapshot.name, setting))) return E_FAIL;

    DISPID dispid = DISPID_UNKNOWN;
    HRESULT hr = setting->GetDispID(&dispid);
    if (FAILED(hr)) return hr;
    // The DISPID is invoked on the settings object, not on the single setting that supplied it.
    auto dispatch = snapshot.settings.As<IDispatch>();
    if (!dispatch) return hr;

    auto invoke = [&](DISPID id) {
        DISPPARAMS params{};
        DISPID putId = DISPID_PROPERTYPUT;
        WORD wFlags = DISPATCH_PROPERTYGET;
        if (bWrite) {
            // The by-reference flag is masked off before the choice: VT_DISPATCH | VT_BYREF
            // (0x4009) becomes 0x0009 and selects PROPERTYPUTREF, while VT_I4 selects PROPERTYPUT.
            const VARTYPE vt = pValue->vt & ~VT_BYREF;
            wFlags = (vt == VT_DISPATCH || vt == VT_UNKNOWN) ? DISPATCH_PROPERTYPUTREF
                                                             : DISPATCH_PROPERTYPUT;
            params.rgvarg = pValue;
            params.cArgs = 1;
            // IDispatch requires the new value of a property put to be passed as the named
            // argument DISPID_PROPERTYPUT.
            params.rgdispidNamedArgs = &putId;
            params.cNamedArgs = 1;
            return dispatch->Invoke(id, IID_NULL, 0x400, wFlags, &params, nullptr, nullptr,
                                    nullptr);
        }
        // The value is received in a local, so a failed read leaves the caller's VARIANT as it was
        // and the fallback can try again.
        tessel::Variant result;
        const HRESULT hrGet =
            dispatch->Invoke(id, IID_NULL, 0x400, wFlags, &params, &result, nullptr, nullptr);
        if (SUCCEEDED(hrGet)) {
            // Frees the old content before the result moves in, so pValue must be an initialised
            // VARIANT on entry.
            VariantClear(pValue);
            result.Detach(pValue);
        }
        return hrGet;
    };

    hr = invoke(dispid);
    // Any failure leads to the second attempt by name, whose result then replaces this one; a
    // driver may thus see two Invoke calls for one write.
    if (SUCCEEDED(hr)) return hr;
    // Fall back to the property's name.
    tessel::Bstr property;
    hr = setting->GetPropertyName(property.put());
    if (FAILED(hr)) return hr;
    LPOLESTR names[] = {property.get()};
    DISPID byName = DISPID_UNKNOWN;
    hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0x400, &byName);
    if (FAILED(hr)) return hr;
    return invoke(byName);
}

HRESULT CDriverSettingsTable::ReadSetting(DWORD dwKey, VARIANT* pValue) {
    if (!pValue) return E_POINTER;
    return InvokeSetting(dwKey, false, pValue);
}

HRESULT CDriverSettingsTable::WriteSetting(DWORD dwKey, const VARIANT* pValue) {
    if (!pValue) return E_POINTER;
    // Invoke takes its arguments as non-const; the callee must not change
    // them, but a copy keeps the caller's value safe from a careless one.
    tessel::Variant copy(*pValue);
    return InvokeSetting(dwKey, true, &copy);
}
