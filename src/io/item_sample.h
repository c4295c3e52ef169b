// ItemSample: the cached value, quality and timestamp of one item, and the
// quality codes the server writes into it.
//
// Every COpcItem holds one ItemSample by value.  Its fields are read and
// written only while the owning group's table lock (COpcGroup::the table lock) is
// held; the sample itself has no lock.
//
// Quality codes the server writes (values from tessel/opcda.h):
//   OPC_QUALITY_GOOD 0xC0            a successful device or system-variable read
//   OPC_QUALITY_BAD 0x00             a failed device or system-variable read
//   OPC_QUALITY_NOT_CONNECTED 0x08   an update scan while the driver is not available
//   OPC_QUALITY_DEVICE_FAILURE 0x0C  an update scan when the driver reports an
//                                    error for the item
//   OPC_QUALITY_OUT_OF_SERVICE 0x1C  every item of a group turned inactive, every
//                                    item deactivated; a cache read of such an item
//   OPC_QUALITY_UNCERTAIN 0x40       every new item; an update scan of an active
//                                    item still marked out of service
#pragma once

#include "tessel/com.h"
#include "tessel/opcda.h"
#include "tessel/toolkit/values.h"

struct ItemSample {
    // Last known value, always in the item's canonical type; an array value
    // has VT_ARRAY set in its type.  Owned by the sample (copies are deep).
    tessel::Variant m_vValue;
    // OPC quality word; a new item starts uncertain.
    WORD m_wQuality = OPC_QUALITY_UNCERTAIN;
    // UTC time of the last read or write that set the value.
    FILETIME m_ftTimeStamp{};
};

// Good for the value conversions: both high quality bits are set.
constexpr bool IsQualityGood(WORD wQuality) {
    return (wQuality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD;
}

// A master quality in a data callback is good only when it is exactly
// OPC_QUALITY_GOOD.
constexpr bool IsMasterQualityGood(WORD wQuality) {
    return wQuality == OPC_QUALITY_GOOD;
}

// The current UTC time as a FILETIME (CoFileTimeNow).  A read or write
// takes it once and stamps every item of the batch with it; the group's
// time bias is never applied.
FILETIME MakeTimestamp();
