// The device read of a group (DeviceCycle): the client read cycle behind ReadItems,
// and the two per-block read operations ReadDevice and ReadArrayItem.
//
// A client's device read collects the driver items, sorts them into the
// driver's order and reads them block by block (device_blocks.cpp).  Each
// item read brings its value into the cache with quality good and the
// block's time, and its result entry receives a copy; an item the driver
// could not read gets quality bad, an empty value and the error.  The read
// does not mark items changed: the scan reports a value only when it
// changes again.  The cache is written under the table lock, and only for
// an item that is still in the table with the driver fields it was read
// with (a removed or retyped item keeps nothing of a late result).
#include <algorithm>
#include <string>
#include <utility>

#include "group/array_values.h"
#include "group/block_buffers.h"
#include "group/change_test.h"
#include "group/device_cycle_part.h"
#include "group/driver_call.h"
#include "group/opc_item.h"

namespace {

// The client read: cache and result entry of every item.
class ClientReadSink final : public BlockReadSink {
  public:
    ClientReadSink(const std::vector<DeviceEntry>& sorted, OPCITEMSTATE* pResults, HRESULT* pErrors,
                   ItemTable& table)
        : m_sorted(sorted), m_pResults(pResults), m_pErrors(pErrors), m_table(table) {}

    void OnValue(std::size_t i, const VARIANT& value, const FILETIME& ft) override {
        const DeviceEntry& entry = m_sorted[i];
        tessel::Variant copy;
        HRESULT hr = VariantCopy(&copy, &value);
        if (FAILED(hr)) {
            OnError(i, hr, ft);
            return;
        }
        ItemTable::Locked table(m_table);
        COpcItem& item = *entry.pItem;
        OPCITEMSTATE& result = m_pResults[entry.nIndex];
        VariantClear(&result.vDataValue);
        result.hClient = item.m_hClient;
        result.ftTimeStamp = ft;
        result.wQuality = OPC_QUALITY_GOOD;
        result.wReserved = 0;
        if (!entry.IsCurrent()) {
            // Removed or changed while it was read: the entry gets the value
            // read, the item nothing.
            m_pErrors[entry.nIndex] = VariantCopy(&result.vDataValue, &copy);
            return;
        }
        // (an array's cache was stored by ReadArrayItem)
        if (!entry.IsArray()) item.m_vValue = std::move(copy);
        item.m_wQuality = OPC_QUALITY_GOOD;
        item.m_ftTimeStamp = ft;
        m_pErrors[entry.nIndex] = VariantCopy(&result.vDataValue, &item.m_vValue);
    }

    void OnError(std::size_t i, HRESULT hr, const FILETIME& ft) override {
        ItemTable::Locked table(m_table);
        COpcItem& item = *m_sorted[i].pItem;
        if (m_sorted[i].IsCurrent()) {
            item.m_wQuality = OPC_QUALITY_BAD;
            item.m_ftTimeStamp = ft;
        }
        // The entry keeps its prefill: bad quality, the prefilled time.
        OPCITEMSTATE& result = m_pResults[m_sorted[i].nIndex];
        VariantClear(&result.vDataValue);
        m_pErrors[m_sorted[i].nIndex] = hr;
    }

  private:
    const std::vector<DeviceEntry>& m_sorted;
    OPCITEMSTATE* m_pResults;
    HRESULT* m_pErrors;
    ItemTable& m_table;
};

// The read of an asynchronous transaction stops at a cancel.
class TransactionReadSink final : public BlockReadSink {
  public:
    TransactionReadSink(BlockReadSink& inner, DeviceCycleHost& host)
        : m_inner(inner), m_host(host) {}
    void OnValue(std::size_t i, const VARIANT& value, const FILETIME& ft) override {
        m_inner.OnValue(i, value, ft);
    }
    void OnError(std::size_t i, HRESULT hr, const FILETIME& ft) override {
        m_inner.OnError(i, hr, ft);
    }
    bool IsCancelled() override { return m_host.IsTransactionCancelled(); }

  private:
    BlockReadSink& m_inner;
    DeviceCycleHost& m_host;
};

}  // namespace

HRESULT DeviceCycle::ReadDeviceItems(std::vector<DeviceEntry>& entries, OPCITEMSTATE* pResults,
                                     HRESULT* pErrors, bool bCancellable) {
    SortForDriver(entries);
    ClientReadSink sink(entries, pResults, pErrors, m_table);
    if (!bCancellable) return ReadBlocks(entries, TESSEL_DRIVER_OP_READ, sink);
    TransactionReadSink cancellable(sink, m_host);
    return ReadBlocks(entries, TESSEL_DRIVER_OP_READ, cancellable);
}

HRESULT DeviceCycle::ReadDevice(IDriver* pDriver, const DeviceEntry& head, DWORD dwCount,
                                VARIANT* pValues, DWORD* pErrors, LONG lKind) {
    return ReadDevice(pDriver, head, dwCount, pValues, pErrors, lKind, m_host.IsDebugOn());
}

