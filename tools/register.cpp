// `tessel register LIB...` and `tessel unregister LIB...`: load each library
// by its path (made absolute against the current directory, so the dynamic
// loader never searches for it), call its DllRegisterServer or
// DllUnregisterServer and print one line per library.
#include <dlfcn.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "session.h"
#include "tessel/com.h"

namespace tessel::cli {

namespace {

// Closes a dlopen handle when it goes out of scope.
class Library {
  public:
    explicit Library(void* handle) noexcept : m_handle(handle) {}
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() {
        if (m_handle != nullptr) ::dlclose(m_handle);
    }
    void* get() const noexcept { return m_handle; }

  private:
    void* m_handle;
};

int Run(const std::vector<std::string>& args, const char* entry, const char* verb) {
    Apartment apartment;
    int status = kExitOk;
    for (const std::string& arg : args) {
        std::error_code ec;
        std::filesystem::path path = std::filesystem::absolute(arg, ec);
        if (ec) path = arg;
        const std::string file = path.lexically_normal().string();
        Library library(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
        if (library.get() == nullptr) {
            const char* why = ::dlerror();
            std::fprintf(stderr, "%s: cannot load: %s (0x%08X)\n", file.c_str(),
                         why ? why : "unknown", static_cast<unsigned>(CO_E_DLLNOTFOUND));
            status = kExitFailed;
            continue;
        }
        auto fn = reinterpret_cast<LPFNREGISTERSERVER>(::dlsym(library.get(), entry));
        if (fn == nullptr) {
            std::fprintf(stderr, "%s: no %s export (0x%08X)\n", file.c_str(), entry,
                         static_cast<unsigned>(CO_E_ERRORINDLL));
            status = kExitFailed;
            continue;
        }
        const HRESULT hr = fn();
        if (FAILED(hr)) {
            std::fprintf(stderr, "%s: %s failed (0x%08X)\n", file.c_str(), entry,
                         static_cast<unsigned>(hr));
            status = kExitFailed;
        } else {
            std::printf("%s: %sed\n", file.c_str(), verb);
        }
    }
    return status;
}

void AddOne(CLI::App& app, Commands& commands, const char* verb, const char* entry,
            const char* summary) {
    auto libs = std::make_shared<std::vector<std::string>>();
    CLI::App* sub = app.add_subcommand(verb, summary);
    sub->add_option("LIB", *libs, "path of a component library (.so)")->required();
    sub->callback([&commands, libs, verb, entry] {
        commands.run = [libs, verb, entry] { return Run(*libs, entry, verb); };
    });
}

}  // namespace

void AddRegisterCommands(CLI::App& app, Commands& commands) {
    AddOne(app, commands, "register", "DllRegisterServer", "register component libraries");
    AddOne(app, commands, "unregister", "DllUnregisterServer", "unregister component libraries");
}

}  // namespace tessel::cli
