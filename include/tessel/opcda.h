// OPC Data Access 1.0a / 2.05a: types, constants, structures and the custom
// interfaces that clients and servers use, with the standard IIDs, method
// orders and parameter lists.
//
// A client creates the server object (see tessel/server.h), asks it for
// IOPCServer, adds groups with AddGroup and works with the group interfaces
// (IOPCItemMgt, IOPCSyncIO, IOPCAsyncIO2 ...).  Everything is binary
// compatible with the published OPC DA headers under the type widths of
// tessel/com/types.h: enums are 32 bits, OPCHANDLE is a DWORD, strings are
// UTF-16 (LPWSTR = char16_t*).
//
// Memory rules of the standard: arrays and strings that a method hands out
// (ppErrors, ppItemValues, ppString ...) are allocated with CoTaskMemAlloc and
// become the caller's, who frees them with CoTaskMemFree (VARIANTs inside
// with VariantClear first).  Arrays passed into a callback belong to the
// server and live only for the call.
//
// The HRESULT codes of OPC live in tessel/opcerror.h.
#pragma once

#include "tessel/com/oleauto.h"
#include "tessel/com/unknwn.h"

// --------------------------------------------------------------------------
// Basic types and enumerations
// --------------------------------------------------------------------------

// A 32-bit handle chosen by one side (client or server) for a group or item.
typedef DWORD OPCHANDLE;

// Where a read takes its values from.
typedef enum tagOPCDATASOURCE : INT {
    OPC_DS_CACHE = 1,   // the group's last scanned value
    OPC_DS_DEVICE = 2,  // a fresh read from the device
} OPCDATASOURCE;

// What IOPCBrowseServerAddressSpace::BrowseOPCItemIDs returns.
typedef enum tagOPCBROWSETYPE : INT {
    OPC_BRANCH = 1,
    OPC_LEAF = 2,
    OPC_FLAT = 3,
} OPCBROWSETYPE;

// Shape of the address space (the spelling "HIERARCHIAL" is the standard's).
typedef enum tagOPCNAMESPACETYPE : INT {
    OPC_NS_HIERARCHIAL = 1,
    OPC_NS_FLAT = 2,
} OPCNAMESPACETYPE;

typedef enum tagOPCBROWSEDIRECTION : INT {
    OPC_BROWSE_UP = 1,
    OPC_BROWSE_DOWN = 2,
    OPC_BROWSE_TO = 3,
} OPCBROWSEDIRECTION;

// Engineering-unit information kind of OPCITEMATTRIBUTES.
typedef enum tagOPCEUTYPE : INT {
    OPC_NOENUM = 0,
    OPC_ANALOG = 1,
    OPC_ENUMERATED = 2,
} OPCEUTYPE;

// OPCSERVERSTATUS::dwServerState.
typedef enum tagOPCSERVERSTATE : INT {
    OPC_STATUS_RUNNING = 1,
    OPC_STATUS_FAILED = 2,
    OPC_STATUS_NOCONFIG = 3,
    OPC_STATUS_SUSPENDED = 4,
    OPC_STATUS_TEST = 5,
} OPCSERVERSTATE;

// IOPCServer::CreateGroupEnumerator scope.
typedef enum tagOPCENUMSCOPE : INT {
    OPC_ENUM_PRIVATE_CONNECTIONS = 1,
    OPC_ENUM_PUBLIC_CONNECTIONS = 2,
    OPC_ENUM_ALL_CONNECTIONS = 3,
    OPC_ENUM_PRIVATE = 4,
    OPC_ENUM_PUBLIC = 5,
    OPC_ENUM_ALL = 6,
} OPCENUMSCOPE;

static_assert(sizeof(OPCDATASOURCE) == 4 && sizeof(OPCSERVERSTATE) == 4 && sizeof(OPCEUTYPE) == 4 &&
              sizeof(OPCENUMSCOPE) == 4);

// Access rights (bit mask) of an item.
#define OPC_READABLE 0x1
#define OPC_WRITEABLE 0x2

