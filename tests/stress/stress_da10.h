// The OPC DA 1.0 side of the stress load: IDataObject advise sinks and the
// IOPCAsyncIO requests whose results travel in their streams.
//
// DA 1.0 transaction ids are the group's own numbers, so these requests are
// not booked in the ledger; the stream sink instead checks that every
// stream it gets is whole (its header fits the block, and every item header
// and value offset lies inside it) and counts the bad ones.  Live sinks are
// counted like the IOPCDataCallback sinks.
//
//     Da10Streams::Operate(group, rng, step, counters);   // one random call
#pragma once

#include <atomic>
#include <random>

#include "stress_client.h"
#include "stress_server_ops.h"

namespace tessel::stress {

class StreamSink final : public ComObject<StreamSink, IAdviseSink> {
  public:
    static constexpr bool kCountsModuleLock = false;
    StreamSink();
    ~StreamSink();

    static long Alive() { return s_alive.load(); }
    static std::uint64_t Streams() { return s_streams.load(); }
    static std::uint64_t BadStreams() { return s_badStreams.load(); }

    void STDMETHODCALLTYPE OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) override;
    void STDMETHODCALLTYPE OnViewChange(DWORD, LONG) override {}
    void STDMETHODCALLTYPE OnRename(IMoniker*) override {}
    void STDMETHODCALLTYPE OnSave() override {}
    void STDMETHODCALLTYPE OnClose() override {}

  private:
    static inline std::atomic<long> s_alive{0};
    static inline std::atomic<std::uint64_t> s_streams{0};
    static inline std::atomic<std::uint64_t> s_badStreams{0};
};

// A new stream sink for each of the three formats (DAdvise).
void AdviseStreams(IUnknown* group, const StepFn& step);

// One random OPC DA 1.0 call on the group: DAdvise or DUnadvise of a
// stream sink, an IOPCAsyncIO read, write or refresh, or a Cancel.
void OperateDa10(IUnknown* group, const std::vector<OPCHANDLE>& handles, std::mt19937& rng,
                 const StepFn& step);

}  // namespace tessel::stress
