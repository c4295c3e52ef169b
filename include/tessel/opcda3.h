// OPC Data Access 3.0 additions: the server object's IOPCBrowse and
// IOPCItemIO, the group's IOPCSyncIO2, IOPCAsyncIO3, IOPCGroupStateMgt2,
// IOPCItemDeadbandMgt and IOPCItemSamplingMgt, their structures, enums,
// constants and codes, with the standard IIDs and method orders.
//
// A standalone header: it includes tessel/opcda.h and tessel/opcerror.h,
// which stay the OPC DA 1.0a/2.05a contract, so a client of 2.0 only never
// sees these names.  Include this header instead of (or beside) them:
//
//     #include <tessel/opcda3.h>
//     tessel::ComPtr<IOPCBrowse> browse = server.As<IOPCBrowse>();
//
// The structures keep natural alignment (never packed): their LP64 sizes and
// offsets are checked below.  FILETIME stays two DWORDs (alignment 4), which
// is what puts OPCITEMVQT::ftTimeStamp at offset 40.  Reserved fields are 0 on
// output and ignored on input.  Memory: every out-array, every string inside
// OPCITEMPROPERTY / OPCBROWSEELEMENT and every pItemProperties array is task
// memory (CoTaskMemAlloc) that becomes the caller's; VARIANTs inside are
// cleared with VariantClear before the array is freed.
//
// How Tessel's server object answers (the choices where the standard leaves
// room are marked "choice"):
//
// IOPCBrowse::Browse
//   - The tree: "" is the root; it holds one branch, the driver's name
//     ("Driver" without a driver), whose item ID is that name.  The driver
//     branch holds the branches "Hints" (item ID "<driver>/Hints": the item
//     IDs the driver suggests) and "Used" ("<driver>/Used": the item IDs of
//     this server's groups, each once, at most 5,000 of one group as in the
//     2.0 list); without a driver it holds one hint element
//     "Driver not loaded!" (ISITEM with a null szItemID).  Leaves are item
//     IDs as they stand (szName = szItemID).  Branch IDs are matched without
//     letter case, as the 2.0 browse positions are.  (choice)
//   - An ID that is no branch: OPC_E_UNKNOWNITEMID (items have no children to
//     browse; choice).  A null szItemID is the root.
//   - Continuation points are opaque server-made strings.  The first call of
//     a browse makes a snapshot of the filtered elements; a call that cannot
//     return all of them (dwMaxElementsReturned, 0 = no limit) returns a new
//     continuation point and *pbMoreElements = FALSE (the server supports
//     continuation points).  A continuation point stays valid across calls
//     until its last page was returned; repeating one returns the same page
//     again.  The server object keeps at most TESSEL_BROWSE_CONTINUATIONS (64)
//     pending browses; beyond that the oldest is dropped.  An unknown,
//     dropped, malformed or finished continuation point, or one passed with a
//     different szItemID, browse filter or element name filter than the call
//     that made it: OPC_E_INVALIDCONTINUATIONPOINT, and the client's string
//     is left as it was.  (choice: a mismatch is refused, not re-run)
//   - dwBrowseFilter: ALL, BRANCHES (elements with OPC_BROWSE_HASCHILDREN),
//     ITEMS (elements with OPC_BROWSE_ISITEM); another value: E_INVALIDARG.
//   - szElementNameFilter: a pattern on szName: ? one character, * any run,
//     # one digit, [list] one character of the list (ranges a-z allowed),
//     [!list] one character not in it; anything else matches itself; letter
//     case counts.  A "[" without its "]": OPC_E_INVALIDFILTER.  Empty or
//     null: no filter.  szVendorFilter is ignored.
//   - bReturnAllProperties: every property of each item element; else the
//     dwPropertyCount listed ones (none for 0).  Branches and hints carry no
//     properties.  bReturnPropertyValues FALSE: vValue VT_EMPTY.
//   - S_OK, also with no elements.  A null pszContinuationPoint,
//     pbMoreElements, pdwCount or ppBrowseElements, or a property count with
//     null IDs: E_POINTER (the out pointers given are cleared first).
//
// IOPCBrowse::GetProperties
//   - One OPCITEMPROPERTIES per item ID, in input order; an unknown or
//     invalid ID has its hrErrorID (OPC_E_UNKNOWNITEMID / OPC_E_INVALIDITEMID,
//     null IDs OPC_E_INVALIDITEMID) and no properties.  dwPropertyCount 0:
//     every property of the item.  Else one OPCITEMPROPERTY per requested ID,
//     in the requested order; an ID the item lacks keeps its place with
//     hrErrorID OPC_E_INVALID_PID, vtDataType VT_EMPTY and no description,
//     and the item's hrErrorID is then S_FALSE.  The method answers S_OK when
//     every item and property is S_OK, else S_FALSE; dwItemCount 0:
//     E_INVALIDARG; null arrays: E_POINTER.  bReturnPropertyValues FALSE:
//     types and descriptions only, every vValue VT_EMPTY.
//   - The properties: 1 canonical type, 2 value, 3 quality, 4 timestamp
//     (values read as IOPCItemIO::Read with MaxAge 0xFFFFFFFF reads: a good
//     cached value of a group when there is one, else the device), 5 access
//     rights; then 7 EU type, 8 EU info and 100..108 (101 description
//     included) only where the driver gives them (IDriverItemProperties in
//     tessel/driver.h).  6 (scan rate) is not offered: items have no rate of
//     their own outside groups.  The value property lists the item's
//     canonical type (the 2.0 IOPCItemProperties keeps its fixed set of six
//     and its VT_R8).  OPCITEMPROPERTY::szItemID is null: no property is an
//     item of its own.  (choice)
//
// IOPCItemIO
//   - Read: per item, MaxAge 0 reads the device; any other MaxAge takes the
//     value of an active item of an active group of this server with the
//     same item ID (compared exactly) when its cache timestamp is at most
//     MaxAge ms old (0xFFFFFFFF: any age) and its quality is GOOD, and reads
//     the device otherwise, also when no group caches the item (choice: a
//     cached value that is not good, or none yet, is no cache).  Values come in the item's
//     canonical type.  A failed item: VT_EMPTY, quality BAD, timestamp 0,
//     its error.  No group or cache is started or changed for the read.
//   - WriteVQT: entries with only a value are written as IOPCSyncIO::Write
//     writes.  An entry with bQualitySpecified or bTimeStampSpecified goes to
//     the driver's IDriverWriteVQT when it offers one (the driver then writes
//     all parts or nothing); otherwise it gets OPC_E_NOTSUPPORTED and nothing
//     is written for it.  wQuality and ftTimeStamp are not looked at when
//     their flag is FALSE; reserved fields are ignored.  Such an entry's
//     other errors: OPC_E_UNKNOWNITEMID (the driver refuses the ID),
//     OPC_E_NOTSUPPORTED (a system variable), OPC_E_BADRIGHTS,
//     TESSEL_E_DRV_NOTCONNECTED, OPC_E_BADTYPE (no conversion to the
//     canonical type).  A VT_EMPTY value is written like any other value
//     (the group write decides; no "quality only" write).
//   - Both make their items in one inactive internal group of the server
//     object that no client sees, and take them out of the group and the
//     driver again before returning: a call costs what a client's temporary
//     group would, without the group's creation.  Null item IDs:
//     OPC_E_INVALIDITEMID for that entry.  S_OK or S_FALSE (an entry failed);
//     dwCount 0: E_INVALIDARG; null arrays: E_POINTER.
//
// The group's IOPCSyncIO2, IOPCAsyncIO3, IOPCGroupStateMgt2,
// IOPCItemDeadbandMgt and IOPCItemSamplingMgt:
//
// IOPCSyncIO2 / IOPCAsyncIO3
//   - MaxAge, per entry: 0 reads the device; 0xFFFFFFFF reads the cache as
//     OPC_DS_CACHE does (an inactive item or group: quality OUT_OF_SERVICE);
//     any other value takes the cache when the group and the item are active
//     and the cached value is GOOD and at most MaxAge ms old, else the device
//     (choice: as IOPCItemIO, a cache that is not good is no cache).  A device
//     read stores its value in the cache as every device read of the group
//     does; nothing else about the item's caching changes.  Values come in
//     the item's requested type.  A failed entry of the synchronous read:
//     VT_EMPTY, quality BAD, timestamp 0, its error.
//   - WriteVQT: the IOPCItemIO rule above, on the group's items (value only:
//     as IOPCSyncIO::Write; quality and/or timestamp: IDriverWriteVQT or
//     OPC_E_NOTSUPPORTED, a system variable OPC_E_NOTSUPPORTED too), with
//     OPC_E_INVALIDHANDLE for handles of no item.
//   - RefreshMaxAge: an OnDataChange with the transaction id over every
//     active item; the device is scanned first (all active items) when any of
//     them has a cache that is not GOOD or older than MaxAge (0: always;
//     0xFFFFFFFF: never).  An inactive group: E_FAIL, as Refresh2.  (choice:
//     one scan for all, not per item)
//   - The asynchronous requests complete as the IOPCAsyncIO2 ones (the
//     client's transaction id is the cancel id for Cancel2; a list with an
//     unknown handle is refused whole with S_FALSE and its errors), and
//     answer CONNECT_E_NOCONNECTION when no IOPCDataCallback is advised
//     (choice; the 2.0 requests keep their behaviour).
//   - Null pointers, counts of 0 and removed groups as the 2.0 counterpart:
//     E_POINTER, S_OK with empty arrays, E_FAIL.
//
// IOPCGroupStateMgt2
//   - SetKeepAlive: 0 turns the keep-alive off; times below 10 ms become 10
//     with OPC_S_UNSUPPORTEDRATE (choice), every other time is granted as
//     asked (S_OK); the timer starts at the call.  GetKeepAlive: the time in
//     force, 0 for none.  A clone starts without one.
//   - With a keep-alive time T, every IOPCDataCallback sink gets an
//     OnDataChange of no items (transaction id 0, S_OK, S_OK, non-null empty
//     arrays) when no OnDataChange went to the sinks for T ms; the change
//     pass and refreshes restart the timer.  None while the group is inactive
//     or SetEnable(FALSE); the timer restarts when the subscription is back.
//
// IOPCItemDeadbandMgt
//   - Only items with an EU range can have a deadband: numeric, non-array
//     driver items that the driver's IDriverItemProperties reports analog
//     (EU type 1); any other item (and every item of a driver without
//     IDriverItemProperties) answers OPC_E_DEADBANDNOTSUPPORTED to Set, Get
//     and Clear.  (choice)
//   - Set: 0.0 .. 100.0 inclusive; outside or NaN: E_INVALIDARG for the
//     entry, nothing stored.  Get before Set and after Clear, and Clear of an
//     item without one: OPC_E_DEADBANDNOTSET.
//   - The update scan uses the item's deadband instead of the group's, with
//     the group's change rule (a new value outside old +- |old| x deadband /
//     100) for every numeric type, VT_R8 included (which the group's deadband
//     leaves reported at every scan).  (choice: the group's rule, not the EU
//     span)
//   - Unknown handles: OPC_E_INVALIDHANDLE; S_OK when every entry is S_OK,
//     else S_FALSE; count 0: S_OK with empty arrays.
//
// IOPCItemSamplingMgt
//   - An item's sampling rate sets how often the item is collected from the
//     device; callbacks keep the group's update rate.  Slower than the
//     update rate: the item is read only when its sample is due.  Faster:
//     it is read between updates as well, and its timestamp is that of its
//     last sample.
//   - SetItemSamplingRate: 0 (fastest) and rates below 10 ms become 10 ms;
//     a revised rate other than the requested one is OPC_S_UNSUPPORTEDRATE
//     (a success).  System variables follow the update rate: revised rate
//     = the group's update rate, OPC_S_UNSUPPORTEDRATE, nothing stored.
//     (choices)
//   - GetItemSamplingRate without a rate of the item's own, and
//     ClearItemSamplingRate of such an item: OPC_E_RATENOTSET.  Cleared, the
//     item follows the group's update rate.
//   - SetItemBufferEnable(TRUE): every change that a newer sample replaces
//     before an update delivered it is kept, up to 100 per item; the next
//     OnDataChange carries the kept values of the item, oldest first, then
//     its current one (one client handle, several entries).  A full buffer
//     drops its oldest value; the item's first entry of that OnDataChange
//     then has the error OPC_S_DATAQUEUEOVERFLOW.  Array items and system
//     variables: OPC_E_NOBUFFERING (choice).  Refreshes and reads report the
//     current value only; a clone starts without rates and buffering.
//   - Unknown handles, status codes, counts of 0, null pointers and removed
//     groups as IOPCItemDeadbandMgt (an OPC_S_UNSUPPORTEDRATE entry counts as
//     a success for S_OK).
#pragma once

