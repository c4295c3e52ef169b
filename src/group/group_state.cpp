// IOPCGroupStateMgt of COpcGroup: the group's state as the client sees it.
//
// Every method answers E_FAIL once the server has removed the group (SetState
// checks its revised-rate pointer first).  The state fields are single
// atomic values, so no group lock is taken except the table lock for the
// quality pass of a deactivation.
#include <new>

#include "group/opc_group.h"
#include "tessel/toolkit/strings.h"

HRESULT STDMETHODCALLTYPE COpcGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName,
                                              LONG* pTimeBias, FLOAT* pPercentDeadband,
                                              DWORD* pLCID, OPCHANDLE* phClientGroup,
                                              OPCHANDLE* phServerGroup) {
    if (IsRemoved()) return E_FAIL;
    // Every pointer is optional; the name comes last, so a failed copy of it
    // leaves the other values written.
    if (pUpdateRate != nullptr) *pUpdateRate = m_dwUpdateRate.load();
    if (pActive != nullptr) *pActive = m_bActive.load();
    if (pTimeBias != nullptr) *pTimeBias = m_lTimeBias.load();
    if (pPercentDeadband != nullptr) *pPercentDeadband = m_fPercentDeadband.load();
    if (pLCID != nullptr) *pLCID = m_dwLCID.load();
    if (phClientGroup != nullptr) *phClientGroup = m_hClientGroup.load();
    if (phServerGroup != nullptr) *phServerGroup = m_hServerGroup;
    if (ppName != nullptr) {
        tessel::Lock lock(m_csName);
        *ppName = tessel::CoTaskStrDup(m_strName);
        if (*ppName == nullptr) return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE COpcGroup::SetState(DWORD* pRequestedUpdateRate,
                                              DWORD* pRevisedUpdateRate, BOOL* pActive,
                                              LONG* pTimeBias, FLOAT* pPercentDeadband,
                                              DWORD* pLCID, OPCHANDLE* phClientGroup) {
    if (pRevisedUpdateRate == nullptr) return E_POINTER;
    if (IsRemoved()) return E_FAIL;

    HRESULT hr = S_OK;
    if (pRequestedUpdateRate != nullptr) {
        SetUpdateRate(*pRequestedUpdateRate);
        if (m_dwUpdateRate.load() != *pRequestedUpdateRate) hr = OPC_S_UNSUPPORTEDRATE;
    }
    *pRevisedUpdateRate = m_dwUpdateRate.load();

    // Stored as given: no range is checked (a deadband outside 0..100 too).
    if (pTimeBias != nullptr) m_lTimeBias.store(*pTimeBias);
    if (pPercentDeadband != nullptr) m_fPercentDeadband.store(*pPercentDeadband);
    if (pLCID != nullptr) m_dwLCID.store(*pLCID);
    if (phClientGroup != nullptr) m_hClientGroup.store(*phClientGroup);

    bool bChanged = false;
    bool bActivated = false;
    if (pActive != nullptr) {
        const BOOL bNew = *pActive ? TRUE : FALSE;
        if (m_bActive.exchange(bNew) != bNew) {
            bChanged = true;
            if (bNew) {
                // Wake the update thread if it waits right now, and hand the
                // pending changes to the advised clients before returning.
                bActivated = true;
                m_hUpdateEvent.Pulse();
                m_bUpdatePending.store(TRUE);
                UpdateClientsTimed();
            } else {
                ItemTable::Locked table(m_table);
                for (auto& [handle, item] : table.Items()) {
                    (void)handle;
                    item->m_wQuality = OPC_QUALITY_OUT_OF_SERVICE;
                }
            }
        }
    }
    if (!bActivated) OnActiveStateChanged(bChanged);
    return hr;
}

HRESULT STDMETHODCALLTYPE COpcGroup::SetName(LPCWSTR szName) {
    if (IsRemoved()) return E_FAIL;
    if (szName == nullptr) return E_POINTER;
    if (HasName(tessel::View(szName))) return S_OK;
    if (!m_pHost) return E_FAIL;

    GroupHostLink::Use host{*m_pHost};
    if (!host) return E_FAIL;
    try {
        // The registry lock keeps AddGroup and other renames from taking the
        // same name between the search and the change.
        RegistryLock registry(host.operator->());
        COpcGroup* other = host->FindGroupByName(szName);
        if (other != nullptr && other != this) return OPC_E_DUPLICATENAME;
        std::u16string name(tessel::View(szName));
        tessel::Lock lock(m_csName);
        m_strName.swap(name);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE COpcGroup::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    if (IsRemoved() || !m_pHost) return E_FAIL;
    GroupHostLink::Use host{*m_pHost};
    if (!host) return E_FAIL;
    // The clone has this group's state, inactive, and no items.  A null or
    // empty name gets a generated one; a taken name fails in AddGroup.
    LONG lTimeBias = m_lTimeBias.load();
    FLOAT fPercentDeadband = m_fPercentDeadband.load();
    OPCHANDLE hServerGroup = 0;  // not handed out
    return host->AddGroup(szName, FALSE, m_dwUpdateRate.load(), m_hClientGroup.load(), &lTimeBias,
                          &fPercentDeadband, m_dwLCID.load(), &hServerGroup, nullptr, riid, ppUnk);
}
