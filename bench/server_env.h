// The environment of the server benchmarks: a private registry (a temporary
// folder, TESSEL_REGISTRY) in which the server module and the simulation
// driver register themselves, the multithreaded apartment, and a server
// created by ProgID with the simulation driver loaded and connected.
//
//     tessel::ComPtr<IOPCServer> server = bench::ServerWithSimDriver();
//     if (!server) { state.SkipWithError("no server"); return; }
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/opcda.h"
#include "tessel/server.h"
#include "tessel/toolkit/com_ptr.h"

namespace bench {

struct Environment {
    std::string root;
    bool ok = false;
    Environment() {
        std::string pattern = "/tmp/tessel-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        root = pattern;
        setenv("TESSEL_REGISTRY", (root + "/registry.reg").c_str(), 1);
        ok = Register(TESSEL_LIB_DIR "/libtesselhalde.so") &&
             Register(TESSEL_LIB_DIR "/libtessel-simdriver.so") &&
             SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    }
    ~Environment() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    static bool Register(const char* path) {
        void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        auto reg = lib ? reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer")) : nullptr;
        return reg != nullptr && reg() == S_OK;
    }
};

inline Environment& Env() {
    static Environment env;
    return env;
}

// A new server by ProgID with the simulation driver connected; null on
// failure.  *ppDriver (optional) receives the driver's IDispatch.
inline tessel::ComPtr<IOPCServer> ServerWithSimDriver(IDispatch** ppDriver = nullptr) {
    tessel::ComPtr<IOPCServer> server;
    CLSID clsid{};
    if (!Env().ok || FAILED(CLSIDFromProgID(TESSEL_SERVER_VERSION_INDEPENDENT_PROGID, &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServer,
                                server.put_void()))) {
        return nullptr;
    }
    auto admin = server.As<IServerAdmin>();
    tessel::Bstr progId(u"Tessel.SimDriver");
    if (!admin || FAILED(admin->LoadDriver(progId.get())) || FAILED(admin->ConnectDriver(TRUE))) {
        return nullptr;
    }
    for (int i = 0; i < 2500; ++i) {
        LONG connected = 0;
        if (SUCCEEDED(admin->GetDriverConnected(&connected)) && connected != 0) {
            if (ppDriver != nullptr) admin->GetDriverDispatch(ppDriver);
            return server;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
}

// An inactive group of the server, through IOPCItemMgt; its server handle
// in *phServer.
inline tessel::ComPtr<IOPCItemMgt> NewGroup(IOPCServer* server, OPCHANDLE* phServer) {
    tessel::ComPtr<IOPCItemMgt> items;
    DWORD revised = 0;
    server->AddGroup(nullptr, FALSE, 1000, 0, nullptr, nullptr, 0x409, phServer, &revised,
                     IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(items.put()));
    return items;
}

// n distinct item IDs of the simulation driver's memory banks: R0, L0, F0,
// D0, B0, R1, L1 ...
inline std::u16string MemoryItemID(std::size_t i) {
    static const char16_t kBanks[] = u"RLFDB";
    std::string digits = std::to_string((i / 5) % 65536);
    std::u16string id(1, kBanks[i % 5]);
    id.append(digits.begin(), digits.end());
    return id;
}

}  // namespace bench
