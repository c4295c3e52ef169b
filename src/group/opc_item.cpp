// COpcItem: construction and the registrations with the driver.
#include "group/opc_item.h"

#include <algorithm>
#include <utility>

#include "group/array_item_id.h"
#include "group/driver_call.h"
#include "io/value_conversion.h"
#include "tessel/toolkit/com_ptr.h"

namespace {

// A size hint or count as the driver's 16-bit count, clamped.
WORD ToDriverCount(DWORD dwCount) {
    return static_cast<WORD>(std::min<DWORD>(dwCount, 0xFFFF));
}

}  // namespace

COpcItem::COpcItem(std::u16string strItemID, VARTYPE vtRequested, const FILETIME& ftNow)
    : m_vtCanonical(vtRequested), m_strItemID(std::move(strItemID)) {
    m_ftTimeStamp = ftNow;
}

COpcItem::COpcItem(std::u16string strItemID, VARTYPE vtRequested)
    : COpcItem(std::move(strItemID), vtRequested, MakeTimestamp()) {}

COpcItem::Address COpcItem::ParseAddress(DWORD dwSize) {
    ArrayItemID array = ParseArrayItemID(m_strItemID, m_vtCanonical);
    if (!array.bArray) return {m_strItemID, ToDriverCount(dwSize)};
    m_dwSize = array.dwCount;
    m_vtCanonical = array.vtType;
    return {std::move(array.strName), ToDriverCount(array.dwCount)};
}

HRESULT COpcItem::Register(IDriver* pDriver, IDriverSettings* pSettings, DWORD dwSizeHint) {
    Address address = ParseAddress(dwSizeHint);
    if (pDriver == nullptr) return S_FALSE;
    tessel::Bstr bstrAddress(address.text);
    if (bstrAddress.get() == nullptr) return E_OUTOFMEMORY;

    VARTYPE vt = m_vtCanonical;
    DWORD hItem = 0;
    const HRESULT hr = DriverCall(
        [&] { return pDriver->AddItem(bstrAddress.get(), &vt, &hItem, address.wCount); });
    if (FAILED(hr)) return hr;
    m_vtCanonical = vt;
    m_hDriverItem = hItem;
    m_bValid = TRUE;
    m_dwAccessRights = OPC_READABLE | OPC_WRITEABLE;
    UpdateSettingDependent(pSettings);
    return S_OK;
}

HRESULT COpcItem::RegisterAgain(IDriver* pDriver, IDriverSettings* pSettings) {
    Address address = ParseAddress(m_dwSize);
    tessel::Bstr bstrAddress(address.text);
    HRESULT hr = E_OUTOFMEMORY;
    VARTYPE vt = m_vtCanonical;
    DWORD hItem = 0;
    if (bstrAddress.get() != nullptr) {
        hr = DriverCall(
            [&] { return pDriver->AddItem(bstrAddress.get(), &vt, &hItem, address.wCount); });
    }
    if (SUCCEEDED(hr)) {
        m_vtCanonical = vt;
        m_hDriverItem = hItem;
    } else {
        m_hDriverItem = 0;
    }
    ConvertValueToCanonical();
    if (SUCCEEDED(hr)) UpdateSettingDependent(pSettings);
    return hr;
}

void COpcItem::ReRegisterItem(IDriver* pDriver) {
    if (!m_bSettingDependent || pDriver == nullptr) return;
    tessel::ComPtr<IDriverSettings> settings;
    if (FAILED(DriverCall(
            [&] { return pDriver->QueryInterface(IID_IDriverSettings, settings.put_void()); })) ||
        !settings) {
        return;
    }
    const DWORD hOld = m_hDriverItem;
    (void)DriverCall([&] { return pDriver->RemoveItem(hOld); });
    m_hDriverItem = 0;

    Address address = ParseAddress(m_dwSize);
    tessel::Bstr bstrAddress(address.text);
    if (bstrAddress.get() == nullptr) return;
    VARTYPE vt = m_vtCanonical;
    DWORD hItem = 0;
    const HRESULT hr = DriverCall(
        [&] { return pDriver->AddItem(bstrAddress.get(), &vt, &hItem, address.wCount); });
    if (FAILED(hr)) return;
    m_vtCanonical = vt;
    m_hDriverItem = hItem;
    (void)DriverCall([&] { return settings->ItemRecreated(hItem); });
}

void COpcItem::UpdateSettingDependent(IDriverSettings* pSettings) {
    if (pSettings == nullptr) return;
    const DWORD hItem = m_hDriverItem;
    m_bSettingDependent =
        DriverCall([&] { return pSettings->IsSettingDependent(hItem); }) == S_OK ? TRUE : FALSE;
}

void COpcItem::ConvertValueToCanonical() {
    if (m_vValue.vt == m_vtCanonical) return;
    if (FAILED(VariantChangeType(&m_vValue, &m_vValue, 0, m_vtCanonical))) m_vValue.Clear();
}
