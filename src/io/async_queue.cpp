// The transaction record and the group's bounded transaction queue.
#include "io/async_queue.h"

#include <algorithm>
#include <utility>

std::unique_ptr<CAsyncTransaction> CAsyncTransaction::Create(AsyncKind kind, DWORD dwCount,
                                                             const OPCHANDLE* phServer,
                                                             const VARIANT* pValues) noexcept {
    try {
        auto record = std::make_unique<CAsyncTransaction>();
        record->kind = kind;
        if (dwCount != 0) record->handles.assign(phServer, phServer + dwCount);
        record->errors.assign(dwCount, S_OK);
        if (pValues != nullptr) {
            record->values.resize(dwCount);
            for (DWORD i = 0; i < dwCount; ++i) {
                const HRESULT hr = VariantCopy(&record->values[i], &pValues[i]);
                if (hr == E_OUTOFMEMORY) return nullptr;
                // A value that cannot be copied (a bad type, say) is not
                // written; the completion reports why.
                if (FAILED(hr)) record->errors[i] = hr;
            }
        }
        return record;
    } catch (...) {
        return nullptr;
    }
}

bool TransactionQueue::Append(TransactionPtr& record) noexcept {
    if (!record || m_records.size() >= kLimit) return false;
    try {
        m_records.push_back(std::move(record));
    } catch (...) {
        return false;  // push_back left the record where it was
    }
    m_size.store(m_records.size(), std::memory_order_relaxed);
    return true;
}

TransactionPtr TransactionQueue::TakeOldest() noexcept {
    if (m_records.empty()) return nullptr;
    TransactionPtr oldest = std::move(m_records.front());
    m_records.pop_front();
    m_size.store(m_records.size(), std::memory_order_relaxed);
    return oldest;
}

TransactionPtr TransactionQueue::TakeNewest() noexcept {
    if (m_records.empty()) return nullptr;
    TransactionPtr newest = std::move(m_records.back());
    m_records.pop_back();
    m_size.store(m_records.size(), std::memory_order_relaxed);
    return newest;
}

std::size_t TransactionQueue::RemoveById(DWORD id, bool bWithWrites,
                                         std::vector<TransactionPtr>* removed) {
    auto matches = [&](const TransactionPtr& record) {
        return record->dwTransactionID == id && (bWithWrites || !record->IsWrite());
    };
    const auto count =
        static_cast<std::size_t>(std::count_if(m_records.begin(), m_records.end(), matches));
    if (count == 0) return 0;
    try {
        removed->reserve(removed->size() + count);
    } catch (...) {
        return 0;  // nothing can be handed back, so nothing is removed
    }
    auto keep = m_records.begin();
    for (auto it = m_records.begin(); it != m_records.end(); ++it) {
        if (matches(*it)) {
            removed->push_back(std::move(*it));
        } else {
            if (keep != it) *keep = std::move(*it);
            ++keep;
        }
    }
    m_records.erase(keep, m_records.end());
    m_size.store(m_records.size(), std::memory_order_relaxed);
    return count;
}

void TransactionQueue::TakeAll(std::vector<TransactionPtr>* removed) {
    try {
        removed->reserve(removed->size() + m_records.size());
        for (auto& record : m_records) removed->push_back(std::move(record));
    } catch (...) {
        // out of memory: the records left are destroyed right here instead
    }
    m_records.clear();
    m_size.store(0, std::memory_order_relaxed);
}
