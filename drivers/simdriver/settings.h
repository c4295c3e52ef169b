// The named settings of the simulation driver, as IDriverSettingList and
// IDriverSetting objects.
//
// A setting only describes a property of the driver's IDispatch (its name,
// DISPID, type and access rights); the value itself is read and written
// through that property.  The objects hold no reference to the driver.
//
//   #  name          property      type   access
//   1  IndexOffset   IndexOffset   VT_I2  read/write (numbered setting 0)
//   2  Latency       Latency       VT_I4  read/write
//   3  ReadCalls     ReadCalls     VT_I4  read-only
#pragma once

#include "tessel/driver.h"

namespace tessel::simdriver {

struct SettingInfo {
    const char16_t* name;
    const char16_t* property;
    DISPID dispid;
    VARTYPE type;
    DWORD accessRights;
};

// Creates the list of named settings, one reference for the caller.
HRESULT CreateSettingList(IDriverSettingList** ppList);

}  // namespace tessel::simdriver