HRESULT DeviceCycle::ReadDevice(IDriver* pDriver, const DeviceEntry& head, DWORD dwCount,
                                VARIANT* pValues, DWORD* pErrors, LONG lKind, bool bDebug) {
    if (pDriver == nullptr) return TESSEL_E_DRIVERLOADFAILED;
    pErrors[0] = static_cast<DWORD>(lKind);
    const DWORD hFirst = head.hDriverItem;
    auto read = [&] { return pDriver->Read(hFirst, dwCount, pValues, pErrors); };
    if (!bDebug) return DriverCall(read);

    LARGE_INTEGER start{};
    LARGE_INTEGER stop{};
    tessel::QueryPerformanceCounter(&start);
    const HRESULT hr = DriverCall(read);
    tessel::QueryPerformanceCounter(&stop);
    const FLOAT seconds = CounterSeconds(start, stop, m_device.Frequency());
    m_device.NoteBlockTime(DeviceLock::Io::Read, seconds);
    try {
        std::u16string line =
            PackageLine("ReadDevice", head.pItem->m_strItemID, dwCount, pValues[0].vt, seconds);
        m_device.NoteBlock(DeviceLock::Io::Read, seconds, line);
    } catch (...) {
        // the diagnostic line is lost, the read is not
    }
    return hr;
}

HRESULT DeviceCycle::ReadArrayItem(IDriver* pDriver, const DeviceEntry& item, VARIANT* pValue,
                                   LONG lKind, FLOAT fDeadband) {
    VariantClear(pValue);
    if (!item.IsArray()) return S_OK;
    const DWORD n = item.dwSize;
    const VARTYPE vtElement = item.ElementType();
    const std::size_t elementSize = tessel::ArrayElementSize(vtElement);
    if (elementSize == 0) return DISP_E_BADVARTYPE;  // no array holds such elements
    BlockBuffers buffers;
    if (!buffers.Allocate(n, ElementPreset(vtElement))) return E_OUTOFMEMORY;
    VARIANT* values = buffers.Values();
    DWORD* errors = buffers.Errors();
    errors[0] = 0;

    HRESULT hr = S_OK;
    if (pDriver != nullptr) {
        hr = ReadDevice(pDriver, item, n, values, errors, lKind);
        if (FAILED(hr)) return hr;
    }

    // The driver may have delivered another type: each such value becomes
    // the element type before the table lock (a value that does not convert
    // fails the item, as a value the driver refused does).
    HRESULT hrElement = S_OK;
    for (DWORD i = 0; i < n; ++i) {
        if (errors[i] != 0) {
            if (SUCCEEDED(hrElement)) hrElement = DriverValueError(errors[i]);
            continue;
        }
        if (values[i].vt == vtElement || pDriver == nullptr) continue;
        HRESULT hrConvert = S_OK;
        if (vtElement != VT_VARIANT) {
            hrConvert = VariantChangeType(&values[i], &values[i], 0, vtElement);
        } else if ((values[i].vt & VT_BYREF) != 0) {
            // A VARIANT element keeps any type, but not a reference into
            // the driver's memory.
            tessel::Variant copy;
            hrConvert = VariantCopyInd(&copy, &values[i]);
            if (SUCCEEDED(hrConvert)) std::swap(static_cast<VARIANT&>(copy), values[i]);
        }
        if (FAILED(hrConvert)) {
            errors[i] = static_cast<DWORD>(hrConvert);
            if (SUCCEEDED(hrElement)) hrElement = hrConvert;
        }
    }

    // The elements go into the cache under the table lock; an item removed
    // or changed meanwhile keeps its cache, the caller gets the elements.
    ItemTable::Locked table(m_table);
    const bool bCurrent = item.IsCurrent();
    tessel::Variant detached;
    tessel::Variant& cache = bCurrent ? item.pItem->m_vValue : detached;

    // The cache holds a one-dimensional array of the element type with n
    // elements; anything else is replaced (a change).
    bool bChanged = false;
    bool bFresh = false;  // a new cache array: every element is stored
    SAFEARRAY* psa = (cache.vt == item.vtCanonical) ? cache.parray : nullptr;
    std::size_t count = 0;
    VARTYPE vtCached = VT_EMPTY;
    if (psa == nullptr || psa->cDims != 1 || psa->pvData == nullptr ||
        !ArrayElementCount(psa, &count) || count != n || psa->cbElements != elementSize ||
        FAILED(SafeArrayGetVartype(psa, &vtCached)) || vtCached != vtElement) {
        SAFEARRAY* fresh = SafeArrayCreateVector(vtElement, 0, n);
        if (fresh == nullptr) return E_OUTOFMEMORY;
        cache.Clear();
        cache.vt = item.vtCanonical;
        cache.parray = fresh;
        psa = fresh;
        bChanged = true;
        bFresh = true;
    }

    if (pDriver != nullptr) {
        void* data = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(psa, &data))) {
            auto* bytes = static_cast<unsigned char*>(data);
            for (DWORD i = 0; i < n; ++i) {
                if (errors[i] != 0) continue;
                // An element within the band keeps the value last
                // reported, so a slow drift is reported once it leaves it.
                unsigned char* element = bytes + static_cast<std::size_t>(i) * elementSize;
                if (bFresh ||
                    IsElementChangedBy(vtElement, element, elementSize, values[i], fDeadband)) {
                    StoreElement(vtElement, element, &values[i]);
                    bChanged = true;
                }
            }
            SafeArrayUnaccessData(psa);
        }
    }
    if (bChanged && bCurrent) item.pItem->m_bChanged = TRUE;

    const HRESULT hrCopy = VariantCopy(pValue, &cache);
    if (FAILED(hrCopy)) return hrCopy;
    // A value the driver refused fails the item, though the others are
    // stored.
    return FAILED(hrElement) ? hrElement : S_OK;
}
