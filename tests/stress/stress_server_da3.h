// The OPC DA 3.0 server-object calls of the stress load, made from several
// workers while groups come and go and the driver changes: IOPCBrowse
// (paged browses through continuation points, some abandoned midway, some
// repeated, some refused on purpose; GetProperties) and IOPCItemIO (reads
// with a MaxAge and VQT writes by item ID).  Every page and answer is
// copied and its task memory freed by the tests/support helpers; the
// checks are those of the contract that hold under any load (page sizes,
// filters, one answer per requested item and property in order, the
// summary code, failed entries without values).
#pragma once

#include <random>

#include "stress_client.h"
#include "stress_server_ops.h"

namespace tessel::stress {

// One random call (or one paged browse) on the server object.
void OperateServerDa3(IOPCServer* server, std::mt19937& rng, StressCounters& counters,
                      const StepFn& step);

}  // namespace tessel::stress
