// COpcItem: one item of one group, the client's view of one value of the
// driver (or of one built-in system variable).
//
// An item has two layers of fields.  The item base is what the client
// sees: the active flag, the client handle, the requested type and the
// cached sample (value in the canonical type, quality, timestamp; the
// ItemSample base) with its change mark.  The item proper binds it to the
// driver: the driver's handle, the canonical type, the size (string length
// or array element count), the access rights, the item ID.
//
// The group owns its items (COpcGroup::table.Items(), keyed by the item's
// server handle m_hServer) and reads and writes every field only under its
// table lock the table lock; an item has no lock of its own.  The ID never
// changes after construction, so it is read without a lock.  The device
// cycle works on copies of the fields it needs (DeviceEntry), taken under
// the table lock, and writes its results back under it.
//
//     auto item = std::make_unique<COpcItem>(u"R100{10}", VT_EMPTY);
//     item->Register(driver, settings, access, 0);   // AddItem("R100", VT_ARRAY, ...)
//     if (!item->m_bValid) ...               // the driver refused the ID
#pragma once

#include <memory>
#include <string>

#include "group/sample_buffer.h"
#include "io/item_sample.h"
#include "tessel/driver.h"
#include "tessel/opcda.h"
#include "tessel/toolkit/com_ptr.h"

// Aligned to a cache line: everything the update scan reads and writes for
// an item (the sample, the active flag, the change mark, the removed mark,
// the driver's handle, the canonical type, the own-deadband and buffering
// flags) lies in the first 64 bytes, so a scan of many items touches one
// line per item.  The fields are declared in that order; the rest follow.
class alignas(64) COpcItem : public ItemSample {
  public:
    // A new item for the ID, not yet registered: canonical type = the
    // requested type, quality uncertain, timestamp ftNow (the current time;
    // one batch of items shares one), marked changed.
    COpcItem(std::u16string strItemID, VARTYPE vtRequested, const FILETIME& ftNow);
    COpcItem(std::u16string strItemID, VARTYPE vtRequested);
    // An item without ID (tests that only need an entry of the table).
    COpcItem() : COpcItem(std::u16string(), VT_EMPTY) {}

    // ---- item base (the ItemSample base holds m_vValue, m_wQuality,
    //      m_ftTimeStamp) ---------------------------------------------------
    BOOL m_bActive = FALSE;
    // The sample must be reported at the next update.
    BOOL m_bChanged = TRUE;
    // Taken out of the table by RemoveItems or the shutdown while device
    // I/O still held it: a late result is dropped.
    BOOL m_bRemoved = FALSE;
    // The driver's handle; 0 for a system variable or an unregistered item.
    DWORD m_hDriverItem = 0;
    // The canonical type (may carry VT_ARRAY).
    VARTYPE m_vtCanonical = VT_EMPTY;
    // The item has a deadband of its own (m_fItemDeadband, m_dItemBand).
    BOOL m_bItemDeadbandSet = FALSE;
    // Buffering of the changes between two updates is enabled; the buffer
    // itself is made by the first sample it keeps.
    BOOL m_bBufferEnable = FALSE;

    OPCHANDLE m_hClient = 0;
    // The type in which the client wants the value.
    VARTYPE m_vtRequested = VT_EMPTY;

    // ---- item proper -------------------------------------------------------
    // The driver reports the item as depending on a driver setting; it is
    // registered again before every device read or write that sorts it.
    BOOL m_bSettingDependent = FALSE;
    // String length for VT_BSTR items, element count for arrays, else 0.
    DWORD m_dwSize = 0;
    // A built-in system variable, answered by the group, never by the driver.
    BOOL m_bSystemVariable = FALSE;
    // OPC_READABLE and/or OPC_WRITEABLE.
    DWORD m_dwAccessRights = 0;
    std::u16string m_strItemID;
    // The driver or the system variables know the ID.
    BOOL m_bValid = FALSE;
    // The item's server handle in the group's item table; 0 until added.
    OPCHANDLE m_hServer = 0;
    // IOPCItemDeadbandMgt: the item's own percent deadband (0..100), used by
    // the update scan instead of the group's while m_bItemDeadbandSet, as
    // the absolute band m_dItemBand = deadband x (high EU - low EU) / 100
    // (worked out from the driver's EU range when it was set).
    FLOAT m_fItemDeadband = 0.0f;
    double m_dItemBand = 0.0;
    // IOPCItemSamplingMgt: the item's own sampling rate in ms while
    // m_bSamplingRateSet; the update scan then collects the item at that
    // rate instead of the group's update rate (see item_sampling.cpp).
    DWORD m_dwSamplingRate = 0;
    BOOL m_bSamplingRateSet = FALSE;
    std::unique_ptr<SampleBuffer> m_pBuffer;

