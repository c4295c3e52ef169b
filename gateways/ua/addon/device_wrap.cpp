// The runtime's devices and subscriptions for JavaScript (device_wrap.h).
#include "device_wrap.h"

#include <mutex>
#include <vector>

#include "convert.h"
#include "item_properties.h"
#include "js_queue.h"
#include "napi_values.h"
#include "server_wrap.h"
#include "tessel/client/format.h"
#include "tessel/client/session.h"
#include "tessel/toolkit/strings.h"

namespace tessel::ua {

namespace {

Napi::FunctionReference& DeviceConstructor() {
    static Napi::FunctionReference ctor;  // the JavaScript thread's (one environment)
    return ctor;
}

// A subscription's sink: changes wait here for the JavaScript thread
// (js_queue.h).
class ChangeBuffer : public daemon::SubscriberSink,
                     public std::enable_shared_from_this<ChangeBuffer> {
  public:
    explicit ChangeBuffer(Napi::ThreadSafeFunction tsfn) : m_queue(std::move(tsfn)) {}

    // Server threads (and Add's caller, for current values).
    void OnChanges(std::vector<daemon::Change>&& changes) override {
        m_queue.Push(std::move(changes), [this] {
            return [self = shared_from_this()](Napi::Env env, Napi::Function js) {
                self->Drain(env, js);
            };
        });
    }
    // JavaScript thread: the collected changes to the callback.
    void Drain(Napi::Env env, Napi::Function js) {
        std::vector<daemon::Change> batch;
        if (!m_queue.Take(batch, [] {}) || batch.empty() || js.IsEmpty()) return;
        CallWithChanges(env, js, batch, [](const daemon::Change& c) { return c.handle; });
    }
    void Close() { m_queue.Close(); }
    std::pair<uint64_t, std::size_t> Counts() { return {m_queue.Dropped(), m_queue.Pending()}; }

  private:
    JsQueue<daemon::Change> m_queue;
};

// `Subscription`: made by Device.subscribe.
class SubscriptionWrap : public Napi::ObjectWrap<SubscriptionWrap> {
  public:
    static Napi::FunctionReference& Constructor() {
        static Napi::FunctionReference ctor;
        return ctor;
    }
    static Napi::Function Define(Napi::Env env) {
        return DefineClass(env, "Subscription",
                           {
                               InstanceMethod("add", &SubscriptionWrap::Add),
                               InstanceMethod("remove", &SubscriptionWrap::Remove),
                               InstanceMethod("stats", &SubscriptionWrap::Stats),
                               InstanceMethod("close", &SubscriptionWrap::Close),
                               InstanceAccessor("revisedRate", &SubscriptionWrap::Rate, nullptr),
                           });
    }
    explicit SubscriptionWrap(const Napi::CallbackInfo& info)
        : Napi::ObjectWrap<SubscriptionWrap>(info) {}
    ~SubscriptionWrap() override { Release(); }

    void Open(Napi::Env env, std::shared_ptr<daemon::Device> device,
              daemon::SubscriptionOptions options, Napi::Function onChange) {
        auto tsfn = Napi::ThreadSafeFunction::New(env, onChange, "tesseld data change", 4, 1);
        tsfn.Unref(env);  // a forgotten subscription must not keep the process alive
        m_buffer = std::make_shared<ChangeBuffer>(std::move(tsfn));
        m_device = std::move(device);
        try {
            m_subscription = std::make_unique<daemon::Subscription>(*m_device, *m_buffer, options);
        } catch (const client::Failure& e) {
            Release();
            throw ToJsError(env, e);
        }
        m_rate = m_subscription->RevisedRate();
    }

  private:
    void Release() {
        // The subscription first: no sink call after it.
        m_subscription.reset();
        if (m_buffer) m_buffer->Close();
        m_buffer.reset();
        m_device.reset();
    }
    daemon::Subscription& Live(Napi::Env env) {
        if (!m_subscription) throw Napi::Error::New(env, "the subscription is closed");
        return *m_subscription;
    }
    Napi::Value Add(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        const std::vector<OPCHANDLE> keys = Handles(info[0]);
        const std::vector<OPCHANDLE> handles = Handles(info[1]);
        if (keys.size() != handles.size())
            throw Napi::TypeError::New(env, "add(keys, handles): one handle per key");
        std::vector<std::pair<daemon::ItemKey, std::uint32_t>> items(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) items[i] = {keys[i], handles[i]};
        Live(env).Add(items);
        return env.Undefined();
    }
    Napi::Value Remove(const Napi::CallbackInfo& info) {
        Live(info.Env()).Remove(Handles(info[0]));
        return info.Env().Undefined();
    }
    Napi::Value Stats(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        const auto [dropped, pending] =
            m_buffer ? m_buffer->Counts() : std::pair<uint64_t, std::size_t>{0, 0};
        Napi::Object out = Napi::Object::New(env);
        out.Set("dropped", Napi::Number::New(env, static_cast<double>(dropped)));
        out.Set("pending", Napi::Number::New(env, static_cast<double>(pending)));
        return out;
    }
    Napi::Value Close(const Napi::CallbackInfo& info) {
        Release();
        return info.Env().Undefined();
    }
    Napi::Value Rate(const Napi::CallbackInfo& info) {
        return Napi::Number::New(info.Env(), m_rate);
    }