#include "tessel/opcda.h"
#include "tessel/opcerror.h"

// --------------------------------------------------------------------------
// Identifiers
// --------------------------------------------------------------------------

// clang-format off
TESSEL_DEFINE_GUID(IID_IOPCBrowse, 0x39227004, 0xA18F, 0x4B57, 0x8B, 0x0A, 0x52, 0x35, 0x67, 0x0F, 0x44, 0x68);
TESSEL_DEFINE_GUID(IID_IOPCItemIO, 0x85C0B427, 0x2893, 0x4CBC, 0xBD, 0x78, 0xE5, 0xFC, 0x51, 0x46, 0xF0, 0x8F);
TESSEL_DEFINE_GUID(IID_IOPCSyncIO2, 0x730F5F0F, 0x55B1, 0x4C81, 0x9E, 0x18, 0xFF, 0x8A, 0x09, 0x04, 0xE1, 0xFA);
TESSEL_DEFINE_GUID(IID_IOPCAsyncIO3, 0x0967B97B, 0x36EF, 0x423E, 0xB6, 0xF8, 0x6B, 0xFF, 0x1E, 0x40, 0xD3, 0x9D);
TESSEL_DEFINE_GUID(IID_IOPCGroupStateMgt2, 0x8E368666, 0xD72E, 0x4F78, 0x87, 0xED, 0x64, 0x76, 0x11, 0xC6, 0x1C, 0x9F);
TESSEL_DEFINE_GUID(IID_IOPCItemDeadbandMgt, 0x5946DA93, 0x8B39, 0x4EC8, 0xAB, 0x3D, 0xAA, 0x73, 0xDF, 0x5B, 0xC8, 0x6F);
TESSEL_DEFINE_GUID(IID_IOPCItemSamplingMgt, 0x3E22D313, 0xF08B, 0x41A5, 0x86, 0xC8, 0x95, 0xE9, 0x5C, 0xB4, 0x9F, 0xFC);
// The component category of DA 3.0 servers (beside CATID_OPCDAServer10/20),
// and that of XML-DA servers for reference.
TESSEL_DEFINE_GUID(CATID_OPCDAServer30, 0xCC603642, 0x66D7, 0x48F1, 0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7);
TESSEL_DEFINE_GUID(CATID_XMLDAServer10, 0x3098EDA4, 0xA006, 0x48B2, 0xA2, 0x7F, 0x24, 0x74, 0x53, 0x95, 0x94, 0x08);
// clang-format on
#define IID_CATID_OPCDAServer30 CATID_OPCDAServer30
#define IID_CATID_XMLDAServer10 CATID_XMLDAServer10

