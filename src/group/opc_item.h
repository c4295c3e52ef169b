// COpcItem: one item of one group.
//
// The group owns its items (COpcGroup::m_mapItems) and reads and writes
// their fields only under its item lock m_csItems.  This first form holds
// the fields that the group's own lifecycle uses (unregistering from the
// driver, the quality pass on deactivation, the change marks the update
// thread looks at); item management adds the rest (item ID, client handle,
// requested and canonical types, size, access rights, the cached value and
// timestamp).
#pragma once

#include "tessel/opcda.h"

class COpcItem {
  public:
    // The item's handle at the driver (IDriver::AddItem); 0 when the driver
    // has not registered it.
    DWORD m_hDriverItem = 0;
    // A built-in system variable: answered by the server, never offered to
    // the driver.
    BOOL m_bSystemVariable = FALSE;
    // The item's active flag (a scan reads only active items).
    BOOL m_bActive = FALSE;
    // The value or quality changed since the last delivery to the clients.
    BOOL m_bChanged = FALSE;
    // OPC quality of the cached value.
    WORD m_wQuality = OPC_QUALITY_BAD;
};
