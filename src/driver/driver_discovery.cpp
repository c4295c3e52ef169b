// Driver discovery over the component category manager.
#include "driver/driver_discovery.h"

#include <string>
#include <vector>

#include "driver/driver_class_name.h"
#include "tessel/toolkit/bstr_array.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/strings.h"

namespace {

// CLSIDs are fetched from the category enumerator in batches of this size.
constexpr ULONG kBatch = 100;

// The text one driver class is listed under; *phrProgID receives the result
// of the ProgID lookup when one was needed.
std::u16string DriverText(REFCLSID clsid, bool* pbLookedUp, HRESULT* phrProgID) {
    std::u16string text;
    if (ReadDriverDisplayName(clsid, text)) return text;
    LPOLESTR szProgID = nullptr;
    *pbLookedUp = true;
    *phrProgID = ProgIDFromCLSID(clsid, &szProgID);
    if (SUCCEEDED(*phrProgID) && szProgID) text = tessel::View(szProgID);
    CoTaskMemFree(szProgID);
    return text;
}

}  // namespace

HRESULT GetInstalledDrivers(REFGUID catidDrivers, VARIANT* pvDrivers) {
    if (!pvDrivers) return E_POINTER;
    VariantInit(pvDrivers);
    pvDrivers->vt = VT_ARRAY | VT_BSTR;
    pvDrivers->parray = nullptr;
    try {
        tessel::ComPtr<ICatInformation> categories;
        HRESULT hr =
            CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                             IID_ICatInformation, categories.put_void());
        if (FAILED(hr)) return hr;
        // The drivers implement the category and require nothing but it.
        CATID implemented[1] = {catidDrivers};
        CATID required[1] = {catidDrivers};
        tessel::ComPtr<IEnumCLSID> classes;
        hr = categories->EnumClassesOfCategories(1, implemented, 1, required, classes.put());
        if (FAILED(hr)) return hr;
        if (!classes) return E_FAIL;

        std::vector<std::u16string> texts;
        bool bLookedUp = false;
        HRESULT hrProgID = S_OK;
        for (;;) {
            CLSID batch[kBatch] = {};
            ULONG fetched = 0;
            hr = classes->Next(kBatch, batch, &fetched);
            if (fetched > kBatch) fetched = kBatch;  // a misbehaving enumerator
            for (ULONG i = 0; i < fetched; ++i)
                texts.push_back(DriverText(batch[i], &bLookedUp, &hrProgID));
            if (hr != S_OK) break;
        }

        std::vector<LPCOLESTR> views;
        views.reserve(texts.size());
        for (const std::u16string& text : texts) views.push_back(text.c_str());
        hr = tessel::MakeBstrArray(views, pvDrivers);
        if (FAILED(hr)) {
            // The empty array shape of the other failures.
            pvDrivers->vt = VT_ARRAY | VT_BSTR;
            pvDrivers->parray = nullptr;
            return hr;
        }
        return bLookedUp ? hrProgID : S_OK;
    } catch (...) {
        return S_FALSE;
    }
}
