// CBrowseEnum: the IEnumString that IOPCBrowseServerAddressSpace::
// BrowseOPCItemIDs returns.
//
// The list is made once, when the enumerator is created, for one browse
// level and filter type (browse_names.h); a driver change, a new group or a
// new browse position later do not show in it.  The enumerator keeps the
// driver it was made with (a counted reference, possibly empty), the level
// and the filter type, and hands them to its clones.
//
//     tessel::ComPtr<IEnumString> names;
//     HRESULT hr = CBrowseEnum::Create(level, OPC_LEAF, driver.Get(), usedIds, names.put());
//
// Next hands out task-memory copies of the names; pceltFetched may be null
// for any count.  The enumerator is meant for one client thread; its
// position is still guarded (by the cursor's leaf lock), so concurrent
// calls cannot corrupt it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "browse/browse_names.h"
#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/enumerators.h"
#include "tessel/toolkit/object.h"

class CBrowseEnum final : public tessel::ComObject<CBrowseEnum, IEnumString> {
  public:
    using Snapshot = std::shared_ptr<const browse::Names>;

    // Builds the name list for the level and filter type, with the driver's
    // names from pDriver (null: no driver loaded) and the item IDs in use
    // from `used`, and returns the new enumerator through ppEnum.
    // E_POINTER for a null ppEnum, E_OUTOFMEMORY when it cannot be made.
    static HRESULT Create(SHORT nLevel, DWORD dwBrowseFilterType, IDriver* pDriver,
                          const browse::UsedItemIDsSource& used, IEnumString** ppEnum) noexcept;

    CBrowseEnum(Snapshot names, std::size_t nPosition, DWORD dwBrowseFilterType, SHORT nLevel,
                IDriver* pDriver) noexcept;

    // IEnumString
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Clone(IEnumString** ppEnum) override;

    DWORD GetFilterType() const noexcept { return m_dwFilterType; }
    SHORT GetLevel() const noexcept { return m_nLevel; }

  private:
    // The names and the position of the next one Next hands out.
    tessel::EnumCursor<std::u16string> m_cursor;
    const DWORD m_dwFilterType;
    const SHORT m_nLevel;
    // The driver loaded when the enumerator was made; may be empty.
    const tessel::ComPtr<IDriver> m_pDriver;
};
