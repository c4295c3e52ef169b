// Connection points: the standard outgoing-interface mechanism in a few
// lines per object.
//
//   class COpcServer : public tessel::ComObject<COpcServer, IOPCServer, ...,
//                          tessel::ConnectionPointContainer<IOPCShutdown, IServerEvents>> {
//       void ShutdownClients(LPCWSTR reason) {
//           // Snapshot under the point's lock, call the sinks outside it.
//           for (auto& sink : ConnectionPointFor<IOPCShutdown>().Sinks())
//               sink->ShutdownRequest(reason);
//       }
//   };
//
// A ConnectionPoint is part of its container: it has no reference count of
// its own, AddRef/Release go to the container, so a client holding a point
// keeps the whole object alive.  Its slot array starts with 4 slots and
// doubles when full; a cookie is the 1-based slot number and a freed cookie
// is handed out again by the next Advise.  Advise asks the sink for the
// point's interface (CONNECT_E_CANNOTCONNECT when it answers E_NOINTERFACE,
// any other failure unchanged; CONNECT_E_ADVISELIMIT when the slot array
// cannot grow or the limit set by SetMaxConnections is reached); Unadvise of
// an unknown cookie answers CONNECT_E_NOCONNECTION.  No lock is held while a
// sink is called or released.
#pragma once

#include <cstddef>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "tessel/com/ocidl.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/enumerators.h"

namespace tessel {

template <class Sink>
class ConnectionPoint final : public IConnectionPoint {
  public:
    // `container` owns this point (usually as a member) and outlives it.
    explicit ConnectionPoint(IConnectionPointContainer* container) noexcept
        : m_container(container) {}
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    // IUnknown: the point is its own identity, the count is the container's.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
            *ppv = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_container->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_container->Release(); }

    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override {
        if (!pIID) return E_POINTER;
        *pIID = uuidof<Sink>();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE
    GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
        if (!ppCPC) return E_POINTER;
        *ppCPC = m_container;
        m_container->AddRef();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
        if (!pdwCookie) return E_POINTER;
        *pdwCookie = 0;
        if (!pUnkSink) return E_POINTER;
        ComPtr<Sink> sink;  // released (on failure) after the lock is dropped
        const HRESULT hr = pUnkSink->QueryInterface(uuidof<Sink>(), sink.put_void());
        // A sink without the interface cannot connect; any other failure of
        // the question is the caller's to see.
        if (hr == E_NOINTERFACE || (SUCCEEDED(hr) && !sink)) return CONNECT_E_CANNOTCONNECT;
        if (FAILED(hr)) return hr;
        std::lock_guard lock(m_mutex);
        if (m_maxConnections != 0 && m_connections >= m_maxConnections) {
            return CONNECT_E_ADVISELIMIT;
        }
        std::size_t slot = 0;
        while (slot < m_slots.size() && m_slots[slot]) ++slot;
        if (slot == m_slots.size()) {
            try {
                m_slots.resize(m_slots.empty() ? 4 : m_slots.size() * 2);
            } catch (...) {
                return CONNECT_E_ADVISELIMIT;  // the list cannot grow
            }
        }
        m_slots[slot] = std::move(sink);
        ++m_connections;
        *pdwCookie = static_cast<DWORD>(slot + 1);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override {
        ComPtr<Sink> sink;  // the client's sink is released after the lock is dropped
        {
            std::lock_guard lock(m_mutex);
            if (dwCookie == 0 || dwCookie > m_slots.size() || !m_slots[dwCookie - 1]) {
                return CONNECT_E_NOCONNECTION;
            }
            sink = std::move(m_slots[dwCookie - 1]);
            --m_connections;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<ConnectionEntry> entries;
        try {
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < m_slots.size(); ++i) {
                if (m_slots[i]) entries.push_back({m_slots[i], static_cast<DWORD>(i + 1)});
            }
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return CreateEnumConnections(std::move(entries), ppEnum);
    }

    // --- for the object that fires events

    // The current sinks, for calling outside any lock.  Empty when out of memory.
    std::vector<ComPtr<Sink>> Sinks() const {
        std::vector<ComPtr<Sink>> sinks;
        try {
            std::lock_guard lock(m_mutex);
            sinks.reserve(m_connections);
            for (const auto& s : m_slots) {
                if (s) sinks.push_back(s);
            }
        } catch (...) {
            sinks.clear();
        }
        return sinks;
    }
    // The current sinks with their cookies.
    std::vector<std::pair<DWORD, ComPtr<Sink>>> Connections() const {
        std::vector<std::pair<DWORD, ComPtr<Sink>>> connections;
        try {
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < m_slots.size(); ++i) {
                if (m_slots[i]) connections.emplace_back(static_cast<DWORD>(i + 1), m_slots[i]);
            }
        } catch (...) {
            connections.clear();
        }
        return connections;
    }
    std::size_t ConnectionCount() const {
        std::lock_guard lock(m_mutex);
        return m_connections;
    }
    // Limits the number of simultaneous connections (0: no limit); Advise
    // beyond it answers CONNECT_E_ADVISELIMIT.
    void SetMaxConnections(std::size_t max) {
        std::lock_guard lock(m_mutex);
        m_maxConnections = max;
    }
    // Drops every connection (the sinks are released outside the lock).
    void UnadviseAll() {
        std::vector<ComPtr<Sink>> dropped;
        {
            std::lock_guard lock(m_mutex);
            dropped.swap(m_slots);
            m_connections = 0;
        }
    }

  private:
    IConnectionPointContainer* const m_container;  // not counted: it owns this point
    // Guards m_slots, m_connections, m_maxConnections.  A leaf lock: no sink
    // is called or released while it is held.
    mutable std::mutex m_mutex;
    std::vector<ComPtr<Sink>> m_slots;  // slot i holds cookie i + 1
    std::size_t m_connections = 0;
    std::size_t m_maxConnections = 0;
};

// IConnectionPointContainer for an object with one point per sink interface.
// List it among the object's ComObject entries; it answers
// IID_IConnectionPointContainer.  The sink interfaces must be distinct.
template <class... Sinks>
class ConnectionPointContainer : public IConnectionPointContainer {
    template <class>
    using ContainerArg = IConnectionPointContainer*;

  public:
    ConnectionPointContainer() noexcept : m_points(ContainerArg<Sinks>(this)...) {}

    static void* TesselQueryEntry(ConnectionPointContainer* self, REFIID riid) noexcept {
        return riid == IID_IConnectionPointContainer ? static_cast<IConnectionPointContainer*>(self)
                                                     : nullptr;
    }

    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<ComPtr<IConnectionPoint>> points;
        try {
            (points.emplace_back(&ConnectionPointFor<Sinks>()), ...);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return CreateEnumConnectionPoints(std::move(points), ppEnum);
    }

    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        if (!ppCP) return E_POINTER;
        *ppCP = nullptr;
        (void)((riid == uuidof<Sinks>() ? (*ppCP = &ConnectionPointFor<Sinks>(), true) : false) ||
               ...);
        if (!*ppCP) return CONNECT_E_NOCONNECTION;
        (*ppCP)->AddRef();
        return S_OK;
    }

    template <class Sink>
    ConnectionPoint<Sink>& ConnectionPointFor() noexcept {
        return std::get<ConnectionPoint<Sink>>(m_points);
    }
    template <class Sink>
    const ConnectionPoint<Sink>& ConnectionPointFor() const noexcept {
        return std::get<ConnectionPoint<Sink>>(m_points);
    }

  private:
    std::tuple<ConnectionPoint<Sinks>...> m_points;
};

}  // namespace tessel
