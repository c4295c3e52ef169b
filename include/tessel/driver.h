// The driver contract: the interfaces through which the Tessel OPC server
// talks to a communication driver, and the companion interface
// IDriverSubstitute.
//
// Writing a driver
// ================
//
// A driver is an in-process COM component (a .so exporting DllGetClassObject,
// DllCanUnloadNow, DllRegisterServer, DllUnregisterServer) that owns the
// device items.  The server never sees the device: every item ID a client
// adds is offered to the driver, which registers it and returns a 32-bit
// handle and a canonical data type; reads and writes go to the driver in
// blocks of items that the driver itself has declared to belong together.
//
// The object.  Each server object loads its own driver instance with
// CoCreateInstance(clsid, nullptr, 0x17 (CLSCTX_INPROC_SERVER |
// CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER),
// IID_IDispatch, ...) and then asks it for IDriver.  So one object must offer:
//   - IDriver (required) and optionally IDriver2, IDriver3, IDriver4,
//     IDriverItemActivation, IDriverItemsActivation, IDriverSettings,
//     IDriverOptions, IDriverItemProperties, IDriverItemAccess,
//     IDriverBlockPlan and IDriverWriteVQT, all found by QueryInterface;
//   - IDispatch with type information (required: a driver without it is
//     unloaded again).  Its non-hidden property-gets (type information 0,
//     in their order there) are the driver's configuration properties: the
//     server saves each as name=value text and restores it with
//     GetIDsOfNames (locale 0x400) and DISPATCH_PROPERTYPUT of a VT_BSTR.
//     Restored names and values arrive upper-cased and without spaces, so
//     GetIDsOfNames must ignore letter case and every property-put must
//     accept a VT_BSTR and convert it.  Mark counters and other properties
//     that must not be saved FUNCFLAG_FHIDDEN;
//   - IConnectionPointContainer with a connection point for IDriverEvents,
//     if the driver has events to report (optional).
// State belongs to the instance; two servers loading the same driver get
// two independent objects.
//
// Items and handles.  AddItem registers one item and returns its handle.
// Handles are chosen by the driver, must be nonzero and stay valid until
// RemoveItem.  The server calls AddItem once per item of every group (and
// for temporary items while validating or answering property queries) and
// releases each registration with RemoveItem; the same address can be
// registered many times at once, so either hand out a fresh handle per
// registration or count registrations per handle.  RemoveItem, SetItemActive
// and SetItemsActive must do nothing for a handle the driver does not know:
// the server passes 0 for its built-in system variables.
//
// Access rights.  Every item the driver registers is readable and writable
// unless the driver offers IDriverItemAccess: the server then asks it for
// the rights of an item right after its AddItem, reports them to its
// clients and refuses a write to an item without OPC_WRITEABLE with
// OPC_E_BADRIGHTS, so Write is never called for it.  A driver should still
// refuse writes of read-only values in Write itself (a per-value
// OPC_E_BADRIGHTS), as a driver without the interface must.
//
// Blocks.  Items are read and written in blocks: runs of items the driver
// serves with one Read or Write call.
//   - CompareItems(a, b) defines the device order (-1: a first, 0: same
//     place, +1: a after b).  It must be a consistent total order: the server
//     sorts with it and searches the sorted list.
//   - Reading: the server walks its items in that order and asks
//     CanJoinBlock(head, next) for each following item; stop 0 means next
//     joins the head's block, and count is the number of values the block
//     spans from the head through next (at least 1, gaps allowed).  It then
//     calls Read(head, count, ...) once and takes each member's value at its
//     block index: GetBlockIndex(Ex)(member, head), zero-based, when IDriver2
//     or IDriver3 is offered, else count(CanJoinBlock(head, member)) - 1.  So
//     CanJoinBlock(h, h) must answer count 1.  The update scan asks these
//     questions on every scan, unless the driver offers IDriverBlockPlan:
//     then it keeps the answers of a scan that read cleanly and reads by
//     them, without asking, while the driver's block generation stays the
//     same, until its item list changes (a driver setting changed through
//     the server among the causes) or a read fails.
//   - Writing: the server asks CanJoinBlock(previous, next) for each pair of
//     neighbours and joins them when stop is 0 and count is 2: a write block
//     is a run of adjacent values, written with Write(head, members, ...).
//   - A string item (VT_BSTR) or an array item is always a block of its own:
//     answer stop != 0 for it (both as head and as next).  An array write
//     always carries the item's whole element count: the server refuses a
//     client array of any other length (OPC_E_BADTYPE) without calling
//     Write.
//
// Read(first, n, values, errors).  values[0..n-1] arrive empty with vt preset
// to the canonical type; errors[0] holds the operation kind on entry.  Fill
// every value in place and set every errors[i] to 0 or to that value's error
// (for example TESSEL_E_DRV_UNKNOWNHANDLE, tessel/opcerror.h); errors[0] must
// be overwritten, or the kind is taken for an error.  For a string item
// values has ONE element (vt VT_BSTR) and n is the item's string size in
// characters (the client's blob size, 8 by default); for an array item n is
// the element count and vt the element type.  Strings put into values
// become the server's (it clears the VARIANTs).  A failure HRESULT fails the
// whole block (every item of it gets device-failure quality in a scan).
// Write(first, n, values, errors): the same shape, errors zeroed on entry,
// values already converted to the canonical types and owned by the server.
//
// Operation kinds, passed in errors[0] of Read and as the first argument of
// CanJoinBlockEx and GetBlockIndexEx: 1 update scan, 2 device read for a
// client, 3 write.  A driver may block differently per kind (for example
// larger blocks for scans).
//
// Connection.  Connect(1) opens the link; exactly S_OK means connected, any
// other result is retried every 2000 ms on the server's connect thread, so
// Connect may block for a while.  Connect(0) closes it.  IsConnected is asked
// before every device read, write and scan: while it reports 0 nothing is
// read from or written to the device.  Keep it cheap.
//
// Threading.  The server calls every method from many threads of the
// multithreaded apartment, without marshalling: client threads (synchronous
// I/O, item management, configuration), one update thread per group (scans,
// kind 1), one asynchronous worker per group (kinds 2 and 3) and the
// connect thread (Connect, IsConnected).  Calls from these threads overlap
// freely, for different groups and partly for the same group, so the driver
// guards its own state.  Register the class with ThreadingModel "Both" or
// "Free".  Fire IDriverEvents without holding a driver lock: the sink may
// call back into the server, which may call the driver.  No C++ exception
// may leave any method.
//
// Registering.  DllRegisterServer writes, under HKEY_CLASSES_ROOT:
//   CLSID\{clsid}                          default value: a description
//   CLSID\{clsid}\InprocServer32           default: full path of the .so;
//                                          ThreadingModel = "Both"
//   CLSID\{clsid}\ProgID                   default: "Maker.Driver.1"
//   CLSID\{clsid}\VersionIndependentProgID default: "Maker.Driver"
//   CLSID\{clsid}\UserName                 default: the display name shown to
//                                          configuration tools (shorter than
//                                          TESSEL_DRIVER_USERNAME_MAX)
//   CLSID\{clsid}\Implemented Categories\{CATID_TesselDrivers}   (key only)
//   Maker.Driver.1\CLSID, Maker.Driver\CLSID   default: {clsid}
// The category entry can also be made with ICatRegister::
// RegisterClassImplCategories on CLSID_StdComponentCategoriesMgr.  Do not list
// Required Categories other than CATID_TesselDrivers: the server looks for
// classes that implement the driver category and require nothing else.
// `tessel register libmydriver.so` calls DllRegisterServer.  Configuration
// tools list drivers by display name (IServerAdmin::GetInstalledDrivers, or
// the ProgID when there is no UserName) and load them by ProgID.
#pragma once

