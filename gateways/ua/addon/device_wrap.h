// `Device` and its subscriptions: one device of the runtime (daemon/,
// tessel/daemon/device.h) under the JavaScript names.
//
//   const d = rt.device("Press1");
//   d.health(); d.status(); d.browse(["SimDriver"]); d.describe(["R1"]);
//   const r = d.register(["R1", "C1"]);          // {keys, vts, rights, errors}
//   const v = await d.read(r.keys, 0);           // {values, qualities, times, errors, hr}
//   await d.write(r.keys, [1, 2], r.vts);        // {errors}
//   const s = d.subscribe({rate: 100}, (handles, values, qualities, times, errors) => {});
//   s.add(r.keys, [7, 8]); s.remove([7]); s.stats(); s.close();
//   d.setDriverProperty("Online", "0"); d.unloadDriver();   // tools and tests
//
// Reads and writes run on worker threads (promises).  A subscription's
// changes arrive on the server's threads, wait in a bounded queue under a
// short lock, and are handed to the callback on the JavaScript thread
// through a thread-safe function (one wake-up outstanding at a time);
// past kMaxPendingChanges (js_queue.h) queued changes further ones are
// dropped and counted.
#pragma once

#include <napi.h>

#include <memory>

#include "tessel/daemon/device.h"

namespace tessel::ua {

class DeviceWrap : public Napi::ObjectWrap<DeviceWrap> {
  public:
    static Napi::Function Define(Napi::Env env);
    // A new JavaScript Device of d (the constructor is not for scripts).
    static Napi::Object New(Napi::Env env, std::shared_ptr<daemon::Device> d);
    explicit DeviceWrap(const Napi::CallbackInfo& info);

    static Napi::Object HealthToJs(Napi::Env env, const daemon::Device& d);

  private:
    Napi::Value Name(const Napi::CallbackInfo& info);
    Napi::Value Health(const Napi::CallbackInfo& info);
    Napi::Value Status(const Napi::CallbackInfo& info);
    Napi::Value Browse(const Napi::CallbackInfo& info);
    Napi::Value Describe(const Napi::CallbackInfo& info);
    Napi::Value ServedItems(const Napi::CallbackInfo& info);
    Napi::Value Register(const Napi::CallbackInfo& info);
    Napi::Value Read(const Napi::CallbackInfo& info);
    Napi::Value Write(const Napi::CallbackInfo& info);
    Napi::Value ErrorText(const Napi::CallbackInfo& info);
    Napi::Value SetDriverProperty(const Napi::CallbackInfo& info);
    Napi::Value UnloadDriver(const Napi::CallbackInfo& info);
    Napi::Value Subscribe(const Napi::CallbackInfo& info);

    std::shared_ptr<daemon::Device> m_device;
};

}  // namespace tessel::ua
