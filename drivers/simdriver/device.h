// The simulated device behind one driver instance: the memory image (private
// or a named shared store), the counters, the sine generators, the index
// offset of the X registers and the addresses that fail on purpose.
//
// This is the driver's "transport": the COM object (sim_driver.h) decides
// blocks and handles, and hands each block to ReadValues / WriteValues as a
// first address and a value count.  Every method is safe to call from many
// threads at once; a block of one memory bank is read and written under that
// bank's lock, so it is a consistent copy.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

#include "item_id.h"
#include "memory_image.h"

namespace tessel::simdriver {

class SimDevice {
  public:
    SimDevice() = default;
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // Allocates the private image and the counters; call once before use.
    HRESULT Initialise();

    // Reads n values starting at `first` into values[] (their vt is set to
    // the bank's canonical type) and sets errors[i] to 0 or the value's
    // error.  An S address fills values[0] only (n is the string size the
    // caller reserved; the whole stored string is returned).  S_OK, S_FALSE
    // when a value failed, E_FAIL when the image could not be locked.
    HRESULT ReadValues(ItemAddress first, DWORD n, VARIANT* values, DWORD* errors);

    // Writes n values starting at `first`, converting each to the bank's
    // type; errors[i] receives 0 or the value's error (the conversion's
    // HRESULT, OPC_E_BADRIGHTS for W, OPC_E_RANGE for a string longer than
    // 255 characters).  An S address writes values[0] only.  S_OK, S_FALSE
    // when a value failed, E_FAIL when the image could not be locked.
    HRESULT WriteValues(ItemAddress first, DWORD n, const VARIANT* values, DWORD* errors);

    // Store: empty selects the private image; a valid name (see
    // IsValidStoreName) opens that shared image.  E_INVALIDARG for any
    // other text; the open's failure (E_ACCESSDENIED, ...) leaves the
    // previous image in use.
    HRESULT SetStore(std::u16string_view name);
    std::u16string GetStore() const;

    // FailItems: a comma-separated list of item IDs whose values fail with
    // TESSEL_E_DRV_UNKNOWNHANDLE.  E_INVALIDARG (nothing changed) when an
    // entry is not a valid item ID.
    HRESULT SetFailItems(std::u16string_view list);
    std::u16string GetFailItems() const;

    // Setting 0: X<n> is register R(n + offset).
    SHORT IndexOffset() const { return m_indexOffset.load(std::memory_order_relaxed); }
    void SetIndexOffset(SHORT offset) { m_indexOffset.store(offset, std::memory_order_relaxed); }

  private:
    HRESULT ReadStoreBank(const MemoryImage& image, const AddressSet& fail, ItemAddress first,
                          DWORD n, VARIANT* values, DWORD* errors);
    HRESULT WriteStoreBank(const MemoryImage& image, const AddressSet& fail, ItemAddress first,
                           DWORD n, const VARIANT* values, DWORD* errors);
    HRESULT ReadIndexed(const MemoryImage& image, const AddressSet& fail, ItemAddress first,
                        DWORD n, VARIANT* values, DWORD* errors);
    HRESULT WriteIndexed(const MemoryImage& image, const AddressSet& fail, ItemAddress first,
                         DWORD n, const VARIANT* values, DWORD* errors);
    HRESULT ReadCounters(const AddressSet& fail, ItemAddress first, DWORD n, VARIANT* values,
                         DWORD* errors);
    HRESULT WriteCounters(const AddressSet& fail, ItemAddress first, DWORD n, const VARIANT* values,
                          DWORD* errors);
    static HRESULT ReadSine(const AddressSet& fail, ItemAddress first, DWORD n, VARIANT* values,
                            DWORD* errors);

    std::atomic<SHORT> m_indexOffset{0};

    // Guards m_private, m_active, m_storeName, m_fail and m_failText.  Taken
    // shared by every read and write for the duration of the bank access,
    // exclusively by SetStore and SetFailItems; comes before the bank locks.
    mutable std::shared_mutex m_configLock;
    std::shared_ptr<MemoryImage> m_private;
    std::shared_ptr<MemoryImage> m_active;
    std::u16string m_storeName;
    std::shared_ptr<const AddressSet> m_fail = std::make_shared<AddressSet>();
    std::u16string m_failText;

    // The C counters, one 32-bit word per address, private to the instance
    // and updated with atomic operations (no lock).
    std::uint32_t* m_counters = nullptr;
};

}  // namespace tessel::simdriver