    std::shared_ptr<daemon::Device> m_device;
    // Destroyed in this order by Release: the subscription, the buffer.
    std::shared_ptr<ChangeBuffer> m_buffer;
    std::unique_ptr<daemon::Subscription> m_subscription;
    std::uint32_t m_rate = 0;
};

class ReadWorker : public Napi::AsyncWorker {
  public:
    ReadWorker(Napi::Env env, std::shared_ptr<daemon::Device> d, std::vector<daemon::ItemKey> keys,
               std::uint32_t maxAge)
        : Napi::AsyncWorker(env, "tesseld read"),
          m_deferred(Napi::Promise::Deferred::New(env)),
          m_device(std::move(d)),
          m_keys(std::move(keys)),
          m_maxAge(maxAge) {}
    Napi::Promise Promise() const { return m_deferred.Promise(); }
    void Execute() override {
        client::Apartment apartment;
        m_values = m_device->Read(m_keys, m_maxAge);
    }
    void OnOK() override {
        Napi::Env env = Env();
        const std::size_t n = m_values.size();
        Napi::Array values = Napi::Array::New(env, n);
        Napi::Uint16Array qualities = Napi::Uint16Array::New(env, n);
        Napi::Float64Array times = Napi::Float64Array::New(env, n);
        Napi::Int32Array errors = Napi::Int32Array::New(env, n);
        HRESULT hr = S_OK;
        for (std::size_t i = 0; i < n; ++i) {
            const daemon::ItemValue& v = m_values[i];
            values.Set(static_cast<uint32_t>(i), ToJs(env, v.value));
            qualities[i] = v.quality;
            times[i] = client::UnixMillis(v.time);
            errors[i] = static_cast<int32_t>(v.error);
            if (FAILED(v.error)) hr = S_FALSE;
        }
        Napi::Object out = Napi::Object::New(env);
        out.Set("hr", Napi::Number::New(env, static_cast<int32_t>(hr)));
        out.Set("values", values);
        out.Set("qualities", qualities);
        out.Set("times", times);
        out.Set("errors", errors);
        m_deferred.Resolve(out);
    }
    void OnError(const Napi::Error& e) override { m_deferred.Reject(e.Value()); }

  private:
    Napi::Promise::Deferred m_deferred;
    std::shared_ptr<daemon::Device> m_device;
    std::vector<daemon::ItemKey> m_keys;
    std::uint32_t m_maxAge;
    std::vector<daemon::ItemValue> m_values;
};

class WriteWorker : public Napi::AsyncWorker {
  public:
    WriteWorker(Napi::Env env, std::shared_ptr<daemon::Device> d)
        : Napi::AsyncWorker(env, "tesseld write"),
          m_deferred(Napi::Promise::Deferred::New(env)),
          m_device(std::move(d)) {}
    Napi::Promise Promise() const { return m_deferred.Promise(); }

    std::vector<daemon::ItemKey> keys;  // one per value to send
    std::vector<Variant> values;
    std::vector<std::size_t> where;  // index in the caller's list
    std::vector<HRESULT> errors;     // one per item of the caller's list

    void Execute() override {
        client::Apartment apartment;
        if (keys.empty()) return;
        const std::vector<HRESULT> sent = m_device->Write(keys, values);
        for (std::size_t k = 0; k < where.size() && k < sent.size(); ++k)
            errors[where[k]] = sent[k];
    }
    void OnOK() override {
        Napi::Object out = Napi::Object::New(Env());
        out.Set("errors", Errors(Env(), errors));
        m_deferred.Resolve(out);
    }
    void OnError(const Napi::Error& e) override { m_deferred.Reject(e.Value()); }