// --------------------------------------------------------------------------
// Quality: the low byte of the 16-bit quality word is QQSSSSLL (quality,
// substatus, limit); the high byte is vendor-specific.
// --------------------------------------------------------------------------

#define OPC_QUALITY_MASK 0xC0
#define OPC_STATUS_MASK 0xFC
#define OPC_LIMIT_MASK 0x03

#define OPC_QUALITY_BAD 0x00
#define OPC_QUALITY_UNCERTAIN 0x40
#define OPC_QUALITY_GOOD 0xC0

// Substatus of BAD.
#define OPC_QUALITY_CONFIG_ERROR 0x04
#define OPC_QUALITY_NOT_CONNECTED 0x08
#define OPC_QUALITY_DEVICE_FAILURE 0x0C
#define OPC_QUALITY_SENSOR_FAILURE 0x10
#define OPC_QUALITY_LAST_KNOWN 0x14
#define OPC_QUALITY_COMM_FAILURE 0x18
#define OPC_QUALITY_OUT_OF_SERVICE 0x1C

// Substatus of UNCERTAIN.
#define OPC_QUALITY_LAST_USABLE 0x44
#define OPC_QUALITY_SENSOR_CAL 0x50
#define OPC_QUALITY_EGU_EXCEEDED 0x54
#define OPC_QUALITY_SUB_NORMAL 0x58

// Substatus of GOOD.
#define OPC_QUALITY_LOCAL_OVERRIDE 0xD8

// Limit bits.
#define OPC_LIMIT_OK 0x00
#define OPC_LIMIT_LOW 0x01
#define OPC_LIMIT_HIGH 0x02
#define OPC_LIMIT_CONST 0x03

// --------------------------------------------------------------------------
// Item property ids (IOPCItemProperties)
// --------------------------------------------------------------------------

// Fixed properties of every item.
#define OPC_PROP_CDT 1       // canonical data type (VT_I2)
#define OPC_PROP_VALUE 2     // item value
#define OPC_PROP_QUALITY 3   // item quality (VT_I2)
#define OPC_PROP_TIME 4      // item timestamp (VT_DATE)
#define OPC_PROP_RIGHTS 5    // access rights (VT_I4)
#define OPC_PROP_SCANRATE 6  // server scan rate (VT_R4)

// Recommended properties: engineering units and range.
#define OPC_PROP_UNIT 100
#define OPC_PROP_DESC 101
#define OPC_PROP_HIEU 102
#define OPC_PROP_LOEU 103
#define OPC_PROP_HIRANGE 104
#define OPC_PROP_LORANGE 105
#define OPC_PROP_CLOSE 106
#define OPC_PROP_OPEN 107
#define OPC_PROP_TIMEZONE 108

// Recommended properties: display.
#define OPC_PROP_DSP 200
#define OPC_PROP_FGC 201
#define OPC_PROP_BGC 202
#define OPC_PROP_BLINK 203
#define OPC_PROP_BMP 204
#define OPC_PROP_SND 205
#define OPC_PROP_HTML 206
#define OPC_PROP_AVI 207

// Recommended properties: alarms and events.
#define OPC_PROP_ALMSTAT 300
#define OPC_PROP_ALMHELP 301
#define OPC_PROP_ALMAREAS 302
#define OPC_PROP_ALMPRIMARYAREA 303
#define OPC_PROP_ALMCONDITION 304
#define OPC_PROP_ALMLIMIT 305
#define OPC_PROP_ALMDB 306
#define OPC_PROP_ALMHH 307
#define OPC_PROP_ALMH 308
#define OPC_PROP_ALML 309
#define OPC_PROP_ALMLL 310
#define OPC_PROP_ALMROC 311
#define OPC_PROP_ALMDEV 312

// --------------------------------------------------------------------------
// Structures (LP64 sizes checked below)
// --------------------------------------------------------------------------

// One item to add or validate (IOPCItemMgt::AddItems / ValidateItems).
typedef struct tagOPCITEMDEF {
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;
    WORD wReserved;
} OPCITEMDEF;

