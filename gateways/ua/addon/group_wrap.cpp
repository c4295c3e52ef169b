// The gateway's OPC groups: items, synchronous I/O off the JavaScript
// thread, data changes through a thread-safe function.
#include "group_wrap.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "convert.h"
#include "js_queue.h"
#include "napi_values.h"
#include "server_wrap.h"
#include "tessel/client/format.h"
#include "tessel/client/task_array.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/strings.h"
#include "tessel/toolkit/values.h"

namespace tessel::ua {

using client::ItemChange;
using client::WriteCompletion;

// The group's listener: changes and write completions wait here for the
// JavaScript thread (js_queue.h).
class ChangeQueue : public client::ChangeListener,
                    public std::enable_shared_from_this<ChangeQueue> {
  public:
    explicit ChangeQueue(Napi::ThreadSafeFunction tsfn) : m_queue(std::move(tsfn)) {}

    // A write transaction waiting for its OnWriteComplete (JavaScript
    // thread only).
    struct PendingWrite {
        Napi::Promise::Deferred deferred;
        std::vector<HRESULT> errors;  // one per item of the request
        // client handle -> positions in the request still waiting
        std::unordered_map<OPCHANDLE, std::vector<std::size_t>> waiting;
    };

    // The wake-up's call (made by the queue when it signals), run on the JavaScript thread.
    auto Waker() {
        return [this] {
            return [self = shared_from_this()](Napi::Env env, Napi::Function js) {
                self->Drain(env, js);
            };
        };
    }

    // Group thread: move the changes in and wake JavaScript once.
    void OnChanges(std::vector<ItemChange>&& changes) override {
        m_queue.Push(std::move(changes), Waker());
    }

    // Server thread: a write transaction completed.
    void OnWriteComplete(WriteCompletion&& done) override {
        m_queue.PushOther([&] { m_done.push_back(std::move(done)); }, Waker());
    }

    // JavaScript thread: a write whose completion is awaited.
    void AddPendingWrite(DWORD transaction, PendingWrite pending) {
        m_writes.emplace(transaction, std::move(pending));
    }
    // JavaScript thread: takes a pending write back (the call refused it).
    std::optional<PendingWrite> TakePendingWrite(DWORD transaction) {
        auto it = m_writes.find(transaction);
        if (it == m_writes.end()) return std::nullopt;
        PendingWrite p = std::move(it->second);
        m_writes.erase(it);
        return p;
    }
    // JavaScript thread: the group goes away, its writes end with E_ABORT.
    void AbortPendingWrites(Napi::Env env) {
        for (auto& [transaction, p] : m_writes) {
            for (auto& [client, positions] : p.waiting)
                for (std::size_t pos : positions) p.errors[pos] = E_ABORT;
            Resolve(env, p);
        }
        m_writes.clear();
    }

    static void Resolve(Napi::Env env, PendingWrite& p) {
        Napi::Object out = Napi::Object::New(env);
        out.Set("errors", Errors(env, p.errors));
        p.deferred.Resolve(out);
    }

    // JavaScript thread: hand the collected changes to the callback and
    // settle the completed writes.
    void Drain(Napi::Env env, Napi::Function js) {
        std::vector<ItemChange> batch;
        std::vector<WriteCompletion> done;
        if (!m_queue.Take(batch, [&] { std::swap(done, m_done); })) return;
        for (WriteCompletion& d : done) {
            auto it = m_writes.find(d.transaction);
            if (it == m_writes.end()) continue;
            PendingWrite& p = it->second;
            for (auto& [client, hr] : d.results) {
                auto w = p.waiting.find(client);
                if (w == p.waiting.end()) continue;
                for (std::size_t pos : w->second) p.errors[pos] = hr;
                p.waiting.erase(w);
            }
            // a completion names every item the call accepted; any left
            // over was not reported and counts as failed
            for (auto& [client, positions] : p.waiting)
                for (std::size_t pos : positions) p.errors[pos] = E_FAIL;
            Resolve(env, p);
            m_writes.erase(it);
        }
        if (batch.empty() || js.IsEmpty()) return;
        CallWithChanges(env, js, batch, [](const ItemChange& c) { return c.client; });
    }

    // Stops deliveries; the function is released by the caller after this.
    void Close() { m_queue.Close(); }

    uint64_t Dropped() { return m_queue.Dropped(); }
    uint64_t Delivered() { return m_queue.Delivered(); }

  private:
    // Touched on the JavaScript thread only (no lock).
    std::unordered_map<DWORD, PendingWrite> m_writes;

    JsQueue<ItemChange> m_queue;
    // Guarded by m_queue's lock (PushOther, Take).
    std::vector<WriteCompletion> m_done;
};

Napi::Function GroupWrap::Define(Napi::Env env) {
    return DefineClass(env, "Group",
                       {
                           InstanceMethod("add", &GroupWrap::Add),
                           InstanceMethod("remove", &GroupWrap::Remove),
                           InstanceMethod("read", &GroupWrap::Read),
                           InstanceMethod("write", &GroupWrap::Write),
                           InstanceMethod("setActive", &GroupWrap::SetActive),
                           InstanceMethod("stats", &GroupWrap::Stats),
                           InstanceMethod("close", &GroupWrap::Close),
                           InstanceAccessor("revisedRate", &GroupWrap::RevisedRate, nullptr),
                       });
}

// new Group(server, {rate, deadband, active, name}, onChange?)
GroupWrap::GroupWrap(const Napi::CallbackInfo& info) : Napi::ObjectWrap<GroupWrap>(info) {
    Napi::Env env = info.Env();
    const ServerWrap* owner = ServerWrap::Unwrap(info[0].As<Napi::Object>());
    const client::Session& session = owner->Session(env);
    const Napi::Object opts =
        info[1].IsObject() ? info[1].As<Napi::Object>() : Napi::Object::New(env);
    client::GroupOptions options;
    options.rate = opts.Has("rate") ? opts.Get("rate").As<Napi::Number>().Uint32Value() : 1000;
    options.deadband =
        opts.Has("deadband") ? opts.Get("deadband").As<Napi::Number>().FloatValue() : 0.0F;
    options.active = opts.Has("active") && opts.Get("active").ToBoolean().Value();
    options.namePrefix = u"tessel-ua-";
    m_group = Guarded(env, [&] { return std::make_unique<client::ItemGroup>(session, options); });
    m_rate = m_group->RevisedRate();
    if (info.Length() > 2 && info[2].IsFunction()) {
        auto tsfn = Napi::ThreadSafeFunction::New(env, info[2].As<Napi::Function>(),
                                                  "tessel-ua data change", 4, 1);
        // A forgotten group must not keep the process alive.
        tsfn.Unref(env);
        m_queue = std::make_shared<ChangeQueue>(std::move(tsfn));
        try {
            m_subscription = std::make_unique<client::Subscription>(*m_group, *m_queue);
        } catch (const client::Failure& e) {
            Release();
            throw ToJsError(env, e);
        }
    }
}

GroupWrap::~GroupWrap() {
    Release();
}

void GroupWrap::Release() {
    m_subscription.reset();
    if (m_queue) {
        m_queue->Close();
        m_queue.reset();
    }
    m_group.reset();
}

client::ItemGroup& GroupWrap::Group(Napi::Env env) const {
    if (!m_group) throw Napi::Error::New(env, "the group is closed");
    return *m_group;
}

Napi::Value GroupWrap::RevisedRate(const Napi::CallbackInfo& info) {
    return Napi::Number::New(info.Env(), m_rate);
}

// add(ids: string[], clientHandles: number[], active = true)
//   -> {handles: Uint32Array, vts: number[], rights: number[], errors: Int32Array}
Napi::Value GroupWrap::Add(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    client::ItemGroup& group = Group(env);
    const Napi::Array ids = info[0].As<Napi::Array>();
    const std::vector<OPCHANDLE> clients = Handles(info[1]);
    const bool active = info.Length() < 3 || info[2].ToBoolean().Value();
    const std::size_t n = ids.Length();
    std::vector<client::ItemDef> defs(n);
    for (std::size_t i = 0; i < n; ++i) {
        defs[i].id = ids.Get(static_cast<uint32_t>(i)).As<Napi::String>().Utf16Value();
        defs[i].client = i < clients.size() ? clients[i] : static_cast<OPCHANDLE>(i);
        defs[i].active = active;
    }
    const std::vector<client::ItemInfo> added = group.AddItems(defs);
    Napi::Uint32Array handles = Napi::Uint32Array::New(env, n);
    Napi::Array vts = Napi::Array::New(env, n);
    Napi::Array rights = Napi::Array::New(env, n);
    std::vector<HRESULT> errors(n, S_OK);
    for (std::size_t i = 0; i < n; ++i) {
        const client::ItemInfo& item = added[i];
        errors[i] = item.error;
        handles[i] = item.server;
        vts.Set(static_cast<uint32_t>(i), Napi::Number::New(env, item.canonical));
        rights.Set(static_cast<uint32_t>(i), Napi::Number::New(env, item.rights));
        if (SUCCEEDED(item.error)) m_clientOf[item.server] = item.client;
    }
    Napi::Object out = Napi::Object::New(env);
    out.Set("handles", handles);
    out.Set("vts", vts);
    out.Set("rights", rights);
    out.Set("errors", Errors(env, errors));
    return out;
}

Napi::Value GroupWrap::Remove(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const std::vector<OPCHANDLE> handles = Handles(info[0]);
    const std::vector<HRESULT> errors = Group(env).Remove(handles);
    for (std::size_t i = 0; i < handles.size(); ++i)
        if (SUCCEEDED(errors[i])) m_clientOf.erase(handles[i]);
    return Errors(env, errors);
}

Napi::Value GroupWrap::SetActive(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const bool active = info[0].ToBoolean().Value();
    Guarded(env, [&] { Group(env).SetActive(active); });
    return env.Undefined();
}

Napi::Value GroupWrap::Stats(const Napi::CallbackInfo& info) {
    Napi::Object out = Napi::Object::New(info.Env());
    out.Set("delivered",
            Napi::Number::New(info.Env(), m_queue ? static_cast<double>(m_queue->Delivered()) : 0));
    out.Set("dropped",
            Napi::Number::New(info.Env(), m_queue ? static_cast<double>(m_queue->Dropped()) : 0));
    return out;
}

Napi::Value GroupWrap::Close(const Napi::CallbackInfo& info) {
    if (m_queue) m_queue->AbortPendingWrites(info.Env());
    Release();
    return info.Env().Undefined();
}

namespace {

// A synchronous read on a worker thread.
class ReadWorker : public Napi::AsyncWorker {
  public:
    ReadWorker(Napi::Env env, ComPtr<IOPCSyncIO> io, std::vector<OPCHANDLE> handles, bool device)
        : Napi::AsyncWorker(env, "tessel-ua read"),
          m_deferred(Napi::Promise::Deferred::New(env)),
          m_io(std::move(io)),
          m_handles(std::move(handles)),
          m_device(device) {}