  private:
    Napi::Promise::Deferred m_deferred;
    std::shared_ptr<daemon::Device> m_device;
};

}  // namespace

Napi::Function DeviceWrap::Define(Napi::Env env) {
    Napi::Function subscription = SubscriptionWrap::Define(env);
    SubscriptionWrap::Constructor() = Napi::Persistent(subscription);
    Napi::Function f =
        DefineClass(env, "Device",
                    {
                        InstanceAccessor("name", &DeviceWrap::Name, nullptr),
                        InstanceMethod("health", &DeviceWrap::Health),
                        InstanceMethod("status", &DeviceWrap::Status),
                        InstanceMethod("browse", &DeviceWrap::Browse),
                        InstanceMethod("describe", &DeviceWrap::Describe),
                        InstanceMethod("servedItems", &DeviceWrap::ServedItems),
                        InstanceMethod("register", &DeviceWrap::Register),
                        InstanceMethod("read", &DeviceWrap::Read),
                        InstanceMethod("write", &DeviceWrap::Write),
                        InstanceMethod("errorText", &DeviceWrap::ErrorText),
                        InstanceMethod("setDriverProperty", &DeviceWrap::SetDriverProperty),
                        InstanceMethod("unloadDriver", &DeviceWrap::UnloadDriver),
                        InstanceMethod("subscribe", &DeviceWrap::Subscribe),
                    });
    DeviceConstructor() = Napi::Persistent(f);
    return f;
}

Napi::Object DeviceWrap::New(Napi::Env, std::shared_ptr<daemon::Device> d) {
    Napi::Object o = DeviceConstructor().New({});
    DeviceWrap::Unwrap(o)->m_device = std::move(d);
    return o;
}

DeviceWrap::DeviceWrap(const Napi::CallbackInfo& info) : Napi::ObjectWrap<DeviceWrap>(info) {}

Napi::Object DeviceWrap::HealthToJs(Napi::Env env, const daemon::Device& d) {
    const daemon::DeviceHealth h = d.Health();
    Napi::Object o = Napi::Object::New(env);
    o.Set("name", d.Name());
    o.Set("link", daemon::LinkStateName(h.link));
    o.Set("lastError", h.lastError);
    o.Set("lastScanMs", h.lastScanMs);
    o.Set("readsPerSecond", h.readsPerSecond);
    o.Set("items", h.items);
    o.Set("groups", h.groups);
    const auto& s = d.Settings().session;
    o.Set("driver", s.config.empty() ? s.driver : s.config);
    return o;
}

#define TESSEL_DEVICE(env)                                                     \
    if (!m_device) throw Napi::Error::New(env, "not a device of the runtime"); \
    daemon::Device& device = *m_device

Napi::Value DeviceWrap::Name(const Napi::CallbackInfo& info) {
    TESSEL_DEVICE(info.Env());
    return Napi::String::New(info.Env(), device.Name());
}

Napi::Value DeviceWrap::Health(const Napi::CallbackInfo& info) {
    TESSEL_DEVICE(info.Env());
    return HealthToJs(info.Env(), device);
}

Napi::Value DeviceWrap::Status(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    TESSEL_DEVICE(env);
    ComPtr<IOPCServer> server = device.Server();
    if (!server) throw ToJsError(env, client::Failure("server status: the device has no server"));
    OPCSERVERSTATUS* raw = nullptr;
    const HRESULT hr = server->GetStatus(&raw);
    if (FAILED(hr))
        throw ToJsError(
            env, client::Failure("server status: " + client::DescribeError(server.Get(), hr), hr));
    client::ServerStatus s;
    if (raw != nullptr) {
        s.record = *raw;
        s.record.szVendorInfo = nullptr;
        if (raw->szVendorInfo != nullptr) s.vendor = ToUtf8(View(raw->szVendorInfo));
        CoTaskMemFree(raw->szVendorInfo);
        CoTaskMemFree(raw);
    }
    return StatusToJs(env, s);
}

Napi::Value DeviceWrap::Browse(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    TESSEL_DEVICE(env);
    const std::vector<std::u16string> path = BranchPath(info[0]);
    return BranchToJs(env, Guarded(env, [&] { return device.Browse(path); }));
}

Napi::Value DeviceWrap::Describe(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    TESSEL_DEVICE(env);
    auto browse = device.Server().As<IOPCBrowse>();
    if (!browse) throw Napi::Error::New(env, "item properties: the device has no server");
    return DescribeItems(env, browse.Get(), info[0].As<Napi::Array>());
}

Napi::Value DeviceWrap::ServedItems(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    TESSEL_DEVICE(env);
    const std::vector<std::string> ids = device.ServedItems();
    Napi::Array out = Napi::Array::New(env, ids.size());
    for (uint32_t i = 0; i < ids.size(); ++i) out.Set(i, ids[i]);
    return out;
}

Napi::Value DeviceWrap::Register(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    TESSEL_DEVICE(env);
    if (!info[0].IsArray()) throw Napi::TypeError::New(env, "register(ids): an array of item IDs");
    const Napi::Array a = info[0].As<Napi::Array>();
    std::vector<std::string> ids(a.Length());
    for (uint32_t i = 0; i < a.Length(); ++i) ids[i] = a.Get(i).ToString().Utf8Value();
    const std::vector<daemon::ItemInfo> items = device.Register(ids);
    const std::size_t n = items.size();
    Napi::Uint32Array keys = Napi::Uint32Array::New(env, n);
    Napi::Uint16Array vts = Napi::Uint16Array::New(env, n);
    Napi::Uint32Array rights = Napi::Uint32Array::New(env, n);
    std::vector<HRESULT> errors(n);
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = items[i].key;
        vts[i] = items[i].canonical;
        rights[i] = items[i].rights;
        errors[i] = items[i].error;
    }
    Napi::Object out = Napi::Object::New(env);
    out.Set("keys", keys);
    out.Set("vts", vts);
    out.Set("rights", rights);
    out.Set("errors", Errors(env, errors));
    return out;
}

