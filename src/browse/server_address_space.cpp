// Browsing the server's address space: the browse position, the browse
// enumerator, item IDs as they stand.
#include "browse/server_address_space.h"

#include "browse/browse_enum.h"
#include "tessel/toolkit/strings.h"

void* CServerAddressSpace::TesselQueryEntry(CServerAddressSpace* self, REFIID riid) noexcept {
    if (riid == IID_IOPCBrowseServerAddressSpace)
        return static_cast<IOPCBrowseServerAddressSpace*>(self);
    if (riid == IID_IOPCItemProperties) return static_cast<IOPCItemProperties*>(self);
    return nullptr;
}

HRESULT STDMETHODCALLTYPE CServerAddressSpace::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
    if (!pNameSpaceType) return E_POINTER;
    *pNameSpaceType = OPC_NS_HIERARCHIAL;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
CServerAddressSpace::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) {
    try {
        if (dwBrowseDirection == OPC_BROWSE_UP) {
            const SHORT nLevel = m_nBrowseLevel.load(std::memory_order_relaxed);
            if (nLevel == browse::kLevelRoot) return E_FAIL;
            m_nBrowseLevel.store(
                nLevel == browse::kLevelDriver ? browse::kLevelRoot : browse::kLevelDriver,
                std::memory_order_relaxed);
            return S_OK;
        }
        // Down, to, or any other direction: the target is looked up among
        // the three branch names, whatever the current position is.
        const tessel::ComPtr<IDriver> driver = AddressSpaceDriver();
        const SHORT nLevel =
            browse::LevelOfBranch(driver.Get(), szString ? tessel::View(szString) : u"");
        if (nLevel < 0) return E_INVALIDARG;
        m_nBrowseLevel.store(nLevel, std::memory_order_relaxed);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT STDMETHODCALLTYPE CServerAddressSpace::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType,
                                                                LPCWSTR szFilterCriteria,
                                                                VARTYPE vtDataTypeFilter,
                                                                DWORD dwAccessRightsFilter,
                                                                LPENUMSTRING* ppIEnumString) {
    // Every name of the position is listed: the filters are not applied.
    (void)szFilterCriteria;
    (void)vtDataTypeFilter;
    (void)dwAccessRightsFilter;
    if (!ppIEnumString) return E_POINTER;
    *ppIEnumString = nullptr;
    try {
        const tessel::ComPtr<IDriver> driver = AddressSpaceDriver();
        return CBrowseEnum::Create(
            m_nBrowseLevel.load(std::memory_order_relaxed), static_cast<DWORD>(dwBrowseFilterType),
            driver.Get(), [this](browse::Names& ids) { AppendUsedItemIDs(ids); }, ppIEnumString);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT STDMETHODCALLTYPE CServerAddressSpace::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
    if (!szItemID) return E_POINTER;
    *szItemID = tessel::CoTaskStrDup(szItemDataID ? tessel::View(szItemDataID) : u"");
    return *szItemID ? S_OK : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE CServerAddressSpace::BrowseAccessPaths(LPCWSTR szItemID,
                                                                 LPENUMSTRING* ppIEnumString) {
    (void)szItemID;
    (void)ppIEnumString;
    return E_NOTIMPL;
}
