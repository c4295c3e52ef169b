// TransactionLedger: the client-side book of every OPC DA 2.0 and 3.0
// asynchronous request the stress workers make, and of every completion the
// server sends for them.
//
// A request is entered before it is sent (the completion may arrive on the
// group's worker before the call has even returned), then marked accepted
// or rejected from the call's result.  Each completion names its
// transaction id; the ledger checks on the spot that the id is known, the
// callback fits the request (OnReadComplete for a read, OnWriteComplete for
// a write, OnDataChange with the id for a refresh, with or without a
// MaxAge or a quality and timestamp, OnCancelComplete only after Cancel2
// named the id and never for a write), that it came from the
// request's group and carries as many items as the request, and that no
// transaction is completed twice; the good values of a ReadMaxAge must be
// no older than its MaxAge.
//
//     const DWORD id = ledger.Begin(group.tag, TxKind::Read, n);
//     const HRESULT hr = async->Read(n, handles, id, &cancelId, &errors);
//     ledger.Resolve(id, hr == S_OK);
//     ...                                   // sink: ledger.Complete(...)
//     ledger.WaitSettled(group.tag, 10s);   // before a graceful release
//     ledger.EndGroup(group.tag, true);     // every accepted one must be done
//
// Groups that end with work still queued (a forced removal, a release from
// inside a callback) lose their queued transactions without any callback;
// EndGroup(tag, false) lets those go uncompleted.  Verify() lists every
// fault found: duplicates, mismatches, and completions missing on the
// groups that were settled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessel/com.h"
#include "tessel/opcda.h"

namespace tessel::stress {

// Read, Write and Refresh are the IOPCAsyncIO2 requests, the others those
// of IOPCAsyncIO3.
enum class TxKind : std::uint8_t { Read, Write, Refresh, ReadMaxAge, WriteVQT, RefreshMaxAge };

// The callback a completion arrived through.
enum class TxCallback : std::uint8_t { ReadComplete, WriteComplete, DataChange, CancelComplete };

struct LedgerFigures {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t completed = 0;        // OnRead/OnWrite/OnDataChange with the id
    std::uint64_t cancelRequested = 0;  // Cancel2 calls on accepted requests
    std::uint64_t cancelled = 0;        // OnCancelComplete
    std::uint64_t dropped = 0;          // lost with their group, by design
    std::uint64_t da3Accepted = 0;      // of accepted: IOPCAsyncIO3 requests
    std::uint64_t da3Finished = 0;      // their completions and cancel notices
};

// A value read with maxAge at or after `start` (CoFileTimeNow before the
// call) is no older than maxAge: true when its timestamp says so (any
// stamp for 0xFFFFFFFF).  Ages are compared in whole milliseconds, so one
// more is allowed.
bool YoungEnough(const FILETIME& stamp, DWORD maxAge, const FILETIME& start);

class TransactionLedger {
  public:
    // Enters a request of group `groupTag` (its client group handle) and
    // returns the fresh transaction id to send (never 0).
    DWORD Begin(OPCHANDLE groupTag, TxKind kind, DWORD dwCount);
    // The request's call returned: accepted (queued) or not.
    void Resolve(DWORD id, bool bAccepted);
    // Cancel2 was called with id (an accepted request).
    void NoteCancel(DWORD id);
    // A ReadMaxAge request (before it is sent): its good values must be no
    // older than maxAge at `start` (0xFFFFFFFF: no bound).
    void NoteMaxAge(DWORD id, DWORD maxAge, const FILETIME& start);
    // A sink received a completion; a read's qualities, timestamps and
    // errors with it.
    void Complete(DWORD id, TxCallback callback, OPCHANDLE hGroup, DWORD dwCount,
                  const WORD* pQualities = nullptr, const FILETIME* pTimes = nullptr,
                  const HRESULT* pErrors = nullptr);

    // Waits until every accepted transaction of the group got its
    // completion; false on time-out.
    bool WaitSettled(OPCHANDLE groupTag, std::chrono::milliseconds timeout);
    // Number of accepted transactions of the group still without completion.
    std::size_t Outstanding(OPCHANDLE groupTag) const;
    // The group is gone from the workers; bStrict: every accepted
    // transaction of it must have been completed (checked by Verify).
    void EndGroup(OPCHANDLE groupTag, bool bStrict);

    // Every fault seen so far and every missing completion of a strict
    // group; empty when all is well.  Call after all groups have ended.
    std::vector<std::string> Verify() const;
    LedgerFigures Figures() const;

  private:
    struct Entry {
        OPCHANDLE groupTag = 0;
        TxKind kind = TxKind::Read;
        DWORD dwCount = 0;
        enum State : std::uint8_t { Sent, Accepted, Rejected } state = Sent;
        bool bCancelRequested = false;
        unsigned completions = 0;
        DWORD maxAge = 0xFFFFFFFF;  // ReadMaxAge: the bound of its good values
        FILETIME start{};
    };
    struct GroupBook {
        std::size_t outstanding = 0;  // accepted, not completed
        bool bEnded = false;
        bool bStrict = false;
    };

    void Fault(std::string text);  // with m_mutex held

    mutable std::mutex m_mutex;  // guards everything below; a leaf lock
    std::condition_variable m_settled;
    // Ids start far above the groups' own OPC DA 1.0 numbers (2, 3, ...):
    // a DA 1.0 Cancel removes every queued record with its number, of
    // either interface, so shared numbers would cancel each other's
    // requests.
    DWORD m_dwNextId = 0x10000000;
    std::unordered_map<DWORD, Entry> m_entries;
    std::unordered_map<OPCHANDLE, GroupBook> m_groups;
    std::vector<std::string> m_faults;
    LedgerFigures m_figures;
};

}  // namespace tessel::stress
