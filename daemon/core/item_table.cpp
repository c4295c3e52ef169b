// The item keys of a device (item_table.h).
#include "item_table.h"

#include "tessel/opcerror.h"

namespace tessel::daemon {

std::vector<ItemKey> ItemTable::Intern(const std::vector<std::string>& ids,
                                       std::vector<ItemKey>& added) {
    std::vector<ItemKey> keys;
    keys.reserve(ids.size());
    std::lock_guard lock(m_lock);
    for (const std::string& id : ids) {
        auto [it, fresh] = m_byId.try_emplace(id, 0);
        if (fresh) {
            m_records.push_back({id, VT_EMPTY, 0, E_FAIL, 0});
            it->second = static_cast<ItemKey>(m_records.size());
        }
        const ItemKey key = it->second;
        keys.push_back(key);
        if (m_records[key - 1].io == 0) added.push_back(key);
    }
    return keys;
}

std::vector<ItemKey> ItemTable::AllKeys() const {
    std::lock_guard lock(m_lock);
    std::vector<ItemKey> keys(m_records.size());
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<ItemKey>(i + 1);
    return keys;
}

bool ItemTable::Valid(ItemKey key) const {
    std::lock_guard lock(m_lock);
    return key != 0 && key <= m_records.size();
}

std::vector<ItemRecord> ItemTable::Records(const std::vector<ItemKey>& keys) const {
    std::vector<ItemRecord> out(keys.size());
    std::lock_guard lock(m_lock);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != 0 && keys[i] <= m_records.size()) {
            out[i] = m_records[keys[i] - 1];
        } else {
            out[i].error = OPC_E_INVALIDHANDLE;
        }
    }
    return out;
}

std::vector<std::string> ItemTable::Ids(const std::vector<ItemKey>& keys) const {
    std::vector<std::string> out(keys.size());
    std::lock_guard lock(m_lock);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != 0 && keys[i] <= m_records.size()) out[i] = m_records[keys[i] - 1].id;
    }
    return out;
}

void ItemTable::SetResult(ItemKey key, const client::ItemInfo& info) {
    std::lock_guard lock(m_lock);
    if (key == 0 || key > m_records.size()) return;
    ItemRecord& r = m_records[key - 1];
    r.error = info.error;
    r.io = SUCCEEDED(info.error) ? info.server : 0;
    if (SUCCEEDED(info.error)) {
        r.canonical = info.canonical;
        r.rights = info.rights;
    }
}

void ItemTable::ClearServer(HRESULT error) {
    std::lock_guard lock(m_lock);
    for (ItemRecord& r : m_records) {
        r.io = 0;
        r.error = error;
    }
}

std::size_t ItemTable::Size() const {
    std::lock_guard lock(m_lock);
    return m_records.size();
}

}  // namespace tessel::daemon
