// The runtime and its configuration for JavaScript (runtime_wrap.h).
#include "runtime_wrap.h"

#include <toml++/toml.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "device_wrap.h"
#include "server_wrap.h"
#include "tessel/client/session.h"
#ifdef TESSEL_ADDON_MQTT
#include "face.h"
#endif

namespace tessel::ua {

namespace {

Napi::Error ConfigError(Napi::Env env, const daemon::ConfigErrors& e) {
    Napi::Error error = Napi::Error::New(env, e.what());
    Napi::Array issues = Napi::Array::New(env, e.Issues().size());
    for (uint32_t i = 0; i < e.Issues().size(); ++i) {
        Napi::Object o = Napi::Object::New(env);
        o.Set("line", e.Issues()[i].line);
        o.Set("message", e.Issues()[i].message);
        issues.Set(i, o);
    }
    error.Set("issues", issues);
    return error;
}

// Runs f(); a configuration's errors become an Error with `issues`, a
// refused device list an Error with its reason.
template <class F>
decltype(auto) ConfigGuarded(Napi::Env env, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const daemon::ConfigErrors& e) {
        throw ConfigError(env, e);
    } catch (const std::invalid_argument& e) {
        throw Napi::Error::New(env, e.what());
    }
}

// The whole file checked: the runtime's part, then the [mqtt] table by the
// MQTT face's own parser (so that --check and a reload see its errors).
daemon::RuntimeConfig Checked(daemon::RuntimeConfig config) {
#ifdef TESSEL_ADDON_MQTT
    if (config.root) (void)mqtt::ParseMqttFace(*config.root, config.file);
#endif
    return config;
}

Napi::Array Strings(Napi::Env env, const std::vector<std::string>& list) {
    Napi::Array a = Napi::Array::New(env, list.size());
    for (uint32_t i = 0; i < list.size(); ++i) a.Set(i, list[i]);
    return a;
}

// "NAME=VALUE" as [NAME, VALUE].
Napi::Array SetsToJs(Napi::Env env, const std::vector<std::string>& sets) {
    Napi::Array a = Napi::Array::New(env, sets.size());
    for (uint32_t i = 0; i < sets.size(); ++i) {
        const auto eq = sets[i].find('=');
        Napi::Array pair = Napi::Array::New(env, 2);
        pair.Set(0u, sets[i].substr(0, eq));
        pair.Set(1u, eq == std::string::npos ? std::string() : sets[i].substr(eq + 1));
        a.Set(i, pair);
    }
    return a;
}

Napi::Object ConfigToJs(Napi::Env env, const daemon::RuntimeConfig& c) {
    Napi::Object out = Napi::Object::New(env);
    out.Set("file", c.file);
    Napi::Array devices = Napi::Array::New(env, c.devices.size());
    for (uint32_t i = 0; i < c.devices.size(); ++i) {
        const daemon::DeviceSettings& d = c.devices[i];
        Napi::Object o = Napi::Object::New(env);
        o.Set("name", d.name);
        o.Set("driver", d.session.config.empty()
                            ? Napi::Value(Napi::String::New(env, d.session.driver))
                            : env.Null());
        o.Set("daConfig", d.session.config.empty()
                              ? env.Null()
                              : Napi::Value(Napi::String::New(env, d.session.config)));
        o.Set("sets", SetsToJs(env, d.session.sets));
        o.Set("items", Strings(env, d.items));
        o.Set("line", d.line);
        devices.Set(i, o);
    }
    out.Set("devices", devices);
    Napi::Object ua = Napi::Object::New(env);
    ua.Set("enabled", c.ua.enabled);
    ua.Set("port", c.ua.port);
    ua.Set("host", c.ua.host);
    ua.Set("pki", c.ua.pki);
    ua.Set("users", c.ua.users.empty() ? c.users : c.ua.users);
    ua.Set("allowAnonymous", c.ua.allowAnonymous);
    ua.Set("security", Strings(env, c.ua.security));
    out.Set("ua", ua);
    out.Set("users", c.users);
    out.Set("registry", c.registry);
    Napi::Object faces = Napi::Object::New(env);
    for (const char* face : {"ua", "mqtt", "web", "history"})
        faces.Set(face, c.root && c.root->contains(face));
    out.Set("faces", faces);
    return out;
}

std::string Text(const Napi::Object& o, const char* key) {
    if (!o.Has(key)) return {};
    const Napi::Value v = o.Get(key);
    return v.IsNull() || v.IsUndefined() ? std::string() : v.ToString().Utf8Value();
}

// {name, driver, daConfig, sets: [[k, v]] or ["K=V"], items} as settings.
daemon::DeviceSettings DeviceFromJs(Napi::Env env, const Napi::Value& v) {
    if (!v.IsObject())
        throw Napi::TypeError::New(env, "a device is {name, driver | daConfig, sets, items}");
    const Napi::Object o = v.As<Napi::Object>();
    daemon::DeviceSettings d;
    d.name = Text(o, "name");
    const std::string driver = Text(o, "driver");
    if (!driver.empty()) d.session.driver = driver;
    d.session.config = Text(o, "daConfig");
    if (o.Has("sets") && o.Get("sets").IsArray()) {
        const Napi::Array sets = o.Get("sets").As<Napi::Array>();
        for (uint32_t i = 0; i < sets.Length(); ++i) {
            const Napi::Value s = sets.Get(i);
            if (s.IsArray()) {
                const Napi::Array pair = s.As<Napi::Array>();
                d.session.sets.push_back(pair.Get(0u).ToString().Utf8Value() + "=" +
                                         pair.Get(1u).ToString().Utf8Value());
            } else {
                d.session.sets.push_back(s.ToString().Utf8Value());
            }
        }
    }
    if (o.Has("items") && o.Get("items").IsArray()) {
        const Napi::Array items = o.Get("items").As<Napi::Array>();
        for (uint32_t i = 0; i < items.Length(); ++i)
            d.items.push_back(items.Get(i).ToString().Utf8Value());
    }
    return d;
}

// waitStarted on a worker thread.
class StartWorker : public Napi::AsyncWorker {
  public:
    StartWorker(Napi::Env env, std::shared_ptr<daemon::Runtime> rt, std::chrono::milliseconds wait)
        : Napi::AsyncWorker(env, "tesseld start"),
          m_deferred(Napi::Promise::Deferred::New(env)),
          m_runtime(std::move(rt)),
          m_wait(wait) {}
    Napi::Promise Promise() const { return m_deferred.Promise(); }
    void Execute() override {
        m_started = m_runtime->WaitStarted(m_wait);
        m_runtime.reset();
    }
    void OnOK() override { m_deferred.Resolve(Napi::Boolean::New(Env(), m_started)); }
    void OnError(const Napi::Error& e) override { m_deferred.Reject(e.Value()); }

