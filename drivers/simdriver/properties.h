// DISPIDs and limits of the simulation driver's IDispatch properties.
//
// Visible (saved in the configuration): BlockSize, Latency, ConnectFailures,
// Online, FailItems, Store.  Hidden (FUNCFLAG_FHIDDEN): IndexOffset (the
// value of setting 0), and the read-only diagnostics ReadCalls, WriteCalls,
// ItemCount and ActiveItems.
#pragma once

#include "tessel/com.h"

namespace tessel::simdriver {

enum SimDispId : DISPID {
    kDispBlockSize = 1,
    kDispLatency = 2,
    kDispConnectFailures = 3,
    kDispOnline = 4,
    kDispFailItems = 5,
    kDispStore = 6,
    kDispReadCalls = 7,
    kDispWriteCalls = 8,
    kDispIndexOffset = 9,
    kDispItemCount = 10,
    kDispActiveItems = 11,
};

inline constexpr LONG kDefaultBlockSize = 64;
inline constexpr LONG kMaxBlockSize = 32767;  // a block count is a SHORT
inline constexpr LONG kMaxLatencyMs = 60000;
inline constexpr LONG kMaxConnectFailures = 1000000;

}  // namespace tessel::simdriver
