// The companion component: a stand-in device on the bound driver's item
// syntax.
#include "substitute_driver.h"

#include <utility>

#include "tessel/opcerror.h"

DWORD CSubstituteDriver::SlotCount(const Item& item, DWORD dwCount) {
    // A string passes one VARIANT whatever the count (its length) says.
    if (item.vtType == VT_BSTR) return dwCount == 0 ? 0 : 1;
    if (item.vtType & VT_ARRAY) return dwCount;
    return dwCount == 0 ? 0 : 1;
}

tessel::ComPtr<IDriver> CSubstituteDriver::BoundDriver() {
    std::lock_guard lock(m_cs);
    return m_pBound;
}

HRESULT CSubstituteDriver::FindBlock(DWORD hFirst, DWORD dwCount, DWORD* pErrors, Item** ppItem,
                                     DWORD* pdwSlots) {
    *ppItem = nullptr;
    auto it = m_items.find(hFirst);
    if (it == m_items.end()) {
        for (DWORD i = 0; i < dwCount; ++i)
            pErrors[i] = static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE);
        return S_OK;
    }
    Item& item = it->second;
    const DWORD dwSlots = SlotCount(item, dwCount);
    try {
        if (item.values.size() < dwSlots) item.values.resize(dwSlots);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    *pdwSlots = dwSlots;
    *ppItem = &item;
    return S_OK;
}

// ---- IDriverSubstitute ----------------------------------------------------

