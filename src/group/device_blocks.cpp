// The block logic of the device cycle: sorting items into the driver's
// order, the driver's join and position answers, and the block reader that
// both client reads and scans use.
//
// Reading a sorted list: the first item heads a block; each following item
// is offered to the driver (CanJoinBlock(Ex): head, next) until it answers
// stop.  The block's value count is the count answered for its last member.
// The block is read with one driver Read; each member takes the value at
// its position (GetBlockIndex(Ex) + 1, or CanJoinBlock(head, member)'s
// count without IDriver2).  The item that did not join heads the next
// block.
//
// Everything here runs with the device lock held and the table lock not:
// the blocks are built from the entries' copies of the item fields, and the
// sink stores each result under the table lock itself.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "group/block_buffers.h"
#include "group/block_queries.h"
#include "group/device_cycle_part.h"
#include "group/driver_call.h"
#include "group/opc_item.h"
#include "io/var_type_names.h"

namespace {

FILETIME Now() {
    FILETIME ft{};
    CoFileTimeNow(&ft);
    return ft;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sorting

void DeviceCycle::SortForDriver(std::vector<DeviceEntry>& entries) {
    if (!DeviceBinding().driver) return;
    IDriver* driver = DeviceBinding().driver.Get();
    // A setting-dependent item is registered again before it is read or
    // written, so the driver resolves its address with the current settings.
    ReRegisterSettingDependent(entries);
    if (entries.size() < 2) return;

    // The driver's order of a against b: negative when a comes first.  A
    // failed call counts as "same place".
    auto order = [driver](DWORD a, DWORD b) -> int {
        SHORT n = 0;
        if (FAILED(DriverCall([&] { return driver->CompareItems(a, b, &n); }))) return 0;
        return n < 0 ? -1 : (n > 0 ? 1 : 0);
    };

    // A list already in the driver's order (the usual case: items read in
    // the order they were added) costs n - 1 questions and no sort.
    bool bSorted = true;
    for (std::size_t i = 1; i < entries.size() && bSorted; ++i) {
        bSorted = order(entries[i - 1].hDriverItem, entries[i].hDriverItem) <= 0;
    }
    if (bSorted) return;

    // Quicksort with the middle element of each range as pivot (Hoare's
    // partition).  The scans are bounded by the range, so a driver whose
    // answers are not a consistent order cannot move them outside it; a
    // partition that makes no progress (possible only with such answers)
    // leaves its range as it is.  The smaller side is sorted first by
    // recursion, so the depth stays logarithmic.
    struct Sorter {
        std::vector<DeviceEntry>& v;
        decltype(order)& cmp;
        void Sort(std::ptrdiff_t lo, std::ptrdiff_t hi) {
            while (lo < hi) {
                const DWORD pivot = v[lo + (hi - lo) / 2].hDriverItem;
                std::ptrdiff_t i = lo;
                std::ptrdiff_t j = hi;
                while (i <= j) {
                    while (i <= hi && cmp(pivot, v[i].hDriverItem) > 0) ++i;
                    while (j >= lo && cmp(pivot, v[j].hDriverItem) < 0) --j;
                    if (i <= j) {
                        std::swap(v[i], v[j]);
                        ++i;
                        --j;
                    }
                }
                if (i <= lo || j >= hi) return;  // no progress: inconsistent order
                if (j - lo < hi - i) {
                    Sort(lo, j);
                    lo = i;
                } else {
                    Sort(i, hi);
                    hi = j;
                }
            }
        }
    };
    Sorter{entries, order}.Sort(0, static_cast<std::ptrdiff_t>(entries.size()) - 1);
}

void DeviceCycle::ReRegisterSettingDependent(std::vector<DeviceEntry>& entries) {
    IDriver* driver = DeviceBinding().driver.Get();
    const bool bAny = std::any_of(entries.begin(), entries.end(),
                                  [](const DeviceEntry& e) { return e.bSettingDependent; });
    if (!bAny || driver == nullptr) return;
    tessel::ComPtr<IDriverSettings> settings;
    if (FAILED(DriverCall(
            [&] { return driver->QueryInterface(IID_IDriverSettings, settings.put_void()); })) ||
        !settings) {
        return;
    }
    for (DeviceEntry& entry : entries) {
        if (!entry.bSettingDependent) continue;
        // RemoveItem(old handle), AddItem(address) and ItemRecreated(new
        // handle); a refused AddItem leaves handle 0.
        const DWORD hOld = entry.hDriverItem;
        (void)DriverCall([&] { return driver->RemoveItem(hOld); });
        VARTYPE vt = entry.vtCanonical;
        DWORD hNew = 0;
        const HRESULT hr =
            COpcItem::RegisterID(driver, entry.pItem->m_strItemID, &vt, entry.dwSize, &hNew);
        if (FAILED(hr)) {
            hNew = 0;
            vt = entry.vtCanonical;
        } else {
            (void)DriverCall([&] { return settings->ItemRecreated(hNew); });
        }
        bool bStored = false;
        {
            ItemTable::Locked table(m_table);
            // A removed item still takes the handle: its release frees it.
            if (entry.pItem->m_hDriverItem == hOld) {
                entry.pItem->m_hDriverItem = hNew;
                entry.pItem->m_vtCanonical = vt;
                bStored = true;
            }
        }
        if (!bStored && hNew != 0) {
            // Another call replaced the registration meanwhile: this one is
            // nobody's.
            (void)DriverCall([&] { return driver->RemoveItem(hNew); });
            continue;
        }
        entry.hDriverItem = hNew;
        entry.vtCanonical = vt;
    }
}

// ---------------------------------------------------------------------------
// The block reader

HRESULT DeviceCycle::ReadBlocks(const std::vector<DeviceEntry>& sorted, LONG lKind,
                                BlockReadSink& sink) {
    BlockPass pass;
    pass.bDebug = m_host.IsDebugOn();  // once per read, not per block
    HRESULT hrCall = S_OK;
    std::vector<std::size_t> members;
    std::size_t i = 0;
    while (i < sorted.size()) {
        if (sink.IsCancelled()) return E_ABORT;
        if (!DeviceBinding().driver) break;

        const DeviceEntry& head = sorted[i];
        members.clear();
        members.push_back(i);
        LONG lValueCount = 1;
        ++i;
        while (!head.IsSoloItem() && i < sorted.size()) {
            if (sink.IsCancelled()) return E_ABORT;
            const DeviceEntry& next = sorted[i];
            if (next.IsSoloItem()) break;
            LONG stop = 1;
            SHORT count = 1;
            const HRESULT hr = QueryJoin(lKind, head.hDriverItem, next.hDriverItem, &stop, &count);
            if (FAILED(hr)) {
                // The item is left out of every block; it reports why.
                sink.OnError(i, hr, Now());
                hrCall = S_FALSE;
                ++i;
                continue;
            }
            if (stop != 0) break;
            members.push_back(i);
            lValueCount = count;
            ++i;
        }
        const HRESULT hr = ReadBlock(sorted, members, lValueCount, lKind, sink, pass);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) hrCall = S_FALSE;
    }
    return hrCall;
}

HRESULT DeviceCycle::ReadBlock(const std::vector<DeviceEntry>& sorted,
                               const std::vector<std::size_t>& members, LONG lValueCount,
                               LONG lKind, BlockReadSink& sink, BlockPass& pass) {
    const DeviceEntry& head = sorted[members.front()];
    const bool bArray = head.IsArray();
    const bool bString = !bArray && head.vtCanonical == VT_BSTR;

    // Value slots: the block's value count for scalars, one for a string or
    // an array (their n is the length or the element count).
    const std::size_t slots =
        bArray || bString ? 1 : static_cast<std::size_t>(std::max<LONG>(lValueCount, 1));
    BlockBuffers& buffers = pass.buffers;
    if (!buffers.Allocate(slots, bString ? static_cast<VARTYPE>(VT_BSTR) : head.vtCanonical)) {
        return E_OUTOFMEMORY;
    }
    VARIANT* values = buffers.Values();
    DWORD* errors = buffers.Errors();

    if (bArray) {
        values[0].vt = VT_EMPTY;
        errors[0] = static_cast<DWORD>(
            ReadArrayItem(DeviceBinding().driver.Get(), head, &values[0], lKind));
    } else {
        const DWORD n = bString ? head.dwSize : static_cast<DWORD>(slots);
        const HRESULT hr =
            ReadDevice(DeviceBinding().driver.Get(), head, n, values, errors, lKind, pass.bDebug);
        if (FAILED(hr)) {
            // The block failed as a whole: a value the driver gave no error
            // of its own (or left the operation kind in) fails with the
            // block's HRESULT.
            for (std::size_t s = 0; s < slots; ++s) {
                if (errors[s] == 0 || (s == 0 && errors[0] == static_cast<DWORD>(lKind))) {
                    errors[s] = static_cast<DWORD>(hr);
                }
            }
        }
    }

    const FILETIME ftBlock = Now();
    HRESULT hrBlock = S_OK;
    // The positions first (driver calls), then the results in one hold of
    // the table lock (the sink takes it again for itself, which costs
    // nothing more).
    std::vector<LONG>& positions = pass.positions;
    std::vector<HRESULT>& hrPositions = pass.hrPositions;
    positions.assign(members.size(), 1);  // one member needs no question
    hrPositions.assign(members.size(), S_OK);
    if (members.size() > 1) {
        for (std::size_t m = 0; m < members.size(); ++m) {
            hrPositions[m] = QueryBlockPosition(lKind, sorted[members[m]].hDriverItem,
                                                head.hDriverItem, &positions[m]);
        }
    }
    ItemTable::Locked table(m_table);
    for (std::size_t m = 0; m < members.size(); ++m) {
        const std::size_t index = members[m];
        const DeviceEntry& member = sorted[index];
        const LONG position = positions[m];
        if (FAILED(hrPositions[m])) {
            sink.OnError(index, hrPositions[m], ftBlock);
            hrBlock = S_FALSE;
            continue;
        }
        if (position < 1 || static_cast<std::size_t>(position) > slots) {
            sink.OnError(index, kOutOfBlockError, ftBlock);
            hrBlock = S_FALSE;
            continue;
        }
        const std::size_t slot = static_cast<std::size_t>(position) - 1;
        const HRESULT hrValue = DriverValueError(errors[slot]);
        if (FAILED(hrValue)) {
            sink.OnError(index, hrValue, ftBlock);
            hrBlock = S_FALSE;
            continue;
        }
        if (member.vtCanonical == VT_R4 && values[0].vt != VT_R4 && !bArray) {
            // A single-precision member of a block of another type: the
            // driver put the float's four bytes into the value.
            VARIANT r4;
            VariantInit(&r4);
            r4.vt = VT_R4;
            static_assert(sizeof(r4.fltVal) == sizeof(values[slot].lVal));
            std::memcpy(&r4.fltVal, &values[slot].lVal, sizeof(r4.fltVal));
            sink.OnValue(index, r4, ftBlock);
        } else {
            sink.OnValue(index, values[slot], ftBlock);
        }
    }
    return hrBlock;
}

// ---------------------------------------------------------------------------
// Debug measurements

FLOAT CounterSeconds(const LARGE_INTEGER& start, const LARGE_INTEGER& stop, LONGLONG frequency) {
    if (frequency <= 0) return 0.0f;
    return static_cast<FLOAT>(static_cast<double>(stop.QuadPart - start.QuadPart) /
                              static_cast<double>(frequency));
}

std::u16string PackageLine(const char* kind, const std::u16string& itemID, DWORD n, VARTYPE vt,
                           FLOAT seconds) {
    char number[64];
    std::u16string line;
    line.append(kind, kind + std::strlen(kind));
    line += u": ";
    line += itemID;
    line += u"; NoOfItems: ";
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(n));
    line.append(number, number + std::strlen(number));
    line += u"; Datatype: ";
    line += VarTypeName(vt);
    line += u"; Time: ";
    std::snprintf(number, sizeof number, "%f", static_cast<double>(seconds));
    line.append(number, number + std::strlen(number));
    line += u" s";
    return line;
}
