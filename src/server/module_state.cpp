#include "server/module_state.h"

#include <mutex>

namespace {

std::once_flag g_startOnce;
FILETIME g_ftStartTime{};

void TakeStartTime() {
    std::call_once(g_startOnce, [] {
        if (FAILED(CoFileTimeNow(&g_ftStartTime))) GetSystemTimeAsFileTime(&g_ftStartTime);
    });
}

}  // namespace

void InitModuleStartTime() noexcept {
    TakeStartTime();
}

FILETIME GetModuleStartTime() noexcept {
    TakeStartTime();
    return g_ftStartTime;
}
