// State of the loaded server module shared by every server object of the
// process: the start time that GetStatus reports as ftStartTime.
//
// The module records it once when the library is loaded
// (InitModuleStartTime from its load-time initialiser).  Code that uses the
// server core without the module (unit tests) gets the time of the first
// query instead.
#pragma once

#include "tessel/com.h"

// Takes the start time now (CoFileTimeNow) unless it was taken before.
void InitModuleStartTime() noexcept;

// The module start time, UTC; the same value for every caller.
FILETIME GetModuleStartTime() noexcept;
