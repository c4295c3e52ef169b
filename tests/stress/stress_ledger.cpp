/*
 * Books each asynchronous request under its transaction id and judges every completion against
 * that booking. A request passes through Begin, NoteMaxAge if it has an age bound, the call itself
 * and then Resolve. Complete may run before or after Resolve, so the two share the upkeep of the
 * group's outstanding count, which WaitSettled waits on. Problems are gathered as text under the
 * one mutex instead of failing on the spot. Once EndGroup has marked the groups, Verify adds the
 * completions that are still missing.
 */
#include "stress_ledger.h"

#include <cstdio>

namespace tessel::stress {

namespace {

const char* KindName(TxKind kind) {
    switch (kind) {
        case TxKind::Read:
            return "read";
        case TxKind::Write:
            return "write";
        case TxKind::Refresh:
            return "refresh";
        case TxKind::ReadMaxAge:
            return "ReadMaxAge";
        case TxKind::WriteVQT:
            return "WriteVQT";
        case TxKind::RefreshMaxAge:
            return "RefreshMaxAge";
    }
    return "?";
}

const char* CallbackName(TxCallback callback) {
    switch (callback) {
        case TxCallback::ReadComplete:
            return "OnReadComplete";
        case TxCallback::WriteComplete:
            return "OnWriteComplete";
        case TxCallback::DataChange:
            return "OnDataChange";
        case TxCallback::CancelComplete:
            return "OnCancelComplete";
    }
    return "?";
}

bool IsDa3(TxKind kind) {
    return kind == TxKind::ReadMaxAge || kind == TxKind::WriteVQT || kind == TxKind::RefreshMaxAge;
}

bool Fits(TxKind kind, TxCallback callback) {
    switch (callback) {
        case TxCallback::ReadComplete:
            return kind == TxKind::Read || kind == TxKind::ReadMaxAge;
        case TxCallback::WriteComplete:
            return kind == TxKind::Write || kind == TxKind::WriteVQT;
        case TxCallback::DataChange:
            return kind == TxKind::Refresh || kind == TxKind::RefreshMaxAge;
        case TxCallback::CancelComplete:
            // writes are never cancelled
            return kind != TxKind::Write && kind != TxKind::WriteVQT;
    }
    return false;
}

// The longest text fits the buffer: two 32-bit numbers of 10 digits and the name RefreshMaxAge
// make 56 characters, and snprintf would cut off anything longer.
std::string Describe(DWORD id, TxKind kind, OPCHANDLE groupTag) {
    char text[96];
    std::snprintf(text, sizeof text, "transaction %lu (%s, group %lu)",
                  static_cast<unsigned long>(id), KindName(kind),
                  static_cast<unsigned long>(groupTag));
    return text;
}

}  // namespace

// FILETIME counts 100 ns ticks, 10000 to the millisecond. With maxAge 5 the allowance is (5 + 1) *
// 10000 = 60000 ticks, so a stamp up to 6 ms before start passes. The age is added to the stamp,
// not subtracted from start, so a stamp later than start cannot wrap the unsigned arithmetic. The
// widening to 64 bits comes first because a large maxAge times 10000 overflows a DWORD.
bool YoungEnough(const FILETIME& stamp, DWORD maxAge, const FILETIME& start) {
    if (maxAge == 0xFFFFFFFFu) return true;
    auto ticks = [](const FILETIME& ft) {
        return static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
    };
    return ticks(stamp) + (static_cast<ULONGLONG>(maxAge) + 1) * 10000 >= ticks(start);
}

// Has to run between Begin and the sending of the request: before Begin the id is unknown and the
// call does nothing, and a completion that arrives first is judged with the default of no bound.
void TransactionLedger::NoteMaxAge(DWORD id, DWORD maxAge, const FILETIME& start) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    it->second.maxAge = maxAge;
    it->second.start = start;
}

