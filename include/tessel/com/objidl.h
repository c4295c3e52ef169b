// Persistence and uniform data transfer: IPersist, IPersistFile, IDataObject,
// IAdviseSink and their enumerators, the FORMATETC/STGMEDIUM/STATDATA
// structs, global memory handles (HGLOBAL) and clipboard format numbers.
//
// Data travels between a data object and an advise sink in a STGMEDIUM; with
// TYMED_HGLOBAL the payload is a global memory block.  GlobalAlloc with
// GMEM_FIXED returns the data pointer itself as the handle; with
// GMEM_MOVEABLE it returns an opaque handle that GlobalLock turns into the
// data pointer (the runtime never moves a locked block).  Every Global*
// function checks the handle it is given: an unknown handle fails cleanly.
// Clipboard format numbers for registered names start at 0xC000.
#pragma once

#include "tessel/com/unknwn.h"

struct IStream;
struct IStorage;
struct IMoniker;
struct IAdviseSink;

// clang-format off
TESSEL_DEFINE_GUID(IID_IStorage, 0x0000000B, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IStream, 0x0000000C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IMoniker, 0x0000000F, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IEnumFORMATETC, 0x00000103, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IEnumSTATDATA, 0x00000105, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IPersistFile, 0x0000010B, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IDataObject, 0x0000010E, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
TESSEL_DEFINE_GUID(IID_IAdviseSink, 0x0000010F, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// clang-format on

using HBITMAP = void*;
using HMETAFILEPICT = void*;
using HENHMETAFILE = void*;

// ---------------------------------------------------------------------------
// Storage modes (IPersistFile::Load)

#define STGM_DIRECT 0x00000000
#define STGM_TRANSACTED 0x00010000
#define STGM_SIMPLE 0x08000000
#define STGM_READ 0x00000000
#define STGM_WRITE 0x00000001
#define STGM_READWRITE 0x00000002
#define STGM_SHARE_DENY_NONE 0x00000040
#define STGM_SHARE_DENY_READ 0x00000030
#define STGM_SHARE_DENY_WRITE 0x00000020
#define STGM_SHARE_EXCLUSIVE 0x00000010
#define STGM_PRIORITY 0x00040000
#define STGM_DELETEONRELEASE 0x04000000
#define STGM_CREATE 0x00001000
#define STGM_CONVERT 0x00020000
#define STGM_FAILIFTHERE 0x00000000
#define STGM_NOSCRATCH 0x00100000

// ---------------------------------------------------------------------------
// Data transfer structs

struct DVTARGETDEVICE {
    DWORD tdSize;
    WORD tdDriverNameOffset;
    WORD tdDeviceNameOffset;
    WORD tdPortNameOffset;
    WORD tdExtDevmodeOffset;
    BYTE tdData[1];
};

enum DVASPECT : DWORD {
    DVASPECT_CONTENT = 1,
    DVASPECT_THUMBNAIL = 2,
    DVASPECT_ICON = 4,
    DVASPECT_DOCPRINT = 8,
};

enum TYMED : DWORD {
    TYMED_NULL = 0,
    TYMED_HGLOBAL = 1,
    TYMED_FILE = 2,
    TYMED_ISTREAM = 4,
    TYMED_ISTORAGE = 8,
    TYMED_GDI = 16,
    TYMED_MFPICT = 32,
    TYMED_ENHMF = 64,
};

enum ADVF : DWORD {
    ADVF_NODATA = 1,
    ADVF_PRIMEFIRST = 2,
    ADVF_ONLYONCE = 4,
    ADVFCACHE_NOHANDLER = 8,
    ADVFCACHE_FORCEBUILTIN = 16,
    ADVFCACHE_ONSAVE = 32,
    ADVF_DATAONSTOP = 64,
};

enum DATADIR : DWORD {
    DATADIR_GET = 1,
    DATADIR_SET = 2,
};

// What a data object is asked for: format, device, aspect, page and medium.
struct FORMATETC {
    CLIPFORMAT cfFormat;
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
};
using LPFORMATETC = FORMATETC*;
static_assert(sizeof(FORMATETC) == 32);

// A medium carrying data.  pUnkForRelease, when set, owns the payload:
// ReleaseStgMedium then releases that object instead of freeing the payload.
struct STGMEDIUM {
    DWORD tymed;
    union {
        HBITMAP hBitmap;
        HMETAFILEPICT hMetaFilePict;
        HENHMETAFILE hEnhMetaFile;
        HGLOBAL hGlobal;
        LPOLESTR lpszFileName;
        IStream* pstm;
        IStorage* pstg;
    };
    IUnknown* pUnkForRelease;
};
using LPSTGMEDIUM = STGMEDIUM*;
static_assert(sizeof(STGMEDIUM) == 24);

// One advise connection of a data object.
struct STATDATA {
    FORMATETC formatetc;
    DWORD advf;
    IAdviseSink* pAdvSink;
    DWORD dwConnection;
};
using LPSTATDATA = STATDATA*;

// ---------------------------------------------------------------------------
// Interfaces

struct IPersist : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* pClassID) = 0;
};
TESSEL_INTERFACE_IID(IPersist, IID_IPersist);