HRESULT STDMETHODCALLTYPE CSubstituteDriver::BindDriver(IDriver* pDriver) {
    tessel::ComPtr<IDriver> old;
    std::lock_guard lock(m_cs);
    old = std::exchange(m_pBound, tessel::ComPtr<IDriver>(pDriver));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::GetUsage(LONG* plUsage) {
    if (!plUsage) return E_POINTER;
    std::lock_guard lock(m_cs);
    *plUsage = m_bActive ? 1 : 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::SetActive(SHORT nActive) {
    std::lock_guard lock(m_cs);
    m_bActive = nActive != 0;
    return S_OK;
}

// ---- IDriver ----------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CSubstituteDriver::GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) {
    if (!pbstrName || !pbstrInfo) return E_POINTER;
    *pbstrName = nullptr;
    *pbstrInfo = nullptr;
    const tessel::ComPtr<IDriver> bound = BoundDriver();
    if (bound) return bound->GetDriverInfo(pbstrName, pbstrInfo);
    *pbstrName = SysAllocString(u"Substitute");
    *pbstrInfo = SysAllocString(u"1.0");
    if (!*pbstrName || !*pbstrInfo) {
        SysFreeString(std::exchange(*pbstrName, nullptr));
        SysFreeString(std::exchange(*pbstrInfo, nullptr));
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::IsConnected(LONG* plConnected) {
    if (!plConnected) return E_POINTER;
    std::lock_guard lock(m_cs);
    *plConnected = m_bConnected ? 1 : 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::Connect(LONG lConnect) {
    std::lock_guard lock(m_cs);
    m_bConnected = lConnect != 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::GetItemIDs(VARIANT* pvItemIDs, LONG* plCount) {
    if (!pvItemIDs || !plCount) return E_POINTER;
    VariantInit(pvItemIDs);
    *plCount = 0;
    const tessel::ComPtr<IDriver> bound = BoundDriver();
    if (bound) return bound->GetItemIDs(pvItemIDs, plCount);
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 0);
    if (!psa) return E_OUTOFMEMORY;
    pvItemIDs->vt = VT_ARRAY | VT_BSTR;
    pvItemIDs->parray = psa;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::RemoveItem(DWORD hItem) {
    if (hItem == 0) return S_OK;
    Item item;
    {
        std::lock_guard lock(m_cs);
        auto it = m_items.find(hItem);
        if (it == m_items.end()) return E_INVALIDARG;
        item = std::move(it->second);
        m_items.erase(it);
    }
    if (item.origin) item.origin->RemoveItem(item.hOrigin);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::CompareItems(DWORD hItemA, DWORD hItemB,
                                                          SHORT* pnOrder) {
    if (!pnOrder) return E_POINTER;
    *pnOrder = 0;
    std::lock_guard lock(m_cs);
    if (!m_items.count(hItemA) || !m_items.count(hItemB)) return E_INVALIDARG;
    *pnOrder = hItemA < hItemB ? -1 : (hItemA > hItemB ? 1 : 0);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::CanJoinBlock(DWORD hFirst, DWORD hNext, LONG* plStop,
                                                          SHORT* pnCount) {
    if (!plStop || !pnCount) return E_POINTER;
    *plStop = 1;
    *pnCount = 1;
    std::lock_guard lock(m_cs);
    if (!m_items.count(hFirst) || !m_items.count(hNext)) return E_INVALIDARG;
    // Every item is a block of its own; an item joins only itself.
    *plStop = hFirst == hNext ? 0 : 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::Read(DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                                                  DWORD* pErrors) {
    if (dwCount == 0) return S_OK;
    if (!pValues || !pErrors) return E_POINTER;
    std::lock_guard lock(m_cs);
    Item* item = nullptr;
    DWORD dwSlots = 0;
    if (const HRESULT hr = FindBlock(hFirst, dwCount, pErrors, &item, &dwSlots); !item) return hr;
    const VARTYPE vtElement = static_cast<VARTYPE>(item->vtType & ~VT_ARRAY);
    for (DWORD i = 0; i < dwSlots; ++i) {
        pErrors[i] = 0;
        tessel::Variant value(item->values[i]);
        // Never written: the zero value of the type (empty for a string).
        if (value.vt == VT_EMPTY && vtElement != VT_EMPTY) {
            const HRESULT hr = value.ChangeType(vtElement);
            if (FAILED(hr)) {
                pErrors[i] = static_cast<DWORD>(hr);
                continue;
            }
        }
        VariantClear(&pValues[i]);
        value.Detach(&pValues[i]);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::Write(DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                                                   DWORD* pErrors) {
    if (dwCount == 0) return S_OK;
    if (!pValues || !pErrors) return E_POINTER;
    std::lock_guard lock(m_cs);
    Item* item = nullptr;
    DWORD dwSlots = 0;
    if (const HRESULT hr = FindBlock(hFirst, dwCount, pErrors, &item, &dwSlots); !item) return hr;
    const VARTYPE vtElement = static_cast<VARTYPE>(item->vtType & ~VT_ARRAY);
    for (DWORD i = 0; i < dwSlots; ++i) {
        tessel::Variant value(pValues[i]);
        const HRESULT hr = vtElement == VT_EMPTY ? S_OK : value.ChangeType(vtElement);
        if (FAILED(hr)) {
            pErrors[i] = static_cast<DWORD>(hr);
            continue;
        }
        pErrors[i] = 0;
        item->values[i] = std::move(value);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::SetItemType(DWORD hItem, VARTYPE* pvtType) {
    if (!pvtType) return E_POINTER;
    std::lock_guard lock(m_cs);
    auto it = m_items.find(hItem);
    if (it == m_items.end()) return E_INVALIDARG;
    Item& item = it->second;
    const VARTYPE vtElement = static_cast<VARTYPE>(*pvtType & ~VT_ARRAY);
    std::vector<tessel::Variant> converted;
    try {
        converted.resize(item.values.size());
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i < item.values.size(); ++i) {
        converted[i] = item.values[i];
        if (converted[i].vt == VT_EMPTY) continue;
        const HRESULT hr = converted[i].ChangeType(vtElement);
        if (FAILED(hr)) return hr;
    }
    item.values = std::move(converted);
    item.vtType = *pvtType;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CSubstituteDriver::AddItem(BSTR bstrAddress, VARTYPE* pvtType,
                                                     DWORD* phItem, WORD wCount) {
    if (!pvtType || !phItem) return E_POINTER;
    *phItem = 0;
    const tessel::ComPtr<IDriver> bound = BoundDriver();
    if (!bound) return E_FAIL;
    // The bound driver decides whether the ID exists and what its type is.
    VARTYPE vt = *pvtType;
    DWORD hOrigin = 0;
    const HRESULT hr = bound->AddItem(bstrAddress, &vt, &hOrigin, wCount);
    if (FAILED(hr)) return hr;

    Item item;
    item.origin = bound;
    item.hOrigin = hOrigin;
    item.vtType = vt;
    DWORD hItem = 0;
    try {
        std::lock_guard lock(m_cs);
        hItem = m_hNext++;
        while (hItem == 0 || m_items.count(hItem)) hItem = m_hNext++;
        m_items.emplace(hItem, std::move(item));
    } catch (...) {
        // Out of memory: take back the registration made in the bound
        // driver (outside the lock) so that nothing is left behind.
        bound->RemoveItem(hOrigin);
        return E_OUTOFMEMORY;
    }
    *pvtType = vt;
    *phItem = hItem;
    return S_OK;
}
