// CBrowseEnum: a browse list fixed at creation, handed out as strings.
#include "browse/browse_enum.h"

#include <new>
#include <utility>

HRESULT CBrowseEnum::Create(SHORT nLevel, DWORD dwBrowseFilterType, IDriver* pDriver,
                            const browse::UsedItemIDsSource& used, IEnumString** ppEnum) noexcept {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    Snapshot names;
    try {
        names = std::make_shared<const browse::Names>(
            browse::BuildBrowseNames(nLevel, dwBrowseFilterType, pDriver, used));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    tessel::ComPtr<CBrowseEnum> enumerator;
    const HRESULT hr = tessel::CreateComObject<CBrowseEnum>(
        &enumerator, std::move(names), std::size_t{0}, dwBrowseFilterType, nLevel, pDriver);
    if (FAILED(hr)) return E_OUTOFMEMORY;
    return enumerator->QueryInterface(IID_IEnumString, reinterpret_cast<void**>(ppEnum));
}

CBrowseEnum::CBrowseEnum(Snapshot names, std::size_t nPosition, DWORD dwBrowseFilterType,
                         SHORT nLevel, IDriver* pDriver) noexcept
    : m_cursor(std::move(names), nPosition),
      m_dwFilterType(dwBrowseFilterType),
      m_nLevel(nLevel),
      m_pDriver(pDriver) {}

HRESULT STDMETHODCALLTYPE CBrowseEnum::Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) {
    if (pceltFetched) *pceltFetched = 0;
    if (!rgelt) return E_POINTER;
    ULONG taken = 0;
    const HRESULT hr = m_cursor.Take(
        celt,
        [&](ULONG i, const std::u16string& name) {
            return tessel::StringCopy::Copy(&rgelt[i], name);
        },
        [&](ULONG i) { tessel::StringCopy::Destroy(&rgelt[i]); }, &taken);
    if (pceltFetched) *pceltFetched = taken;
    return hr;
}

HRESULT STDMETHODCALLTYPE CBrowseEnum::Skip(ULONG celt) {
    return m_cursor.Skip(celt);
}

HRESULT STDMETHODCALLTYPE CBrowseEnum::Reset() {
    m_cursor.Reset();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBrowseEnum::Clone(IEnumString** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    tessel::ComPtr<CBrowseEnum> clone;
    const HRESULT hr =
        tessel::CreateComObject<CBrowseEnum>(&clone, m_cursor.Snapshot(), m_cursor.Position(),
                                             m_dwFilterType, m_nLevel, m_pDriver.Get());
    if (FAILED(hr)) return E_OUTOFMEMORY;
    return clone->QueryInterface(IID_IEnumString, reinterpret_cast<void**>(ppEnum));
}
