// HRESULT codes of OPC Data Access and of the Tessel server and its drivers.
//
// The OPC codes (FACILITY_ITF, 0x0004xxxx / 0xC004xxxx) carry the names and
// values of the OPC DA 2.0 error header.  Note that OPC_S_INUSE,
// OPC_E_INVALIDCONFIGFILE and OPC_E_NOTFOUND use the 2.0 numbers
// (0x00040200, 0xC0040201, 0xC0040202), not those of later revisions.
// 0xC0040002 and 0xC0040003 are unassigned.
//
// The TESSEL_E_* codes come from drivers (or, for TESSEL_E_DRIVERLOADFAILED,
// from the server itself).  A driver reports them as per-value errors of a
// Read or Write or as the result of a call; they reach the client unchanged
// as item errors, and IOPCServer::GetErrorString / IOPCCommon::GetErrorString
// know an English text for each.  A driver may use any other failure code as
// well; the server then answers "Unknown error." for its text.
#pragma once

#include "tessel/com/error.h"

// --------------------------------------------------------------------------
// OPC DA standard codes
// --------------------------------------------------------------------------

// The server handle is not valid.
#define OPC_E_INVALIDHANDLE TESSEL_HR(0xC0040001)
// The server cannot convert the data to or from the requested type.
#define OPC_E_BADTYPE TESSEL_HR(0xC0040004)
// The operation is not allowed on a public group.
#define OPC_E_PUBLIC TESSEL_HR(0xC0040005)
// The item's access rights do not allow the operation.
#define OPC_E_BADRIGHTS TESSEL_HR(0xC0040006)
// The item ID is not known to the server.
#define OPC_E_UNKNOWNITEMID TESSEL_HR(0xC0040007)
// The item ID does not conform to the server's syntax.
#define OPC_E_INVALIDITEMID TESSEL_HR(0xC0040008)
// The filter string is not valid.
#define OPC_E_INVALIDFILTER TESSEL_HR(0xC0040009)
// The item's access path is not known.
#define OPC_E_UNKNOWNPATH TESSEL_HR(0xC004000A)
// The value is out of range.
#define OPC_E_RANGE TESSEL_HR(0xC004000B)
// A group of that name already exists.
#define OPC_E_DUPLICATENAME TESSEL_HR(0xC004000C)
// The requested update rate is not supported; the revised rate is used.
#define OPC_S_UNSUPPORTEDRATE TESSEL_HR(0x0004000D)
// The value was written but its output was clamped.
#define OPC_S_CLAMP TESSEL_HR(0x0004000E)
// The operation cannot be done while the object is in use.
#define OPC_S_INUSE TESSEL_HR(0x00040200)
// The configuration file has an invalid format.
#define OPC_E_INVALIDCONFIGFILE TESSEL_HR(0xC0040201)
// The requested object (for example a public group) was not found.
#define OPC_E_NOTFOUND TESSEL_HR(0xC0040202)
// The property id is not valid for the item.
#define OPC_E_INVALID_PID TESSEL_HR(0xC0040203)

// --------------------------------------------------------------------------
// Driver and server codes (facility 5 and 4, code 0x8000 and up)
// --------------------------------------------------------------------------

// "The handle does not exist in the database." (a per-value driver error)
#define TESSEL_E_DRV_UNKNOWNHANDLE TESSEL_HR(0xC0058000)
// "The device are not supported by the driver."
#define TESSEL_E_DRV_DEVICENOTSUPPORTED TESSEL_HR(0xC0058001)
// "The baudrate are not supported."
#define TESSEL_E_DRV_BAUDRATENOTSUPPORTED TESSEL_HR(0xC0058002)
// "The thread could not be created."
#define TESSEL_E_DRV_THREADNOTCREATED TESSEL_HR(0xC0058003)
// "The interval is to small."
#define TESSEL_E_DRV_INTERVALTOOSMALL TESSEL_HR(0xC0058004)
// "The port is not configurated."
#define TESSEL_E_DRV_PORTNOTCONFIGURED TESSEL_HR(0xC0058005)
// "The driver are not connected to any port."
#define TESSEL_E_DRV_NOTCONNECTED TESSEL_HR(0xC0048000)
// "The server failed to get an IDisp interface from driver."
#define TESSEL_E_DRV_NODISPATCH TESSEL_HR(0xC0048001)
// "The server failed to load the specified driver."  Returned by the server
// itself: for a block read or write when no driver is attached, and by
// IServerAdmin::ConnectDriver when connecting fails with an exception.
#define TESSEL_E_DRIVERLOADFAILED TESSEL_HR(0xC0048002)
// "The driver are not installed on this system."
#define TESSEL_E_DRV_NOTINSTALLED TESSEL_HR(0xC0048003)
