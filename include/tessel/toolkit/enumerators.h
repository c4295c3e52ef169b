// Enumerator objects over a snapshot: the caller builds a vector, the
// enumerator hands out copies.  Next/Skip answer S_FALSE when fewer elements
// than asked remain; Clone shares the snapshot and copies the position.
//
//   return tessel::CreateEnumString({u"R1", u"R2"}, ppEnumString);
//   return tessel::CreateEnumGUID(clsids, ppEnumClsid);
//
// Element policies say how a stored element is copied into the caller's
// array and undone when a later copy fails:
//   PlainCopy<T>          trivially copyable T (GUID, FORMATETC without ptd)
//   StringCopy            std::u16string -> LPOLESTR in task memory
//   InterfaceCopy<I>      ComPtr<I> -> I* (AddRef'd)
//   ConnectDataCopy       ConnectionEntry -> CONNECTDATA (pUnk AddRef'd)
//   StatDataCopy          StatDataEntry -> STATDATA (pAdvSink AddRef'd)
// A policy of your own needs `Stored`, `Out`, `static HRESULT Copy(Out*,
// const Stored&)` and `static void Destroy(Out*)`.
//
// Enumerator<Itf, Policy> fits the usual Next(celt, Out* rgelt, fetched);
// AllocatingEnumerator<Itf, Policy> fits Next(celt, Out** ppArray, fetched),
// where the enumerator allocates the array in task memory (null when nothing
// is fetched), as IEnumOPCItemAttributes does.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tessel/com/objidl.h"
#include "tessel/com/ocidl.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/strings.h"
#include "tessel/toolkit/task_mem.h"

namespace tessel {

// ---------------------------------------------------------------------------
// Element policies

template <class T>
struct PlainCopy {
    using Stored = T;
    using Out = T;
    static HRESULT Copy(Out* dst, const Stored& src) noexcept {
        *dst = src;
        return S_OK;
    }
    static void Destroy(Out*) noexcept {}
};

struct StringCopy {
    using Stored = std::u16string;
    using Out = LPOLESTR;
    static HRESULT Copy(Out* dst, const Stored& src) noexcept {
        *dst = CoTaskStrDup(src);
        return *dst ? S_OK : E_OUTOFMEMORY;
    }
    static void Destroy(Out* dst) noexcept {
        CoTaskMemFree(*dst);
        *dst = nullptr;
    }
};

template <class I>
struct InterfaceCopy {
    using Stored = ComPtr<I>;
    using Out = I*;
    static HRESULT Copy(Out* dst, const Stored& src) noexcept { return src.CopyTo(dst); }
    static void Destroy(Out* dst) noexcept {
        if (*dst) (*dst)->Release();
        *dst = nullptr;
    }
};

struct ConnectionEntry {
    ComPtr<IUnknown> sink;
    DWORD cookie = 0;
};

struct ConnectDataCopy {
    using Stored = ConnectionEntry;
    using Out = CONNECTDATA;
    static HRESULT Copy(Out* dst, const Stored& src) noexcept {
        dst->dwCookie = src.cookie;
        return src.sink.CopyTo(&dst->pUnk);
    }
    static void Destroy(Out* dst) noexcept {
        if (dst->pUnk) dst->pUnk->Release();
        dst->pUnk = nullptr;
    }
};

// One advise connection of a data object.  formatetc.ptd is not carried:
// it is always handed out as null.
struct StatDataEntry {
    FORMATETC formatetc{};
    DWORD advf = 0;
    ComPtr<IAdviseSink> sink;
    DWORD connection = 0;
};

struct StatDataCopy {
    using Stored = StatDataEntry;
    using Out = STATDATA;
    static HRESULT Copy(Out* dst, const Stored& src) noexcept {
        dst->formatetc = src.formatetc;
        dst->formatetc.ptd = nullptr;
        dst->advf = src.advf;
        dst->dwConnection = src.connection;
        return src.sink.CopyTo(&dst->pAdvSink);
    }
    static void Destroy(Out* dst) noexcept {
        if (dst->pAdvSink) dst->pAdvSink->Release();
        dst->pAdvSink = nullptr;
    }
};

// FORMATETC entries; ptd is not carried (always null).
struct FormatEtcCopy {
    using Stored = FORMATETC;
    using Out = FORMATETC;
    static HRESULT Copy(Out* dst, const Stored& src) noexcept {
        *dst = src;
        dst->ptd = nullptr;
        return S_OK;
    }
    static void Destroy(Out*) noexcept {}
};

// ---------------------------------------------------------------------------
// The shared cursor

// A shared, immutable snapshot and a position in it.  Thread-safe: the
// position is guarded by its own leaf mutex.
template <class Stored>
class EnumCursor {
  public:
    using Items = std::vector<Stored>;