// Category descriptions (ICatRegister).
inline constexpr OLECHAR OPC_CATEGORY_DESCRIPTION_DA10[] = u"OPC Data Access Servers Version 1.0";
inline constexpr OLECHAR OPC_CATEGORY_DESCRIPTION_DA20[] = u"OPC Data Access Servers Version 2.0";
inline constexpr OLECHAR OPC_CATEGORY_DESCRIPTION_DA30[] = u"OPC Data Access Servers Version 3.0";
inline constexpr OLECHAR OPC_CATEGORY_DESCRIPTION_XMLDA10[] =
    u"OPC XML Data Access Servers Version 1.0";

// --------------------------------------------------------------------------
// Enumerations and constants
// --------------------------------------------------------------------------

// IOPCBrowse::Browse dwBrowseFilter.
typedef enum tagOPCBROWSEFILTER : INT {
    OPC_BROWSE_FILTER_ALL = 1,
    OPC_BROWSE_FILTER_BRANCHES = 2,
    OPC_BROWSE_FILTER_ITEMS = 3,
} OPCBROWSEFILTER;
static_assert(sizeof(OPCBROWSEFILTER) == 4);

// OPCBROWSEELEMENT::dwFlagValue bits.
inline constexpr DWORD OPC_BROWSE_HASCHILDREN = 0x01;
inline constexpr DWORD OPC_BROWSE_ISITEM = 0x02;

