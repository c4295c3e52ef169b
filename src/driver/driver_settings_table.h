// CDriverSettingsTable: the driver's named settings, looked up by name for
// the system variables that stand for them.
//
// Every time a driver is attached or detached the driver part calls
// Attach(driver): the table takes the driver's IDriverSettings and notes the
// name of every setting of its GetSettingList under a 32-bit key.  A client
// adding an item whose ID is such a name gets a system variable whose driver
// handle is that key (Describe); reading and writing the variable goes
// through the setting's DISPID on the IDispatch of the settings object
// (ReadSetting, WriteSetting).
//
// Keys only identify an entry; they are never interpreted.  Each filling
// hands out new keys (a counter that never restarts), so a key kept from an
// earlier driver no longer matches anything and its reads fail cleanly.
//
// All methods are thread-safe: group threads look settings up while a
// client thread attaches a new driver.  No driver call is made under the
// table's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/toolkit/com_ptr.h"

class CDriverSettingsTable {
  public:
    CDriverSettingsTable() = default;
    CDriverSettingsTable(const CDriverSettingsTable&) = delete;
    CDriverSettingsTable& operator=(const CDriverSettingsTable&) = delete;

    // Takes pDriver's IDriverSettings (none for a null driver) and fills the
    // table from its setting list.  Failures end the filling quietly.
    void Attach(IDriver* pDriver);

    // The key of the first setting named exactly pszName (case-sensitive):
    // S_OK, or E_FAIL when there is none.
    HRESULT FindByName(LPCOLESTR pszName, DWORD* pdwKey);

    // The setting behind a key, looked up again in the driver's current list
    // by its name: S_OK with a new reference, or E_FAIL.
    HRESULT FindSetting(DWORD dwKey, IDriverSetting** ppSetting);

    // FindByName, then FindSetting; when found, the setting's access rights
    // and data type.  The result of FindSetting (or of FindByName).
    HRESULT Describe(LPCOLESTR pszName, DWORD* pdwKey, DWORD* pdwAccessRights, VARTYPE* pvtType);

    // Reads the setting's value by its DISPID on the settings object's
    // IDispatch (DISPATCH_PROPERTYGET), falling back to the property name.
    // Without IDispatch: the result of GetDispID and nothing is read.
    HRESULT ReadSetting(DWORD dwKey, VARIANT* pValue);

    // Writes it (DISPATCH_PROPERTYPUT, or PUTREF for an object value).
    HRESULT WriteSetting(DWORD dwKey, const VARIANT* pValue);

  private:
    // The settings reference and its table, copied out under m_cs.
    struct Snapshot {
        tessel::ComPtr<IDriverSettings> settings;
        std::u16string name;
    };
    bool Lookup(DWORD dwKey, Snapshot& out);
    HRESULT InvokeSetting(DWORD dwKey, bool bWrite, VARIANT* pValue);

    // Guards m_pSettings, m_entries and m_dwNextKey.  A leaf lock: only
    // copies are made under it, never a driver call.
    std::mutex m_cs;
    tessel::ComPtr<IDriverSettings> m_pSettings;
    std::vector<std::pair<DWORD, std::u16string>> m_entries;
    DWORD m_dwNextKey = 1;
};
