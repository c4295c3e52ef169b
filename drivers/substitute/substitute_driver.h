// CSubstituteDriver: the companion component that can stand in for a
// server's loaded driver (see README.md).  It answers IDriverSubstitute
// (its identity) and IDriver.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/object.h"

class CSubstituteDriver final
    : public tessel::ComObject<CSubstituteDriver, IDriverSubstitute, IDriver> {
  public:
    CSubstituteDriver() = default;

    // IDriverSubstitute
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BindDriver(IDriver* pDriver) override;
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved10() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetUsage(LONG* plUsage) override;
    HRESULT STDMETHODCALLTYPE SetActive(SHORT nActive) override;

    // IDriver
    HRESULT STDMETHODCALLTYPE GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) override;
    HRESULT STDMETHODCALLTYPE IsConnected(LONG* plConnected) override;
    HRESULT STDMETHODCALLTYPE Connect(LONG lConnect) override;
    HRESULT STDMETHODCALLTYPE GetItemIDs(VARIANT* pvItemIDs, LONG* plCount) override;
    HRESULT STDMETHODCALLTYPE RemoveItem(DWORD hItem) override;
    HRESULT STDMETHODCALLTYPE CompareItems(DWORD hItemA, DWORD hItemB, SHORT* pnOrder) override;
    HRESULT STDMETHODCALLTYPE CanJoinBlock(DWORD hFirst, DWORD hNext, LONG* plStop,
                                           SHORT* pnCount) override;
    HRESULT STDMETHODCALLTYPE Read(DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                                   DWORD* pErrors) override;
    HRESULT STDMETHODCALLTYPE Write(DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                                    DWORD* pErrors) override;
    HRESULT STDMETHODCALLTYPE SetItemType(DWORD hItem, VARTYPE* pvtType) override;
    HRESULT STDMETHODCALLTYPE AddItem(BSTR bstrAddress, VARTYPE* pvtType, DWORD* phItem,
                                      WORD wCount) override;
    // The remaining reserved positions of IDriver (Reserved4 and Reserved7
    // above override the methods of that name in both interfaces).
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }

  private:
    // One registration made through the companion.
    struct Item {
        tessel::ComPtr<IDriver> origin;  // the driver that registered it
        DWORD hOrigin = 0;               // its handle there
        VARTYPE vtType = VT_EMPTY;       // canonical type (VT_ARRAY | element for arrays)
        // The stored values: one for a scalar or a string, the element
        // count for an array.  Empty VARIANTs until written.
        std::vector<tessel::Variant> values;
    };

    // Number of VARIANTs a Read or Write of the item passes.
    static DWORD SlotCount(const Item& item, DWORD dwCount);
    // The bound driver, taken under the lock (for a call made without it).
    tessel::ComPtr<IDriver> BoundDriver();
    // The item a Read or Write of dwCount values at hFirst works on, in
    // *ppItem, with room for its *pdwSlots values.  Without such an item
    // *ppItem is null and every error TESSEL_E_DRV_UNKNOWNHANDLE (S_OK);
    // E_OUTOFMEMORY (and null) when the room cannot be made.  Called with
    // m_cs held.
    HRESULT FindBlock(DWORD hFirst, DWORD dwCount, DWORD* pErrors, Item** ppItem,
                      DWORD* pdwSlots);

    // Guards every field below.  Never held across a call into a driver.
    std::mutex m_cs;
    tessel::ComPtr<IDriver> m_pBound;
    bool m_bActive = false;
    bool m_bConnected = false;
    DWORD m_hNext = 1;
    std::map<DWORD, Item> m_items;
};
