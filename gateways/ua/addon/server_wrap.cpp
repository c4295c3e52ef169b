// The server object of the gateway: the client layer's session, browse,
// properties and status under their JavaScript names.
#include "server_wrap.h"

#include <vector>

#include "convert.h"
#include "item_properties.h"
#include "napi_values.h"
#include "tessel/client/browse.h"
#include "tessel/client/format.h"
#include "tessel/toolkit/strings.h"

namespace tessel::ua {

Napi::Error ToJsError(Napi::Env env, const client::Failure& e) {
    Napi::Error error = Napi::Error::New(env, e.what());
    error.Set("hresult",
              Napi::Number::New(env, static_cast<double>(static_cast<uint32_t>(e.Code()))));
    return error;
}

Napi::Function ServerWrap::Define(Napi::Env env) {
    return DefineClass(env, "Server",
                       {
                           InstanceMethod("loadDriver", &ServerWrap::LoadDriver),
                           InstanceMethod("loadConfig", &ServerWrap::LoadConfig),
                           InstanceMethod("unloadDriver", &ServerWrap::UnloadDriver),
                           InstanceMethod("setDriverProperty", &ServerWrap::SetDriverProperty),
                           InstanceMethod("connect", &ServerWrap::Connect),
                           InstanceMethod("driverConnected", &ServerWrap::DriverConnected),
                           InstanceMethod("driverName", &ServerWrap::DriverName),
                           InstanceMethod("status", &ServerWrap::Status),
                           InstanceMethod("browse", &ServerWrap::Browse),
                           InstanceMethod("describe", &ServerWrap::Describe),
                           InstanceMethod("errorText", &ServerWrap::ErrorText),
                           InstanceMethod("close", &ServerWrap::Close),
                       });
}

// The JavaScript side loads the driver step by step (loadDriver,
// setDriverProperty, connect), so the session starts without one.
ServerWrap::ServerWrap(const Napi::CallbackInfo& info) : Napi::ObjectWrap<ServerWrap>(info) {
    client::SessionOptions options;
    options.clientName = u"tessel-ua";
    m_session = Guarded(info.Env(), [&] {
        return std::make_unique<client::Session>(options, client::Session::Driver::kNone);
    });
}

const client::Session& ServerWrap::Session(Napi::Env env) const {
    if (!m_session) throw Napi::Error::New(env, "the server is closed");
    return *m_session;
}

client::Session& ServerWrap::Open(Napi::Env env) {
    if (!m_session) throw Napi::Error::New(env, "the server is closed");
    return *m_session;
}

Napi::Value ServerWrap::LoadDriver(const Napi::CallbackInfo& info) {
    const std::string progId = info[0].As<Napi::String>().Utf8Value();
    Guarded(info.Env(), [&] { Open(info.Env()).LoadDriver(progId); });
    return info.Env().Undefined();
}

Napi::Value ServerWrap::UnloadDriver(const Napi::CallbackInfo& info) {
    Guarded(info.Env(), [&] { Open(info.Env()).UnloadDriver(); });
    return info.Env().Undefined();
}

// A file without a driver is no error here: the gateway serves what the
// server has.
Napi::Value ServerWrap::LoadConfig(const Napi::CallbackInfo& info) {
    const std::string file = info[0].As<Napi::String>().Utf8Value();
    Guarded(info.Env(), [&] { Open(info.Env()).ApplyConfigFile(file); });
    return info.Env().Undefined();
}

Napi::Value ServerWrap::SetDriverProperty(const Napi::CallbackInfo& info) {
    const std::string name = info[0].As<Napi::String>().Utf8Value();
    const std::string value = info[1].As<Napi::String>().Utf8Value();
    Guarded(info.Env(), [&] { Open(info.Env()).SetDriverProperty(name, value); });
    return info.Env().Undefined();
}

Napi::Value ServerWrap::Connect(const Napi::CallbackInfo& info) {
    const unsigned timeoutMs = info[0].IsNumber() ? info[0].As<Napi::Number>().Uint32Value() : 5000;
    const bool up = Guarded(info.Env(), [&] { return Open(info.Env()).Connect(timeoutMs); });
    return Napi::Boolean::New(info.Env(), up);
}

Napi::Value ServerWrap::DriverConnected(const Napi::CallbackInfo& info) {
    return Napi::Boolean::New(info.Env(), m_session && m_session->DriverConnected());
}

Napi::Value ServerWrap::DriverName(const Napi::CallbackInfo& info) {
    Bstr name, text;
    if (m_session) {
        if (auto admin = ComPtr<IOPCServer>(m_session->Server()).As<IServerAdmin>())
            admin->GetDriverInfo(name.put(), text.put());
    }
    Napi::Object out = Napi::Object::New(info.Env());
    out.Set("name", ToUtf8(name.view()));
    out.Set("info", ToUtf8(text.view()));
    return out;
}

Napi::Value ServerWrap::Status(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const client::ServerStatus s = Guarded(env, [&] { return Session(env).Status(); });
    return StatusToJs(env, s);
}
// browse(path: string[]) -> {branches: string[], leaves: [{name, id}]}
Napi::Value ServerWrap::Browse(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const client::Session& session = Session(env);
    auto browse = ComPtr<IOPCServer>(session.Server()).As<IOPCBrowseServerAddressSpace>();
    if (!browse) throw Napi::Error::New(env, "browse: not available in this build");
    const std::vector<std::u16string> path = BranchPath(info[0]);
    client::BranchContents contents;
    {
        std::lock_guard lock(m_browseLock);
        contents = Guarded(env, [&] { return client::ListBranch(browse.Get(), session, path); });
    }
    return BranchToJs(env, contents);
}

// describe(ids: string[]) -> [{error, props: [{id, name, vt, value, error}]}]
Napi::Value ServerWrap::Describe(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    auto browse = ComPtr<IOPCServer>(Server(env)).As<IOPCBrowse>();
    if (!browse) throw Napi::Error::New(env, "item properties: not available in this build");
    return DescribeItems(env, browse.Get(), info[0].As<Napi::Array>());
}

Napi::Value ServerWrap::ErrorText(const Napi::CallbackInfo& info) {
    const HRESULT hr = static_cast<HRESULT>(info[0].As<Napi::Number>().Int64Value());
    return Napi::String::New(
        info.Env(), m_session ? m_session->Describe(hr) : client::DescribeError(nullptr, hr));
}

Napi::Value ServerWrap::Close(const Napi::CallbackInfo& info) {
    if (m_session) {
        if (auto admin = ComPtr<IOPCServer>(m_session->Server()).As<IServerAdmin>())
            admin->ConnectDriver(FALSE);
        m_session.reset();
    }
    return info.Env().Undefined();
}

}  // namespace tessel::ua
