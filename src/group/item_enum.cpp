// CEnumItemAttributes and COpcGroup::CreateItemEnumerator; the contract is
// in item_enum.h.
#include "group/item_enum.h"

#include <memory>
#include <new>
#include <utility>

#include "group/opc_group.h"
#include "tessel/toolkit/enumerators.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/strings.h"
#include "tessel/toolkit/task_mem.h"

namespace {

// Frees the strings of one entry handed out on a failed call.
struct ClearAttributes {
    void operator()(OPCITEMATTRIBUTES& a) const noexcept {
        CoTaskMemFree(a.szAccessPath);
        CoTaskMemFree(a.szItemID);
        a.szAccessPath = nullptr;
        a.szItemID = nullptr;
        VariantClear(&a.vEUInfo);
    }
};

HRESULT CopyAttributes(OPCITEMATTRIBUTES* out, const ItemAttributes& row) noexcept {
    out->szAccessPath = tessel::CoTaskStrDup(u"");
    out->szItemID = tessel::CoTaskStrDup(row.strItemID);
    if (out->szAccessPath == nullptr || out->szItemID == nullptr) {
        ClearAttributes{}(*out);
        return E_OUTOFMEMORY;
    }
    out->bActive = row.bActive;
    out->hClient = row.hClient;
    out->hServer = row.hServer;
    out->dwAccessRights = row.dwAccessRights;
    out->dwBlobSize = row.dwSize;
    out->pBlob = nullptr;
    out->vtRequestedDataType = row.vtRequested;
    out->vtCanonicalDataType = row.vtCanonical;
    out->dwEUType = OPC_NOENUM;
    VariantInit(&out->vEUInfo);
    return S_OK;
}

class CEnumItemAttributes final
    : public tessel::ComObject<CEnumItemAttributes, IEnumOPCItemAttributes> {
  public:
    using Rows = std::vector<ItemAttributes>;

    CEnumItemAttributes(std::shared_ptr<const Rows> rows, std::size_t position) noexcept
        : m_cursor(std::move(rows), position) {}

    HRESULT STDMETHODCALLTYPE Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray,
                                   ULONG* pceltFetched) override {
        if (pceltFetched != nullptr) *pceltFetched = 0;
        if (ppItemArray == nullptr) return E_INVALIDARG;
        *ppItemArray = nullptr;
        const ULONG n = m_cursor.Available(celt);
        if (n == 0) return celt == 0 ? S_OK : S_FALSE;
        tessel::TaskMem<OPCITEMATTRIBUTES, ClearAttributes> array(n);
        if (!array) return E_OUTOFMEMORY;
        ULONG taken = 0;
        const HRESULT hr = m_cursor.Take(
            n, [&](ULONG i, const ItemAttributes& row) { return CopyAttributes(&array[i], row); },
            [&](ULONG i) { ClearAttributes{}(array[i]); }, &taken);
        if (FAILED(hr)) return hr;
        if (taken == 0) return celt == 0 ? S_OK : S_FALSE;  // another caller took them
        if (pceltFetched != nullptr) *pceltFetched = taken;
        *ppItemArray = array.release();
        return taken == celt ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override { return m_cursor.Skip(celt); }

    HRESULT STDMETHODCALLTYPE Reset() override {
        m_cursor.Reset();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) override {
        if (ppEnumItemAttributes == nullptr) return E_POINTER;
        *ppEnumItemAttributes = nullptr;
        return tessel::CreateComInstance<CEnumItemAttributes>(
            IID_IEnumOPCItemAttributes, reinterpret_cast<void**>(ppEnumItemAttributes),
            m_cursor.Snapshot(), m_cursor.Position());
    }

  private:
    tessel::EnumCursor<ItemAttributes> m_cursor;
};

}  // namespace

HRESULT CreateItemAttributesEnumerator(std::vector<ItemAttributes> rows,
                                       IEnumOPCItemAttributes** ppEnum) noexcept {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    std::shared_ptr<const CEnumItemAttributes::Rows> snapshot;
    try {
        snapshot = std::make_shared<const CEnumItemAttributes::Rows>(std::move(rows));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return tessel::CreateComInstance<CEnumItemAttributes>(IID_IEnumOPCItemAttributes,
                                                          reinterpret_cast<void**>(ppEnum),
                                                          std::move(snapshot), std::size_t{0});
}

HRESULT COpcGroup::CreateItemEnumerator(IEnumOPCItemAttributes** ppEnum) {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<ItemAttributes> rows;
    try {
        ItemTable::Locked table(m_table);
        rows.reserve(table.Items().size());
        for (const auto& [handle, item] : table.Items()) {
            (void)handle;
            ItemAttributes row;
            row.strItemID = item->m_strItemID;
            row.bActive = item->m_bActive;
            row.hClient = item->m_hClient;
            row.hServer = item->m_hServer;
            row.dwAccessRights = item->m_dwAccessRights;
            row.dwSize = item->m_dwSize;
            row.vtRequested = item->m_vtRequested;
            row.vtCanonical = item->m_vtCanonical;
            rows.push_back(std::move(row));
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return CreateItemAttributesEnumerator(std::move(rows), ppEnum);
}