  private:
    Napi::Promise::Deferred m_deferred;
    std::shared_ptr<daemon::Runtime> m_runtime;
    std::chrono::milliseconds m_wait;
    bool m_started = false;
};

}  // namespace

Napi::Value LoadConfig(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const std::string file = info[0].ToString().Utf8Value();
    return ConfigToJs(env,
                      ConfigGuarded(env, [&] { return Checked(daemon::LoadRuntimeConfig(file)); }));
}

Napi::Value ParseConfig(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const std::string text = info[0].ToString().Utf8Value();
    const std::string file = info.Length() > 1 && info[1].IsString()
                                 ? info[1].ToString().Utf8Value()
                                 : std::string("<text>");
    return ConfigToJs(
        env, ConfigGuarded(env, [&] { return Checked(daemon::ParseRuntimeConfig(text, file)); }));
}

Napi::Function RuntimeWrap::Define(Napi::Env env) {
    return DefineClass(env, "Runtime",
                       {
                           InstanceMethod("waitStarted", &RuntimeWrap::WaitStarted),
                           InstanceMethod("devices", &RuntimeWrap::Devices),
                           InstanceMethod("onStateChange", &RuntimeWrap::OnStateChange),
                           InstanceMethod("device", &RuntimeWrap::Device),
                           InstanceMethod("reload", &RuntimeWrap::Reload),
                           InstanceMethod("startMqtt", &RuntimeWrap::StartMqtt),
                           InstanceMethod("mqttStatus", &RuntimeWrap::MqttStatus),
                           InstanceMethod("close", &RuntimeWrap::Close),
                       });
}

