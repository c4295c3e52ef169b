// HandleTable: 32-bit handles for objects handed to clients.
//
// OPC names groups and items by 32-bit server handles.  On a 64-bit
// platform an object's address does not fit, so every kind of object gets
// its handles from a table of its own: Add() stores a value under a fresh
// handle that is nonzero and not in use, Find() and Take() look it up.
// Handles count upwards and are reused only after the 32-bit range has
// wrapped, so a handle that a client kept after removing its object does
// not quietly name a newer object.
//
//     HandleTable<ComPtr<COpcGroup>> groups;
//     OPCHANDLE h = groups.Reserve();      // handle known before the object
//     groups.Insert(h, std::move(ref));
//     if (auto* ref = groups.Find(h)) ...
//     std::optional<ComPtr<COpcGroup>> gone = groups.Take(h);
//
// Not thread-safe: the owner guards it with its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "tessel/opcda.h"

template <class T>
class HandleTable {
  public:
    using Map = std::unordered_map<OPCHANDLE, T>;

    explicit HandleTable(std::size_t buckets = 17) { m_map.reserve(buckets); }

    // A handle that is nonzero, not stored and not reserved before; the
    // caller stores under it with Insert (or simply drops it).  Reserving
    // itself stores nothing.
    OPCHANDLE Reserve() {
        for (;;) {
            OPCHANDLE h = ++m_next;
            if (h != 0 && m_map.find(h) == m_map.end()) return h;
        }
    }

    // Room for n entries in all without rehashing (before a bulk insert).
    void ReserveCapacity(std::size_t n) { m_map.reserve(n); }

    // Stores value under h (from Reserve); false when h is 0 or in use.
    bool Insert(OPCHANDLE h, T value) {
        if (h == 0) return false;
        return m_map.emplace(h, std::move(value)).second;
    }

    // Reserve + Insert in one step.
    OPCHANDLE Add(T value) {
        OPCHANDLE h = Reserve();
        m_map.emplace(h, std::move(value));
        return h;
    }

    T* Find(OPCHANDLE h) {
        auto it = m_map.find(h);
        return it == m_map.end() ? nullptr : &it->second;
    }
    const T* Find(OPCHANDLE h) const {
        auto it = m_map.find(h);
        return it == m_map.end() ? nullptr : &it->second;
    }

    // Removes the entry and hands its value to the caller; empty when h is
    // not stored.
    std::optional<T> Take(OPCHANDLE h) {
        auto it = m_map.find(h);
        if (it == m_map.end()) return std::nullopt;
        std::optional<T> value(std::move(it->second));
        m_map.erase(it);
        return value;
    }

    std::size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }
    typename Map::iterator begin() { return m_map.begin(); }
    typename Map::iterator end() { return m_map.end(); }
    typename Map::const_iterator begin() const { return m_map.begin(); }
    typename Map::const_iterator end() const { return m_map.end(); }

    // Moves every entry out (for teardown) and leaves the table empty.
    Map TakeAll() {
        Map all;
        all.swap(m_map);
        return all;
    }

  private:
    Map m_map;
    OPCHANDLE m_next = 0;
};
