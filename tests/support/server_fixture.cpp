#include "support/server_fixture.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tessel::test {
namespace {

std::string g_registryDir;
std::string g_registryPath;

void RemovePrivateRegistry() {
    if (g_registryDir.empty()) return;
    for (const char* suffix : {"", ".lock"}) std::remove((g_registryPath + suffix).c_str());
    rmdir(g_registryDir.c_str());
}

void* OpenLibrary(const std::string& path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

std::string ServerModulePath() {
    return TESSEL_LIB_DIR "/libtesselhalde.so";
}
std::string SimDriverModulePath() {
    return TESSEL_LIB_DIR "/libtessel-simdriver.so";
}

bool HaveSimDriver() {
    return access(SimDriverModulePath().c_str(), R_OK) == 0;
}

const std::string& PrivateRegistryPath() {
    return g_registryPath;
}

HRESULT CallModuleExport(const std::string& path, const char* name) {
    void* lib = OpenLibrary(path);
    if (lib == nullptr) return E_FAIL;
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(lib, name));
    // The library stays loaded: the runtime may hold objects of it.
    return fn != nullptr ? fn() : E_FAIL;
}

HRESULT RegisterComponent(const std::string& path) {
    return CallModuleExport(path, "DllRegisterServer");
}

HRESULT UnregisterComponent(const std::string& path) {
    return CallModuleExport(path, "DllUnregisterServer");
}

void UsePrivateRegistry() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tessel-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a private registry folder";
            return;
        }
        g_registryDir = pattern;
        g_registryPath = g_registryDir + "/registry.reg";
        setenv("TESSEL_REGISTRY", g_registryPath.c_str(), 1);
        std::atexit(RemovePrivateRegistry);

        EXPECT_EQ(RegisterComponent(ServerModulePath()), S_OK) << ServerModulePath();
        if (HaveSimDriver()) {
            EXPECT_EQ(RegisterComponent(SimDriverModulePath()), S_OK) << SimDriverModulePath();
        }
    });
}

ComPtr<IOPCServer> NewServer(HRESULT* phr) {
    ComPtr<IOPCServer> server;
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(u"Valtor.TesselHalde", &clsid);
    if (SUCCEEDED(hr)) {
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServer,
                              server.put_void());
    }
    if (phr != nullptr) *phr = hr;
    return server;
}

void ComTest::SetUp() {
    UsePrivateRegistry();
    m_bComInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_TRUE(m_bComInitialized);
}

void ComTest::TearDown() {
    if (m_bComInitialized) CoUninitialize();
    m_bComInitialized = false;
}

}  // namespace tessel::test
