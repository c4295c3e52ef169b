// CModbusDriver, part 1: items and blocks.
#include "modbus_driver.h"

#include <algorithm>
#include <iterator>

#include "tessel/opcda.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/bstr_array.h"
#include "tessel/toolkit/strings.h"

namespace tessel::modbus {

static_assert(kSlotGroupSize == kMaxReadRegisters, "a slot group spans the longest read");
static_assert(BlockValueCount(kRegisterTypeCount - 1, kSlotGroupSize - 1) <= 0x7FFF,
              "every block value count fits the server's SHORT");

namespace {

bool IsKnownKind(LONG kind) {
    return kind == TESSEL_DRIVER_OP_SCAN || kind == TESSEL_DRIVER_OP_READ ||
           kind == TESSEL_DRIVER_OP_WRITE;
}

// The IDs GetItemIDs suggests for browsing.
constexpr const char16_t* kSuggestedIds[] = {
    u"HR0",     u"HR1",     u"HR2",     u"HR3",     u"HR4:I2",  u"HR5:I2", u"HR6:I4",
    u"HR8:UI4", u"HR10:R4", u"HR12:R8", u"HR16:I8", u"HR20:S8", u"HR28.0", u"IR0",
    u"IR1",     u"IR2",     u"IR3",     u"CO0",     u"CO1",     u"CO2",    u"CO3",
    u"DI0",     u"DI1",     u"DI2",     u"DI3",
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
        spec.form = parsed->form;
        spec.param = parsed->param;
        spec.order = parsed->order ? static_cast<std::uint8_t>(*parsed->order) + 1 : 0;
        // An RTU line addresses units 1..247 (0 is a broadcast nobody answers).
        if (m_transport == Transport::Rtu && (spec.unit == 0 || spec.unit > 247)) {
            return OPC_E_INVALIDITEMID;
        }
        if ((*pvtType & VT_ARRAY) != 0) {
            // Text and bits of a register come one at a time.
            if (spec.form != Form::Number) return OPC_E_INVALIDITEMID;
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
        m_blockGeneration.fetch_add(1);
        *pvtType = spec.CanonicalType();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CModbusDriver::RemoveItem(DWORD hItem) {
    if (hItem == 0) return S_OK;  // the server's system variables
    if (!m_items.Remove(hItem)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    m_blockGeneration.fetch_add(1);
    return S_OK;
}

HRESULT CModbusDriver::GetBlockGeneration(DWORD* pdwGeneration) {
    if (pdwGeneration == nullptr) return E_POINTER;
    *pdwGeneration = m_blockGeneration.load();
    return S_OK;
}

HRESULT CModbusDriver::SetItemType(DWORD hItem, VARTYPE* pvtType) {
    if (pvtType == nullptr) return E_POINTER;
    ItemSpec spec;
    if (!m_items.Find(hItem, &spec)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    // The ID fixes the registers' meaning; the server converts for clients.
    return *pvtType == spec.CanonicalType() ? S_OK : OPC_E_BADTYPE;
}

HRESULT CModbusDriver::GetItemAccessRights(DWORD hItem, DWORD* pdwAccessRights) {
    if (pdwAccessRights == nullptr) return E_POINTER;
    ItemSpec spec;
    if (!m_items.Find(hItem, &spec)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    *pdwAccessRights =
        IsWritable(spec.table) ? DWORD{OPC_READABLE | OPC_WRITEABLE} : DWORD{OPC_READABLE};
    return S_OK;
}

HRESULT CModbusDriver::CompareItems(DWORD hItemA, DWORD hItemB, SHORT* pnOrder) {
    if (pnOrder == nullptr) return E_POINTER;
    *pnOrder = 0;
    int order = 0;
    if (!m_items.Compare(hItemA, hItemB, &order)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    *pnOrder = static_cast<SHORT>(order);
    return S_OK;
}

HRESULT CModbusDriver::JoinForRead(ItemKey head, ItemKey next, LONG* plStop, SHORT* pnCount) const {
    if (head.IsArray() || next.IsArray() || head.IsSolo() || next.IsSolo() ||
        head.UnitTable() != next.UnitTable()) {
        return S_OK;
    }
    const std::uint32_t headAddress = head.Address();
    const std::uint32_t nextAddress = next.Address();
    const std::uint32_t headLast = head.LastAddress();
    const std::uint32_t nextLast = next.LastAddress();
    if (nextAddress < headAddress) return S_OK;
    if (nextLast < headLast) return S_OK;  // ordered before the head
    const bool bits = head.IsBits();
    const std::uint32_t limit = bits ? kMaxReadBits : kMaxReadRegisters;
    if (nextLast - headAddress + 1 > limit) return S_OK;
    const auto maxGap = static_cast<std::uint32_t>(m_maxGap.load(std::memory_order_relaxed));
    const std::uint8_t unit = head.Unit();
    const Table table = head.GetTable();
    if (m_items.LongestUncoveredRun(unit, table, headAddress, nextAddress) > maxGap) return S_OK;
    std::uint32_t count = nextAddress - headAddress + 1;
    if (!bits) {
        // Every member so far is registered and ends between the head's last
        // register and next's, so the highest group ending there covers them.
        const int top =
            std::max(SlotGroup(next.Type(), head.Type()),
                     m_items.HighestSlotGroup(unit, table, head.Type(), headLast, nextLast));
        count = BlockValueCount(top, nextLast - headLast);
    }
    *plStop = 0;
    *pnCount = static_cast<SHORT>(count);
    return S_OK;
}

HRESULT CModbusDriver::JoinForWrite(ItemKey previous, ItemKey next, LONG* plStop,
                                    SHORT* pnCount) const {
    // A write block is a run of values whose registers (bits) follow each
    // other; Write sends it in as few write-multiple requests as it takes.
    if (previous.IsArray() || next.IsArray() || previous.IsSolo() || next.IsSolo() ||
        previous.UnitTable() != next.UnitTable() || !IsWritable(previous.GetTable()) ||
        next.Address() != previous.LastAddress() + 1) {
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
    ItemKey first, next;
    if (!m_items.FindKeys(hFirst, hNext, &first, &next)) return TESSEL_E_DRV_UNKNOWNHANDLE;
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
    ItemKey item, first;
    if (!m_items.FindKeys(hItem, hFirst, &item, &first)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    if (hItem == hFirst) return S_OK;
    if (item.UnitTable() != first.UnitTable() || item.IsArray() || first.IsArray() ||
        item.IsSolo() || first.IsSolo() || item.Address() < first.Address()) {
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
    m_connection->NewScan();
    return S_OK;
}

HRESULT CModbusDriver::SetItemsActive(DWORD* phItems, DWORD dwCount, BOOL bActive) {
    if (dwCount == 0) return S_OK;
    if (phItems == nullptr) return E_POINTER;
    m_items.SetActive(phItems, dwCount, bActive != FALSE);
    return S_OK;
}

}  // namespace tessel::modbus