// Result of adding or validating one item.
typedef struct tagOPCITEMRESULT {
    OPCHANDLE hServer;
    VARTYPE vtCanonicalDataType;
    WORD wReserved;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
} OPCITEMRESULT;

// Value, quality and timestamp of one item (IOPCSyncIO::Read).
typedef struct tagOPCITEMSTATE {
    OPCHANDLE hClient;
    FILETIME ftTimeStamp;
    WORD wQuality;
    WORD wReserved;
    VARIANT vDataValue;
} OPCITEMSTATE;

// IOPCServer::GetStatus.  The record and szVendorInfo are task memory.
typedef struct tagOPCSERVERSTATUS {
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCSERVERSTATE dwServerState;
    DWORD dwGroupCount;
    DWORD dwBandWidth;
    WORD wMajorVersion;
    WORD wMinorVersion;
    WORD wBuildNumber;
    WORD wReserved;
    LPWSTR szVendorInfo;
} OPCSERVERSTATUS;

// One element of IEnumOPCItemAttributes::Next.
typedef struct tagOPCITEMATTRIBUTES {
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    OPCHANDLE hServer;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;
    VARTYPE vtCanonicalDataType;
    OPCEUTYPE dwEUType;
    VARIANT vEUInfo;
} OPCITEMATTRIBUTES;

static_assert(sizeof(OPCITEMDEF) == 48 && offsetof(OPCITEMDEF, pBlob) == 32 &&
              offsetof(OPCITEMDEF, vtRequestedDataType) == 40);
static_assert(sizeof(OPCITEMRESULT) == 24 && offsetof(OPCITEMRESULT, pBlob) == 16);
static_assert(sizeof(OPCITEMSTATE) == 40 && offsetof(OPCITEMSTATE, ftTimeStamp) == 4 &&
              offsetof(OPCITEMSTATE, vDataValue) == 16);
static_assert(sizeof(OPCSERVERSTATUS) == 56 && offsetof(OPCSERVERSTATUS, dwServerState) == 24 &&
              offsetof(OPCSERVERSTATUS, szVendorInfo) == 48);
static_assert(sizeof(OPCITEMATTRIBUTES) == 80 && offsetof(OPCITEMATTRIBUTES, pBlob) == 40 &&
              offsetof(OPCITEMATTRIBUTES, vEUInfo) == 56);

// --------------------------------------------------------------------------
// OPC DA 1.0 data streams (IDataObject, TYMED_HGLOBAL)
//
// A stream is one group header, then one item header per item, then the
// values: each a VARIANT at dwValueOffset bytes from the start of the stream.
// The three clipboard formats are registered by name with
// RegisterClipboardFormatW.
// --------------------------------------------------------------------------

inline constexpr OLECHAR OPCSTMFORMATDATA[] = u"OPCSTMFORMATDATA";          // no time stamps
inline constexpr OLECHAR OPCSTMFORMATDATATIME[] = u"OPCSTMFORMATDATATIME";  // with time stamps
inline constexpr OLECHAR OPCSTMFORMATWRITECOMPLETE[] = u"OPCSTMFORMATWRITECOMPLETE";

// Head of a data stream.
typedef struct tagOPCGROUPHEADER {
    DWORD dwSize;  // bytes of the whole stream
    DWORD dwItemCount;
    OPCHANDLE hClientGroup;
    DWORD dwTransactionID;  // 0 for a subscription update
    HRESULT hrStatus;
} OPCGROUPHEADER;

// Item header of OPCSTMFORMATDATATIME.
typedef struct tagOPCITEMHEADER1 {
    OPCHANDLE hClient;
    DWORD dwValueOffset;
    WORD wQuality;
    WORD wReserved;
    FILETIME ftTimeStampItem;
} OPCITEMHEADER1;

// Item header of OPCSTMFORMATDATA.
typedef struct tagOPCITEMHEADER2 {
    OPCHANDLE hClient;
    DWORD dwValueOffset;
    WORD wQuality;
    WORD wReserved;
} OPCITEMHEADER2;

