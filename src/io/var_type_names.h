// Names of VARTYPEs for the device read and write debug lines.
//
// VarTypeNames has one row per VARTYPE value 0 to 72: the VARENUM name where
// the automation types define one ("VT_I2", "VT_CLSID" ...), else the value
// in decimal digits ("15", "32".."35", "37".."63"; 37 and 38 are numbers
// too).  VarTypeName names any VARTYPE: the table row for 0 to 72; for
// other values the flag names VT_VECTOR, VT_ARRAY, VT_BYREF and VT_RESERVED
// that are set, joined by '|', before the name of the base type (its row,
// or its decimal value above 72): 0x2002 is "VT_ARRAY|VT_I2", 0x0FFF is
// "4095".
#pragma once

#include <cstddef>
#include <string>

#include "tessel/com/oleauto.h"

inline constexpr std::size_t kVarTypeNameCount = 73;
extern const OLECHAR* const VarTypeNames[kVarTypeNameCount];

std::u16string VarTypeName(VARTYPE vt);
