// DriverCall: one call into the communication driver, with any C++
// exception it throws turned into E_FAIL.
//
// The driver is a separate component loaded into this process; a faulty
// one may throw through its interface.  Every call of the item management
// and the device cycle goes through here, so such an exception ends only
// the one operation (with the code the operation documents) and never
// leaves an interface method of the server.
//
//     HRESULT hr = DriverCall([&] { return m_pDriver->CompareItems(a, b, &order); });
#pragma once

#include "tessel/com/error.h"
#include "tessel/com/types.h"

template <class F>
HRESULT DriverCall(F&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return E_FAIL;
    }
}
