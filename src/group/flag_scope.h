// FlagScope: sets one of the group's busy flags (m_bReading, m_bWriting,
// m_bAdding, m_bRemoving) for a scope, so every exit clears it again.
//
//     FlagScope reading(m_bReading);   // IsBusy() answers TRUE meanwhile
#pragma once

#include <atomic>

#include "tessel/com/types.h"

class FlagScope {
  public:
    explicit FlagScope(std::atomic<BOOL>& flag) noexcept : m_flag(flag) { m_flag.store(TRUE); }
    ~FlagScope() { m_flag.store(FALSE); }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

  private:
    std::atomic<BOOL>& m_flag;
};