    Napi::Promise Promise() const { return m_deferred.Promise(); }

    void Execute() override {
        client::Apartment apartment;
        m_result = client::SyncRead(m_io.Get(), m_device ? OPC_DS_DEVICE : OPC_DS_CACHE, m_handles);
        m_io.Reset();
    }

    void OnOK() override {
        Napi::Env env = Env();
        const std::size_t n = m_result.states.size();
        Napi::Array values = Napi::Array::New(env, n);
        Napi::Uint16Array qualities = Napi::Uint16Array::New(env, n);
        Napi::Float64Array times = Napi::Float64Array::New(env, n);
        Napi::Int32Array errors = Napi::Int32Array::New(env, n);
        for (std::size_t i = 0; i < n; ++i) {
            const client::ItemState& s = m_result.states[i];
            values.Set(static_cast<uint32_t>(i), ToJs(env, s.value));
            qualities[i] = s.quality;
            times[i] = client::UnixMillis(s.time);
            errors[i] = static_cast<int32_t>(s.error);
        }
        Napi::Object out = Napi::Object::New(env);
        out.Set("hr", Napi::Number::New(env, static_cast<int32_t>(m_result.hr)));
        out.Set("values", values);
        out.Set("qualities", qualities);
        out.Set("times", times);
        out.Set("errors", errors);
        m_deferred.Resolve(out);
    }
    void OnError(const Napi::Error& e) override { m_deferred.Reject(e.Value()); }