DWORD TransactionLedger::Begin(OPCHANDLE groupTag, TxKind kind, DWORD dwCount) {
    std::lock_guard lock(m_mutex);
    const DWORD id = m_dwNextId++;
    Entry& entry = m_entries[id];
    entry.groupTag = groupTag;
    entry.kind = kind;
    entry.dwCount = dwCount;
    m_groups[groupTag];  // the group is known from its first request on
    return id;
}

// Expects one call per id; a second finds the state no longer Sent and is booked as a fault.
void TransactionLedger::Resolve(DWORD id, bool bAccepted) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.state != Entry::Sent) {
        Fault("resolve of an unknown transaction " + std::to_string(id));
        return;
    }
    Entry& entry = it->second;
    if (!bAccepted) {
        entry.state = Entry::Rejected;
        ++m_figures.rejected;
        // Covers a completion that came while the state was still Sent, when Complete could not
        // know of the refusal. The opposite order is caught by the Rejected check in Complete.
        if (entry.completions > 0) {
            Fault(Describe(id, entry.kind, entry.groupTag) +
                  ": completed although the request was refused");
        }
        return;
    }
    entry.state = Entry::Accepted;
    ++m_figures.accepted;
    if (IsDa3(entry.kind)) ++m_figures.da3Accepted;
    // A completion that overtook this call left the count alone, as the state was not Accepted
    // yet. Counting the request now would leave the group at 1 for good and make WaitSettled time
    // out.
    if (entry.completions == 0) ++m_groups[entry.groupTag].outstanding;
}

// Must be booked before the server's notice can arrive, since Complete faults an OnCancelComplete
// whose id has no cancel noted. Repeated cancels of one id count once in the figures.
void TransactionLedger::NoteCancel(DWORD id) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    if (!it->second.bCancelRequested) ++m_figures.cancelRequested;
    it->second.bCancelRequested = true;
}

// The checks do not exclude each other: a completion with the wrong callback, group or count is
// booked as a fault and still counts as the request's completion, so one mismatch does not also
// show up as a missing completion.
void TransactionLedger::Complete(DWORD id, TxCallback callback, OPCHANDLE hGroup, DWORD dwCount,
                                 const WORD* pQualities, const FILETIME* pTimes,
                                 const HRESULT* pErrors) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) {
        Fault(std::string(CallbackName(callback)) + " for unknown transaction " +
              std::to_string(id));
        return;
    }
    Entry& entry = it->second;
    const std::string what = Describe(id, entry.kind, entry.groupTag);
    if (!Fits(entry.kind, callback)) {
        Fault(what + ": completed through " + CallbackName(callback));
    }
    if (callback == TxCallback::CancelComplete && !entry.bCancelRequested) {
        Fault(what + ": OnCancelComplete without Cancel2");
    }
    if (hGroup != entry.groupTag) {
        Fault(what + ": completion names group " + std::to_string(hGroup));
    }
    // Only read and write callbacks are held to the request's item count; the counts of data
    // changes and cancel notices are not compared.
    const bool bCountMatters =
        callback == TxCallback::ReadComplete || callback == TxCallback::WriteComplete;
    if (bCountMatters && dwCount != entry.dwCount) {
        Fault(what + ": completion carries " + std::to_string(dwCount) + " items, request had " +
              std::to_string(entry.dwCount));
    }
    // Only NoteMaxAge sets a bound, so plain reads skip this. Failed entries and those without
    // good quality are passed over, and the first value that is too old ends the loop, giving one
    // fault per completion at most.
    if (callback == TxCallback::ReadComplete && entry.maxAge != 0xFFFFFFFFu && pQualities &&
        pTimes && pErrors) {
        for (DWORD i = 0; i < dwCount; ++i) {
            if (FAILED(pErrors[i]) || (pQualities[i] & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD)
                continue;
            if (!YoungEnough(pTimes[i], entry.maxAge, entry.start)) {
                Fault(what + ": a good value older than MaxAge " + std::to_string(entry.maxAge));
                break;
            }
        }
    }
    if (entry.state == Entry::Rejected) {
        Fault(what + ": completed although the request was refused");
    }
    // Duplicates leave here, before the figures and the outstanding count, so one transaction can
    // lower its group's count only once.
    if (++entry.completions > 1) {
        Fault(what + ": completed " + std::to_string(entry.completions) + " times (last by " +
              CallbackName(callback) + ")");
        return;
    }
    if (IsDa3(entry.kind)) ++m_figures.da3Finished;
    if (callback == TxCallback::CancelComplete) {
        ++m_figures.cancelled;
    } else {
        ++m_figures.completed;
    }
    GroupBook& book = m_groups[entry.groupTag];
    if (book.bEnded && book.bStrict) {
        Fault(what + ": completed after its group was settled and released");
    }
    // While the state is still Sent nothing has been counted, and Resolve will see the completion.
    // The waiters of all groups share one condition variable, hence notify_all.
    if (entry.state == Entry::Accepted && book.outstanding > 0) {
        if (--book.outstanding == 0) m_settled.notify_all();
    }
}

