// Types of the device read and write cycle of a group, DeviceCycle
// (device_read.cpp, device_write.cpp, device_blocks.cpp).
//
// A cycle works on a list of DeviceEntry: the item, the index of its entry
// in the caller's arrays (results, errors, values) and a copy of the item's
// driver fields, taken under the table lock.  The list is sorted into the
// driver's order, cut into the driver's blocks, and every block is read or
// written with one driver call; the cycle holds the device lock, not the
// table lock, while it talks to the driver, and reads the item itself only
// under the table lock (to store a result).  The items stay valid
// meanwhile: the cycle holds an ItemPin (opc_group.h).
//
// The read cycle reports each item to a BlockReadSink, so a client read
// (cache update plus result entry) and the update scan (change detection)
// share one block reader:
//
//     struct MySink final : BlockReadSink {
//         void OnValue(std::size_t i, const VARIANT& v, const FILETIME& ft) override;
//         void OnError(std::size_t i, HRESULT hr, const FILETIME& ft) override;
//     };
//     hr = ReadBlocks(sorted, TESSEL_DRIVER_OP_READ, sink);
//
// Bounds: every count and position the driver answers is checked against
// the buffers before it is used.  A block's value count below 1 counts as
// 1; a member whose position lies outside the block's values is reported
// with kOutOfBlockError; nothing is read or written outside a buffer.
// String (VT_BSTR) and array items always form a block of their own: their
// driver call carries the string length or the element count as n, so
// nothing else can share the buffers.
#pragma once

#include <cstddef>
#include <string>

#include "group/opc_item.h"
#include "tessel/com.h"

struct DeviceEntry {
    COpcItem* pItem = nullptr;
    // Index of the item's entry in the caller's arrays.
    std::size_t nIndex = 0;
    // The item's driver fields when the entry was made (table lock held).
    DWORD hDriverItem = 0;
    DWORD dwSize = 0;
    VARTYPE vtCanonical = VT_EMPTY;
    bool bSettingDependent = false;
    // The item's own sampling rate (ms) in the update scan's list; 0: the
    // item follows the group's update rate.  Set by Scanner::RebuildActiveList only.
    DWORD dwSamplingRate = 0;

    // Caller holds the table lock.
    static DeviceEntry Of(COpcItem* item, std::size_t index) {
        return DeviceEntry{item,
                           index,
                           item->m_hDriverItem,
                           item->m_dwSize,
                           item->m_vtCanonical,
                           item->m_bSettingDependent != FALSE,
                           0};
    }
    bool IsArray() const noexcept { return (vtCanonical & VT_ARRAY) != 0; }
    bool IsSoloItem() const noexcept { return IsArray() || vtCanonical == VT_BSTR; }
    VARTYPE ElementType() const noexcept { return static_cast<VARTYPE>(vtCanonical & ~VT_ARRAY); }
    // The item still carries the driver fields of the entry and is in the
    // table: a result read for the entry may be stored.  Caller holds the
    // table lock.
    bool IsCurrent() const noexcept {
        return !pItem->m_bRemoved && pItem->m_hDriverItem == hDriverItem &&
               pItem->m_vtCanonical == vtCanonical;
    }
};

// How the block reader reports the items of the sorted list (by their
// position in that list).
class BlockReadSink {
  public:
    // The driver delivered the item's value (already in the item's
    // canonical type as far as the driver did its part); ft is the block's
    // time.  For an array item the value is a copy of the cached array,
    // which ReadArrayItem has already updated.
    virtual void OnValue(std::size_t i, const VARIANT& value, const FILETIME& ft) = 0;
    // The item could not be read: hr is the driver's per-value error, the
    // failure of the whole block, of a block query, or kOutOfBlockError.
    virtual void OnError(std::size_t i, HRESULT hr, const FILETIME& ft) = 0;
    // Asked before every block step; true ends the read with E_ABORT.
    virtual bool IsCancelled() { return false; }

  protected:
    ~BlockReadSink() = default;
};

// The error of a block member whose position the driver placed outside
// the block's values.
inline constexpr HRESULT kOutOfBlockError = E_UNEXPECTED;

// A per-value error from the driver as the item's HRESULT: a failure code
// stays; any other nonzero value (the operation kind left in errors[0], a
// success code) counts as E_FAIL, so a value the driver did not deliver is
// never reported as a success.  0 stays S_OK.
constexpr HRESULT DriverValueError(DWORD dwError) {
    const auto hr = static_cast<HRESULT>(dwError);
    if (dwError == 0) return S_OK;
    return hr < 0 ? hr : E_FAIL;
}

// True when any of the n entries is a failure (S_FALSE of a list method).
inline bool AnyFailed(const HRESULT* pErrors, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (pErrors[i] < 0) return true;
    }
    return false;
}

// The 1-based position of a block member from the driver's 0-based block
// index, without overflowing: 0 (no position) for a negative index or one
// that has no successor.
constexpr LONG BlockPositionOfIndex(LONG index) noexcept {
    return index < 0 || index == 0x7FFFFFFF ? 0 : index + 1;
}

// The debug measurements of a device read or write: the seconds between two
// readings of the high-resolution counter (0 without a frequency), and the
// line left in the group's package info,
// "<Kind>: <item ID>; NoOfItems: <n>; Datatype: <type>; Time: <seconds> s".
FLOAT CounterSeconds(const LARGE_INTEGER& start, const LARGE_INTEGER& stop, LONGLONG frequency);
std::u16string PackageLine(const char* kind, const std::u16string& itemID, DWORD n, VARTYPE vt,
                           FLOAT seconds);