  private:
    Napi::Promise::Deferred m_deferred;
    ComPtr<IOPCSyncIO> m_io;
    std::vector<OPCHANDLE> m_handles;
    bool m_device;
    client::ReadResult m_result;
};

// A synchronous write on a worker thread; the values were converted on the
// JavaScript thread, those that failed to convert keep their error.
class WriteWorker : public Napi::AsyncWorker {
  public:
    WriteWorker(Napi::Env env, ComPtr<IOPCSyncIO> io)
        : Napi::AsyncWorker(env, "tessel-ua write"),
          m_deferred(Napi::Promise::Deferred::New(env)),
          m_io(std::move(io)) {}

    Napi::Promise Promise() const { return m_deferred.Promise(); }

    std::vector<OPCHANDLE> handles;  // one per value to send
    std::vector<Variant> values;     // sent values
    std::vector<std::size_t> where;  // index in the caller's list
    std::vector<HRESULT> errors;     // one per item of the caller's list

    void Execute() override {
        client::Apartment apartment;
        if (handles.empty()) return;
        const std::vector<VARIANT> raw(values.begin(), values.end());  // shallow copies
        const std::vector<HRESULT> sent = client::SyncWrite(m_io.Get(), handles, raw);
        for (std::size_t k = 0; k < where.size(); ++k) errors[where[k]] = sent[k];
        m_io.Reset();
    }