#include "tessel/com/oleauto.h"
#include "tessel/com/unknwn.h"

// --------------------------------------------------------------------------
// Identifiers
// --------------------------------------------------------------------------

// clang-format off
// {5EF1419B-8980-4ECD-85C0-980C8FD8171A}
TESSEL_DEFINE_GUID(IID_IDriver, 0x5EF1419B, 0x8980, 0x4ECD, 0x85, 0xC0, 0x98, 0x0C, 0x8F, 0xD8, 0x17, 0x1A);
// {B0591C54-AFB0-4367-BCD5-ABE267DFCA42}
TESSEL_DEFINE_GUID(IID_IDriver2, 0xB0591C54, 0xAFB0, 0x4367, 0xBC, 0xD5, 0xAB, 0xE2, 0x67, 0xDF, 0xCA, 0x42);
// {E168C59A-61B5-48C4-A3F2-E5AA5CB3208E}
TESSEL_DEFINE_GUID(IID_IDriver3, 0xE168C59A, 0x61B5, 0x48C4, 0xA3, 0xF2, 0xE5, 0xAA, 0x5C, 0xB3, 0x20, 0x8E);
// {B7B7D158-57C5-4551-9E2C-499E97647E71}
TESSEL_DEFINE_GUID(IID_IDriver4, 0xB7B7D158, 0x57C5, 0x4551, 0x9E, 0x2C, 0x49, 0x9E, 0x97, 0x64, 0x7E, 0x71);
// {0A81795E-79E4-4A9A-AF59-5E691B33BFBB}
TESSEL_DEFINE_GUID(IID_IDriverItemActivation, 0x0A81795E, 0x79E4, 0x4A9A, 0xAF, 0x59, 0x5E, 0x69, 0x1B, 0x33, 0xBF, 0xBB);
// {176B6B74-8C7D-42B6-83B3-5ED00D1CE79E}
TESSEL_DEFINE_GUID(IID_IDriverItemsActivation, 0x176B6B74, 0x8C7D, 0x42B6, 0x83, 0xB3, 0x5E, 0xD0, 0x0D, 0x1C, 0xE7, 0x9E);
// {BB9FD1DD-8095-447E-98C0-438431F07AFA}
TESSEL_DEFINE_GUID(IID_IDriverSettings, 0xBB9FD1DD, 0x8095, 0x447E, 0x98, 0xC0, 0x43, 0x84, 0x31, 0xF0, 0x7A, 0xFA);
// {1ACB57F6-C880-4FFF-AFE7-DADE41681FD1}
TESSEL_DEFINE_GUID(IID_IDriverSettingList, 0x1ACB57F6, 0xC880, 0x4FFF, 0xAF, 0xE7, 0xDA, 0xDE, 0x41, 0x68, 0x1F, 0xD1);
// {0FA826EF-A7DD-4DD8-ABCE-D6FE827F7DAD}
TESSEL_DEFINE_GUID(IID_IDriverSetting, 0x0FA826EF, 0xA7DD, 0x4DD8, 0xAB, 0xCE, 0xD6, 0xFE, 0x82, 0x7F, 0x7D, 0xAD);
// {9C5E8C58-DE0B-42A4-AA85-D0C32A8BDB43}
TESSEL_DEFINE_GUID(IID_IDriverOptions, 0x9C5E8C58, 0xDE0B, 0x42A4, 0xAA, 0x85, 0xD0, 0xC3, 0x2A, 0x8B, 0xDB, 0x43);
// {55E79E14-11CB-417F-9059-D164D5588B71}
TESSEL_DEFINE_GUID(IID_IDriverEvents, 0x55E79E14, 0x11CB, 0x417F, 0x90, 0x59, 0xD1, 0x64, 0xD5, 0x58, 0x8B, 0x71);
// {EE253BF4-7171-4B5B-B3B6-334D7A5FC512}
TESSEL_DEFINE_GUID(IID_IDriverSubstitute, 0xEE253BF4, 0x7171, 0x4B5B, 0xB3, 0xB6, 0x33, 0x4D, 0x7A, 0x5F, 0xC5, 0x12);
// {EF6537C8-882D-46F3-AD52-5C6ED45379CE}
TESSEL_DEFINE_GUID(IID_IDriverItemProperties, 0xEF6537C8, 0x882D, 0x46F3, 0xAD, 0x52, 0x5C, 0x6E, 0xD4, 0x53, 0x79, 0xCE);
// {E1CDEE60-B31B-45F8-96BD-8BE799540162}
TESSEL_DEFINE_GUID(IID_IDriverWriteVQT, 0xE1CDEE60, 0xB31B, 0x45F8, 0x96, 0xBD, 0x8B, 0xE7, 0x99, 0x54, 0x01, 0x62);
// {EEFEBDC3-A91E-42C6-8A77-FB777B4297BE}
TESSEL_DEFINE_GUID(IID_IDriverItemAccess, 0xEEFEBDC3, 0xA91E, 0x42C6, 0x8A, 0x77, 0xFB, 0x77, 0x7B, 0x42, 0x97, 0xBE);
// {EB00B7AD-7C7B-494C-B001-0A85EC796788}
TESSEL_DEFINE_GUID(IID_IDriverBlockPlan, 0xEB00B7AD, 0x7C7B, 0x494C, 0xB0, 0x01, 0x0A, 0x85, 0xEC, 0x79, 0x67, 0x88);
// clang-format on

