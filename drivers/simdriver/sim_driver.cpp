// CSimDriver, part 1: items, blocks, reads and writes.
#include "sim_driver.h"

#include <chrono>
#include <iterator>
#include <thread>

#include "tessel/opcerror.h"
#include "tessel/toolkit/bstr_array.h"
#include "tessel/toolkit/strings.h"

namespace tessel::simdriver {

namespace {

// Sets the per-value errors of a block that is refused as a whole.
HRESULT FailBlock(DWORD n, DWORD* errors, HRESULT hr) {
    for (DWORD i = 0; i < n; ++i) errors[i] = static_cast<DWORD>(hr);
    return hr;
}

// A string item is read and written as one value; n is its size.
DWORD ValueSlots(const ItemInfo& item, DWORD n) {
    return item.address.bank == Bank::S ? 1 : n;
}

bool IsKnownKind(LONG kind) {
    return kind == TESSEL_DRIVER_OP_SCAN || kind == TESSEL_DRIVER_OP_READ ||
           kind == TESSEL_DRIVER_OP_WRITE;
}

VARTYPE ItemType(const ItemInfo& item) {
    const VARTYPE vt = CanonicalType(item.address.bank);
    return item.elements != 0 ? static_cast<VARTYPE>(vt | VT_ARRAY) : vt;
}

// The IDs GetItemIDs suggests for browsing: a few of every bank.
constexpr const char16_t* kSuggestedIds[] = {
    u"R0", u"R1", u"R2", u"R3", u"R4", u"R5", u"R6",  u"R7",  u"R8", u"R9", u"L0", u"L1", u"L2",
    u"L3", u"F0", u"F1", u"F2", u"F3", u"D0", u"D1",  u"D2",  u"D3", u"B0", u"B1", u"B2", u"B3",
    u"S0", u"S1", u"S2", u"S3", u"C0", u"C1", u"W10", u"W60", u"X0", u"X1", u"X2", u"X3",
};

}  // namespace

// The block answers behind CanJoinBlock(Ex) and GetBlockIndex(Ex), shared so
// that the kind-taking forms, which the server asks about every item of
// every scan, cost no second call.
inline HRESULT CSimDriver::JoinAnswer(DWORD hFirst, DWORD hNext, LONG* plStop, SHORT* pnCount) {
    if (plStop == nullptr || pnCount == nullptr) return E_POINTER;
    *plStop = 1;
    *pnCount = 1;
    ItemInfo first, next;
    if (!m_items.FindPair(hFirst, hNext, &first, &next)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    // Strings, arrays, counters, sines and X registers are blocks of their
    // own; plain memory joins forward within BlockSize values.
    if (first.elements != 0 || next.elements != 0 || !IsJoinableBank(first.address.bank) ||
        first.address.bank != next.address.bank || next.address.address < first.address.address) {
        return S_OK;
    }
    const LONG span = next.address.address - first.address.address + 1;
    if (span > m_blockSize.load(std::memory_order_relaxed)) return S_OK;
    *plStop = 0;
    *pnCount = static_cast<SHORT>(span);
    return S_OK;
}

inline HRESULT CSimDriver::IndexAnswer(DWORD hItem, DWORD hFirst, LONG* plIndex) {
    if (plIndex == nullptr) return E_POINTER;
    *plIndex = 0;
    ItemInfo item, first;
    if (!m_items.FindPair(hItem, hFirst, &item, &first)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    if (item.address.bank != first.address.bank || item.address.address < first.address.address) {
        return E_INVALIDARG;  // not a member of a block headed by hFirst
    }
    *plIndex = item.address.address - first.address.address;
    return S_OK;
}

HRESULT CSimDriver::GetBlockGeneration(DWORD* pdwGeneration) {
    if (pdwGeneration == nullptr) return E_POINTER;
    *pdwGeneration = m_blockGeneration.load();
    return S_OK;
}

HRESULT CSimDriver::FinalConstruct() {
    HRESULT hr = m_device.Initialise();
    if (FAILED(hr)) return hr;
    return InstallProperties();
}

void CSimDriver::SleepLatency() const {
    const LONG ms = m_latencyMs.load(std::memory_order_relaxed);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

HRESULT CSimDriver::GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) {
    if (pbstrName == nullptr || pbstrInfo == nullptr) return E_POINTER;
    *pbstrName = SysAllocString(u"SimDriver");
    *pbstrInfo = SysAllocString(u"Tessel simulation driver 1.0");
    if (*pbstrName == nullptr || *pbstrInfo == nullptr) {
        SysFreeString(*pbstrName);
        SysFreeString(*pbstrInfo);
        *pbstrName = *pbstrInfo = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CSimDriver::GetItemIDs(VARIANT* pvItemIDs, LONG* plCount) {
    if (pvItemIDs == nullptr || plCount == nullptr) return E_POINTER;
    *plCount = 0;
    const HRESULT hr = tessel::MakeBstrArray(kSuggestedIds, pvItemIDs);
    if (SUCCEEDED(hr)) *plCount = static_cast<LONG>(std::size(kSuggestedIds));
    return hr;
}

HRESULT CSimDriver::AddItem(BSTR bstrAddress, VARTYPE* pvtType, DWORD* phItem, WORD wCount) {
    if (pvtType == nullptr || phItem == nullptr) return E_POINTER;
    *phItem = 0;
    ItemInfo item;
    if (!ParseItemAddress(View(bstrAddress), &item.address)) return OPC_E_INVALIDITEMID;
    if ((*pvtType & VT_ARRAY) != 0) {
        // An array ID "R100{10}": the name comes here, the count in wCount.
        if (item.address.bank == Bank::S) return OPC_E_BADTYPE;
        const WORD elements = wCount == 0 ? 1 : wCount;
        if (item.address.address + static_cast<std::uint32_t>(elements) > kAddressCount) {
            return OPC_E_INVALIDITEMID;
        }
        item.elements = elements;
    }
    HRESULT hr = m_items.Add(item, phItem);
    if (FAILED(hr)) return hr;
    *pvtType = ItemType(item);
    return S_OK;
}

HRESULT CSimDriver::RemoveItem(DWORD hItem) {
    if (hItem == 0) return S_OK;  // the server's system variables
    return m_items.Remove(hItem) ? S_OK : TESSEL_E_DRV_UNKNOWNHANDLE;
}

HRESULT CSimDriver::SetItemType(DWORD hItem, VARTYPE* pvtType) {
    if (pvtType == nullptr) return E_POINTER;
    ItemInfo item;
    if (!m_items.Find(hItem, &item)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    // Every bank has one type; the server converts for its clients.
    return *pvtType == ItemType(item) ? S_OK : OPC_E_BADTYPE;
}

HRESULT CSimDriver::CompareItems(DWORD hItemA, DWORD hItemB, SHORT* pnOrder) {
    if (pnOrder == nullptr) return E_POINTER;
    *pnOrder = 0;
    ItemInfo a, b;
    if (!m_items.FindPair(hItemA, hItemB, &a, &b)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    const auto key = [](const ItemInfo& i) {
        return (static_cast<std::uint32_t>(i.address.bank) << 16) | i.address.address;
    };
    *pnOrder = key(a) < key(b) ? -1 : (key(a) > key(b) ? 1 : 0);
    return S_OK;
}

HRESULT CSimDriver::CanJoinBlock(DWORD hFirst, DWORD hNext, LONG* plStop, SHORT* pnCount) {
    return JoinAnswer(hFirst, hNext, plStop, pnCount);
}

HRESULT CSimDriver::CanJoinBlockEx(LONG lKind, DWORD hFirst, DWORD hNext, LONG* plStop,
                                   SHORT* pnCount) {
    if (!IsKnownKind(lKind)) {
        if (plStop != nullptr) *plStop = 1;
        if (pnCount != nullptr) *pnCount = 1;
        return E_INVALIDARG;
    }
    return JoinAnswer(hFirst, hNext, plStop, pnCount);
}

HRESULT CSimDriver::GetBlockIndex(DWORD hItem, DWORD hFirst, LONG* plIndex) {
    return IndexAnswer(hItem, hFirst, plIndex);
}

HRESULT CSimDriver::GetBlockIndexEx(LONG lKind, DWORD hItem, DWORD hFirst, LONG* plIndex) {
    if (!IsKnownKind(lKind)) {
        if (plIndex != nullptr) *plIndex = 0;
        return E_INVALIDARG;
    }
    return IndexAnswer(hItem, hFirst, plIndex);
}

HRESULT CSimDriver::PrepareScan() {
    return S_OK;
}

HRESULT CSimDriver::Read(DWORD hFirst, DWORD dwCount, VARIANT* pValues, DWORD* pErrors) {
    m_readCalls.fetch_add(1, std::memory_order_relaxed);
    return TransferBlock(Transfer::kRead, hFirst, dwCount, pValues, pErrors);
}

HRESULT CSimDriver::Write(DWORD hFirst, DWORD dwCount, VARIANT* pValues, DWORD* pErrors) {
    m_writeCalls.fetch_add(1, std::memory_order_relaxed);
    return TransferBlock(Transfer::kWrite, hFirst, dwCount, pValues, pErrors);
}

HRESULT CSimDriver::TransferBlock(Transfer direction, DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                                  DWORD* pErrors) {
    if (dwCount == 0) return S_OK;
    if (pValues == nullptr || pErrors == nullptr) return E_POINTER;
    SleepLatency();
    ItemInfo item;
    if (!m_items.Find(hFirst, &item)) {
        // Without the item the size of the arrays is unknown (a string
        // block has one entry): mark the first entry only.
        return FailBlock(1, pErrors, TESSEL_E_DRV_UNKNOWNHANDLE);
    }
    const DWORD slots = ValueSlots(item, dwCount);
    if (!LinkUp()) return FailBlock(slots, pErrors, TESSEL_E_DRV_NOTCONNECTED);
    try {
        return direction == Transfer::kRead
                   ? m_device.ReadValues(item.address, dwCount, pValues, pErrors)
                   : m_device.WriteValues(item.address, dwCount, pValues, pErrors);
    } catch (...) {
        return FailBlock(slots, pErrors, E_FAIL);
    }
}

HRESULT CSimDriver::SetItemActive(DWORD hItem, BOOL bActive) {
    m_items.SetActive(&hItem, 1, bActive != FALSE);
    return S_OK;
}

HRESULT CSimDriver::SetItemsActive(DWORD* phItems, DWORD dwCount, BOOL bActive) {
    if (dwCount == 0) return S_OK;
    if (phItems == nullptr) return E_POINTER;
    m_items.SetActive(phItems, dwCount, bActive != FALSE);
    return S_OK;
}

}  // namespace tessel::simdriver
