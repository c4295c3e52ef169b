// libtessel-testfaultdriver.so: a driver for the fault-injection tests.  It
// behaves like a small, well-formed register driver until a test arms a
// fault on one of its methods; then that method fails, throws, answers out
// of range, blocks or drops the link, for the next N calls or for good.
//
// Class: Tessel.TestFaultDriver, offering IDriver4 (so IDriver3, IDriver2
// and IDriver: the server uses CanJoinBlockEx and GetBlockIndexEx),
// IDriverItemActivation, IDriverItemsActivation, IDispatch and an
// IDriverEvents connection point.
//
// Items: "R<n>" (n = 0..65535) is a VT_I4 register, value n until written;
// every registration gets a fresh handle.  Registers join a block while
// next >= head and next - head < 16 (count = next - head + 1), position =
// address difference; writes join neighbours (count 2).  GetItemIDs offers
// R0..R3.
//
// Arming.  Everything goes through IDispatch properties (GetIDsOfNames +
// Invoke, or the server's GetDriverDispatch):
//
//   Fault    (VT_BSTR)  "Method:kind[:count]" entries separated by ';'.
//                       count > 0: the next count calls of Method; omitted
//                       or 0: every call.  A method is armed with one fault
//                       at a time (a later entry replaces it); "none" (or
//                       "") disarms every method.  Reading gives the text
//                       last put.
//   FailCode (VT_I4)    the HRESULT a "fail" fault answers (E_FAIL).
//   SlowMs   (VT_I4)    how long a "slow" call blocks at most (2500 ms).
//   Release  (VT_I4)    putting any value ends every "slow" wait at once.
//   Online   (VT_BOOL)  the link.  FALSE: IsConnected answers 0, Read and
//                       Write fail with TESSEL_E_DRV_NOTCONNECTED, Connect(1)
//                       fails the same way.  Every change fires
//                       OnDriverEvent (kFaultEventLinkLost "link lost" or
//                       kFaultEventLinkRestored "link restored").
//
// Methods (names as in the Fault text): GetDriverInfo, IsConnected,
// Connect, GetItemIDs, RemoveItem, CompareItems, CanJoinBlock, Read, Write,
// SetItemType, AddItem, GetBlockIndex, CanJoinBlockEx, GetBlockIndexEx,
// PrepareScan, SetItemActive, SetItemsActive.
//
// Kinds:
//   fail      answers FailCode, outputs untouched (RemoveItem keeps the
//             handle registered).
//   sfalse    answers S_FALSE, outputs untouched (Connect(1): not connected).
//   throw     throws std::runtime_error out of the method.
//   range     an answer outside every bound: CompareItems 7, CanJoinBlock(Ex)
//             stop 0 with count 32767, GetBlockIndex(Ex) 100000; other
//             methods behave.
//   negative  CompareItems -3, CanJoinBlock(Ex) stop 0 with count -5,
//             GetBlockIndex(Ex) -7; other methods behave.
//   slow      blocks up to SlowMs (or until Release), then behaves.
//   drop      takes the link down (as Online = FALSE) and then goes on as
//             an offline driver: a Read "dropping the link mid-scan" fails
//             with TESSEL_E_DRV_NOTCONNECTED.
//
// Counters (hidden, read-only VT_I4): "<Method>Calls" for every method,
// FaultsFired (faults injected so far), SlowCallsWaiting (calls blocked in
// "slow" right now), LiveItems (registrations not yet removed).
//
//   PutProperty(driver, u"Fault", Variant(u"Read:slow:1;Write:throw"));
//   PutProperty(driver, u"SlowMs", Variant(LONG{20000}));
//   ... wait until SlowCallsWaiting == 1, check the server answers ...
//   PutProperty(driver, u"Release", Variant(LONG{1}));
//
// Threading: every method may be called from any thread; the state has its
// own lock, no lock is held while a call blocks or an event is fired.
#pragma once

#include "tessel/com.h"

// {3E0F5D21-7B8A-4C6D-9E1F-5A2B3C4D5E61}
TESSEL_DEFINE_GUID(CLSID_TesselTestFaultDriver, 0x3E0F5D21, 0x7B8A, 0x4C6D, 0x9E, 0x1F, 0x5A, 0x2B,
                   0x3C, 0x4D, 0x5E, 0x61);

inline constexpr char16_t kFaultDriverProgId[] = u"Tessel.TestFaultDriver";

// Codes of IDriverEvents::OnDriverEvent.
enum FaultDriverEvent : LONG {
    kFaultEventLinkLost = 4,
    kFaultEventLinkRestored = 5,
};
inline constexpr char16_t kFaultEventLinkLostText[] = u"link lost";
inline constexpr char16_t kFaultEventLinkRestoredText[] = u"link restored";