// The companion component that can stand in for the loaded driver.
// clang-format off
// {9F70D63A-E819-4C9C-ABDB-C9DD2CCC1E9C}
TESSEL_DEFINE_GUID(CLSID_TesselDriverSubstitute, 0x9F70D63A, 0xE819, 0x4C9C, 0xAB, 0xDB, 0xC9, 0xDD, 0x2C, 0xCC, 0x1E, 0x9C);
// clang-format on

// The component category every driver class implements.
// clang-format off
// {97ADDAAA-07D5-4E60-8D8C-5641406F62CD}
TESSEL_DEFINE_GUID(CATID_TesselDrivers, 0x97ADDAAA, 0x07D5, 0x4E60, 0x8D, 0x8C, 0x56, 0x41, 0x40, 0x6F, 0x62, 0xCD);
// clang-format on

// Subkey of HKEY_CLASSES_ROOT\CLSID\{clsid} whose default value is the
// driver's display name, and the size of the buffer it is read into
// (characters, terminator included).
inline constexpr OLECHAR TESSEL_DRIVER_USERNAME_KEY[] = u"UserName";
#define TESSEL_DRIVER_USERNAME_MAX 260

// Operation kinds.
#define TESSEL_DRIVER_OP_SCAN 1   // update scan of a group
#define TESSEL_DRIVER_OP_READ 2   // device read for a client
#define TESSEL_DRIVER_OP_WRITE 3  // write

