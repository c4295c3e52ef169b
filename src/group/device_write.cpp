// The device write of a group (DeviceCycle): the write cycle behind WriteItems and the
// two per-block write operations WriteDevice and WriteArrayItem.
//
// WriteItems has already left out every item that must not be written
// (read-only, or an array value of another length than the item's), so
// none of them joins a block.  The collected driver items are sorted into
// the driver's order and every client value is converted to its item's
// canonical type (an array value element by element to the item's element
// type); an item whose value does not convert gets the conversion's error
// and is not written.  Blocks
// are formed pairwise: an item joins the block of the item before it when
// the driver answers stop 0 and a count of 2 (or below 1), so a block is a
// run of adjacent values written with one Write.  A written item takes the
// value into its cache with the block's time and is marked changed, so the
// next update reports it; its quality stays.  The cycle talks to the driver
// with the device lock held and stores into the cache under the table
// lock, for items still in the table with the fields they were written
// with.
#include <algorithm>
#include <string>

#include "group/array_values.h"
#include "group/block_buffers.h"
#include "group/block_queries.h"
#include "group/device_cycle_part.h"
#include "group/driver_call.h"
#include "group/opc_item.h"
#include "io/value_conversion.h"

HRESULT DeviceCycle::WriteDevice(IDriver* pDriver, const DeviceEntry& head, DWORD dwCount,
                                 VARIANT* pValues, DWORD* pErrors) {
    if (pDriver == nullptr) return TESSEL_E_DRIVERLOADFAILED;
    const DWORD hFirst = head.hDriverItem;
    auto write = [&] { return pDriver->Write(hFirst, dwCount, pValues, pErrors); };
    if (!m_host.IsDebugOn()) return DriverCall(write);

    LARGE_INTEGER start{};
    LARGE_INTEGER stop{};
    tessel::QueryPerformanceCounter(&start);
    const HRESULT hr = DriverCall(write);
    tessel::QueryPerformanceCounter(&stop);
    const FLOAT seconds = CounterSeconds(start, stop, m_device.Frequency());
    m_device.NoteBlockTime(DeviceLock::Io::Write, seconds);
    try {
        std::u16string line =
            PackageLine("WriteDevice", head.pItem->m_strItemID, dwCount, pValues[0].vt, seconds);
        m_device.NoteBlock(DeviceLock::Io::Write, seconds, line);
    } catch (...) {
        // the diagnostic line is lost, the write is not
    }
    return hr;
}

HRESULT DeviceCycle::WriteArrayItem(IDriver* pDriver, const DeviceEntry& item,
                                    const VARIANT& value) {
    if (!item.IsArray()) return S_OK;
    if ((value.vt & VT_ARRAY) == 0) return E_INVALIDARG;
    const VARTYPE vtElement = item.ElementType();
    // The elements go to the driver in the item's element type: the value
    // arrives converted to it (ConvertToCanonical), one-dimensional.
    SAFEARRAY* psa = ArrayOf(value);
    std::size_t total = 0;
    if (!ArrayElementCount(psa, &total)) return E_INVALIDARG;
    const DWORD n = static_cast<DWORD>(std::min<std::size_t>(item.dwSize, total));
    const std::size_t elementSize = tessel::ArrayElementSize(vtElement);
    if (elementSize == 0 || psa->cbElements != elementSize) return E_INVALIDARG;

    BlockBuffers buffers;
    if (!buffers.Allocate(n, ElementPreset(vtElement))) return E_OUTOFMEMORY;
    VARIANT* values = buffers.Values();
    DWORD* errors = buffers.Errors();
    if (n > 0) {
        void* data = nullptr;
        HRESULT hr = SafeArrayAccessData(psa, &data);
        if (FAILED(hr)) return hr;
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (DWORD i = 0; i < n && SUCCEEDED(hr); ++i) {
            hr = CopyElement(vtElement, bytes + static_cast<std::size_t>(i) * elementSize,
                             &values[i]);
        }
        SafeArrayUnaccessData(psa);
        if (FAILED(hr)) return hr;
    }

    HRESULT hr = WriteDevice(pDriver, item, n, values, errors);
    if (SUCCEEDED(hr)) {
        // An element the driver refused fails the item.
        for (DWORD i = 0; i < n; ++i) {
            if (errors[i] != 0) {
                hr = DriverValueError(errors[i]);
                break;
            }
        }
    }
    if (FAILED(hr)) return hr;

    tessel::Variant copy;
    const HRESULT hrCopy = VariantCopy(&copy, &value);
    if (FAILED(hrCopy)) return hrCopy;
    ItemTable::Locked table(m_table);
    if (!item.IsCurrent()) return S_OK;  // written; the item went meanwhile
    item.pItem->m_vValue = std::move(copy);
    item.pItem->m_bChanged = TRUE;
    item.pItem->m_ftTimeStamp = MakeTimestamp();
    return S_OK;
}

