// Builds a VT_ARRAY|VT_BSTR VARIANT from a list of texts, the shape of the
// suggested-ID lists drivers hand to the server.
#pragma once

#include <span>

#include "tessel/com.h"

namespace tessel {

// *pv = a new one-dimensional BSTR array of the texts (lower bound 0).
// On failure *pv is left VT_EMPTY and nothing is allocated.
inline HRESULT MakeBstrArray(std::span<const LPCOLESTR> texts, VARIANT* pv) {
    if (pv == nullptr) return E_POINTER;
    VariantInit(pv);
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(texts.size()));
    if (array == nullptr) return E_OUTOFMEMORY;
    BSTR* data = nullptr;
    HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&data));
    for (std::size_t i = 0; SUCCEEDED(hr) && i < texts.size(); ++i) {
        data[i] = SysAllocString(texts[i]);
        if (data[i] == nullptr) hr = E_OUTOFMEMORY;
    }
    if (data != nullptr) SafeArrayUnaccessData(array);
    if (FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    pv->vt = VT_ARRAY | VT_BSTR;
    pv->parray = array;
    return S_OK;
}

}  // namespace tessel
