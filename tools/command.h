// The subcommands of the `tessel` command.  Each lives in its own file and
// is listed once in main.cpp's table; it receives the words after its name
// and returns the process exit status: 0 success, 1 a failed operation,
// 2 a usage error (kExitUsage).
#pragma once

#include <span>
#include <string_view>

namespace tessel::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

using Arguments = std::span<const std::string_view>;

// `tessel register LIB...`: DllRegisterServer of each library.
int RunRegister(Arguments args);
// `tessel unregister LIB...`: DllUnregisterServer of each library.
int RunUnregister(Arguments args);

}  // namespace tessel::cli