// The predicate is tested under the lock before the first wait and again at each wake, so a wake
// meant for another group does no harm. Requests not yet resolved are not in the count; resolve
// them before waiting. A tag never seen is entered with a count of 0 and returns true at once.
bool TransactionLedger::WaitSettled(OPCHANDLE groupTag, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_settled.wait_for(lock, timeout, [&] { return m_groups[groupTag].outstanding == 0; });
}

std::size_t TransactionLedger::Outstanding(OPCHANDLE groupTag) const {
    std::lock_guard lock(m_mutex);
    auto it = m_groups.find(groupTag);
    return it == m_groups.end() ? 0 : it->second.outstanding;
}

// Checks nothing itself: the flags let Complete fault late arrivals on a strict group and let
// Verify tell missing completions from dropped ones.
void TransactionLedger::EndGroup(OPCHANDLE groupTag, bool bStrict) {
    std::lock_guard lock(m_mutex);
    GroupBook& book = m_groups[groupTag];
    book.bEnded = true;
    book.bStrict = bStrict;
}

void TransactionLedger::Fault(std::string text) {
    // A runaway fault stays readable: the first ones tell the story.
    if (m_faults.size() < 50) m_faults.push_back(std::move(text));
}

std::vector<std::string> TransactionLedger::Verify() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> faults = m_faults;
    // Goes on counting past the 20 that are listed one by one: 25 missing completions give 20
    // lines and a closing "25 completions missing in all".
    std::size_t missing = 0;
    for (const auto& [id, entry] : m_entries) {
        if (entry.state == Entry::Sent) {
            faults.push_back(Describe(id, entry.kind, entry.groupTag) + ": never resolved");
            continue;
        }
        if (entry.state != Entry::Accepted || entry.completions != 0) continue;
        auto book = m_groups.find(entry.groupTag);
        if (book == m_groups.end() || !book->second.bEnded) {
            faults.push_back(Describe(id, entry.kind, entry.groupTag) + ": its group never ended");
        } else if (book->second.bStrict && ++missing <= 20) {
            faults.push_back(Describe(id, entry.kind, entry.groupTag) +
                             (entry.bCancelRequested ? ": cancelled, but" : ":") +
                             " no completion arrived");
        }
    }
    if (missing > 20) faults.push_back(std::to_string(missing) + " completions missing in all");
    return faults;
}

// The dropped figure is worked out at each call from accepted, uncompleted requests of groups
// ended without bStrict, so it can fall again if such a completion still arrives.
LedgerFigures TransactionLedger::Figures() const {
    std::lock_guard lock(m_mutex);
    LedgerFigures figures = m_figures;
    for (const auto& [id, entry] : m_entries) {
        (void)id;
        if (entry.state != Entry::Accepted || entry.completions != 0) continue;
        auto book = m_groups.find(entry.groupTag);
        if (book != m_groups.end() && book->second.bEnded && !book->second.bStrict) {
            ++figures.dropped;
        }
    }
    return figures;
}

}  // namespace tessel::stress