    EnumCursor(std::shared_ptr<const Items> items, std::size_t position) noexcept
        : m_items(std::move(items)), m_position(position) {}

    // Copies up to celt elements from the position through `copy(i, item)`;
    // on a failed copy undoes the copied ones with `undo(i)` and leaves the
    // position.  Returns the HRESULT and the count through *taken.
    template <class CopyFn, class UndoFn>
    HRESULT Take(ULONG celt, CopyFn copy, UndoFn undo, ULONG* taken) {
        std::lock_guard lock(m_mutex);
        const std::size_t left = m_items->size() - std::min(m_position, m_items->size());
        const auto n = static_cast<ULONG>(std::min<std::size_t>(celt, left));
        for (ULONG i = 0; i < n; ++i) {
            const HRESULT hr = copy(i, (*m_items)[m_position + i]);
            if (FAILED(hr)) {
                while (i-- > 0) undo(i);
                *taken = 0;
                return hr;
            }
        }
        m_position += n;
        *taken = n;
        return n == celt ? S_OK : S_FALSE;
    }
    // Elements that Take would copy now, at most celt.
    ULONG Available(ULONG celt) {
        std::lock_guard lock(m_mutex);
        const std::size_t left = m_items->size() - std::min(m_position, m_items->size());
        return static_cast<ULONG>(std::min<std::size_t>(celt, left));
    }
    HRESULT Skip(ULONG celt) {
        std::lock_guard lock(m_mutex);
        const std::size_t left = m_items->size() - std::min(m_position, m_items->size());
        const std::size_t n = std::min<std::size_t>(celt, left);
        m_position += n;
        return n == celt ? S_OK : S_FALSE;
    }
    void Reset() {
        std::lock_guard lock(m_mutex);
        m_position = 0;
    }
    std::size_t Position() const {
        std::lock_guard lock(m_mutex);
        return m_position;
    }
    const std::shared_ptr<const Items>& Snapshot() const noexcept { return m_items; }

  private:
    const std::shared_ptr<const Items> m_items;
    mutable std::mutex m_mutex;  // guards m_position; leaf lock
    std::size_t m_position;
};

// ---------------------------------------------------------------------------
// Enumerators

// Next(celt, Out* rgelt, ULONG* pceltFetched): the caller's array.
template <class EnumItf, class Policy>
class Enumerator final : public ComObject<Enumerator<EnumItf, Policy>, EnumItf> {
  public:
    using Stored = typename Policy::Stored;
    using Out = typename Policy::Out;
    using Items = std::vector<Stored>;

    Enumerator(std::shared_ptr<const Items> items, std::size_t position) noexcept
        : m_cursor(std::move(items), position) {}

