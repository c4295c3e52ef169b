// Shared conversions of the addon's wraps (napi_values.h).
#include "napi_values.h"

#include "tessel/client/format.h"

namespace tessel::ua {

std::vector<OPCHANDLE> Handles(const Napi::Value& v) {
    std::vector<OPCHANDLE> out;
    if (v.IsTypedArray() && v.As<Napi::TypedArray>().TypedArrayType() == napi_uint32_array) {
        const Napi::Uint32Array a = v.As<Napi::Uint32Array>();
        out.assign(a.Data(), a.Data() + a.ElementLength());
    } else if (v.IsTypedArray()) {
        const Napi::TypedArray a = v.As<Napi::TypedArray>();
        const Napi::Object o = v.As<Napi::Object>();
        out.reserve(a.ElementLength());
        for (uint32_t i = 0; i < a.ElementLength(); ++i)
            out.push_back(o.Get(i).ToNumber().Uint32Value());
    } else if (v.IsArray()) {
        const Napi::Array a = v.As<Napi::Array>();
        out.reserve(a.Length());
        for (uint32_t i = 0; i < a.Length(); ++i) out.push_back(a.Get(i).ToNumber().Uint32Value());
    }
    return out;
}

Napi::Int32Array Errors(Napi::Env env, const std::vector<HRESULT>& errors) {
    Napi::Int32Array a = Napi::Int32Array::New(env, errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) a[i] = static_cast<int32_t>(errors[i]);
    return a;
}

Napi::Object StatusToJs(Napi::Env env, const client::ServerStatus& s) {
    const OPCSERVERSTATUS& status = s.record;
    Napi::Object out = Napi::Object::New(env);
    out.Set("state", Napi::Number::New(env, status.dwServerState));
    out.Set("startTime", Napi::Number::New(env, client::UnixMillis(status.ftStartTime)));
    out.Set("currentTime", Napi::Number::New(env, client::UnixMillis(status.ftCurrentTime)));
    out.Set("lastUpdateTime", Napi::Number::New(env, client::UnixMillis(status.ftLastUpdateTime)));
    out.Set("groups", Napi::Number::New(env, status.dwGroupCount));
    out.Set("major", Napi::Number::New(env, status.wMajorVersion));
    out.Set("minor", Napi::Number::New(env, status.wMinorVersion));
    out.Set("build", Napi::Number::New(env, status.wBuildNumber));
    out.Set("vendor", s.vendor);
    return out;
}

Napi::Object BranchToJs(Napi::Env env, const client::BranchContents& contents) {
    Napi::Array b = Napi::Array::New(env, contents.branches.size());
    for (uint32_t i = 0; i < contents.branches.size(); ++i)
        b.Set(i, Napi::String::New(env, contents.branches[i]));
    Napi::Array l = Napi::Array::New(env, contents.leaves.size());
    for (uint32_t i = 0; i < contents.leaves.size(); ++i) {
        Napi::Object leaf = Napi::Object::New(env);
        leaf.Set("name", Napi::String::New(env, contents.leaves[i].name));
        leaf.Set("id", Napi::String::New(env, contents.leaves[i].id));
        l.Set(i, leaf);
    }
    Napi::Object out = Napi::Object::New(env);
    out.Set("branches", b);
    out.Set("leaves", l);
    return out;
}

std::vector<std::u16string> BranchPath(const Napi::Value& v) {
    std::vector<std::u16string> path;
    if (!v.IsArray()) return path;
    const Napi::Array a = v.As<Napi::Array>();
    for (uint32_t i = 0; i < a.Length(); ++i) path.push_back(a.Get(i).ToString().Utf16Value());
    return path;
}

}  // namespace tessel::ua
