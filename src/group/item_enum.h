// CEnumItemAttributes: the IEnumOPCItemAttributes object of
// IOPCItemMgt::CreateEnumerator.
//
// The enumerator walks a snapshot of the group's item table, taken in the
// table's own order when the enumerator is created (under the group's item
// lock): copies of each item's attributes, not the items themselves.  So
// it never hands out a freed item, whatever happens to the group or its
// items while it lives, and it needs no reference to the group.  Clone
// shares the snapshot and copies the position.
//
//     std::vector<ItemAttributes> rows = ...;          // under the table lock
//     ComPtr<IEnumOPCItemAttributes> e;
//     HRESULT hr = CreateItemAttributesEnumerator(std::move(rows), e.put());
//
// Next(celt, ppItemArray, pceltFetched): E_INVALIDARG for a null
// ppItemArray; pceltFetched is optional.  The array (task memory) holds
// the entries fetched, at most celt; it is null when none is left.  Each
// entry: szAccessPath "" and szItemID in task memory, the flags, handles,
// types and rights, dwBlobSize = string length or element count, pBlob
// null, dwEUType OPC_NOENUM, vEUInfo VT_EMPTY.  S_OK when celt entries
// were fetched, S_FALSE otherwise; E_OUTOFMEMORY when a copy fails (the
// position then stays).
#pragma once

#include <string>
#include <vector>

#include "tessel/opcda.h"

// One row of the snapshot.
struct ItemAttributes {
    std::u16string strItemID;
    BOOL bActive = FALSE;
    OPCHANDLE hClient = 0;
    OPCHANDLE hServer = 0;
    DWORD dwAccessRights = 0;
    DWORD dwSize = 0;
    VARTYPE vtRequested = VT_EMPTY;
    VARTYPE vtCanonical = VT_EMPTY;
};

// A new enumerator over the rows, positioned at the start.
HRESULT CreateItemAttributesEnumerator(std::vector<ItemAttributes> rows,
                                       IEnumOPCItemAttributes** ppEnum) noexcept;
