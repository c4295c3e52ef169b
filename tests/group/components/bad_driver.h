// libtessel-testbaddriver.so: a driver for the tests of the device cycle
// that answers the server's block questions wrongly on purpose.
//
// Item IDs: "N<n>" a VT_I2 register (value n on every read), "S<n>" a
// VT_BSTR string ("S<n>"); arrays of N through the server's array form.
// Blocks: N items join while next >= first, count = next - first + 1;
// positions are address differences.  The property "Mode" (IDispatch)
// selects one fault at a time; "ReadCalls" / "WriteCalls" count the calls.
//
// Two classes: Tessel.TestBadDriver offers IDriver2 (GetBlockIndex), and
// Tessel.TestBadDriverNoIndex offers only IDriver, so the server takes
// positions from CanJoinBlock's count.
#pragma once

#include "tessel/com.h"

// {6C1F6B55-4F0B-4C43-9C51-2F1C8A0B7E11}
TESSEL_DEFINE_GUID(CLSID_TesselTestBadDriver, 0x6C1F6B55, 0x4F0B, 0x4C43, 0x9C, 0x51, 0x2F, 0x1C,
                   0x8A, 0x0B, 0x7E, 0x11);
// {6C1F6B55-4F0B-4C43-9C51-2F1C8A0B7E12}
TESSEL_DEFINE_GUID(CLSID_TesselTestBadDriverNoIndex, 0x6C1F6B55, 0x4F0B, 0x4C43, 0x9C, 0x51, 0x2F,
                   0x1C, 0x8A, 0x0B, 0x7E, 0x12);

inline constexpr char16_t kBadDriverProgId[] = u"Tessel.TestBadDriver";
inline constexpr char16_t kBadDriverNoIndexProgId[] = u"Tessel.TestBadDriverNoIndex";

// Values of the "Mode" property.
enum BadDriverMode : LONG {
    kBadModeNone = 0,               // behaves
    kBadModeNegativeCount = 1,      // CanJoinBlock: stop 0, count -3
    kBadModeHugeCount = 2,          // CanJoinBlock: stop 0, count 32767
    kBadModeZeroCount = 3,          // CanJoinBlock: stop 0, count 0
    kBadModeHugePosition = 4,       // GetBlockIndex: 100000
    kBadModeNegativePosition = 5,   // GetBlockIndex: -7
    kBadModeJoinFails = 6,          // CanJoinBlock: E_NOTIMPL
    kBadModeThrowInRead = 7,        // Read and Write throw a C++ exception
    kBadModeThrowInBlocks = 8,      // CompareItems, CanJoinBlock, GetBlockIndex throw
    kBadModeReadFailsSilently = 9,  // Read/Write: E_FAIL, errors untouched
    kBadModeLeavesKind = 10,        // Read: values filled, errors untouched
    kBadModeRandomOrder = 11,       // CompareItems: answers that are no order
    kBadModeThrowInAddItem = 12,    // AddItem throws
};