// The server state DA 3.0 adds after OPC_STATUS_TEST.
inline constexpr OPCSERVERSTATE OPC_STATUS_COMM_FAULT = static_cast<OPCSERVERSTATE>(6);

// BAD quality, sub-status 8: the server has no first value for the item yet.
#define OPC_QUALITY_WAITING_FOR_INITIAL_DATA 0x20

// Property IDs as DA 3.0 publishes them (the 2.0 OPC_PROP_* of opcda.h are
// the same numbers, plus 7 and 8).
inline constexpr DWORD OPC_PROPERTY_DATATYPE = 1;
inline constexpr DWORD OPC_PROPERTY_VALUE = 2;
inline constexpr DWORD OPC_PROPERTY_QUALITY = 3;
inline constexpr DWORD OPC_PROPERTY_TIMESTAMP = 4;
inline constexpr DWORD OPC_PROPERTY_ACCESS_RIGHTS = 5;
inline constexpr DWORD OPC_PROPERTY_SCAN_RATE = 6;
inline constexpr DWORD OPC_PROPERTY_EU_TYPE = 7;  // VT_I4 holding an OPCEUTYPE
// EU info: analog VT_ARRAY|VT_R8 {low, high}; enumerated VT_ARRAY|VT_BSTR.
inline constexpr DWORD OPC_PROPERTY_EU_INFO = 8;
inline constexpr DWORD OPC_PROPERTY_EU_UNITS = 100;
inline constexpr DWORD OPC_PROPERTY_DESCRIPTION = 101;
inline constexpr DWORD OPC_PROPERTY_HIGH_EU = 102;
inline constexpr DWORD OPC_PROPERTY_LOW_EU = 103;
inline constexpr DWORD OPC_PROPERTY_HIGH_IR = 104;
inline constexpr DWORD OPC_PROPERTY_LOW_IR = 105;
inline constexpr DWORD OPC_PROPERTY_CLOSE_LABEL = 106;
inline constexpr DWORD OPC_PROPERTY_OPEN_LABEL = 107;
inline constexpr DWORD OPC_PROPERTY_TIMEZONE = 108;