// --------------------------------------------------------------------------
// Interfaces.  The number before each method is its vtable position
// (IUnknown = 0..2).  ReservedN methods keep the positions of the contract;
// the server never calls them: implement them as `return E_NOTIMPL;`.
// --------------------------------------------------------------------------

// The required driver interface.
struct IDriver : IUnknown {
    // 3: name (e.g. "SimDriver") and info (a version text); both BSTRs become
    // the caller's.  The name heads the browse tree; both head the
    // configuration text.
    virtual HRESULT STDMETHODCALLTYPE GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;  // 4
    // 5: *plConnected nonzero while the link is up.
    virtual HRESULT STDMETHODCALLTYPE IsConnected(LONG* plConnected) = 0;
    // 6: 1 connects (exactly S_OK means connected), 0 disconnects.
    virtual HRESULT STDMETHODCALLTYPE Connect(LONG lConnect) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;  // 7
    // 8: suggested item IDs for browsing: *pvItemIDs = VT_ARRAY | VT_BSTR, a
    // one-dimensional SAFEARRAY that becomes the caller's; *plCount = its
    // number of elements.
    virtual HRESULT STDMETHODCALLTYPE GetItemIDs(VARIANT* pvItemIDs, LONG* plCount) = 0;
    // 9: frees a handle from AddItem (0: ignore).
    virtual HRESULT STDMETHODCALLTYPE RemoveItem(DWORD hItem) = 0;
    // 10: *pnOrder = -1, 0 or +1: device order of hItemA against hItemB.
    virtual HRESULT STDMETHODCALLTYPE CompareItems(DWORD hItemA, DWORD hItemB, SHORT* pnOrder) = 0;
    // 11: *plStop = 0 when hNext joins the block of hFirst; *pnCount = the
    // number of values from hFirst through hNext.
    virtual HRESULT STDMETHODCALLTYPE CanJoinBlock(DWORD hFirst, DWORD hNext, LONG* plStop,
                                                   SHORT* pnCount) = 0;
    // 12: reads dwCount values starting at hFirst (see the header comment).
    virtual HRESULT STDMETHODCALLTYPE Read(DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                                           DWORD* pErrors) = 0;
    // 13: writes dwCount values starting at hFirst; pErrors zeroed on entry.
    virtual HRESULT STDMETHODCALLTYPE Write(DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                                            DWORD* pErrors) = 0;
    // 14: changes the item's canonical type to *pvtType.  Accepted when the
    // call succeeds and leaves *pvtType unchanged.
    virtual HRESULT STDMETHODCALLTYPE SetItemType(DWORD hItem, VARTYPE* pvtType) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved15() = 0;  // 15
    virtual HRESULT STDMETHODCALLTYPE Reserved16() = 0;  // 16
    // 17: registers an item.  bstrAddress is the item ID (the name part of
    // an array ID "name{count}suffix").  *pvtType in: the requested type
    // (VT_EMPTY: no preference; with VT_ARRAY for array IDs); out: the
    // canonical type.  wCount: the element count of an array ID, else a size
    // hint (may be 0).  Success makes the item valid; a failure means the ID
    // is not the driver's.
    virtual HRESULT STDMETHODCALLTYPE AddItem(BSTR bstrAddress, VARTYPE* pvtType, DWORD* phItem,
                                              WORD wCount) = 0;
};
TESSEL_INTERFACE_IID(IDriver, IID_IDriver);

