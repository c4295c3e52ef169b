// The driver's answers about blocks: may an item join a block, and where in
// it does a member sit.  Defined inline because the update scan asks them
// once per item of every scan; the block reader of the device cycle asks
// the same, and so does the write cycle.
#pragma once

#include "group/device_cycle.h"
#include "group/device_cycle_part.h"
#include "group/driver_call.h"

inline HRESULT DeviceCycle::QueryJoin(LONG lKind, DWORD hFirst, DWORD hNext, LONG* plStop,
                                      SHORT* pnCount) {
    *plStop = 1;
    *pnCount = 1;
    if (DeviceBinding().driver3) {
        IDriver3* driver = DeviceBinding().driver3.Get();
        return DriverCall(
            [&] { return driver->CanJoinBlockEx(lKind, hFirst, hNext, plStop, pnCount); });
    }
    if (!DeviceBinding().driver) return TESSEL_E_DRIVERLOADFAILED;
    IDriver* driver = DeviceBinding().driver.Get();
    return DriverCall([&] { return driver->CanJoinBlock(hFirst, hNext, plStop, pnCount); });
}

inline HRESULT DeviceCycle::QueryBlockPosition(LONG lKind, DWORD hMember, DWORD hHead,
                                               LONG* plPosition) {
    *plPosition = 0;
    LONG index = -1;
    HRESULT hr = S_OK;
    if (DeviceBinding().driver3) {
        IDriver3* driver = DeviceBinding().driver3.Get();
        hr = DriverCall([&] { return driver->GetBlockIndexEx(lKind, hMember, hHead, &index); });
    } else if (DeviceBinding().driver2) {
        IDriver2* driver = DeviceBinding().driver2.Get();
        hr = DriverCall([&] { return driver->GetBlockIndex(hMember, hHead, &index); });
    } else {
        LONG stop = 0;
        SHORT count = 0;
        hr = QueryJoin(lKind, hHead, hMember, &stop, &count);
        *plPosition = count;
        return hr;
    }
    *plPosition = BlockPositionOfIndex(index);
    return hr;
}