inline constexpr OLECHAR OPC_PROPERTY_DESC_DATATYPE[] = u"Item Canonical Data Type";
inline constexpr OLECHAR OPC_PROPERTY_DESC_VALUE[] = u"Item Value";
inline constexpr OLECHAR OPC_PROPERTY_DESC_QUALITY[] = u"Item Quality";
inline constexpr OLECHAR OPC_PROPERTY_DESC_TIMESTAMP[] = u"Item Timestamp";
inline constexpr OLECHAR OPC_PROPERTY_DESC_ACCESS_RIGHTS[] = u"Item Access Rights";
inline constexpr OLECHAR OPC_PROPERTY_DESC_SCAN_RATE[] = u"Server Scan Rate";
inline constexpr OLECHAR OPC_PROPERTY_DESC_EU_TYPE[] = u"Item EU Type";
inline constexpr OLECHAR OPC_PROPERTY_DESC_EU_INFO[] = u"Item EU Info";
inline constexpr OLECHAR OPC_PROPERTY_DESC_EU_UNITS[] = u"EU Units";
inline constexpr OLECHAR OPC_PROPERTY_DESC_DESCRIPTION[] = u"Item Description";
inline constexpr OLECHAR OPC_PROPERTY_DESC_HIGH_EU[] = u"High EU";
inline constexpr OLECHAR OPC_PROPERTY_DESC_LOW_EU[] = u"Low EU";
inline constexpr OLECHAR OPC_PROPERTY_DESC_HIGH_IR[] = u"High Instrument Range";
inline constexpr OLECHAR OPC_PROPERTY_DESC_LOW_IR[] = u"Low Instrument Range";
inline constexpr OLECHAR OPC_PROPERTY_DESC_CLOSE_LABEL[] = u"Contact Close Label";
inline constexpr OLECHAR OPC_PROPERTY_DESC_OPEN_LABEL[] = u"Contact Open Label";
inline constexpr OLECHAR OPC_PROPERTY_DESC_TIMEZONE[] = u"Item Timezone";