// Block index queries.
struct IDriver2 : IDriver {
    virtual HRESULT STDMETHODCALLTYPE Reserved18() = 0;  // 18
    // 19: *plIndex = zero-based place of hItem's value in the block headed by
    // hFirst.
    virtual HRESULT STDMETHODCALLTYPE GetBlockIndex(DWORD hItem, DWORD hFirst, LONG* plIndex) = 0;
};
TESSEL_INTERFACE_IID(IDriver2, IID_IDriver2);

// Block queries that know the operation kind; preferred over CanJoinBlock
// and GetBlockIndex when offered.
struct IDriver3 : IDriver2 {
    virtual HRESULT STDMETHODCALLTYPE Reserved20() = 0;  // 20
    virtual HRESULT STDMETHODCALLTYPE Reserved21() = 0;  // 21
    virtual HRESULT STDMETHODCALLTYPE Reserved22() = 0;  // 22
    virtual HRESULT STDMETHODCALLTYPE Reserved23() = 0;  // 23
    virtual HRESULT STDMETHODCALLTYPE Reserved24() = 0;  // 24
    virtual HRESULT STDMETHODCALLTYPE Reserved25() = 0;  // 25
    virtual HRESULT STDMETHODCALLTYPE Reserved26() = 0;  // 26
    virtual HRESULT STDMETHODCALLTYPE Reserved27() = 0;  // 27
    virtual HRESULT STDMETHODCALLTYPE Reserved28() = 0;  // 28
    // 29: CanJoinBlock for operation kind lKind (1, 2 or 3).
    virtual HRESULT STDMETHODCALLTYPE CanJoinBlockEx(LONG lKind, DWORD hFirst, DWORD hNext,
                                                     LONG* plStop, SHORT* pnCount) = 0;
    // 30: GetBlockIndex for operation kind lKind.
    virtual HRESULT STDMETHODCALLTYPE GetBlockIndexEx(LONG lKind, DWORD hItem, DWORD hFirst,
                                                      LONG* plIndex) = 0;
};
TESSEL_INTERFACE_IID(IDriver3, IID_IDriver3);

