#include "item_registry.h"

namespace tessel::modbus {

HRESULT ItemRegistry::Add(const ItemSpec& spec, DWORD* handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& coverage = m_coverage[CoverageKey(spec.unit, spec.table)];
    if (!coverage) coverage = std::make_unique<Coverage>(kAddressCount, 0);
    if (m_items.empty()) m_items.resize(1);  // handle 0 stays unused
    DWORD h = 0;
    if (!m_free.empty()) {
        h = m_free.back();
        m_free.pop_back();
    } else {
        if (m_items.size() >= 0xFFFFFFFFu) return E_OUTOFMEMORY;
        h = static_cast<DWORD>(m_items.size());
        m_items.emplace_back();
    }
    m_items[h] = Entry{spec, true, false};
    ++m_count;
    Cover(spec, +1);
    *handle = h;
    return S_OK;
}

bool ItemRegistry::Remove(DWORD handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* found = FindLocked(handle);
    if (found == nullptr) return false;
    Entry& entry = m_items[handle];
    Cover(entry.spec, -1);
    if (entry.active) --m_active;
    entry = Entry{};
    --m_count;
    m_free.push_back(handle);
    return true;
}

bool ItemRegistry::Find(DWORD handle, ItemSpec* spec) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* entry = FindLocked(handle);
    if (entry == nullptr) return false;
    *spec = entry->spec;
    return true;
}

bool ItemRegistry::FindPair(DWORD a, DWORD b, ItemSpec* specA, ItemSpec* specB) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* ea = FindLocked(a);
    const Entry* eb = FindLocked(b);
    if (ea == nullptr || eb == nullptr) return false;
    *specA = ea->spec;
    *specB = eb->spec;
    return true;
}

void ItemRegistry::SetActive(const DWORD* handles, DWORD count, bool active) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (DWORD i = 0; i < count; ++i) {
        if (FindLocked(handles[i]) == nullptr) continue;
        Entry& entry = m_items[handles[i]];
        if (entry.active == active) continue;
        entry.active = active;
        active ? ++m_active : --m_active;
    }
}

std::size_t ItemRegistry::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

std::size_t ItemRegistry::ActiveCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active;
}

void ItemRegistry::Cover(const ItemSpec& spec, int delta) {
    Coverage& coverage = *m_coverage[CoverageKey(spec.unit, spec.table)];
    const std::uint32_t last = spec.LastAddress();
    for (std::uint32_t a = spec.address; a <= last && a < kAddressCount; ++a) {
        coverage[a] = static_cast<std::uint32_t>(static_cast<std::int64_t>(coverage[a]) + delta);
    }
}

std::uint32_t ItemRegistry::LongestUncoveredRun(std::uint8_t unit, Table table, std::uint32_t from,
                                                std::uint32_t to) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (to <= from + 1) return 0;
    auto it = m_coverage.find(CoverageKey(unit, table));
    if (it == m_coverage.end() || !it->second) return to - from - 1;
    const Coverage& coverage = *it->second;
    std::uint32_t longest = 0;
    std::uint32_t run = 0;
    for (std::uint32_t a = from + 1; a < to && a < kAddressCount; ++a) {
        run = coverage[a] == 0 ? run + 1 : 0;
        if (run > longest) longest = run;
    }
    return longest;
}

}  // namespace tessel::modbus