// Complex-data type systems and behaviours, declared beside DA 3.0.
inline constexpr OLECHAR OPC_TYPE_SYSTEM_OPCBINARY[] = u"OPCBinary";
inline constexpr OLECHAR OPC_TYPE_SYSTEM_XMLSCHEMA[] = u"XMLSchema";
inline constexpr OLECHAR OPC_CONSISTENCY_WINDOW_UNKNOWN[] = u"Unknown";
inline constexpr OLECHAR OPC_CONSISTENCY_WINDOW_NOT_CONSISTENT[] = u"Not Consistent";
inline constexpr OLECHAR OPC_WRITE_BEHAVIOR_BEST_EFFORT[] = u"Best Effort";
inline constexpr OLECHAR OPC_WRITE_BEHAVIOR_ALL_OR_NOTHING[] = u"All or Nothing";

// Tessel: how many pending paged browses (continuation points) one server
// object keeps.
inline constexpr DWORD TESSEL_BROWSE_CONTINUATIONS = 64;

// --------------------------------------------------------------------------
// Codes (FACILITY_ITF, 0x0400 and up)
// --------------------------------------------------------------------------

// No item deadband has been set for the item.
#define OPC_E_DEADBANDNOTSET TESSEL_HR(0xC0040400)
// The item does not support a deadband.
#define OPC_E_DEADBANDNOTSUPPORTED TESSEL_HR(0xC0040401)
// The server cannot buffer values sampled faster than the update rate.
#define OPC_E_NOBUFFERING TESSEL_HR(0xC0040402)
// The continuation point is not valid.
#define OPC_E_INVALIDCONTINUATIONPOINT TESSEL_HR(0xC0040403)
// Some buffered changes were lost: the buffer was full.
#define OPC_S_DATAQUEUEOVERFLOW TESSEL_HR(0x00040404)
// No sampling rate has been set for the item.
#define OPC_E_RATENOTSET TESSEL_HR(0xC0040405)
// The server cannot write the combination of value, quality and timestamp;
// nothing was written for the item.
#define OPC_E_NOTSUPPORTED TESSEL_HR(0xC0040406)
// Complex data: the type description changed.
#define OPCCPX_E_TYPE_CHANGED TESSEL_HR(0xC0040407)
// Complex data: a filter item of that name exists.
#define OPCCPX_E_FILTER_DUPLICATE TESSEL_HR(0xC0040408)
// Complex data: the filter value is not valid.
#define OPCCPX_E_FILTER_INVALID TESSEL_HR(0xC0040409)
// Complex data: the filter failed on the source data.
#define OPCCPX_E_FILTER_ERROR TESSEL_HR(0xC004040A)
// Complex data: the filter excluded every field.
#define OPCCPX_S_FILTER_NO_DATA TESSEL_HR(0x0004040B)

// --------------------------------------------------------------------------
// Structures (LP64 sizes checked below)
// --------------------------------------------------------------------------

// A value to write with an optional quality and timestamp (WriteVQT).
typedef struct tagOPCITEMVQT {
    VARIANT vDataValue;
    BOOL bQualitySpecified;
    WORD wQuality;
    WORD wReserved;
    BOOL bTimeStampSpecified;
    DWORD dwReserved;
    FILETIME ftTimeStamp;
} OPCITEMVQT;

// One property of an item.
typedef struct tagOPCITEMPROPERTY {
    VARTYPE vtDataType;
    WORD wReserved;
    DWORD dwPropertyID;
    LPWSTR szItemID;
    LPWSTR szDescription;
    VARIANT vValue;
    HRESULT hrErrorID;
    DWORD dwReserved;
} OPCITEMPROPERTY;

// The properties of one item.
typedef struct tagOPCITEMPROPERTIES {
    HRESULT hrErrorID;
    DWORD dwNumProperties;
    OPCITEMPROPERTY* pItemProperties;
    DWORD dwReserved;
} OPCITEMPROPERTIES;