// new Runtime({file}) or new Runtime({devices: [...]})
RuntimeWrap::RuntimeWrap(const Napi::CallbackInfo& info) : Napi::ObjectWrap<RuntimeWrap>(info) {
    Napi::Env env = info.Env();
    if (!info[0].IsObject()) throw Napi::TypeError::New(env, "new Runtime({file} or {devices})");
    const Napi::Object opts = info[0].As<Napi::Object>();
    std::vector<daemon::DeviceSettings> devices;
    if (opts.Has("file") && opts.Get("file").IsString()) {
        const std::string file = opts.Get("file").ToString().Utf8Value();
        m_config = std::make_shared<const daemon::RuntimeConfig>(
            ConfigGuarded(env, [&] { return Checked(daemon::LoadRuntimeConfig(file)); }));
        devices = m_config->devices;
    } else if (opts.Has("devices") && opts.Get("devices").IsArray()) {
        const Napi::Array list = opts.Get("devices").As<Napi::Array>();
        for (uint32_t i = 0; i < list.Length(); ++i)
            devices.push_back(DeviceFromJs(env, list.Get(i)));
    } else {
        throw Napi::TypeError::New(env, "new Runtime({file} or {devices})");
    }
    m_runtime = ConfigGuarded(env, [&] { return std::make_shared<daemon::Runtime>(devices); });
    // The device thread calls the listeners; each one is a thread-safe
    // function, called without blocking while the runtime lives.
    m_runtime->OnStateChange([lock = m_listenLock, listeners = m_listeners](
                                 const std::string& name, daemon::LinkState state) {
        std::lock_guard guard(*lock);
        for (Napi::ThreadSafeFunction& f : *listeners) {
            f.NonBlockingCall([name, state](Napi::Env env, Napi::Function js) {
                js.Call({Napi::String::New(env, name),
                         Napi::String::New(env, daemon::LinkStateName(state))});
            });
        }
    });
}

RuntimeWrap::~RuntimeWrap() {
    Release();
}

void RuntimeWrap::Release() {
    // The face first (its deaths published, its thread joined): it uses the
    // runtime's devices.  A start worker may hold it a moment longer.
    m_mqtt.reset();
    // The runtime next: its thread calls the listeners no more after it.
    // Workers may hold it a moment longer (waitStarted).
    m_runtime.reset();
    std::lock_guard guard(*m_listenLock);
    for (Napi::ThreadSafeFunction& f : *m_listeners) f.Release();
    m_listeners->clear();
}

daemon::Runtime& RuntimeWrap::Live(Napi::Env env) {
    if (!m_runtime) throw Napi::Error::New(env, "the runtime is closed");
    return *m_runtime;
}

