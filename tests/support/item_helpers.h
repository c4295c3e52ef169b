// Client-side helpers for the item, device-cycle and synchronous I/O tests:
// a server with the simulation driver loaded and connected, driver
// properties through IDispatch, and one-line forms of AddItems, Read and
// Write that own everything the server hands back.
//
//     SimServer sim = SimServer::Start();            // ProgID, driver connected
//     ASSERT_TRUE(sim) << sim.error;
//     auto group = sim.AddGroup();
//     auto added = AddItems(group.Get(), {{u"R1"}, {u"R2", VT_I4}});
//     auto read = SyncRead(group.Get(), OPC_DS_DEVICE, added.handles);
//     EXPECT_EQ(GetLong(sim.driver.Get(), u"ReadCalls"), 1);
#pragma once

#include <string>
#include <vector>

#include "tessel/com.h"
#include "tessel/opcda.h"
#include "tessel/opcerror.h"
#include "tessel/server.h"
#include "tessel/toolkit/com_ptr.h"

namespace tessel::test {

// The array type of an element type (VT_ARRAY | vt).
constexpr VARTYPE ArrayOf(VARTYPE vt) {
    return static_cast<VARTYPE>(VT_ARRAY | vt);
}

// Driver properties by name (IDispatch).
HRESULT PutProperty(IDispatch* dispatch, const char16_t* name, const VARIANT& value);
HRESULT GetProperty(IDispatch* dispatch, const char16_t* name, Variant* value);
// The property as VT_I4; -1 when it cannot be read.
LONG GetLong(IDispatch* dispatch, const char16_t* name);

// A server created by ProgID with a driver loaded through IServerAdmin.
struct SimServer {
    ComPtr<IOPCServer> server;
    ComPtr<IServerAdmin> admin;
    ComPtr<IDispatch> driver;  // the driver's IDispatch
    std::string error;         // why Start failed
    explicit operator bool() const { return server && admin && driver; }

    // Loads the driver registered under progId and connects it (waits until
    // the server reports it connected).
    static SimServer Start(const char16_t* progId = u"Tessel.SimDriver", bool bConnect = true);

    // An inactive group (rate 1000 ms unless given); its IOPCItemMgt.
    ComPtr<IOPCItemMgt> AddGroup(BOOL bActive = FALSE, DWORD dwRate = 1000) const;
    // The driver reports itself connected within timeoutMs.
    bool WaitConnected(bool bConnected, unsigned timeoutMs = 5000) const;
};

struct ItemDef {
    std::u16string id;
    VARTYPE vtRequested = VT_EMPTY;
    BOOL bActive = TRUE;
    DWORD dwBlobSize = 0;
    OPCHANDLE hClient = 0;  // 0: index + 1
};

struct AddedItems {
    HRESULT hr = E_FAIL;
    std::vector<HRESULT> errors;
    std::vector<OPCITEMRESULT> results;
    std::vector<OPCHANDLE> handles;  // results[i].hServer
};
AddedItems AddItems(IOPCItemMgt* items, const std::vector<ItemDef>& defs);
AddedItems ValidateItems(IOPCItemMgt* items, const std::vector<ItemDef>& defs);

// One entry of a read, owned.
struct ReadEntry {
    HRESULT error = E_FAIL;
    OPCHANDLE hClient = 0;
    FILETIME ftTimeStamp{};
    WORD wQuality = 0;
    Variant value;
};
struct ReadResult {
    HRESULT hr = E_FAIL;
    std::vector<ReadEntry> entries;
};
ReadResult SyncRead(IUnknown* group, OPCDATASOURCE source, const std::vector<OPCHANDLE>& handles);

struct WriteResult {
    HRESULT hr = E_FAIL;
    std::vector<HRESULT> errors;
};
WriteResult SyncWrite(IUnknown* group, const std::vector<OPCHANDLE>& handles,
                      const std::vector<Variant>& values);

// A handle method of IOPCItemMgt: the call's result and the errors.
struct HandleResult {
    HRESULT hr = E_FAIL;
    std::vector<HRESULT> errors;
};
HandleResult RemoveItems(IOPCItemMgt* items, std::vector<OPCHANDLE> handles);
HandleResult SetActiveState(IOPCItemMgt* items, std::vector<OPCHANDLE> handles, BOOL bActive);

// Frees an OPCITEMATTRIBUTES array an enumerator handed out: the strings,
// blob and EU info of its first n rows, then the array itself (null is fine).
void FreeAttributes(OPCITEMATTRIBUTES* rows, ULONG n);

// 100 ns units between two FILETIMEs (b - a).
long long FileTimeDiff(const FILETIME& a, const FILETIME& b);
FILETIME FileTimeNow();

}  // namespace tessel::test
