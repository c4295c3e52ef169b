// The group registry methods of IOPCServer: AddGroup, GetGroupByName,
// RemoveGroup, CreateGroupEnumerator, and the creation of one group.
//
// Each method holds the server lock m_csServer while it works on the
// registry, group construction included.  A removed group is stopped and
// released after the lock is left: stopping waits for the group's update
// thread, and client code called back on that thread may call the server.
#include <new>
#include <string>

#include "server/opc_server.h"
#include "tessel/toolkit/strings.h"

HRESULT STDMETHODCALLTYPE COpcServer::AddGroup(LPCWSTR szName, BOOL bActive,
                                               DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                                               LONG* pTimeBias, FLOAT* pPercentDeadband,
                                               DWORD dwLCID, OPCHANDLE* phServerGroup,
                                               DWORD* pRevisedUpdateRate, REFIID riid,
                                               LPUNKNOWN* ppUnk) {
    if (ppUnk == nullptr) return E_POINTER;
    *ppUnk = nullptr;
    try {
        tessel::Lock lock(m_csServer);

        // A null or empty name gets the first free "Group<n>"; a given name
        // must not be taken.
        std::u16string name(tessel::View(szName));
        if (name.empty()) {
            name = GenerateGroupName();
        } else if (m_mapGroups.FindByName(name) != nullptr) {
            return OPC_E_DUPLICATENAME;
        }

        const OPCHANDLE hServerGroup = m_mapGroups.ReserveHandle();
        tessel::ComPtr<COpcGroup> group =
            CreateGroup(name, bActive, dwRequestedUpdateRate, hClientGroup, pTimeBias,
                        pPercentDeadband, dwLCID, hServerGroup);
        if (!group) return E_OUTOFMEMORY;

        const DWORD dwRevised = group->GetUpdateRate();
        if (phServerGroup != nullptr) *phServerGroup = hServerGroup;
        if (pRevisedUpdateRate != nullptr) *pRevisedUpdateRate = dwRevised;

        // The registry's reference.
        if (!m_mapGroups.Register(hServerGroup, group)) {
            if (phServerGroup != nullptr) *phServerGroup = 0;
            return E_OUTOFMEMORY;
        }

        HRESULT hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        if (FAILED(hr)) {
            // No client can reach a group it did not get: take it out of the
            // registry again, so that no unreachable group stays behind.
            group->MarkRemoved();
            m_mapGroups.Unregister(hServerGroup);
            if (phServerGroup != nullptr) *phServerGroup = 0;
            *ppUnk = nullptr;
            return hr;
        }
        return dwRequestedUpdateRate == dwRevised ? hr : OPC_S_UNSUPPORTEDRATE;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

std::u16string COpcServer::GenerateGroupName() const {
    // Every search starts again at 1, so the name of a removed group is
    // given out again.
    for (unsigned n = 1;; ++n) {
        std::string digits = std::to_string(n);
        std::u16string name = u"Group";
        name.append(digits.begin(), digits.end());
        if (m_mapGroups.FindByName(name) == nullptr) return name;
    }
}

tessel::ComPtr<COpcGroup> COpcServer::CreateGroup(const std::u16string& name, BOOL bActive,
                                                  DWORD dwRequestedUpdateRate,
                                                  OPCHANDLE hClientGroup, const LONG* pTimeBias,
                                                  const FLOAT* pPercentDeadband, DWORD dwLCID,
                                                  OPCHANDLE hServerGroup) {
    // A changed setting takes effect with the next group.
    ReadSettings();

    tessel::ComPtr<COpcGroup> group;
    if (FAILED(tessel::CreateComObject<COpcGroup>(&group))) return nullptr;
    group->Init(name.c_str(), bActive, dwRequestedUpdateRate, hClientGroup, pTimeBias,
                pPercentDeadband, dwLCID, m_pHostLink, hServerGroup);
    group->SetIntervalMultiplier(m_dwGroupIntervalMultiplier);

    // Bind the driver: the one the server holds, or the one the
    // configuration file names when the settings ask for it.
    if (m_driver.HasLoadedDriver()) {
        tessel::ComPtr<IDriver> driver;
        m_driver.GetActiveDriver(driver.put());
        group->AttachDriver(driver.Get());
        return group;
    }
    if (m_bReadConfigFromFile != 0 && !m_strConfigFilePath.empty()) {
        HRESULT hr = LoadConfigFile(m_strConfigFilePath);
        if (SUCCEEDED(hr)) {
            tessel::ComPtr<IDriver> driver;
            m_driver.GetLoadedDriver(driver.put());
            group->AttachDriver(driver.Get());
            hr = m_driver.ConnectDriver(TRUE);
        }
        if (FAILED(hr)) {
            // The group goes at once (its reference here is the only one);
            // the server is left without a driver.
            group->MarkRemoved();
            group.Reset();
            m_driver.UnloadDriver(0);
            return nullptr;
        }
    }
    return group;
}

HRESULT STDMETHODCALLTYPE COpcServer::GetGroupByName(LPCWSTR szName, REFIID riid,
                                                     LPUNKNOWN* ppUnk) {
    if (ppUnk == nullptr) return E_POINTER;
    *ppUnk = nullptr;
    tessel::Lock lock(m_csServer);
    COpcGroup* group = FindGroupByName(szName);
    if (group == nullptr) return E_INVALIDARG;
    return group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
}

HRESULT STDMETHODCALLTYPE COpcServer::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
    if (hServerGroup == 0) return E_INVALIDARG;
    tessel::ComPtr<COpcGroup> group;
    {
        tessel::Lock lock(m_csServer);
        group = m_mapGroups.Unregister(hServerGroup);
        if (!group) return E_INVALIDARG;
        group->MarkRemoved();
    }
    // The group is out of the registry; its threads are stopped without the
    // server lock.  A client callback running on the group's update thread
    // may call the server (GetStatus, another group's SetName) and would
    // wait for that lock while this thread waits for the update thread.
    //
    // With bForce the group ends its work now, even if a client still holds
    // it (its calls then answer E_FAIL).  This runs while the registry's
    // reference is still held: after that release a client could destroy
    // the group on another thread at any moment.  Without a client
    // reference the release below does the same through the destructor.
    if (bForce) group->Shutdown();
    group.Reset();  // the registry's reference
    return S_OK;
}

HRESULT STDMETHODCALLTYPE COpcServer::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid,
                                                            LPUNKNOWN* ppUnk) {
    (void)dwScope;
    (void)riid;
    (void)ppUnk;
    return E_NOTIMPL;
}
