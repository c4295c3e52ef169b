// IOPCItemDeadbandMgt of COpcGroup: percent deadbands of single items.
//
// An item's own deadband replaces the group's PercentDeadband in the update
// scan's change test for that item, measured on the item's EU range: the
// scan reports a value when it differs from the value last reported by
// more than deadband x (high EU - low EU) / 100 (see change_test.h).  Only
// items that have an EU range can have one: a numeric, non-array driver
// item whose EU type (property 7) the driver's IDriverItemProperties
// reports analog, with an EU info (8) {low, high} of finite numbers, low <=
// high; any other item answers OPC_E_DEADBANDNOTSUPPORTED to all three
// methods.  The range is asked when the deadband is set.  A deadband
// outside 0..100, or NaN: E_INVALIDARG for that entry, nothing stored.  Get
// of an item without a deadband of its own, and Clear of one:
// OPC_E_DEADBANDNOTSET.  Unknown handles: OPC_E_INVALIDHANDLE.  S_OK when
// every entry is S_OK, else S_FALSE; null pointers E_POINTER; a removed
// group E_FAIL.  A count of 0 is no error (S_OK with empty arrays), as for
// the 2.0 item methods.
//
// Locks: the item fields are read and written under the table lock; the driver is
// asked about the EU type and range with no group lock held, by item ID.
#include <cmath>
#include <cstring>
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

// The driver reports the item ID analog (EU type 1) with an EU range
// {low, high} of finite values, low <= high: *pSpan = high - low.
bool AnalogSpan(IDriverItemProperties* pProperties, const std::u16string& id, double* pSpan) {
    tessel::Bstr bstr(id);
    if (bstr.get() == nullptr) return false;
    tessel::Variant type;
    HRESULT hr = DriverCall(
        [&] { return pProperties->GetItemProperty(bstr.get(), OPC_PROPERTY_EU_TYPE, &type); });
    if (FAILED(hr)) return false;
    tessel::Variant asLong;
    if (FAILED(VariantChangeType(&asLong, &type, 0, VT_I4)) || asLong.lVal != OPC_ANALOG) {
        return false;
    }
    tessel::Variant info;
    hr = DriverCall(
        [&] { return pProperties->GetItemProperty(bstr.get(), OPC_PROPERTY_EU_INFO, &info); });
    if (FAILED(hr) || info.vt != (VT_ARRAY | VT_R8) || info.parray == nullptr) return false;
    const SAFEARRAY* psa = info.parray;
    if (psa->cDims != 1 || psa->rgsabound[0].cElements != 2 || psa->pvData == nullptr ||
        psa->cbElements != sizeof(double)) {
        return false;
    }
    double range[2] = {};
    std::memcpy(range, psa->pvData, sizeof(range));
    if (!std::isfinite(range[0]) || !std::isfinite(range[1]) || range[1] < range[0]) return false;
    *pSpan = range[1] - range[0];
    return std::isfinite(*pSpan);
}

}  // namespace

void COpcGroup::CheckDeadbandSupport(DWORD dwCount, const OPCHANDLE* phServer, HRESULT* pErrors,
                                     bool bMarkUnsupported, double* pSpans) {
    struct Candidate {
        DWORD index;
        std::u16string id;
    };
    std::vector<Candidate> candidates;
    tessel::ComPtr<IDriver> driver;
    {
        ItemTable::Locked table(m_table);
        driver = table.Binding().driver;
        for (DWORD i = 0; i < dwCount; ++i) {
            if (pErrors[i] != S_OK) continue;
            const COpcItem* item = table.Find(phServer[i]);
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
        double span = 0.0;
        if (!properties || !AnalogSpan(properties.Get(), c.id, &span)) {
            pErrors[c.index] = OPC_E_DEADBANDNOTSUPPORTED;
        } else if (pSpans != nullptr) {
            pSpans[c.index] = span;
        }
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
        std::vector<double> spans(dwCount, 0.0);
        CheckDeadbandSupport(dwCount, phServer, errors.get(), true, spans.data());
        ItemTable::Locked table(m_table);
        for (DWORD i = 0; i < dwCount; ++i) {
            if (errors[i] != S_OK) continue;
            const FLOAT band = pPercentDeadband[i];
            // (NaN fails both comparisons.)
            if (!(band >= 0.0f && band <= 100.0f)) {
                errors[i] = E_INVALIDARG;
                continue;
            }
            COpcItem* item = table.Find(phServer[i]);
            if (item == nullptr) {
                errors[i] = OPC_E_INVALIDHANDLE;  // removed meanwhile
                continue;
            }
            item->m_fItemDeadband = band;
            item->m_dItemBand = static_cast<double>(band) * spans[i] / 100.0;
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
                item.m_dItemBand = 0.0;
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
