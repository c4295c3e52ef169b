// Guarded: the body of an interface method, with any C++ exception it
// throws turned into the method's HRESULT (E_OUTOFMEMORY for bad_alloc,
// E_FAIL for anything else), so that no exception leaves the server.
//
//     return Guarded([&]() -> HRESULT { ...; return S_OK; });
#pragma once

#include <new>

#include "tessel/com/error.h"
#include "tessel/com/types.h"

template <class F>
HRESULT Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