    HRESULT STDMETHODCALLTYPE Next(ULONG celt, Out* rgelt, ULONG* pceltFetched) override {
        if (pceltFetched) *pceltFetched = 0;
        if (!rgelt || (!pceltFetched && celt != 1)) return E_POINTER;
        ULONG taken = 0;
        const HRESULT hr = m_cursor.Take(
            celt, [&](ULONG i, const Stored& item) { return Policy::Copy(&rgelt[i], item); },
            [&](ULONG i) { Policy::Destroy(&rgelt[i]); }, &taken);
        if (pceltFetched) *pceltFetched = taken;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override { return m_cursor.Skip(celt); }
    HRESULT STDMETHODCALLTYPE Reset() override {
        m_cursor.Reset();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(EnumItf** ppenum) override {
        if (!ppenum) return E_POINTER;
        *ppenum = nullptr;
        return CreateComInstance<Enumerator>(uuidof<EnumItf>(), reinterpret_cast<void**>(ppenum),
                                             m_cursor.Snapshot(), m_cursor.Position());
    }

  private:
    EnumCursor<Stored> m_cursor;
};

// Next(celt, Out** ppArray, ULONG* pceltFetched): an array allocated here in
// task memory, zero-filled, null when nothing is fetched.
template <class EnumItf, class Policy>
class AllocatingEnumerator final
    : public ComObject<AllocatingEnumerator<EnumItf, Policy>, EnumItf> {
  public:
    using Stored = typename Policy::Stored;
    using Out = typename Policy::Out;
    using Items = std::vector<Stored>;

    AllocatingEnumerator(std::shared_ptr<const Items> items, std::size_t position) noexcept
        : m_cursor(std::move(items), position) {}

    HRESULT STDMETHODCALLTYPE Next(ULONG celt, Out** ppArray, ULONG* pceltFetched) override {
        if (pceltFetched) *pceltFetched = 0;
        if (!ppArray || !pceltFetched) return E_POINTER;
        *ppArray = nullptr;
        const ULONG n = m_cursor.Available(celt);
        if (n == 0) return celt == 0 ? S_OK : S_FALSE;
        TaskMem<Out> array(n);
        if (!array) return E_OUTOFMEMORY;
        ULONG taken = 0;
        const HRESULT hr = m_cursor.Take(
            n, [&](ULONG i, const Stored& item) { return Policy::Copy(&array[i], item); },
            [&](ULONG i) { Policy::Destroy(&array[i]); }, &taken);
        if (FAILED(hr)) return hr;
        *pceltFetched = taken;
        if (taken > 0) *ppArray = array.release();
        return taken == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override { return m_cursor.Skip(celt); }
    HRESULT STDMETHODCALLTYPE Reset() override {
        m_cursor.Reset();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(EnumItf** ppenum) override {
        if (!ppenum) return E_POINTER;
        *ppenum = nullptr;
        return CreateComInstance<AllocatingEnumerator>(uuidof<EnumItf>(),
                                                       reinterpret_cast<void**>(ppenum),
                                                       m_cursor.Snapshot(), m_cursor.Position());
    }

  private:
    EnumCursor<Stored> m_cursor;
};

// ---------------------------------------------------------------------------
// Creation

// Creates an enumerator of kind E (Enumerator<...> or AllocatingEnumerator<...>)
// over `items`.
template <class E, class EnumItf>
HRESULT CreateEnumeratorOf(typename E::Items items, EnumItf** ppenum) noexcept {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;
    std::shared_ptr<const typename E::Items> snapshot;
    try {
        snapshot = std::make_shared<const typename E::Items>(std::move(items));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return CreateComInstance<E>(uuidof<EnumItf>(), reinterpret_cast<void**>(ppenum),
                                std::move(snapshot), std::size_t{0});
}

template <class EnumItf, class Policy>
HRESULT CreateEnumerator(std::vector<typename Policy::Stored> items, EnumItf** ppenum) noexcept {
    return CreateEnumeratorOf<Enumerator<EnumItf, Policy>>(std::move(items), ppenum);
}

template <class EnumItf, class Policy>
HRESULT CreateAllocatingEnumerator(std::vector<typename Policy::Stored> items,
                                   EnumItf** ppenum) noexcept {
    return CreateEnumeratorOf<AllocatingEnumerator<EnumItf, Policy>>(std::move(items), ppenum);
}

inline HRESULT CreateEnumString(std::vector<std::u16string> items, IEnumString** ppenum) noexcept {
    return CreateEnumerator<IEnumString, StringCopy>(std::move(items), ppenum);
}

// IEnumCLSID and IEnumCATID are IEnumGUID.
inline HRESULT CreateEnumGUID(std::vector<GUID> items, IEnumGUID** ppenum) noexcept {
    return CreateEnumerator<IEnumGUID, PlainCopy<GUID>>(std::move(items), ppenum);
}

inline HRESULT CreateEnumUnknown(std::vector<ComPtr<IUnknown>> items,
                                 IEnumUnknown** ppenum) noexcept {
    return CreateEnumerator<IEnumUnknown, InterfaceCopy<IUnknown>>(std::move(items), ppenum);
}

inline HRESULT CreateEnumConnections(std::vector<ConnectionEntry> items,
                                     IEnumConnections** ppenum) noexcept {
    return CreateEnumerator<IEnumConnections, ConnectDataCopy>(std::move(items), ppenum);
}

inline HRESULT CreateEnumConnectionPoints(std::vector<ComPtr<IConnectionPoint>> items,
                                          IEnumConnectionPoints** ppenum) noexcept {
    return CreateEnumerator<IEnumConnectionPoints, InterfaceCopy<IConnectionPoint>>(
        std::move(items), ppenum);
}

inline HRESULT CreateEnumFORMATETC(std::vector<FORMATETC> items, IEnumFORMATETC** ppenum) noexcept {
    return CreateEnumerator<IEnumFORMATETC, FormatEtcCopy>(std::move(items), ppenum);
}

inline HRESULT CreateEnumSTATDATA(std::vector<StatDataEntry> items,
                                  IEnumSTATDATA** ppenum) noexcept {
    return CreateEnumerator<IEnumSTATDATA, StatDataCopy>(std::move(items), ppenum);
}

}  // namespace tessel