    void OnOK() override {
        Napi::Object out = Napi::Object::New(Env());
        out.Set("errors", Errors(Env(), errors));
        m_deferred.Resolve(out);
    }
    void OnError(const Napi::Error& e) override { m_deferred.Reject(e.Value()); }

  private:
    Napi::Promise::Deferred m_deferred;
    ComPtr<IOPCSyncIO> m_io;
};

}  // namespace

// read(handles, device: boolean) -> Promise<{hr, values, qualities, times, errors}>
Napi::Value GroupWrap::Read(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    auto io = Group(env).As<IOPCSyncIO>();
    if (!io) throw Napi::Error::New(env, "reading: not available in this build");
    auto* worker =
        new ReadWorker(env, std::move(io), Handles(info[0]), info[1].ToBoolean().Value());
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

// write(handles, values, vts) -> Promise<{errors}>
Napi::Value GroupWrap::Write(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    auto io = Group(env).As<IOPCSyncIO>();
    if (!io) throw Napi::Error::New(env, "writing: not available in this build");
    const std::vector<OPCHANDLE> handles = Handles(info[0]);
    const Napi::Array values = info[1].As<Napi::Array>();
    const Napi::Array vts = info[2].As<Napi::Array>();
    if (m_queue) {
        if (auto async = m_group->As<IOPCAsyncIO2>())
            return WriteAsync(env, async.Get(), handles, values, vts);
    }
    auto* worker = new WriteWorker(env, std::move(io));
    worker->errors.assign(handles.size(), S_OK);
    for (std::size_t i = 0; i < handles.size(); ++i) {
        Variant v;
        const VARTYPE vt = static_cast<VARTYPE>(
            vts.Get(static_cast<uint32_t>(i)).As<Napi::Number>().Uint32Value());
        const HRESULT hr = FromJs(values.Get(static_cast<uint32_t>(i)), vt, &v);
        if (FAILED(hr)) {
            worker->errors[i] = hr;
            continue;
        }
        worker->handles.push_back(handles[i]);
        worker->values.push_back(std::move(v));
        worker->where.push_back(i);
    }
    Napi::Promise promise = worker->Promise();
    worker->Queue();
    return promise;
}

}  // namespace tessel::ua

namespace tessel::ua {

// An IOPCAsyncIO2::Write: the call queues the write on the server's worker
// (the device write happens there, off the JavaScript thread) and the
// promise settles when OnWriteComplete reports the transaction.
Napi::Value GroupWrap::WriteAsync(Napi::Env env, IOPCAsyncIO2* io,
                                  const std::vector<OPCHANDLE>& handles, const Napi::Array& values,
                                  const Napi::Array& vts) {
    ChangeQueue::PendingWrite pending{
        Napi::Promise::Deferred::New(env), std::vector<HRESULT>(handles.size(), S_OK), {}};
    Napi::Promise promise = pending.deferred.Promise();
    std::vector<OPCHANDLE> sent;
    std::vector<Variant> sentValues;
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        Variant v;
        const VARTYPE vt = static_cast<VARTYPE>(
            vts.Get(static_cast<uint32_t>(i)).As<Napi::Number>().Uint32Value());
        HRESULT hr = FromJs(values.Get(static_cast<uint32_t>(i)), vt, &v);
        const auto client = m_clientOf.find(handles[i]);
        if (SUCCEEDED(hr) && client == m_clientOf.end()) hr = OPC_E_INVALIDHANDLE;
        if (FAILED(hr)) {
            pending.errors[i] = hr;
            continue;
        }
        sent.push_back(handles[i]);
        sentValues.push_back(std::move(v));
        where.push_back(i);
    }
    if (sent.empty()) {
        ChangeQueue::Resolve(env, pending);
        return promise;
    }
    const DWORD transaction = ++m_nextTransaction;
    for (std::size_t k = 0; k < sent.size(); ++k)
        pending.waiting[m_clientOf[sent[k]]].push_back(where[k]);
    // registered before the call: the completion may be reported before
    // Write returns (it is handled on this thread, after it)
    m_queue->AddPendingWrite(transaction, std::move(pending));
    std::vector<VARIANT> raw(sentValues.begin(), sentValues.end());  // shallow copies
    DWORD cancel = 0;
    client::TaskArray<HRESULT> errs;
    const HRESULT hr = io->Write(static_cast<DWORD>(sent.size()), sent.data(), raw.data(),
                                 transaction, &cancel, errs.put());
    if (FAILED(hr) || hr == S_FALSE) {
        // items the call refused get no completion
        std::optional<ChangeQueue::PendingWrite> back = m_queue->TakePendingWrite(transaction);
        if (!back) return promise;
        bool anyQueued = false;
        for (std::size_t k = 0; k < sent.size(); ++k) {
            const HRESULT e = FAILED(hr) ? hr : (errs ? errs[k] : S_OK);
            if (FAILED(e)) {
                back->errors[where[k]] = e;
                auto& positions = back->waiting[m_clientOf[sent[k]]];
                std::erase(positions, where[k]);
                if (positions.empty()) back->waiting.erase(m_clientOf[sent[k]]);
            } else {
                anyQueued = true;
            }
        }
        if (anyQueued)
            m_queue->AddPendingWrite(transaction, std::move(*back));
        else
            ChangeQueue::Resolve(env, *back);
    }
    return promise;
}

}  // namespace tessel::ua
