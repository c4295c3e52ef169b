// The `tessel` command: a client of the server and the registration tool.
// Usage: tessel <command> [arguments]; `tessel help` lists the commands.
#include <cstdio>
#include <string_view>
#include <vector>

#include "command.h"

namespace {

struct Command {
    std::string_view name;
    std::string_view usage;
    std::string_view summary;
    int (*run)(tessel::cli::Arguments);
};

constexpr Command kCommands[] = {
    {"register", "register LIB...", "call DllRegisterServer of each library",
     tessel::cli::RunRegister},
    {"unregister", "unregister LIB...", "call DllUnregisterServer of each library",
     tessel::cli::RunUnregister},
};

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "usage: tessel <command> [arguments]\n\ncommands:\n");
    for (const Command& c : kCommands) {
        std::fprintf(out, "  %-24.*s %.*s\n", static_cast<int>(c.usage.size()), c.usage.data(),
                     static_cast<int>(c.summary.size()), c.summary.data());
    }
    std::fprintf(out,
                 "\nThe registry file is $TESSEL_REGISTRY, else "
                 "${XDG_CONFIG_HOME:-$HOME/.config}/tessel/registry.reg.\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> words(argv + 1, argv + argc);
    if (words.empty()) {
        PrintUsage(stderr);
        return tessel::cli::kExitUsage;
    }
    const std::string_view name = words.front();
    if (name == "help" || name == "--help" || name == "-h") {
        PrintUsage(stdout);
        return tessel::cli::kExitOk;
    }
    for (const Command& c : kCommands) {
        if (c.name == name) return c.run(tessel::cli::Arguments(words).subspan(1));
    }
    std::fprintf(stderr, "tessel: unknown command '%.*s'\n\n", static_cast<int>(name.size()),
                 name.data());
    PrintUsage(stderr);
    return tessel::cli::kExitUsage;
}
