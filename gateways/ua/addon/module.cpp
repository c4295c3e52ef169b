// The tessel-ua addon: the Tessel OPC server hosted in the gateway's
// process as a COM client (see server_wrap.h and group_wrap.h), and the
// runtime of many devices that tesseld runs (runtime_wrap.h, device_wrap.h).
#include <dlfcn.h>
#include <napi.h>

#include "device_wrap.h"
#include "group_wrap.h"
#include "runtime_wrap.h"
#include "server_wrap.h"

namespace tessel::ua {
namespace {

// The JavaScript thread stays in the multithreaded apartment for the
// lifetime of the addon.
void LeaveApartment(void*) {
    CoUninitialize();
}

// moduleCanUnloadNow(path) -> HRESULT of the loaded module's
// DllCanUnloadNow (S_OK: no object of it is alive); null when the module is
// not loaded in this process.
Napi::Value ModuleCanUnloadNow(const Napi::CallbackInfo& info) {
    const std::string path = info[0].As<Napi::String>().Utf8Value();
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return info.Env().Null();
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllCanUnloadNow"));
    const HRESULT hr = fn != nullptr ? fn() : E_FAIL;
    dlclose(lib);
    return Napi::Number::New(info.Env(), static_cast<int32_t>(hr));
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) napi_add_env_cleanup_hook(env, LeaveApartment, nullptr);
    exports.Set("Server", ServerWrap::Define(env));
    exports.Set("Group", GroupWrap::Define(env));
    exports.Set("Runtime", RuntimeWrap::Define(env));
    exports.Set("Device", DeviceWrap::Define(env));
    exports.Set("loadConfig", Napi::Function::New(env, LoadConfig));
    exports.Set("parseConfig", Napi::Function::New(env, ParseConfig));
    exports.Set("moduleCanUnloadNow", Napi::Function::New(env, ModuleCanUnloadNow));
    return exports;
}

}  // namespace
}  // namespace tessel::ua

static Napi::Object InitAddon(Napi::Env env, Napi::Object exports) {
    return tessel::ua::Init(env, exports);
}

NODE_API_MODULE(tessel_ua, InitAddon)
