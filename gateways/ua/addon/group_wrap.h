// `Group`: one OPC group of the gateway's server (the client layer's
// ItemGroup), with its items, its synchronous I/O (run on worker threads,
// answered as promises) and, when given a callback, its data changes (the
// client layer's Subscription).
//
//   const g = new addon.Group(server, {rate: 100, deadband: 0, active: true}, onChange);
//   g.revisedRate;                                  // what the server granted
//   const r = g.add(["R1", "C1"], [0, 1]);          // {handles, vts, rights, errors}
//   const v = await g.read(r.handles, true);         // device read: {values, qualities, times,
//   errors} const w = await g.write(handles, values, vts);  // {errors} g.remove(handles);
//   g.close();
//
// onChange(clientHandles: Uint32Array, values: any[], qualities: Uint16Array,
// times: Float64Array (ms since 1970), errors: Int32Array) runs on the
// JavaScript thread.  The group's update thread only appends to a queue
// under a short lock and wakes the JavaScript thread through a
// thread-safe function (one wake-up outstanding at a time), so it never
// waits for JavaScript.  The queue is bounded (js_queue.h): past
// kMaxPendingChanges entries changes are dropped and counted
// (stats().dropped).
#pragma once

#include <napi.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "tessel/client/item_group.h"
#include "tessel/client/subscription.h"

namespace tessel::ua {

class ChangeQueue;

class GroupWrap : public Napi::ObjectWrap<GroupWrap> {
  public:
    static Napi::Function Define(Napi::Env env);
    explicit GroupWrap(const Napi::CallbackInfo& info);
    ~GroupWrap() override;

  private:
    Napi::Value Add(const Napi::CallbackInfo& info);
    Napi::Value Remove(const Napi::CallbackInfo& info);
    Napi::Value Read(const Napi::CallbackInfo& info);
    Napi::Value Write(const Napi::CallbackInfo& info);
    Napi::Value SetActive(const Napi::CallbackInfo& info);
    Napi::Value Stats(const Napi::CallbackInfo& info);
    Napi::Value Close(const Napi::CallbackInfo& info);
    Napi::Value RevisedRate(const Napi::CallbackInfo& info);

    client::ItemGroup& Group(Napi::Env env) const;
    Napi::Value WriteAsync(Napi::Env env, IOPCAsyncIO2* io, const std::vector<OPCHANDLE>& handles,
                           const Napi::Array& values, const Napi::Array& vts);
    void Release();

    // Destroyed in this order by Release: the subscription (no callback
    // into the queue after it), the queue, the group.
    std::unique_ptr<client::ItemGroup> m_group;
    std::shared_ptr<ChangeQueue> m_queue;
    std::unique_ptr<client::Subscription> m_subscription;
    DWORD m_rate = 0;  // the revised rate, kept after close
    // Client handle of each server handle (for the write completions);
    // JavaScript thread only.
    std::unordered_map<OPCHANDLE, OPCHANDLE> m_clientOf;
    DWORD m_nextTransaction = 0;
};

}  // namespace tessel::ua
