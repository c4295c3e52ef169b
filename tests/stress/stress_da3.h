// The OPC DA 3.0 group calls of the stress load: IOPCSyncIO2 reads with a
// MaxAge and VQT writes, IOPCAsyncIO3 requests (booked in the ledger like
// the 2.0 ones), the keep-alive of IOPCGroupStateMgt2, item deadbands and,
// where the group offers it, item sampling rates and buffering.
//
// Each call frees what the server hands back and checks the answer where
// the contract leaves no room: the arrays are there, S_OK means no entry
// failed, a failed read entry is VT_EMPTY with a BAD quality, a value read
// with a MaxAge is no older than that (by its timestamp), a write with
// a value only is never refused as unsupported, a handle of the group is
// never unknown, and what was just set is what Get answers.  `bOwn` marks a
// call on the caller's own group, which is live for the whole call and
// whose per-item settings only the caller changes; on another worker's
// group (which may be removed meanwhile) only the shape of an answer is
// checked.
//
//     Da3ReadMaxAge(group, handles, MaxAges(rng, handles.size()), true, counters);
//     Remember(AsyncReadMaxAge(context, group, tag, handles, ages));
#pragma once

#include <random>
#include <vector>

#include "stress_client.h"
#include "tessel/opcda3.h"

namespace tessel::stress {

// Random MaxAges: 0 (device), 0xFFFFFFFF (cache) or a few milliseconds.
std::vector<DWORD> MaxAges(std::mt19937& rng, std::size_t n);
// n VQT entries with I4 values; each with a quality, a timestamp, both or
// neither.
std::vector<OPCITEMVQT> Vqts(std::mt19937& rng, std::size_t n, LONG value);

// IOPCSyncIO2.
HRESULT Da3ReadMaxAge(IUnknown* group, const std::vector<OPCHANDLE>& handles,
                      std::vector<DWORD> maxAges, bool bOwn, StressCounters& counters);
HRESULT Da3WriteVQT(IUnknown* group, const std::vector<OPCHANDLE>& handles,
                    std::vector<OPCITEMVQT> vqts, bool bOwn, StressCounters& counters);

// IOPCAsyncIO3, booked in the ledger: the cancel id (the transaction id)
// when accepted, 0 otherwise.
DWORD AsyncReadMaxAge(StressContext& context, IUnknown* group, OPCHANDLE tag,
                      const std::vector<OPCHANDLE>& handles, std::vector<DWORD> maxAges);
DWORD AsyncWriteVQT(StressContext& context, IUnknown* group, OPCHANDLE tag,
                    const std::vector<OPCHANDLE>& handles, std::vector<OPCITEMVQT> vqts);
DWORD AsyncRefreshMaxAge(StressContext& context, IUnknown* group, OPCHANDLE tag, DWORD dwMaxAge);

// SetKeepAlive(ms) on the caller's own group (noted in its record first, so
// its sinks accept keep-alives), then GetKeepAlive, which must answer the
// revised time.
void Da3KeepAlive(IUnknown* group, GroupRecord& record, DWORD ms, StressCounters& counters);
// Set, Get and Clear of item deadbands over the handles, in a random mix.
void Da3Deadbands(IUnknown* group, const std::vector<OPCHANDLE>& handles, std::mt19937& rng,
                  StressCounters& counters);
// Item sampling rates and buffering, when the group offers
// IOPCItemSamplingMgt (it counts the calls made).
void Da3Sampling(IUnknown* group, const std::vector<OPCHANDLE>& handles, std::mt19937& rng,
                 StressCounters& counters);

}  // namespace tessel::stress
