// Element access for the array items of the device cycle: the element
// types whose values ReadArrayItem stores and WriteArrayItem sends one by
// one, and safe reads and writes of one element of a SAFEARRAY's data.
#pragma once

#include <cstddef>
#include <cstring>

#include "tessel/com.h"

// Size of one element of the types copied element by element (VT_I2,
// VT_UI2, VT_I4, VT_UI4, VT_R4, VT_BOOL); 0 for every other type.
inline std::size_t CopiedElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_R4:
            return 4;
        default:
            return 0;
    }
}

// Number of elements over all dimensions; false for a null array or an
// overflow.
inline bool ArrayElementCount(const SAFEARRAY* psa, std::size_t* pCount) {
    if (psa == nullptr) return false;
    std::size_t count = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const std::size_t n = psa->rgsabound[d].cElements;
        if (n != 0 && count > static_cast<std::size_t>(-1) / n) return false;
        count *= n;
    }
    *pCount = psa->cDims == 0 ? 0 : count;
    return true;
}

// The element bytes (size from CopiedElementSize) as a VARIANT of type vt.
inline void ElementToVariant(const void* element, VARTYPE vt, std::size_t size, VARIANT* pValue) {
    VariantInit(pValue);
    pValue->vt = vt;
    std::memcpy(&pValue->iVal, element, size);
}

// The VARIANT's payload bytes of a copied element type into the element.
inline void VariantToElement(const VARIANT& value, std::size_t size, void* element) {
    std::memcpy(element, &value.iVal, size);
}