// One element of IOPCBrowse::Browse.
typedef struct tagOPCBROWSEELEMENT {
    LPWSTR szName;
    LPWSTR szItemID;
    DWORD dwFlagValue;
    DWORD dwReserved;
    OPCITEMPROPERTIES ItemProperties;
} OPCBROWSEELEMENT;

static_assert(sizeof(OPCITEMVQT) == 48 && alignof(OPCITEMVQT) == 8);
static_assert(offsetof(OPCITEMVQT, bQualitySpecified) == 24 &&
              offsetof(OPCITEMVQT, wQuality) == 28 && offsetof(OPCITEMVQT, wReserved) == 30 &&
              offsetof(OPCITEMVQT, bTimeStampSpecified) == 32 &&
              offsetof(OPCITEMVQT, dwReserved) == 36 && offsetof(OPCITEMVQT, ftTimeStamp) == 40);
static_assert(sizeof(OPCITEMPROPERTY) == 56 && alignof(OPCITEMPROPERTY) == 8);
static_assert(offsetof(OPCITEMPROPERTY, dwPropertyID) == 4 &&
              offsetof(OPCITEMPROPERTY, szItemID) == 8 &&
              offsetof(OPCITEMPROPERTY, szDescription) == 16 &&
              offsetof(OPCITEMPROPERTY, vValue) == 24 &&
              offsetof(OPCITEMPROPERTY, hrErrorID) == 48 &&
              offsetof(OPCITEMPROPERTY, dwReserved) == 52);
static_assert(sizeof(OPCITEMPROPERTIES) == 24 && alignof(OPCITEMPROPERTIES) == 8);
static_assert(offsetof(OPCITEMPROPERTIES, dwNumProperties) == 4 &&
              offsetof(OPCITEMPROPERTIES, pItemProperties) == 8 &&
              offsetof(OPCITEMPROPERTIES, dwReserved) == 16);
static_assert(sizeof(OPCBROWSEELEMENT) == 48 && alignof(OPCBROWSEELEMENT) == 8);
static_assert(offsetof(OPCBROWSEELEMENT, szItemID) == 8 &&
              offsetof(OPCBROWSEELEMENT, dwFlagValue) == 16 &&
              offsetof(OPCBROWSEELEMENT, dwReserved) == 20 &&
              offsetof(OPCBROWSEELEMENT, ItemProperties) == 24);

// --------------------------------------------------------------------------
// Server object interfaces
// --------------------------------------------------------------------------

// Browsing with properties, paged.
struct IOPCBrowse : IUnknown {
    // 3
    virtual HRESULT STDMETHODCALLTYPE GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs,
                                                    BOOL bReturnPropertyValues,
                                                    DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                                                    OPCITEMPROPERTIES** ppItemProperties) = 0;
    // 4: *pszContinuationPoint is in/out: the server frees the string it is
    // given and stores a new one (task memory) or null.
    virtual HRESULT STDMETHODCALLTYPE Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint,
                                             DWORD dwMaxElementsReturned,
                                             OPCBROWSEFILTER dwBrowseFilter,
                                             LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                                             BOOL bReturnAllProperties, BOOL bReturnPropertyValues,
                                             DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                                             BOOL* pbMoreElements, DWORD* pdwCount,
                                             OPCBROWSEELEMENT** ppBrowseElements) = 0;
};
TESSEL_INTERFACE_IID(IOPCBrowse, IID_IOPCBrowse);

// Reads and writes by item ID, without a group.
struct IOPCItemIO : IUnknown {
    // 3: pdwMaxAge[i] in milliseconds.
    virtual HRESULT STDMETHODCALLTYPE Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge,
                                           VARIANT** ppvValues, WORD** ppwQualities,
                                           FILETIME** ppftTimeStamps, HRESULT** ppErrors) = 0;
    // 4
    virtual HRESULT STDMETHODCALLTYPE WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs,
                                               OPCITEMVQT* pItemVQT, HRESULT** ppErrors) = 0;
};
TESSEL_INTERFACE_IID(IOPCItemIO, IID_IOPCItemIO);

// --------------------------------------------------------------------------
// Group interfaces
// --------------------------------------------------------------------------