// read(keys, maxAgeMs) -> Promise<{values, qualities, times, errors, hr}>
Napi::Value DeviceWrap::Read(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    TESSEL_DEVICE(env);
    (void)device;
    const std::uint32_t maxAge = info[1].IsNumber() ? info[1].As<Napi::Number>().Uint32Value() : 0;
    auto* worker = new ReadWorker(env, m_device, Handles(info[0]), maxAge);
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

// write(keys, values, vts) -> Promise<{errors}>
Napi::Value DeviceWrap::Write(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    TESSEL_DEVICE(env);
    (void)device;
    const std::vector<OPCHANDLE> keys = Handles(info[0]);
    if (!info[1].IsArray())
        throw Napi::TypeError::New(env, "write(keys, values, vts): values is an array");
    const Napi::Array values = info[1].As<Napi::Array>();
    const std::vector<OPCHANDLE> vts = Handles(info[2]);
    auto* worker = new WriteWorker(env, m_device);
    worker->errors.assign(keys.size(), S_OK);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Variant v;
        const VARTYPE vt = i < vts.size() ? static_cast<VARTYPE>(vts[i]) : VARTYPE{VT_EMPTY};
        const HRESULT hr = i < values.Length()
                               ? FromJs(values.Get(static_cast<uint32_t>(i)), vt, &v)
                               : E_INVALIDARG;
        if (FAILED(hr)) {
            worker->errors[i] = hr;
            continue;
        }
        worker->keys.push_back(keys[i]);
        worker->values.push_back(std::move(v));
        worker->where.push_back(i);
    }
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

Napi::Value DeviceWrap::ErrorText(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    TESSEL_DEVICE(env);
    const HRESULT hr = static_cast<HRESULT>(info[0].ToNumber().Int64Value());
    return Napi::String::New(env, client::DescribeError(device.Server().Get(), hr));
}

// setDriverProperty(name, value): the driver's property, as text.
Napi::Value DeviceWrap::SetDriverProperty(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    TESSEL_DEVICE(env);
    const std::string name = info[0].ToString().Utf8Value();
    const std::string value = info[1].ToString().Utf8Value();
    Guarded(env, [&] { device.SetDriverProperty(name, value); });
    return env.Undefined();
}

// unloadDriver(): the server stays, without configuration.
Napi::Value DeviceWrap::UnloadDriver(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    TESSEL_DEVICE(env);
    Guarded(env, [&] { device.UnloadDriver(); });
    return env.Undefined();
}

// subscribe({rate, deadband}, onChange) -> Subscription
Napi::Value DeviceWrap::Subscribe(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    TESSEL_DEVICE(env);
    (void)device;
    const Napi::Object opts =
        info[0].IsObject() ? info[0].As<Napi::Object>() : Napi::Object::New(env);
    if (!info[1].IsFunction()) throw Napi::TypeError::New(env, "subscribe(options, onChange)");
    daemon::SubscriptionOptions options;
    if (opts.Has("rate")) options.rate = opts.Get("rate").ToNumber().Uint32Value();
    if (opts.Has("deadband")) options.deadband = opts.Get("deadband").ToNumber().FloatValue();
    Napi::Object o = SubscriptionWrap::Constructor().New({});
    SubscriptionWrap::Unwrap(o)->Open(env, m_device, options, info[1].As<Napi::Function>());
    return o;
}

}  // namespace tessel::ua
