// The update scan's change test: whether a freshly read value counts as a
// change of the cached one (the value last reported), with the group's
// percent deadband or an item's own deadband for numbers.
//
//     if (IsValueChangedBy(item.m_vValue, fresh, group_deadband)) ...
//
// Chosen by the type of the old (cached) value:
//   numbers: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_I8, VT_UI8,
//       VT_INT, VT_UINT, VT_R4, VT_R8, VT_CY   changed when the new value lies
//       outside old +- |old| x deadband / 100.  The band is measured on the
//       magnitude of the old value, so it is the same for -100 as for 100;
//       with deadband 0 every difference counts.  Integers (and two
//       currency values) are compared exactly, so a difference of 1 near
//       2^60 is a change; a currency value against another number by its
//       value (the scaled integer / 10000).  NaN to NaN is no change, a
//       number to NaN or back is one; an infinity counts as changed when
//       the other value is not the same infinity.  A new value that is no
//       number counts as changed; a number of another type is compared by
//       its value.
//   VT_DECIMAL (either value, the other a number)   no change for the same
//       value, compared exactly (1.50 equals 1.5; the other number
//       converted to DECIMAL); with deadband 0 any other value is a change,
//       with a wider band both are compared as doubles by the rule above.
//   VT_BOOL             the truth values differ
//   VT_DATE, VT_BSTR    the values are not equal (same type and same date or
//                       the same characters)
//   VT_ERROR            the new value is no VT_ERROR or another code
//   VT_DISPATCH, VT_UNKNOWN   the interface references differ
//   arrays (VT_ARRAY | t)     the new value is no array of the same type,
//       its dimensions or element counts differ, or any element is changed
//       by the rule of t with the same deadband (VT_VARIANT elements by
//       the rule of each element's own type)
//   any other type      always (VT_EMPTY included)
// Pure functions; run on any thread.
#pragma once

#include <cstddef>

#include "tessel/com.h"

bool IsValueChangedBy(const VARIANT& oldValue, const VARIANT& newValue, FLOAT fPercentDeadband);

// A number of the same type that has not moved at all (the usual scan):
// IsValueChangedBy answers false for it with any deadband >= 0.  Inline,
// so the scan asks it without a call.
inline bool IsSameNumber(const VARIANT& oldValue, const VARIANT& newValue) {
    if (oldValue.vt != newValue.vt) return false;
    switch (oldValue.vt) {
        case VT_I2:
        case VT_UI2:
            return oldValue.iVal == newValue.iVal;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
            return oldValue.lVal == newValue.lVal;
        case VT_R4:
            return oldValue.fltVal == newValue.fltVal;
        case VT_R8:
            return oldValue.dblVal == newValue.dblVal;
        default:
            return false;
    }
}

// The change test with an item's own deadband (IOPCItemDeadbandMgt), whose
// band is absolute: a number is changed when |old - new| exceeds dBand
// (deadband% x (high EU - low EU) / 100, worked out when it was set); the
// other rules as IsValueChangedBy with deadband 0.
bool IsValueChangedByItemDeadband(const VARIANT& oldValue, const VARIANT& newValue, double dBand);

// One element of an array's data (vt the element type, size its bytes)
// against a fresh value, by IsValueChangedBy's rule for vt.  True for an
// element type or size the rule does not know.
bool IsElementChangedBy(VARTYPE vt, const void* element, std::size_t size, const VARIANT& newValue,
                        FLOAT fPercentDeadband);
