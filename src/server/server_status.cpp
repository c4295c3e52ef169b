// IOPCServer::GetStatus: the server's status record.
#include "server/module_state.h"
#include "server/opc_server.h"
#include "server/string_table.h"
#include "tessel/toolkit/strings.h"
#include "tessel/toolkit/task_mem.h"

namespace {

FILETIME ToFileTime(ULONGLONG value) {
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

}  // namespace

HRESULT STDMETHODCALLTYPE COpcServer::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
    if (ppServerStatus == nullptr) return E_POINTER;
    *ppServerStatus = nullptr;
    tessel::TaskMem<OPCSERVERSTATUS> status(1);
    if (!status) return E_OUTOFMEMORY;
    const HRESULT hr = DoGetStatus(status.get());
    if (FAILED(hr)) return hr;
    *ppServerStatus = status.release();
    return S_OK;
}

HRESULT COpcServer::DoGetStatus(OPCSERVERSTATUS* pStatus) {
    tessel::Lock lock(m_csServer);
    pStatus->ftStartTime = GetModuleStartTime();
    CoFileTimeNow(&pStatus->ftCurrentTime);
    pStatus->ftLastUpdateTime = ToFileTime(m_ftLastUpdateTime.load());
    pStatus->dwServerState = static_cast<OPCSERVERSTATE>(m_dwServerState.load());
    pStatus->dwGroupCount = static_cast<DWORD>(m_mapGroups.Count());
    pStatus->dwBandWidth = m_mapGroups.SumScanTimes();
    pStatus->wMajorVersion = kServerMajorVersion;
    pStatus->wMinorVersion = kServerMinorVersion;
    pStatus->wBuildNumber = kServerBuildNumber;
    pStatus->wReserved = 0;
    // Without memory for the vendor text the whole call fails: a record
    // with a null szVendorInfo would be a success that breaks clients which
    // print it.
    pStatus->szVendorInfo = tessel::CoTaskStrDup(tessel::View(LoadServerString(IDS_VENDOR)));
    return pStatus->szVendorInfo != nullptr ? S_OK : E_OUTOFMEMORY;
}
