// The test driver of the configuration tests: a driver with the properties
// of the documented example configuration.
//
//   ProgID        SerialLink.Driver.1 (display name "Serial Link test driver")
//   GetDriverInfo "SerialLink", "2.10"
//   properties    Port (text, default empty), Timeout (VT_I4, default 0),
//                 Parity and StopBits (VT_I2, default 0), in that order;
//                 hidden: PutCount (VT_I4, read-only), the number of
//                 successful property puts since the driver was made
//   items         none (AddItem fails); IsConnected 0 until Connect(1)
#pragma once

#include "tessel/com.h"

// {702806BA-8EE0-41F0-A921-CB3B83FEDEFF}
TESSEL_DEFINE_GUID(CLSID_SerialLinkTestDriver, 0x702806ba, 0x8ee0, 0x41f0, 0xa9, 0x21, 0xcb, 0x3b,
                   0x83, 0xfe, 0xde, 0xff);

inline constexpr char16_t kSerialLinkProgId[] = u"SerialLink.Driver.1";
