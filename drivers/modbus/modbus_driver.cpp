// CModbusDriver, part 1: items and blocks.
#include "modbus_driver.h"

#include "tessel/toolkit/bstr_array.h"

#include <iterator>

#include "tessel/opcerror.h"
#include "tessel/toolkit/strings.h"

namespace tessel::modbus {

namespace {

bool IsKnownKind(LONG kind) {
    return kind == TESSEL_DRIVER_OP_SCAN || kind == TESSEL_DRIVER_OP_READ ||
           kind == TESSEL_DRIVER_OP_WRITE;
}

// The IDs GetItemIDs suggests for browsing.
constexpr const char16_t* kSuggestedIds[] = {
    u"HR0",     u"HR1",     u"HR2", u"HR3", u"HR4:I2", u"HR5:I2", u"HR6:I4", u"HR8:UI4",
    u"HR10:R4", u"HR12:R8", u"IR0", u"IR1", u"IR2",    u"IR3",    u"CO0",    u"CO1",
    u"CO2",     u"CO3",     u"DI0", u"DI1", u"DI2",    u"DI3",
};

}  // namespace

HRESULT CModbusDriver::GetItemIDs(VARIANT* pvItemIDs, LONG* plCount) {
    if (pvItemIDs == nullptr || plCount == nullptr) return E_POINTER;
    *plCount = 0;
    const HRESULT hr = tessel::MakeBstrArray(kSuggestedIds, pvItemIDs);
    if (SUCCEEDED(hr)) *plCount = static_cast<LONG>(std::size(kSuggestedIds));
    return hr;
}

HRESULT CModbusDriver::AddItem(BSTR bstrAddress, VARTYPE* pvtType, DWORD* phItem, WORD wCount) {
    if (pvtType == nullptr || phItem == nullptr) return E_POINTER;
    *phItem = 0;
    try {
        const std::optional<ParsedId> parsed = ParseItemId(View(bstrAddress));
        if (!parsed) return OPC_E_INVALIDITEMID;
        ItemSpec spec;
        spec.unit =
            static_cast<std::uint8_t>(parsed->unit != kNoUnit ? parsed->unit : m_unitId.load());
        spec.table = parsed->table;
        spec.address = parsed->address;
        spec.type = parsed->type.value_or(RegisterType::UI2);
        if ((*pvtType & VT_ARRAY) != 0) {
            // An array ID "HR100{10}": the name comes here, the count in
            // wCount.  Without a :TYPE the element type the server passes
            // (its array suffix or the client's type) is taken when it is a
            // register type.
            spec.elements = wCount == 0 ? 1 : wCount;
            if (!parsed->type && !IsBitTable(spec.table)) {
                spec.type = RegisterTypeOf(static_cast<VARTYPE>(*pvtType & ~VT_ARRAY))
                                .value_or(RegisterType::UI2);
            }
        }
        if (static_cast<std::uint64_t>(spec.address) + spec.Span() > kAddressCount) {
            return OPC_E_INVALIDITEMID;
        }
        HRESULT hr = m_items.Add(spec, phItem);
        if (FAILED(hr)) return hr;
        *pvtType = spec.CanonicalType();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CModbusDriver::RemoveItem(DWORD hItem) {
    if (hItem == 0) return S_OK;  // the server's system variables
    return m_items.Remove(hItem) ? S_OK : TESSEL_E_DRV_UNKNOWNHANDLE;
}

HRESULT CModbusDriver::SetItemType(DWORD hItem, VARTYPE* pvtType) {
    if (pvtType == nullptr) return E_POINTER;
    ItemSpec spec;
    if (!m_items.Find(hItem, &spec)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    // The ID fixes the registers' meaning; the server converts for clients.
    return *pvtType == spec.CanonicalType() ? S_OK : OPC_E_BADTYPE;
}

HRESULT CModbusDriver::CompareItems(DWORD hItemA, DWORD hItemB, SHORT* pnOrder) {
    if (pnOrder == nullptr) return E_POINTER;
    *pnOrder = 0;
    ItemSpec a, b;
    if (!m_items.FindPair(hItemA, hItemB, &a, &b)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    *pnOrder = static_cast<SHORT>(CompareSpecs(a, b));
    return S_OK;
}

HRESULT CModbusDriver::JoinForRead(const ItemSpec& head, const ItemSpec& next, LONG* plStop,
                                   SHORT* pnCount) const {
    if (head.IsArray() || next.IsArray() || head.unit != next.unit || head.table != next.table ||
        next.address < head.address) {
        return S_OK;
    }
    const std::uint32_t limit = IsBitTable(head.table) ? kMaxReadBits : kMaxReadRegisters;
    if (next.LastAddress() - head.address + 1 > limit) return S_OK;
    const std::int64_t slot = SlotOf(next, head);
    if (slot < 0) return S_OK;  // ordered before the head: not of this block
    const auto maxGap = static_cast<std::uint32_t>(m_maxGap.load(std::memory_order_relaxed));
    if (m_items.LongestUncoveredRun(head.unit, head.table, head.address, next.address) > maxGap) {
        return S_OK;
    }
    *plStop = 0;
    *pnCount = static_cast<SHORT>(slot + 1);
    return S_OK;
}

HRESULT CModbusDriver::JoinForWrite(const ItemSpec& previous, const ItemSpec& next, LONG* plStop,
                                    SHORT* pnCount) const {
    // A write block is a run of values whose registers (bits) follow each
    // other; Write sends it in as few write-multiple requests as it takes.
    if (previous.IsArray() || next.IsArray() || previous.unit != next.unit ||
        previous.table != next.table || !IsWritable(previous.table) ||
        next.address != previous.LastAddress() + 1) {
        return S_OK;
    }
    *plStop = 0;
    *pnCount = 2;
    return S_OK;
}

HRESULT CModbusDriver::CanJoinBlockEx(LONG lKind, DWORD hFirst, DWORD hNext, LONG* plStop,
                                      SHORT* pnCount) {
    if (plStop == nullptr || pnCount == nullptr) return E_POINTER;
    *plStop = 1;
    *pnCount = 1;
    if (!IsKnownKind(lKind)) return E_INVALIDARG;
    ItemSpec first, next;
    if (!m_items.FindPair(hFirst, hNext, &first, &next)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    if (hFirst == hNext) {
        *plStop = 0;
        return S_OK;
    }
    return lKind == TESSEL_DRIVER_OP_WRITE ? JoinForWrite(first, next, plStop, pnCount)
                                           : JoinForRead(first, next, plStop, pnCount);
}

HRESULT CModbusDriver::CanJoinBlock(DWORD hFirst, DWORD hNext, LONG* plStop, SHORT* pnCount) {
    return CanJoinBlockEx(TESSEL_DRIVER_OP_READ, hFirst, hNext, plStop, pnCount);
}

HRESULT CModbusDriver::GetBlockIndexEx(LONG lKind, DWORD hItem, DWORD hFirst, LONG* plIndex) {
    if (plIndex == nullptr) return E_POINTER;
    *plIndex = 0;
    if (!IsKnownKind(lKind)) return E_INVALIDARG;
    ItemSpec item, first;
    if (!m_items.FindPair(hItem, hFirst, &item, &first)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    if (hItem == hFirst) return S_OK;
    if (item.unit != first.unit || item.table != first.table || item.address < first.address ||
        item.IsArray() || first.IsArray()) {
        return E_INVALIDARG;  // not a member of a block headed by hFirst
    }
    const std::int64_t slot = SlotOf(item, first);
    if (slot < 0 || slot > 0x7FFF) return E_INVALIDARG;
    *plIndex = static_cast<LONG>(slot);
    return S_OK;
}

HRESULT CModbusDriver::GetBlockIndex(DWORD hItem, DWORD hFirst, LONG* plIndex) {
    return GetBlockIndexEx(TESSEL_DRIVER_OP_READ, hItem, hFirst, plIndex);
}

HRESULT CModbusDriver::PrepareScan() {
    return S_OK;
}

HRESULT CModbusDriver::SetItemsActive(DWORD* phItems, DWORD dwCount, BOOL bActive) {
    if (dwCount == 0) return S_OK;
    if (phItems == nullptr) return E_POINTER;
    m_items.SetActive(phItems, dwCount, bActive != FALSE);
    return S_OK;
}

}  // namespace tessel::modbus