// Scan preparation.
struct IDriver4 : IDriver3 {
    // 31: called at the start of every update scan; a failure skips that
    // scan (and the server rebuilds its list of active items).
    virtual HRESULT STDMETHODCALLTYPE PrepareScan() = 0;
};
TESSEL_INTERFACE_IID(IDriver4, IID_IDriver4);

// Told when a client activates or deactivates an item.  When both
// activation interfaces are offered, the server uses IDriverItemsActivation.
struct IDriverItemActivation : IUnknown {
    // 3
    virtual HRESULT STDMETHODCALLTYPE SetItemActive(DWORD hItem, BOOL bActive) = 0;
};
TESSEL_INTERFACE_IID(IDriverItemActivation, IID_IDriverItemActivation);

struct IDriverItemsActivation : IUnknown {
    // 3: one call per client request; phItems may contain 0 (ignore it).
    virtual HRESULT STDMETHODCALLTYPE SetItemsActive(DWORD* phItems, DWORD dwCount,
                                                     BOOL bActive) = 0;
};
TESSEL_INTERFACE_IID(IDriverItemsActivation, IID_IDriverItemsActivation);

struct IDriverSetting;
struct IDriverSettingList;

// Driver settings: numbered values (setting 0 is reached by clients as
// "@SystemVariable@Index0") and named settings, which clients add as items
// under the setting's name.  Items whose address depends on a setting are
// registered again after a setting changed: RemoveItem(old handle),
// AddItem(same address), ItemRecreated(new handle).
struct IDriverSettings : IUnknown {
    // 3: S_OK when the item's address depends on a driver setting.
    virtual HRESULT STDMETHODCALLTYPE IsSettingDependent(DWORD hItem) = 0;
    // 4, 5: numbered settings.
    virtual HRESULT STDMETHODCALLTYPE SetSetting(WORD wSetting, VARIANT vValue) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSetting(WORD wSetting, VARIANT* pvValue) = 0;
    // 6: a setting-dependent item has been registered again under hItem.
    virtual HRESULT STDMETHODCALLTYPE ItemRecreated(DWORD hItem) = 0;
    // 7: the named settings; the list becomes the caller's reference.
    virtual HRESULT STDMETHODCALLTYPE GetSettingList(IDriverSettingList** ppList) = 0;
};
TESSEL_INTERFACE_IID(IDriverSettings, IID_IDriverSettings);

// The named settings, as a collection.
struct IDriverSettingList : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;  // 3
    // 4: vIndex is a VT_I4 number from 1 to Count or a VT_BSTR name.
    virtual HRESULT STDMETHODCALLTYPE Item(VARIANT vIndex, IDriverSetting** ppSetting) = 0;
    // 5
    virtual HRESULT STDMETHODCALLTYPE Count(LONG* plCount) = 0;
};
TESSEL_INTERFACE_IID(IDriverSettingList, IID_IDriverSettingList);

// One named setting.  Its value is a property of the IDispatch offered by the
// same object as IDriverSettings: the server reads it with
// DISPATCH_PROPERTYGET and writes it with DISPATCH_PROPERTYPUT on GetDispID,
// falling back to GetIDsOfNames(GetPropertyName).
struct IDriverSetting : IUnknown {
    // 3: name of the value's IDispatch property.
    virtual HRESULT STDMETHODCALLTYPE GetPropertyName(BSTR* pbstrName) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;  // 4
    // 5: the setting's name as clients use it (GetPropertyName when this
    // fails).
    virtual HRESULT STDMETHODCALLTYPE GetName(BSTR* pbstrName) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;  // 6
    // 7: OPC_READABLE and/or OPC_WRITEABLE.
    virtual HRESULT STDMETHODCALLTYPE GetAccessRights(DWORD* pdwAccessRights) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;  // 8
    // 9: DISPID of the value property.
    virtual HRESULT STDMETHODCALLTYPE GetDispID(DISPID* pDispID) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;  // 10
    virtual HRESULT STDMETHODCALLTYPE Reserved11() = 0;  // 11
    virtual HRESULT STDMETHODCALLTYPE Reserved12() = 0;  // 12
    // 13: the value's data type.
    virtual HRESULT STDMETHODCALLTYPE GetDataType(VARTYPE* pvtType) = 0;
};
TESSEL_INTERFACE_IID(IDriverSetting, IID_IDriverSetting);