HRESULT DeviceCycle::WriteDeviceItems(std::vector<DeviceEntry>& entries, const VARIANT* pValues,
                                      HRESULT* pErrors) {
    SortForDriver(entries);

    // 1. Convert every value to its item's canonical type.
    std::vector<tessel::Variant> converted;
    std::vector<bool> convertedOk;
    try {
        converted.resize(entries.size());
        convertedOk.resize(entries.size(), false);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const HRESULT hr =
            ConvertToCanonical(pValues[entries[i].nIndex], entries[i].vtCanonical, &converted[i]);
        if (FAILED(hr)) {
            pErrors[entries[i].nIndex] = hr;
        } else {
            convertedOk[i] = true;
        }
    }

    // 2. Blocks of adjacent converted items, each written at once.
    HRESULT hrCall = S_OK;
    std::size_t i = 0;
    while (i < entries.size()) {
        if (!convertedOk[i]) {
            ++i;
            continue;
        }
        const DeviceEntry& head = entries[i];
        std::size_t end = i + 1;
        while (!head.IsSoloItem() && end < entries.size() && convertedOk[end] &&
               !entries[end].IsSoloItem()) {
            LONG stop = 1;
            SHORT count = 0;
            const HRESULT hr = QueryJoin(TESSEL_DRIVER_OP_WRITE, entries[end - 1].hDriverItem,
                                         entries[end].hDriverItem, &stop, &count);
            if (FAILED(hr)) {
                // The item heads the next block; its entry ends with that
                // block's result.
                pErrors[entries[end].nIndex] = hr;
                hrCall = S_FALSE;
                break;
            }
            if (stop != 0 || (count != 2 && count >= 1)) break;
            ++end;
        }

        const std::size_t b = end - i;
        std::unique_ptr<DWORD[]> errors(new (std::nothrow) DWORD[b]());
        if (!errors) return E_OUTOFMEMORY;
        HRESULT hr = S_OK;
        if (head.IsArray()) {
            errors[0] = static_cast<DWORD>(
                WriteArrayItem(DeviceBinding().driver.Get(), head, converted[i]));
        } else if (head.vtCanonical == VT_BSTR) {
            hr = WriteDevice(DeviceBinding().driver.Get(), head, head.dwSize, &converted[i],
                             errors.get());
        } else {
            hr = WriteDevice(DeviceBinding().driver.Get(), head, static_cast<DWORD>(b),
                             &converted[i], errors.get());
        }

        if (FAILED(hr)) {
            // Refused as a whole: nothing changes; an item without an error
            // of its own reports the block's failure.
            hrCall = hr;
            for (std::size_t m = 0; m < b; ++m) {
                pErrors[entries[i + m].nIndex] = errors[m] != 0 ? DriverValueError(errors[m]) : hr;
            }
        } else {
            const FILETIME ftBlock = MakeTimestamp();
            ItemTable::Locked table(m_table);
            for (std::size_t m = 0; m < b; ++m) {
                COpcItem& item = *entries[i + m].pItem;
                HRESULT& error = pErrors[entries[i + m].nIndex];
                error = DriverValueError(errors[m]);
                if (FAILED(error)) {
                    hrCall = S_FALSE;
                    continue;
                }
                // Written; an item removed or changed meanwhile keeps nothing.
                if (!entries[i + m].IsCurrent()) continue;
                item.m_bChanged = TRUE;
                item.m_ftTimeStamp = ftBlock;
                const VARIANT& written = converted[i + m];
                if (item.m_vValue.vt != VT_UNKNOWN && written.vt != VT_UNKNOWN) {
                    tessel::Variant copy;
                    const HRESULT hrCopy = VariantCopy(&copy, &written);
                    if (SUCCEEDED(hrCopy)) {
                        item.m_vValue = std::move(copy);
                    } else {
                        error = hrCopy;
                        hrCall = S_FALSE;
                    }
                }
            }
        }
        i = end;
    }
    return hrCall;
}