// Head of a write-complete stream, followed by one OPCITEMHEADERWRITE per item.
typedef struct tagOPCGROUPHEADERWRITE {
    DWORD dwItemCount;
    OPCHANDLE hClientGroup;
    DWORD dwTransactionID;
    HRESULT hrStatus;
} OPCGROUPHEADERWRITE;

typedef struct tagOPCITEMHEADERWRITE {
    OPCHANDLE hClient;
    HRESULT dwError;
} OPCITEMHEADERWRITE;

static_assert(sizeof(OPCGROUPHEADER) == 20);
static_assert(sizeof(OPCITEMHEADER1) == 20 && offsetof(OPCITEMHEADER1, ftTimeStampItem) == 12);
static_assert(sizeof(OPCITEMHEADER2) == 12);
static_assert(sizeof(OPCGROUPHEADERWRITE) == 16);
static_assert(sizeof(OPCITEMHEADERWRITE) == 8);

// --------------------------------------------------------------------------
// Identifiers
// --------------------------------------------------------------------------

// clang-format off
TESSEL_DEFINE_GUID(IID_IOPCServer, 0x39C13A4D, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IOPCServerPublicGroups, 0x39C13A4E, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IOPCBrowseServerAddressSpace, 0x39C13A4F, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IOPCGroupStateMgt, 0x39C13A50, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IOPCPublicGroupStateMgt, 0x39C13A51, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IOPCSyncIO, 0x39C13A52, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IOPCAsyncIO, 0x39C13A53, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IOPCItemMgt, 0x39C13A54, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IEnumOPCItemAttributes, 0x39C13A55, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IOPCDataCallback, 0x39C13A70, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IOPCAsyncIO2, 0x39C13A71, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IOPCItemProperties, 0x39C13A72, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
TESSEL_DEFINE_GUID(IID_IOPCShutdown, 0xF31DFDE1, 0x07B6, 0x11D2, 0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB);
TESSEL_DEFINE_GUID(IID_IOPCCommon, 0xF31DFDE2, 0x07B6, 0x11D2, 0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB);
// clang-format on

// Component categories of OPC DA servers (registered under
// CLSID\{clsid}\Implemented Categories).
// clang-format off
TESSEL_DEFINE_GUID(CATID_OPCDAServer10, 0x63D5F430, 0xCFE4, 0x11D1, 0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB);
TESSEL_DEFINE_GUID(CATID_OPCDAServer20, 0x63D5F432, 0xCFE4, 0x11D1, 0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB);
// clang-format on
#define IID_CATID_OPCDAServer10 CATID_OPCDAServer10
#define IID_CATID_OPCDAServer20 CATID_OPCDAServer20

// --------------------------------------------------------------------------
// Server object interfaces
// --------------------------------------------------------------------------

// The server object's primary interface: groups and status.
struct IOPCServer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE AddGroup(LPCWSTR szName, BOOL bActive,
                                               DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                                               LONG* pTimeBias, FLOAT* pPercentDeadband,
                                               DWORD dwLCID, OPCHANDLE* phServerGroup,
                                               DWORD* pRevisedUpdateRate, REFIID riid,
                                               LPUNKNOWN* ppUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT dwError, LCID dwLocale,
                                                     LPWSTR* ppString) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetGroupByName(LPCWSTR szName, REFIID riid,
                                                     LPUNKNOWN* ppUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStatus(OPCSERVERSTATUS** ppServerStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid,
                                                            LPUNKNOWN* ppUnk) = 0;
};
TESSEL_INTERFACE_IID(IOPCServer, IID_IOPCServer);

// Public groups (optional; not offered by every server).
struct IOPCServerPublicGroups : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetPublicGroupByName(LPCWSTR szName, REFIID riid,
                                                           LPUNKNOWN* ppUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
};
TESSEL_INTERFACE_IID(IOPCServerPublicGroups, IID_IOPCServerPublicGroups);

// Browsing the server's item IDs.
struct IOPCBrowseServerAddressSpace : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) = 0;
    virtual HRESULT STDMETHODCALLTYPE ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                                           LPCWSTR szString) = 0;
    virtual HRESULT STDMETHODCALLTYPE BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType,
                                                       LPCWSTR szFilterCriteria,
                                                       VARTYPE vtDataTypeFilter,
                                                       DWORD dwAccessRightsFilter,
                                                       LPENUMSTRING* ppIEnumString) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) = 0;
    virtual HRESULT STDMETHODCALLTYPE BrowseAccessPaths(LPCWSTR szItemID,
                                                        LPENUMSTRING* ppIEnumString) = 0;
};
TESSEL_INTERFACE_IID(IOPCBrowseServerAddressSpace, IID_IOPCBrowseServerAddressSpace);