// Options the server sets right after loading the driver:
// BeginOptions(1), then SetOption(u"SupportModem", VT_BOOL VARIANT_FALSE).
// Results are ignored.
struct IDriverOptions : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;  // 3
    // 4
    virtual HRESULT STDMETHODCALLTYPE BeginOptions(LONG lMode) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;  // 5
    // 6
    virtual HRESULT STDMETHODCALLTYPE SetOption(BSTR bstrName, VARIANT vValue) = 0;
};
TESSEL_INTERFACE_IID(IDriverOptions, IID_IDriverOptions);

// Outgoing interface of a driver, implemented by the server and advised on
// the driver's IConnectionPointContainer.  The server passes code and text
// unchanged to the IServerEvents sinks of its clients.
struct IDriverEvents : IUnknown {
    // 3: bstrText stays the driver's; it must live for the call.
    virtual HRESULT STDMETHODCALLTYPE OnDriverEvent(LONG lCode, BSTR bstrText) = 0;
};
TESSEL_INTERFACE_IID(IDriverEvents, IID_IDriverEvents);

// The companion component (CLSID_TesselDriverSubstitute) that can stand in
// for the loaded driver.  Every server object tries to create one with
// CoCreateInstance(CLSID_TesselDriverSubstitute, nullptr, 0x17,
// IID_IDriverSubstitute); without it the substitution operations of
// IServerAdmin fail with E_FAIL and everything else works.  The same object
// must answer QueryInterface for IDriver: while it stands in, the server
// uses that IDriver instead of the loaded driver's.
struct IDriverSubstitute : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;  // 3
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;  // 4
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;  // 5
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;  // 6
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;  // 7
    // 8: after every load attempt: the loaded driver, or null.
    virtual HRESULT STDMETHODCALLTYPE BindDriver(IDriver* pDriver) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;   // 9
    virtual HRESULT STDMETHODCALLTYPE Reserved10() = 0;  // 10
    // 11: *plUsage > 0 while the companion is in use.
    virtual HRESULT STDMETHODCALLTYPE GetUsage(LONG* plUsage) = 0;
    // 12: nonzero when the companion takes over, 0 when it hands back.
    virtual HRESULT STDMETHODCALLTYPE SetActive(SHORT nActive) = 0;
};
TESSEL_INTERFACE_IID(IDriverSubstitute, IID_IDriverSubstitute);

// Optional: properties of an item beyond the ones the server gives itself
// (IOPCBrowse::GetProperties and Browse; tessel/opcda3.h).  The server asks
// by item ID, without registering the item, and uses only the standard IDs
// 7 (EU type), 8 (EU info) and 100..108 (EU units .. time zone); any other
// ID the driver lists is ignored.  Called from client threads, no server
// lock held.
struct IDriverItemProperties : IUnknown {
    // 3: *pvIDs = VT_ARRAY | VT_I4 (one dimension, becomes the caller's) of
    // the property IDs the driver gives for the item, or VT_EMPTY for none.
    // A failure means the driver has none for the ID.
    virtual HRESULT STDMETHODCALLTYPE GetItemPropertyIDs(BSTR bstrItemID, VARIANT* pvIDs) = 0;
    // 4: the value of one of them into *pvValue (empty on entry, becomes the
    // caller's): 7 as VT_I4 (0 none, 1 analog, 2 enumerated), 8 as
    // VT_ARRAY | VT_R8 {low, high} for analog or VT_ARRAY | VT_BSTR for
    // enumerated items, 100..108 as the standard types (tessel/opcda3.h).
    virtual HRESULT STDMETHODCALLTYPE GetItemProperty(BSTR bstrItemID, DWORD dwPropertyID,
                                                      VARIANT* pvValue) = 0;
};
TESSEL_INTERFACE_IID(IDriverItemProperties, IID_IDriverItemProperties);