    // ---- registration with the driver ---------------------------------------

    // First registration: the ID is parsed for the array form (an array sets
    // m_dwSize and m_vtCanonical and sends only the name), then, with a
    // driver, AddItem(address, in/out m_vtCanonical, out m_hDriverItem,
    // count or dwSizeHint).  Success makes the item valid, takes its access
    // rights from pAccess (UpdateAccessRights) and asks pSettings whether
    // the item depends on a setting; both are the driver's optional
    // interfaces, null when it has none.  S_FALSE without a
    // driver, else AddItem's HRESULT (the caller then looks among the
    // system variables).
    HRESULT Register(IDriver* pDriver, IDriverSettings* pSettings, IDriverItemAccess* pAccess,
                     DWORD dwSizeHint);

    // Registration with a newly attached driver: as Register but with the
    // item's own size, the cached value converted to the canonical type
    // afterwards, the rights asked of the new driver.  A refusal keeps
    // validity, rights and quality; the handle becomes 0, since the old one
    // belongs to the previous driver.
    HRESULT RegisterAgain(IDriver* pDriver, IDriverSettings* pSettings, IDriverItemAccess* pAccess);

    // A registration of the ID again, for the device cycle, which must not
    // touch the item outside the table lock: AddItem(address of strItemID,
    // in/out *pvt, out *phItem, count from dwSize).  AddItem's HRESULT.
    static HRESULT RegisterID(IDriver* pDriver, const std::u16string& strItemID, VARTYPE* pvt,
                              DWORD dwSize, DWORD* phItem);

    // The rights of the registration under m_hDriverItem: pAccess's answer
    // (OPC_READABLE and OPC_WRITEABLE bits only), or both rights when
    // pAccess is null or the call fails.
    void UpdateAccessRights(IDriverItemAccess* pAccess);
    // The driver's IDriverItemAccess, or null; asked once for a batch of
    // registrations.
    static tessel::ComPtr<IDriverItemAccess> AccessOf(IDriver* pDriver);
    // Asks IsSettingDependent again (after a new registration).
    void UpdateSettingDependent(IDriverSettings* pSettings);

    bool IsArray() const noexcept { return (m_vtCanonical & VT_ARRAY) != 0; }
    // Why a client value must not reach the driver at all: OPC_E_BADRIGHTS
    // for an item without OPC_WRITEABLE, OPC_E_BADTYPE for an array value
    // whose element count differs from an array item's (a write never
    // changes part of an array); S_OK otherwise.  Driver items only (a
    // system variable checks its own writes).
    HRESULT WriteRefusal(const VARIANT& value) const noexcept;
    // Strings and arrays carry their length or element count as the driver's
    // n, so they always form a block of their own.
    bool IsSoloItem() const noexcept { return IsArray() || m_vtCanonical == VT_BSTR; }
    // The canonical type without VT_ARRAY.
    VARTYPE ElementType() const noexcept { return static_cast<VARTYPE>(m_vtCanonical & ~VT_ARRAY); }
    // Keeps the cached sample in the buffer before a change replaces it,
    // when buffering is enabled and the sample still waits for delivery (a
    // sample without a value, the new item's, is not kept).  Call before
    // the change is stored.  False when out of memory (nothing kept).
    // (The change mark, in the item's first cache line, is asked first: the
    // scan calls this for every changed item.)
    bool KeepPendingSample() {
        if (!m_bChanged || !m_bBufferEnable || m_vValue.vt == VT_EMPTY) return true;
        return KeepSample();
    }
    // Converts the cached value in place to the canonical type; a value that
    // does not convert is cleared (the cache holds the canonical type or
    // nothing).
    void ConvertValueToCanonical();

  private:
    // Pushes the cached sample into the buffer (made when missing).
    bool KeepSample();
    // The address and count the driver is given, from the array form of the
    // ID (updating m_dwSize and m_vtCanonical for an array) or the whole ID.
    struct Address {
        std::u16string text;
        WORD wCount = 0;
    };
    Address ParseAddress(DWORD dwSize);
    // The same for any ID, updating *pdwSize and *pvt for an array.
    static Address ParseAddressOf(const std::u16string& strItemID, VARTYPE* pvt, DWORD* pdwSize);
};
