// IOPCAsyncIO of COpcGroup: the OPC DA 1.0 asynchronous reads, writes,
// refreshes and cancels.
//
// An OPC DA 1.0 client names, as the connection of each request, the stream
// format of the advise sink that is to receive the completion: a data
// format (with or without time stamps) for reads and refreshes, the
// write-complete format for writes.  The group gives the transaction its id
// from its own counter; the completion arrives as a stream
// (IAdviseSink::OnDataChange) carrying that id.
#include "group/opc_group.h"
#include "io/da10_streams.h"

namespace {

bool IsDataFormat(DWORD dwConnection) {
    const Da10Formats& formats = GetDa10Formats();
    return dwConnection != 0 &&
           (dwConnection == formats.dwDataTime || dwConnection == formats.dwData);
}

}  // namespace

HRESULT COpcGroup::CheckDataConnection(DWORD dwConnection) {
    if (!IsDataFormat(dwConnection)) return E_INVALIDARG;
    if (!HasAdviseSink(dwConnection)) return CONNECT_E_NOCONNECTION;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE COpcGroup::Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount,
                                          OPCHANDLE* phServer, DWORD* pTransactionID,
                                          HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (phServer == nullptr || pTransactionID == nullptr || ppErrors == nullptr) {
        return E_INVALIDARG;
    }
    try {
        const HRESULT hrConnection = CheckDataConnection(dwConnection);
        if (FAILED(hrConnection)) return hrConnection;
        return QueueItemRequest(AsyncKind::Read10, dwConnection, static_cast<DWORD>(dwSource),
                                dwCount, phServer, nullptr, 0, pTransactionID, ppErrors);
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT STDMETHODCALLTYPE COpcGroup::Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer,
                                           VARIANT* pItemValues, DWORD* pTransactionID,
                                           HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (phServer == nullptr || pItemValues == nullptr || pTransactionID == nullptr ||
        ppErrors == nullptr) {
        return E_POINTER;
    }
    try {
        const DWORD dwWriteComplete = GetDa10Formats().dwWriteComplete;
        if (dwConnection == 0 || dwConnection != dwWriteComplete || !HasAdviseSink(dwConnection)) {
            return CONNECT_E_NOCONNECTION;
        }
        return QueueItemRequest(AsyncKind::Write10, dwConnection, OPC_DS_DEVICE, dwCount, phServer,
                                pItemValues, 0, pTransactionID, ppErrors);
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT STDMETHODCALLTYPE COpcGroup::Refresh(DWORD dwConnection, OPCDATASOURCE dwSource,
                                             DWORD* pTransactionID) {
    if (IsRemoved() || !m_bActive.load()) return E_FAIL;
    if (pTransactionID == nullptr) return E_POINTER;
    try {
        const HRESULT hrConnection = CheckDataConnection(dwConnection);
        if (FAILED(hrConnection)) return hrConnection;
        return QueueRefreshRequest(AsyncKind::Refresh10, dwConnection, static_cast<DWORD>(dwSource),
                                   0, pTransactionID);
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT STDMETHODCALLTYPE COpcGroup::Cancel(DWORD dwTransactionID) {
    // Removes every queued transaction with the id, writes included; the
    // running one is not affected.  Runs on a removed group too; S_OK.
    try {
        CancelTransactions(dwTransactionID, true);
    } catch (...) {
    }
    return S_OK;
}
