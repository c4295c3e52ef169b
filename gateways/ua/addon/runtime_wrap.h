// `Runtime`, `loadConfig` and `parseConfig`: the runtime of many devices
// (daemon/, tessel/daemon/runtime.h) for JavaScript.
//
//   const cfg = addon.loadConfig("tesseld.toml");   // throws Error with .issues [{line, message}]
//   const rt = new addon.Runtime({file: "tesseld.toml"});   // or {devices: [{name, driver, ...}]}
//   await rt.waitStarted(5000);                      // true when every device was tried once
//   rt.devices();                                    // [{name, link, lastError, ...}]
//   rt.onStateChange((name, link) => {});            // on the JavaScript thread
//   const d = rt.device("Press1");                   // Device (device_wrap.h) or null
//   rt.reload("tesseld.toml");                       // {added, removed, changed, kept}
//   rt.close();
//
// The runtime's device thread starts and watches the devices; link changes
// come to JavaScript through a thread-safe function.  waitStarted waits on
// a worker thread.  startMqtt runs the MQTT face (gateways/mqtt/face.h) on
// its own thread in the addon, over the same devices; without the MQTT
// library (TESSEL_BUILD_MQTT off) it throws.
#pragma once

#include <napi.h>

#include <memory>
#include <mutex>

#include "tessel/daemon/runtime.h"

namespace tessel::mqtt {
class MqttFace;
}  // namespace tessel::mqtt

namespace tessel::ua {

class RuntimeWrap : public Napi::ObjectWrap<RuntimeWrap> {
  public:
    static Napi::Function Define(Napi::Env env);
    explicit RuntimeWrap(const Napi::CallbackInfo& info);
    ~RuntimeWrap() override;

  private:
    Napi::Value WaitStarted(const Napi::CallbackInfo& info);
    Napi::Value Devices(const Napi::CallbackInfo& info);
    Napi::Value OnStateChange(const Napi::CallbackInfo& info);
    Napi::Value Device(const Napi::CallbackInfo& info);
    Napi::Value Reload(const Napi::CallbackInfo& info);
    Napi::Value StartMqtt(const Napi::CallbackInfo& info);
    Napi::Value MqttStatus(const Napi::CallbackInfo& info);
    Napi::Value Close(const Napi::CallbackInfo& info);

    daemon::Runtime& Live(Napi::Env env);
    void Release();

    std::shared_ptr<daemon::Runtime> m_runtime;
    // The file's configuration (its [mqtt] table for the MQTT face); empty
    // for a runtime made from a device list.
    std::shared_ptr<const daemon::RuntimeConfig> m_config;
    // The MQTT face once started; released before the runtime.  Shared
    // with the worker that waits for its first connection.
    std::shared_ptr<mqtt::MqttFace> m_mqtt;
    // Guards m_listeners' functions against their release while the device
    // thread calls them; held only for a non-blocking call.
    std::shared_ptr<std::mutex> m_listenLock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Napi::ThreadSafeFunction>> m_listeners =
        std::make_shared<std::vector<Napi::ThreadSafeFunction>>();
};

// loadConfig(file) and parseConfig(text, file): the configuration as a
// JavaScript object; a ConfigErrors becomes an Error with `issues`.
Napi::Value LoadConfig(const Napi::CallbackInfo& info);
Napi::Value ParseConfig(const Napi::CallbackInfo& info);

}  // namespace tessel::ua
