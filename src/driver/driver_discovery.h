// Driver discovery: the display names of the installed drivers.
//
// A communication driver makes itself known by registering its class in the
// driver category (CATID_TesselDrivers, tessel/driver.h).  GetInstalledDrivers
// asks the runtime's component category manager for every class in the
// category and lists one text per class, for a configuration tool to choose
// from; it creates none of the drivers.
//
//     tessel::Variant drivers;
//     HRESULT hr = GetInstalledDrivers(CATID_TesselDrivers, &drivers);
//     // drivers: VT_ARRAY | VT_BSTR, lower bound 0, one element per class
//
// The text of a class is its display name (CLSID\{clsid}\UserName), else its
// ProgID, else an empty string.  The elements follow the order in which the
// category manager enumerates the classes.
#pragma once

#include "tessel/com.h"

// Fills *pvDrivers (any previous content is not freed: pass an empty or
// uninitialised VARIANT) with the list; it is typed VT_ARRAY | VT_BSTR at
// once and keeps a null array when the category query fails.
// Returns:
//   S_OK            the list is complete;
//   E_POINTER       pvDrivers is null;
//   the failure of creating the category manager or of its category query;
//   E_OUTOFMEMORY   the list could not be built (the array stays null);
//   S_FALSE         an exception inside (memory for the list of texts, say);
//   otherwise, when a ProgID had to be looked up because a class has no
//   display name, the result of the last such lookup (the list is complete
//   either way).
HRESULT GetInstalledDrivers(REFGUID catidDrivers, VARIANT* pvDrivers);