Napi::Value RuntimeWrap::WaitStarted(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Live(env);
    const double ms = info[0].IsNumber() ? info[0].As<Napi::Number>().DoubleValue() : 5000;
    auto* worker =
        new StartWorker(env, m_runtime, std::chrono::milliseconds(static_cast<long long>(ms)));
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

Napi::Value RuntimeWrap::Devices(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const auto devices = Live(env).Devices();
    Napi::Array out = Napi::Array::New(env, devices.size());
    for (uint32_t i = 0; i < devices.size(); ++i)
        out.Set(i, DeviceWrap::HealthToJs(env, *devices[i]));
    return out;
}

Napi::Value RuntimeWrap::OnStateChange(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    Live(env);
    if (!info[0].IsFunction()) throw Napi::TypeError::New(env, "onStateChange(listener)");
    auto tsfn =
        Napi::ThreadSafeFunction::New(env, info[0].As<Napi::Function>(), "tesseld state", 0, 1);
    tsfn.Unref(env);
    std::lock_guard guard(*m_listenLock);
    m_listeners->push_back(std::move(tsfn));
    return env.Undefined();
}

Napi::Value RuntimeWrap::Device(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    std::shared_ptr<daemon::Device> d = Live(env).Find(info[0].ToString().Utf8Value());
    if (!d) return env.Null();
    return DeviceWrap::New(env, std::move(d));
}

Napi::Value RuntimeWrap::Reload(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    daemon::Runtime& rt = Live(env);
    const std::string file = info[0].ToString().Utf8Value();
    auto config = std::make_shared<const daemon::RuntimeConfig>(
        ConfigGuarded(env, [&] { return Checked(daemon::LoadRuntimeConfig(file)); }));
    const daemon::ReloadResult r = ConfigGuarded(env, [&] { return rt.Apply(config->devices); });
    m_config = std::move(config);
#ifdef TESSEL_ADDON_MQTT
    // The face's own table is read once, at its start; it hears which
    // devices came and went.
    if (m_mqtt) m_mqtt->Apply(r);
#endif
    Napi::Object out = Napi::Object::New(env);
    out.Set("added", Strings(env, r.added));
    out.Set("removed", Strings(env, r.removed));
    out.Set("changed", Strings(env, r.changed));
    out.Set("kept", Strings(env, r.kept));
    return out;
}

#ifdef TESSEL_ADDON_MQTT
namespace {

// Waits on a worker thread for the face's births.
class MqttStartWorker : public Napi::AsyncWorker {
  public:
    MqttStartWorker(Napi::Env env, std::shared_ptr<mqtt::MqttFace> face,
                    std::chrono::milliseconds wait)
        : Napi::AsyncWorker(env, "tesseld mqtt start"),
          m_deferred(Napi::Promise::Deferred::New(env)),
          m_face(std::move(face)),
          m_wait(wait) {}
    Napi::Promise Promise() const { return m_deferred.Promise(); }
    void Execute() override {
        m_connected = m_face->WaitConnected(m_wait);
        m_text = m_face->ReadyText();
        m_face.reset();
    }
    void OnOK() override {
        if (m_connected) return m_deferred.Resolve(Napi::String::New(Env(), m_text));
        Napi::Error e = Napi::Error::New(
            Env(), "mqtt: not connected within " + std::to_string(m_wait.count()) + " ms (" +
                       m_text + " once the broker answers; still trying)");
        e.Set("pending", true);
        m_deferred.Reject(e.Value());
    }
    void OnError(const Napi::Error& e) override { m_deferred.Reject(e.Value()); }

  private:
    Napi::Promise::Deferred m_deferred;
    std::shared_ptr<mqtt::MqttFace> m_face;
    std::chrono::milliseconds m_wait;
    bool m_connected = false;
    std::string m_text;
};

}  // namespace

// startMqtt(timeoutMs = 10000): the edge node of the file's [mqtt] table on
// this runtime's devices, on its own thread; resolves to the ready text once
// the births went out, rejects (error.pending = true) when the broker has
// not answered by then, while the face goes on trying.
Napi::Value RuntimeWrap::StartMqtt(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    daemon::Runtime& rt = Live(env);
    if (m_mqtt) throw Napi::Error::New(env, "the mqtt face is already started");
    if (!m_config) throw Napi::Error::New(env, "the mqtt face needs a runtime made from a file");
    mqtt::MqttFaceSettings settings =
        ConfigGuarded(env, [&] { return mqtt::ParseMqttFace(*m_config->root, m_config->file); });
    if (!settings.enabled) throw Napi::Error::New(env, m_config->file + ": no [mqtt] table");
    try {
        m_mqtt = std::make_shared<mqtt::MqttFace>(rt, std::move(settings));
    } catch (const std::exception& e) {
        throw Napi::Error::New(env, std::string("mqtt: ") + e.what());
    }
    const double ms = info[0].IsNumber() ? info[0].As<Napi::Number>().DoubleValue() : 10000;
    auto* worker =
        new MqttStartWorker(env, m_mqtt, std::chrono::milliseconds(static_cast<long long>(ms)));
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

Napi::Value RuntimeWrap::MqttStatus(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    if (!m_mqtt) return env.Null();
    const mqtt::MqttFaceStatus s = m_mqtt->Status();
    Napi::Object out = Napi::Object::New(env);
    out.Set("connected", s.connected);
    out.Set("connections", static_cast<double>(s.connections));
    out.Set("published", static_cast<double>(s.published));
    out.Set("stored", static_cast<double>(s.stored));
    out.Set("dropped", static_cast<double>(s.dropped));
    out.Set("devices", s.devices);
    return out;
}
#else
Napi::Value RuntimeWrap::StartMqtt(const Napi::CallbackInfo& info) {
    throw Napi::Error::New(info.Env(), "the mqtt face is not built in");
}

Napi::Value RuntimeWrap::MqttStatus(const Napi::CallbackInfo& info) {
    return info.Env().Null();
}
#endif

Napi::Value RuntimeWrap::Close(const Napi::CallbackInfo& info) {
    Release();
    return info.Env().Undefined();
}

}  // namespace tessel::ua
