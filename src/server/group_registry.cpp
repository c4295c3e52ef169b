#include "server/group_registry.h"

#include <algorithm>
#include <new>

bool CGroupRegistry::Register(OPCHANDLE hServerGroup, tessel::ComPtr<COpcGroup> group) {
    if (!group) return false;
    COpcGroup* raw = group.Get();
    try {
        std::lock_guard view(m_csThreadView);
        m_arrThreadView.reserve(m_arrThreadView.size() + 1);
        if (!m_mapGroups.Insert(hServerGroup, std::move(group))) return false;
        m_arrThreadView.push_back(raw);  // cannot throw after the reserve
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

tessel::ComPtr<COpcGroup> CGroupRegistry::Unregister(OPCHANDLE hServerGroup) {
    std::lock_guard view(m_csThreadView);
    auto entry = m_mapGroups.Take(hServerGroup);
    if (!entry) return nullptr;
    std::erase(m_arrThreadView, entry->Get());
    return std::move(*entry);
}

CGroupRegistry::GroupMap CGroupRegistry::UnregisterAll() {
    std::lock_guard view(m_csThreadView);
    m_arrThreadView.clear();
    return m_mapGroups.TakeAll();
}

COpcGroup* CGroupRegistry::FindByName(std::u16string_view name) const {
    for (const auto& [handle, group] : m_mapGroups) {
        (void)handle;
        if (group->HasName(name)) return group.Get();
    }
    return nullptr;
}

DWORD CGroupRegistry::SumScanTimes() const {
    DWORD sum = 0;
    ForEach([&](const COpcGroup& group) { sum += group.GetGroupScanTime(); });
    return sum;
}

BOOL CGroupRegistry::IsAnyBusy() const {
    std::lock_guard view(m_csThreadView);
    for (const COpcGroup* group : m_arrThreadView) {
        if (group->IsBusy()) return TRUE;
    }
    return FALSE;
}

void CGroupRegistry::MarkAllActiveListDirty() const {
    std::lock_guard view(m_csThreadView);
    for (COpcGroup* group : m_arrThreadView) group->MarkActiveListDirty();
}
