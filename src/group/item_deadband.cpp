// IOPCItemDeadbandMgt of COpcGroup: percent deadbands of single items.
//
// An item's own deadband replaces the group's PercentDeadband in the update
// scan's change test for that item, with the group's rule (a change is a new
// value outside old +- |old| x deadband / 100; see change_test.h), applied
// to every numeric type.  Only items that have an EU range can have one: a
// numeric, non-array driver item whose EU type (property 7) the driver's
// IDriverItemProperties reports analog; any other item answers
// OPC_E_DEADBANDNOTSUPPORTED to all three methods.  A deadband outside
// 0..100, or NaN: E_INVALIDARG for that entry, nothing stored.  Get of an
// item without a deadband of its own, and Clear of one: OPC_E_DEADBANDNOTSET.
// Unknown handles: OPC_E_INVALIDHANDLE.  S_OK when every entry is S_OK,
// else S_FALSE; null pointers E_POINTER; a removed group E_FAIL.  A count
// of 0 is no error (S_OK with empty arrays), as for the 2.0 item methods.
//
// Locks: the item fields are read and written under m_csItems; the driver is
// asked about the EU type with no group lock held, by item ID.
#include <cmath>
#include <string>
#include <vector>

#include "group/driver_call.h"
#include "group/guarded.h"
#include "group/opc_group.h"
#include "tessel/toolkit/strings.h"
#include "tessel/toolkit/task_mem.h"

namespace {

bool IsNumericType(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
        case VT_I2:
        case VT_UI2:
        case VT_I4:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_R8:
            return true;
        default:
            return false;
    }
}

// The driver reports the item ID analog (EU type 1).
bool IsAnalog(IDriverItemProperties* pProperties, const std::u16string& id) {
    BSTR bstr = SysAllocStringLen(id.data(), static_cast<UINT>(id.size()));
    if (bstr == nullptr) return false;
    tessel::Variant type;
    const HRESULT hr =
        DriverCall([&] { return pProperties->GetItemProperty(bstr, OPC_PROPERTY_EU_TYPE, &type); });
    SysFreeString(bstr);
    if (FAILED(hr)) return false;
    tessel::Variant asLong;
    if (FAILED(VariantChangeType(&asLong, &type, 0, VT_I4))) return false;
    return asLong.lVal == OPC_ANALOG;
}

}  // namespace

void COpcGroup::CheckDeadbandSupport(DWORD dwCount, const OPCHANDLE* phServer, HRESULT* pErrors,
                                     bool bMarkUnsupported) {
    struct Candidate {
        DWORD index;
        std::u16string id;
    };
    std::vector<Candidate> candidates;
    tessel::ComPtr<IDriver> driver;
    {
        tessel::Lock lock(m_csItems);
        driver = m_pDriver;
        for (DWORD i = 0; i < dwCount; ++i) {
            if (pErrors[i] != S_OK) continue;
            const COpcItem* item = FindItem(phServer[i]);
            if (item == nullptr) {
                pErrors[i] = OPC_E_INVALIDHANDLE;
            } else if (item->m_bSystemVariable || !IsNumericType(item->m_vtCanonical)) {
                if (bMarkUnsupported) pErrors[i] = OPC_E_DEADBANDNOTSUPPORTED;
            } else {
                candidates.push_back({i, item->m_strItemID});
            }
        }
    }
    if (!bMarkUnsupported) return;
    const auto properties = driver.As<IDriverItemProperties>();
    for (const Candidate& c : candidates) {
        if (!properties || !IsAnalog(properties.Get(), c.id))
            pErrors[c.index] = OPC_E_DEADBANDNOTSUPPORTED;
    }
}

void COpcGroup::ReportUnsetDeadbands(const OPCHANDLE* phServer, const std::vector<DWORD>& unset,
                                     HRESULT* pErrors) {
    if (unset.empty()) return;
    std::vector<OPCHANDLE> handles;
    for (DWORD i : unset) handles.push_back(phServer[i]);
    std::vector<HRESULT> support(unset.size(), S_OK);
    CheckDeadbandSupport(static_cast<DWORD>(handles.size()), handles.data(), support.data(), true);
    for (std::size_t k = 0; k < unset.size(); ++k) {
        pErrors[unset[k]] = support[k] == S_OK ? OPC_E_DEADBANDNOTSET : support[k];
    }
}

HRESULT STDMETHODCALLTYPE COpcGroup::SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                                     FLOAT* pPercentDeadband, HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (ppErrors != nullptr) *ppErrors = nullptr;
    if (phServer == nullptr || pPercentDeadband == nullptr || ppErrors == nullptr) return E_POINTER;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    return Guarded([&]() -> HRESULT {
        CheckDeadbandSupport(dwCount, phServer, errors.get(), true);
        tessel::Lock lock(m_csItems);
        for (DWORD i = 0; i < dwCount; ++i) {
            if (errors[i] != S_OK) continue;
            const FLOAT band = pPercentDeadband[i];
            // (NaN fails both comparisons.)
            if (!(band >= 0.0f && band <= 100.0f)) {
                errors[i] = E_INVALIDARG;
                continue;
            }
            COpcItem* item = FindItem(phServer[i]);
            if (item == nullptr) {
                errors[i] = OPC_E_INVALIDHANDLE;  // removed meanwhile
                continue;
            }
            item->m_fItemDeadband = band;
            item->m_bItemDeadbandSet = TRUE;
        }
        const HRESULT hr = AnyFailed(errors.get(), dwCount) ? S_FALSE : S_OK;
        *ppErrors = errors.release();
        return hr;
    });
}

HRESULT STDMETHODCALLTYPE COpcGroup::GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                                     FLOAT** ppPercentDeadband,
                                                     HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (ppErrors != nullptr) *ppErrors = nullptr;
    if (ppPercentDeadband != nullptr) *ppPercentDeadband = nullptr;
    if (phServer == nullptr || ppPercentDeadband == nullptr || ppErrors == nullptr)
        return E_POINTER;
    tessel::TaskMem<FLOAT> bands(dwCount);
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!bands || !errors) return E_OUTOFMEMORY;
    return Guarded([&]() -> HRESULT {
        std::vector<DWORD> unset;
        VisitItems(dwCount, phServer, errors.get(), [&](DWORD i, const COpcItem& item) {
            if (item.m_bItemDeadbandSet) {
                bands[i] = item.m_fItemDeadband;
            } else {
                unset.push_back(i);
            }
        });
        // Without a deadband of its own: NOTSUPPORTED or NOTSET.
        ReportUnsetDeadbands(phServer, unset, errors.get());
        const HRESULT hr = AnyFailed(errors.get(), dwCount) ? S_FALSE : S_OK;
        *ppPercentDeadband = bands.release();
        *ppErrors = errors.release();
        return hr;
    });
}

HRESULT STDMETHODCALLTYPE COpcGroup::ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer,
                                                       HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (ppErrors != nullptr) *ppErrors = nullptr;
    if (phServer == nullptr || ppErrors == nullptr) return E_POINTER;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    return Guarded([&]() -> HRESULT {
        std::vector<DWORD> unset;
        VisitItems(dwCount, phServer, errors.get(), [&](DWORD i, COpcItem& item) {
            if (item.m_bItemDeadbandSet) {
                item.m_bItemDeadbandSet = FALSE;
                item.m_fItemDeadband = 0.0f;
            } else {
                unset.push_back(i);
            }
        });
        ReportUnsetDeadbands(phServer, unset, errors.get());
        const HRESULT hr = AnyFailed(errors.get(), dwCount) ? S_FALSE : S_OK;
        *ppErrors = errors.release();
        return hr;
    });
}
