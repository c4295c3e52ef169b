// BlockBuffers: the value and error arrays of one driver block.
//
// Allocated when a block is complete and freed after it: `count` VARIANTs,
// each empty with its type preset (the driver reads the type it must
// deliver), and `count` per-value errors at 0.  Every VARIANT is cleared
// on destruction and on the next Allocate, whatever the driver left in it.
// One object can serve the blocks of a whole pass: Allocate keeps the
// arrays when they are large enough.
//
//     BlockBuffers buffers;
//     if (!buffers.Allocate(k, VT_I2)) return E_OUTOFMEMORY;
//     hr = driver->Read(h, k, buffers.Values(), buffers.Errors());
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "tessel/com.h"

class BlockBuffers {
  public:
    BlockBuffers() = default;
    BlockBuffers(const BlockBuffers&) = delete;
    BlockBuffers& operator=(const BlockBuffers&) = delete;
    ~BlockBuffers() { Clear(); }

    // At least one entry is always allocated, so errors[0] exists for the
    // operation kind even for an empty read.  False when out of memory.
    bool Allocate(std::size_t count, VARTYPE vtPreset) {
        ClearValues();
        const std::size_t n = count == 0 ? 1 : count;
        if (n > m_capacity) {
            m_values.reset(new (std::nothrow) VARIANT[n]);
            m_errors.reset(new (std::nothrow) DWORD[n]);
            if (!m_values || !m_errors) {
                m_values.reset();
                m_errors.reset();
                m_capacity = 0;
                return false;
            }
            m_capacity = n;
        }
        // Zeroed, so a preset string or interface type holds a null pointer
        // that VariantClear can release even when the driver wrote nothing.
        std::memset(static_cast<void*>(m_values.get()), 0, n * sizeof(VARIANT));
        std::memset(m_errors.get(), 0, n * sizeof(DWORD));
        for (std::size_t i = 0; i < n; ++i) m_values[i].vt = vtPreset;
        m_count = n;
        return true;
    }

    VARIANT* Values() const noexcept { return m_values.get(); }
    DWORD* Errors() const noexcept { return m_errors.get(); }
    // Number of entries of each array.
    std::size_t Size() const noexcept { return m_count; }

  private:
    // A value of a plain scalar type owns nothing: clearing it would only
    // reset its type, which the next Allocate does anyway.
    static bool OwnsNothing(VARTYPE vt) noexcept {
        switch (vt) {
            case VT_EMPTY:
            case VT_NULL:
            case VT_I1:
            case VT_UI1:
            case VT_I2:
            case VT_UI2:
            case VT_I4:
            case VT_UI4:
            case VT_INT:
            case VT_UINT:
            case VT_I8:
            case VT_UI8:
            case VT_R4:
            case VT_R8:
            case VT_CY:
            case VT_DATE:
            case VT_BOOL:
            case VT_ERROR:
            case VT_DECIMAL:
                return true;
            default:
                return false;
        }
    }
    void ClearValues() noexcept {
        for (std::size_t i = 0; i < m_count; ++i) {
            if (!OwnsNothing(m_values[i].vt)) VariantClear(&m_values[i]);
        }
        m_count = 0;
    }
    void Clear() noexcept {
        ClearValues();
        m_values.reset();
        m_errors.reset();
        m_capacity = 0;
    }

    std::unique_ptr<VARIANT[]> m_values;
    std::unique_ptr<DWORD[]> m_errors;
    std::size_t m_count = 0;     // entries in use (cleared before reuse)
    std::size_t m_capacity = 0;  // entries allocated
};