// Properties of an item ID, without a group (OPC DA 2.0).
struct IOPCItemProperties : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount,
                                                               DWORD** ppPropertyIDs,
                                                               LPWSTR** ppDescriptions,
                                                               VARTYPE** ppvtDataTypes) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetItemProperties(LPWSTR szItemID, DWORD dwCount,
                                                        DWORD* pdwPropertyIDs, VARIANT** ppvData,
                                                        HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE LookupItemIDs(LPWSTR szItemID, DWORD dwCount,
                                                    DWORD* pdwPropertyIDs, LPWSTR** ppszNewItemIDs,
                                                    HRESULT** ppErrors) = 0;
};
TESSEL_INTERFACE_IID(IOPCItemProperties, IID_IOPCItemProperties);

// Locale, error texts and client name (OPC Common).
struct IOPCCommon : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetLocaleID(LCID dwLcid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLocaleID(LCID* pdwLcid) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetErrorString(HRESULT dwError, LPWSTR* ppString) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetClientName(LPCWSTR szName) = 0;
};
TESSEL_INTERFACE_IID(IOPCCommon, IID_IOPCCommon);

// Outgoing interface of the server: implemented by the client, advised on the
// server's IConnectionPointContainer.
struct IOPCShutdown : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ShutdownRequest(LPCWSTR szReason) = 0;
};
TESSEL_INTERFACE_IID(IOPCShutdown, IID_IOPCShutdown);

// --------------------------------------------------------------------------
// Group interfaces
// --------------------------------------------------------------------------

// The group's primary interface: its state (update rate, activity, name...).
// In SetState every pointer argument is optional (null: keep the value).
struct IOPCGroupStateMgt : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName,
                                               LONG* pTimeBias, FLOAT* pPercentDeadband,
                                               DWORD* pLCID, OPCHANDLE* phClientGroup,
                                               OPCHANDLE* phServerGroup) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetState(DWORD* pRequestedUpdateRate,
                                               DWORD* pRevisedUpdateRate, BOOL* pActive,
                                               LONG* pTimeBias, FLOAT* pPercentDeadband,
                                               DWORD* pLCID, OPCHANDLE* phClientGroup) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetName(LPCWSTR szName) = 0;
    virtual HRESULT STDMETHODCALLTYPE CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) = 0;
};
TESSEL_INTERFACE_IID(IOPCGroupStateMgt, IID_IOPCGroupStateMgt);

// Public groups (optional).
struct IOPCPublicGroupStateMgt : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetState(BOOL* pPublic) = 0;
    virtual HRESULT STDMETHODCALLTYPE MoveToPublic() = 0;
};
TESSEL_INTERFACE_IID(IOPCPublicGroupStateMgt, IID_IOPCPublicGroupStateMgt);

