// Out-arrays in COM task memory: allocate zeroed, own until success, free
// on failure.  The pattern of every method that hands arrays to a client:
//
//   tessel::TaskMem<HRESULT> errors(count);
//   tessel::TaskMem<OPCITEMSTATE, ClearStateValue> states(count);  // own functor
//   if (!errors || !states) return E_OUTOFMEMORY;
//   ... fill them; any early return frees both ...
//   *ppErrors = errors.release();            // the client's now
//   *ppItemValues = states.release();
//
// The optional Cleanup functor runs for every element when the block is
// freed without having been released (for elements that own memory: a
// VARIANT, a task-memory string).  Elements must be trivially copyable C
// structs, as every COM out-array is.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "tessel/com/objbase.h"
#include "tessel/com/oleauto.h"

namespace tessel {

// Cleanups for TaskMem elements.
struct NoCleanup {
    template <class T>
    void operator()(T&) const noexcept {}
};
struct ClearVariant {
    void operator()(VARIANT& v) const noexcept { VariantClear(&v); }
};
struct FreeTaskString {
    void operator()(LPWSTR& s) const noexcept {
        CoTaskMemFree(s);
        s = nullptr;
    }
};

template <class T, class Cleanup = NoCleanup>
class TaskMem {
    static_assert(std::is_trivially_copyable_v<T>, "task memory holds plain C structs");

  public:
    TaskMem() noexcept = default;
    // Allocates `count` zeroed elements; test the object for success.
    explicit TaskMem(std::size_t count) noexcept { Allocate(count); }
    TaskMem(TaskMem&& other) noexcept
        : m_p(std::exchange(other.m_p, nullptr)), m_count(std::exchange(other.m_count, 0)) {}
    TaskMem& operator=(TaskMem&& other) noexcept {
        if (this != &other) {
            Reset();
            m_p = std::exchange(other.m_p, nullptr);
            m_count = std::exchange(other.m_count, 0);
        }
        return *this;
    }
    TaskMem(const TaskMem&) = delete;
    TaskMem& operator=(const TaskMem&) = delete;
    ~TaskMem() { Reset(); }

    // Frees what is held and allocates `count` zeroed elements (a zero count
    // still yields a valid block).  False when out of memory or on overflow.
    bool Allocate(std::size_t count) noexcept {
        Reset();
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) return false;
        const std::size_t bytes = count * sizeof(T);
        m_p = static_cast<T*>(CoTaskMemAlloc(bytes));
        if (!m_p) return false;
        std::memset(static_cast<void*>(m_p), 0, bytes);
        m_count = count;
        return true;
    }

    T* get() const noexcept { return m_p; }
    std::size_t size() const noexcept { return m_count; }
    T& operator[](std::size_t i) const noexcept { return m_p[i]; }
    T* begin() const noexcept { return m_p; }
    T* end() const noexcept { return m_p + m_count; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // Hands the block over (to the client); the elements are not cleaned.
    [[nodiscard]] T* release() noexcept {
        m_count = 0;
        return std::exchange(m_p, nullptr);
    }
    // Cleans every element and frees the block.
    void Reset() noexcept {
        if (m_p) {
            Cleanup cleanup;
            for (std::size_t i = 0; i < m_count; ++i) cleanup(m_p[i]);
            CoTaskMemFree(m_p);
        }
        m_p = nullptr;
        m_count = 0;
    }

  private:
    T* m_p = nullptr;
    std::size_t m_count = 0;
};

}  // namespace tessel
