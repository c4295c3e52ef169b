// Small conversions the addon's wraps share: handle lists in, error lists,
// server status records and browse branches out.
#pragma once

#include <napi.h>

#include <vector>

#include "tessel/client/browse.h"
#include "tessel/client/session.h"

namespace tessel::ua {

// A typed array or an Array of numbers as 32-bit values (anything else:
// none).
std::vector<OPCHANDLE> Handles(const Napi::Value& v);
Napi::Int32Array Errors(Napi::Env env, const std::vector<HRESULT>& errors);
// {state, startTime, currentTime, lastUpdateTime, groups, major, minor, build, vendor}
Napi::Object StatusToJs(Napi::Env env, const client::ServerStatus& s);
// {branches: string[], leaves: [{name, id}]}
Napi::Object BranchToJs(Napi::Env env, const client::BranchContents& contents);
// A path of branch names (an Array of strings; anything else: the root).
std::vector<std::u16string> BranchPath(const Napi::Value& v);

}  // namespace tessel::ua
