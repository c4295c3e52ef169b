// The COM/OLE subset of libtessel-com.so: include this one header to build a
// client or a component against Tessel.
//
// Names, IIDs, method orders and struct layouts are those of the COM and OLE
// standards, with the type widths of the Windows ABI (see tessel/com/types.h).
// Link with libtessel-com.so (CMake target tessel::com).
#pragma once

#include "tessel/com/types.h"
#include "tessel/com/error.h"
#include "tessel/com/unknwn.h"
#include "tessel/com/objbase.h"
#include "tessel/com/oleauto.h"
#include "tessel/com/coerce.h"
#include "tessel/com/registry.h"
#include "tessel/com/oaidl.h"
#include "tessel/com/ocidl.h"
#include "tessel/com/objidl.h"
