// `tessel register LIB...` and `tessel unregister LIB...`: load each library
// by its path (made absolute against the current directory, so the dynamic
// loader never searches for it), call its DllRegisterServer or
// DllUnregisterServer and print one line per library.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "command.h"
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

// Joins the multithreaded apartment for the time of the command, as a
// registration tool does before calling into servers.
class Apartment {
  public:
    Apartment() noexcept : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    ~Apartment() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }

  private:
    HRESULT m_hr;
};

int Run(Arguments args, const char* entry, const char* verb) {
    if (args.empty()) {
        std::fprintf(stderr, "usage: tessel %s LIB...\n", verb);
        return kExitUsage;
    }
    for (std::string_view arg : args) {
        if (!arg.empty() && arg.front() == '-') {
            std::fprintf(stderr, "tessel %s: unknown option '%.*s'\nusage: tessel %s LIB...\n",
                         verb, static_cast<int>(arg.size()), arg.data(), verb);
            return kExitUsage;
        }
    }
    Apartment apartment;
    int status = kExitOk;
    for (std::string_view arg : args) {
        std::error_code ec;
        std::filesystem::path path = std::filesystem::absolute(std::string(arg), ec);
        if (ec) path = std::string(arg);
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

}  // namespace

int RunRegister(Arguments args) {
    return Run(args, "DllRegisterServer", "register");
}

int RunUnregister(Arguments args) {
    return Run(args, "DllUnregisterServer", "unregister");
}

}  // namespace tessel::cli