struct IPersistFile : IPersist {
    virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
    virtual HRESULT STDMETHODCALLTYPE Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
    virtual HRESULT STDMETHODCALLTYPE Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
    virtual HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR pszFileName) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* ppszFileName) = 0;
};
using LPPERSISTFILE = IPersistFile*;
TESSEL_INTERFACE_IID(IPersistFile, IID_IPersistFile);

struct IEnumFORMATETC : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, FORMATETC* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumFORMATETC** ppenum) = 0;
};
using LPENUMFORMATETC = IEnumFORMATETC*;
TESSEL_INTERFACE_IID(IEnumFORMATETC, IID_IEnumFORMATETC);

struct IEnumSTATDATA : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, STATDATA* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumSTATDATA** ppenum) = 0;
};
using LPENUMSTATDATA = IEnumSTATDATA*;
TESSEL_INTERFACE_IID(IEnumSTATDATA, IID_IEnumSTATDATA);

struct IAdviseSink : IUnknown {
    virtual void STDMETHODCALLTYPE OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) = 0;
    virtual void STDMETHODCALLTYPE OnViewChange(DWORD dwAspect, LONG lindex) = 0;
    virtual void STDMETHODCALLTYPE OnRename(IMoniker* pmk) = 0;
    virtual void STDMETHODCALLTYPE OnSave() = 0;
    virtual void STDMETHODCALLTYPE OnClose() = 0;
};
using LPADVISESINK = IAdviseSink*;
TESSEL_INTERFACE_IID(IAdviseSink, IID_IAdviseSink);

struct IDataObject : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* pformatetc) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* pformatectIn,
                                                            FORMATETC* pformatetcOut) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium,
                                              BOOL fRelease) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD dwDirection,
                                                    IEnumFORMATETC** ppenumFormatEtc) = 0;
    virtual HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* pformatetc, DWORD advf,
                                              IAdviseSink* pAdvSink, DWORD* pdwConnection) = 0;
    virtual HRESULT STDMETHODCALLTYPE DUnadvise(DWORD dwConnection) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
};
using LPDATAOBJECT = IDataObject*;
TESSEL_INTERFACE_IID(IDataObject, IID_IDataObject);

// ---------------------------------------------------------------------------
// Global memory

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_NOCOMPACT 0x0010
#define GMEM_NODISCARD 0x0020
#define GMEM_ZEROINIT 0x0040
#define GMEM_MODIFY 0x0080
#define GMEM_DISCARDABLE 0x0100
#define GMEM_SHARE 0x2000
#define GMEM_DDESHARE GMEM_SHARE
#define GMEM_INVALID_HANDLE 0x8000
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

// Allocates dwBytes (0 is allowed); returns null when out of memory.
STDAPI_(HGLOBAL) GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// Returns the data pointer and, for a moveable block, raises its lock count.
STDAPI_(LPVOID) GlobalLock(HGLOBAL hMem);
// Lowers the lock count; TRUE while the block stays locked, FALSE when it is
// now unlocked (or was fixed, or the handle is unknown).
STDAPI_(BOOL) GlobalUnlock(HGLOBAL hMem);
// The size requested at allocation or reallocation; 0 for an unknown handle.
STDAPI_(SIZE_T) GlobalSize(HGLOBAL hMem);
// Frees the block: null on success, the handle back when it is unknown.
STDAPI_(HGLOBAL) GlobalFree(HGLOBAL hMem);
// Resizes the block.  A fixed block moves only with GMEM_MOVEABLE in uFlags
// (the new pointer is the new handle); a moveable block keeps its handle and
// is moved only while unlocked.  GMEM_ZEROINIT zeroes the grown part.
// Returns null on failure, leaving the block untouched.
STDAPI_(HGLOBAL) GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
// The handle of a block given its data pointer; null when unknown.
STDAPI_(HGLOBAL) GlobalHandle(LPCVOID pMem);

// Frees the payload of a medium as its tymed says (or releases
// pUnkForRelease when set) and leaves the medium as TYMED_NULL.  TYMED_FILE
// frees the file name; the file itself is left in place.
STDAPI_(void) ReleaseStgMedium(LPSTGMEDIUM pmedium);

// Returns the process-wide clipboard format number of a name (compared
// without case), 0xC000 and above, the same number for every call with the
// same name; 0 for a null or empty name.
STDAPI_(UINT) RegisterClipboardFormatW(LPCWSTR lpszFormat);