// Adding, removing and changing the items of a group.
struct IOPCItemMgt : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE AddItems(DWORD dwCount, OPCITEMDEF* pItemArray,
                                               OPCITEMRESULT** ppAddResults,
                                               HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray,
                                                    BOOL bBlobUpdate,
                                                    OPCITEMRESULT** ppValidationResults,
                                                    HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveItems(DWORD dwCount, OPCHANDLE* phServer,
                                                  HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetActiveState(DWORD dwCount, OPCHANDLE* phServer,
                                                     BOOL bActive, HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetClientHandles(DWORD dwCount, OPCHANDLE* phServer,
                                                       OPCHANDLE* phClient, HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDatatypes(DWORD dwCount, OPCHANDLE* phServer,
                                                   VARTYPE* pRequestedDatatypes,
                                                   HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) = 0;
};
TESSEL_INTERFACE_IID(IOPCItemMgt, IID_IOPCItemMgt);

// Enumerates the items of a group (from IOPCItemMgt::CreateEnumerator).
struct IEnumOPCItemAttributes : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray,
                                           ULONG* pceltFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) = 0;
};
TESSEL_INTERFACE_IID(IEnumOPCItemAttributes, IID_IEnumOPCItemAttributes);

// Synchronous reads (from the cache or the device) and writes.
struct IOPCSyncIO : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Read(OPCDATASOURCE dwSource, DWORD dwCount,
                                           OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                                           HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(DWORD dwCount, OPCHANDLE* phServer,
                                            VARIANT* pItemValues, HRESULT** ppErrors) = 0;
};
TESSEL_INTERFACE_IID(IOPCSyncIO, IID_IOPCSyncIO);

// OPC DA 1.0 asynchronous I/O; completions arrive through the group's
// IDataObject advise connection dwConnection.
struct IOPCAsyncIO : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Read(DWORD dwConnection, OPCDATASOURCE dwSource,
                                           DWORD dwCount, OPCHANDLE* phServer,
                                           DWORD* pTransactionID, HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer,
                                            VARIANT* pItemValues, DWORD* pTransactionID,
                                            HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE Refresh(DWORD dwConnection, OPCDATASOURCE dwSource,
                                              DWORD* pTransactionID) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel(DWORD dwTransactionID) = 0;
};
TESSEL_INTERFACE_IID(IOPCAsyncIO, IID_IOPCAsyncIO);

// OPC DA 2.0 asynchronous I/O; completions arrive through IOPCDataCallback.
struct IOPCAsyncIO2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Read(DWORD dwCount, OPCHANDLE* phServer,
                                           DWORD dwTransactionID, DWORD* pdwCancelID,
                                           HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(DWORD dwCount, OPCHANDLE* phServer,
                                            VARIANT* pItemValues, DWORD dwTransactionID,
                                            DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID,
                                               DWORD* pdwCancelID) = 0;
    virtual HRESULT STDMETHODCALLTYPE Cancel2(DWORD dwCancelID) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetEnable(BOOL bEnable) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEnable(BOOL* pbEnable) = 0;
};
TESSEL_INTERFACE_IID(IOPCAsyncIO2, IID_IOPCAsyncIO2);

// Outgoing interface of a group: implemented by the client, advised on the
// group's IConnectionPointContainer.  hrMasterquality is S_OK only when every
// quality is GOOD, hrMastererror S_OK only when every error is S_OK (else
// S_FALSE); dwTransid is 0 for subscription updates.  The arrays belong to
// the server and live only for the call.
struct IOPCDataCallback : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE OnDataChange(DWORD dwTransid, OPCHANDLE hGroup,
                                                   HRESULT hrMasterquality, HRESULT hrMastererror,
                                                   DWORD dwCount, OPCHANDLE* phClientItems,
                                                   VARIANT* pvValues, WORD* pwQualities,
                                                   FILETIME* pftTimeStamps, HRESULT* pErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                                     HRESULT hrMasterquality, HRESULT hrMastererror,
                                                     DWORD dwCount, OPCHANDLE* phClientItems,
                                                     VARIANT* pvValues, WORD* pwQualities,
                                                     FILETIME* pftTimeStamps, HRESULT* pErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                                      HRESULT hrMastererr, DWORD dwCount,
                                                      OPCHANDLE* pClienthandles,
                                                      HRESULT* pErrors) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;
};
TESSEL_INTERFACE_IID(IOPCDataCallback, IID_IOPCDataCallback);
