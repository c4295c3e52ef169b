// The advise slots and the keep-alive timer (see callback_point.h).
#include "io/callback_point.h"

#include <utility>

#include "io/da10_streams.h"

int CallbackPoint::SlotOf(DWORD dwFormat) {
    const Da10Formats& f = GetDa10Formats();
    if (dwFormat == f.dwDataTime) return kDataTime;
    if (dwFormat == f.dwData) return kData;
    if (dwFormat == f.dwWriteComplete) return kWriteComplete;
    return -1;
}

tessel::ComPtr<IAdviseSink> CallbackPoint::Sink(int slot) {
    if (slot < 0 || slot >= kSlots) return {};
    tessel::Lock lock(m_cs);
    return m_sinks[slot];
}

bool CallbackPoint::IsTaken(int slot) {
    if (slot < 0 || slot >= kSlots) return false;
    tessel::Lock lock(m_cs);
    return static_cast<bool>(m_sinks[slot]);
}

bool CallbackPoint::Install(int slot, tessel::ComPtr<IAdviseSink>* pSink) {
    if (slot < 0 || slot >= kSlots) return false;
    tessel::Lock lock(m_cs);
    if (m_sinks[slot]) return false;
    m_sinks[slot] = std::move(*pSink);
    return true;
}

tessel::ComPtr<IAdviseSink> CallbackPoint::Remove(int slot) {
    if (slot < 0 || slot >= kSlots) return {};
    tessel::Lock lock(m_cs);
    return std::move(m_sinks[slot]);
}

void CallbackPoint::RemoveAll(tessel::ComPtr<IAdviseSink> (&out)[kSlots]) {
    tessel::Lock lock(m_cs);
    for (int i = 0; i < kSlots; ++i) out[i] = std::move(m_sinks[i]);
}

DWORD CallbackPoint::KeepAliveWait(DWORD now, DWORD limit, bool bOn) noexcept {
    const DWORD keepAlive = m_dwKeepAlive.load();
    if (keepAlive == 0) return limit;
    if (!bOn) {
        m_dwLastCallback.store(now);
        return keepAlive < limit ? keepAlive : limit;
    }
    const DWORD since = now - m_dwLastCallback.load();  // wraps with the tick
    const DWORD remaining = since >= keepAlive ? 0 : keepAlive - since;
    return remaining < limit ? remaining : limit;
}