// Flags of IDriverWriteVQT::WriteVQT: which parts besides the value to write.
#define TESSEL_DRIVER_VQT_QUALITY 0x1
#define TESSEL_DRIVER_VQT_TIMESTAMP 0x2

// Optional: writes that carry a quality and/or a timestamp (IOPCItemIO::
// WriteVQT).  Without it the server refuses such writes with
// OPC_E_NOTSUPPORTED and writes nothing for them.  Called from client
// threads, no server lock held.
struct IDriverWriteVQT : IUnknown {
    // 3: writes the value of the item registered under hItem together with
    // the parts dwFlags names (TESSEL_DRIVER_VQT_*), all of them or none.
    // The value is already converted to the canonical type.  S_OK; a
    // combination the driver cannot write: OPC_E_NOTSUPPORTED (0xC0040406)
    // with nothing written; any other failure as a Write value error.
    virtual HRESULT STDMETHODCALLTYPE WriteVQT(DWORD hItem, VARIANT* pValue, DWORD dwFlags,
                                               WORD wQuality, FILETIME ftTimeStamp) = 0;
};
TESSEL_INTERFACE_IID(IDriverWriteVQT, IID_IDriverWriteVQT);

// Optional: the access rights of a registered item.  Without it, or when
// the call fails, every item is readable and writable.  Asked right after
// the AddItem of an item a client adds, validates or queries properties
// of, and after an item's registration with a newly loaded driver (not
// after the registrations again of setting-dependent items: their rights
// must not depend on the setting).  From client threads with no server
// lock held, except after a newly loaded driver's registrations, which run
// under the server's and the group's locks as their AddItem calls do.  The server reports the
// rights (item results, item attributes, item property 5) and refuses writes of an item without
// OPC_WRITEABLE with OPC_E_BADRIGHTS before any driver call; reads are not refused.
struct IDriverItemAccess : IUnknown {
    // 3: *pdwAccessRights = OPC_READABLE (1) and/or OPC_WRITEABLE (2) for
    // the item registered under hItem; other bits are ignored.
    virtual HRESULT STDMETHODCALLTYPE GetItemAccessRights(DWORD hItem, DWORD* pdwAccessRights) = 0;
};
TESSEL_INTERFACE_IID(IDriverItemAccess, IID_IDriverItemAccess);

// Optional: the driver's promise that its block answers can be kept.  The
// number it gives names the state its answers of CanJoinBlock(Ex) and
// GetBlockIndex(Ex) come from: while it gives the same number, the same
// questions about the same handles (registered all along) get the same
// answers, results and out values alike.  It gives another number after
// anything that may change one of those answers has taken effect: a
// setting such as a block size or a gap rule, a reconnect that plans its
// blocks anew, and a registration or removal of any item when the answers
// for other handles depend on which items are registered.  A number goes
// only forward (wrapping at 2^32); reusing an old one is a broken promise.
//
// The server asks once per update scan, before any block question of that
// scan.  A scan that asked every block question and read every value
// cleanly leaves its answers as the group's block plan, made under the
// number asked before it; a later scan that gets the same number reads by
// that plan without asking the block questions again.  Any other number, a
// failed call, a rebuilt item list (items added, removed, activated or
// retyped, a driver setting changed through the server, a failed
// PrepareScan or block question) or a scan that read any failure (a block,
// a value, a position outside its block) makes the next scan ask every
// question again.  So a change must be visible to the answers before the
// number moves: a scan that read the new number asks after the change.
// Device reads and writes for clients, and the samples of items with a
// sampling rate of their own, ask every time.  Without the interface every
// update scan asks every question.  Called from the groups' update threads
// with no server lock held; keep it cheap (one atomic load).
struct IDriverBlockPlan : IUnknown {
    // 3: *pdwGeneration = the current block generation.
    virtual HRESULT STDMETHODCALLTYPE GetBlockGeneration(DWORD* pdwGeneration) = 0;
};
TESSEL_INTERFACE_IID(IDriverBlockPlan, IID_IDriverBlockPlan);