// Synchronous reads with a MaxAge, and writes with quality and timestamp.
struct IOPCSyncIO2 : IOPCSyncIO {
    // 5
    virtual HRESULT STDMETHODCALLTYPE ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer,
                                                 DWORD* pdwMaxAge, VARIANT** ppvValues,
                                                 WORD** ppwQualities, FILETIME** ppftTimeStamps,
                                                 HRESULT** ppErrors) = 0;
    // 6
    virtual HRESULT STDMETHODCALLTYPE WriteVQT(DWORD dwCount, OPCHANDLE* phServer,
                                               OPCITEMVQT* pItemVQT, HRESULT** ppErrors) = 0;
};
TESSEL_INTERFACE_IID(IOPCSyncIO2, IID_IOPCSyncIO2);

// Asynchronous counterparts; completions through IOPCDataCallback.
struct IOPCAsyncIO3 : IOPCAsyncIO2 {
    // 9
    virtual HRESULT STDMETHODCALLTYPE ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer,
                                                 DWORD* pdwMaxAge, DWORD dwTransactionID,
                                                 DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    // 10
    virtual HRESULT STDMETHODCALLTYPE WriteVQT(DWORD dwCount, OPCHANDLE* phServer,
                                               OPCITEMVQT* pItemVQT, DWORD dwTransactionID,
                                               DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    // 11
    virtual HRESULT STDMETHODCALLTYPE RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID,
                                                    DWORD* pdwCancelID) = 0;
};
TESSEL_INTERFACE_IID(IOPCAsyncIO3, IID_IOPCAsyncIO3);

// Keep-alive callbacks of a subscription.
struct IOPCGroupStateMgt2 : IOPCGroupStateMgt {
    // 7
    virtual HRESULT STDMETHODCALLTYPE SetKeepAlive(DWORD dwKeepAliveTime,
                                                   DWORD* pdwRevisedKeepAliveTime) = 0;
    // 8
    virtual HRESULT STDMETHODCALLTYPE GetKeepAlive(DWORD* pdwKeepAliveTime) = 0;
};
TESSEL_INTERFACE_IID(IOPCGroupStateMgt2, IID_IOPCGroupStateMgt2);

// Percent deadbands of single items.
struct IOPCItemDeadbandMgt : IUnknown {
    // 3
    virtual HRESULT STDMETHODCALLTYPE SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                                      FLOAT* pPercentDeadband,
                                                      HRESULT** ppErrors) = 0;
    // 4
    virtual HRESULT STDMETHODCALLTYPE GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                                      FLOAT** ppPercentDeadband,
                                                      HRESULT** ppErrors) = 0;
    // 5
    virtual HRESULT STDMETHODCALLTYPE ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                                        HRESULT** ppErrors) = 0;
};
TESSEL_INTERFACE_IID(IOPCItemDeadbandMgt, IID_IOPCItemDeadbandMgt);

// Sampling rates and buffering of single items.
struct IOPCItemSamplingMgt : IUnknown {
    // 3
    virtual HRESULT STDMETHODCALLTYPE SetItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer,
                                                          DWORD* pdwRequestedSamplingRate,
                                                          DWORD** ppdwRevisedSamplingRate,
                                                          HRESULT** ppErrors) = 0;
    // 4
    virtual HRESULT STDMETHODCALLTYPE GetItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer,
                                                          DWORD** ppdwSamplingRate,
                                                          HRESULT** ppErrors) = 0;
    // 5
    virtual HRESULT STDMETHODCALLTYPE ClearItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer,
                                                            HRESULT** ppErrors) = 0;
    // 6
    virtual HRESULT STDMETHODCALLTYPE SetItemBufferEnable(DWORD dwCount, OPCHANDLE* phServer,
                                                          BOOL* pbEnable, HRESULT** ppErrors) = 0;
    // 7
    virtual HRESULT STDMETHODCALLTYPE GetItemBufferEnable(DWORD dwCount, OPCHANDLE* phServer,
                                                          BOOL** ppbEnable, HRESULT** ppErrors) = 0;
};
TESSEL_INTERFACE_IID(IOPCItemSamplingMgt, IID_IOPCItemSamplingMgt);
