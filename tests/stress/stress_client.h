// The client side shared by the stress workers: the run's context (server,
// ledger, counters), the record of one group that several threads may use
// at once, the pool of groups open to other workers, and the data callback
// sink.
//
// A GroupRecord lends the group to other threads: borrowers and sinks call
// Borrow() and get a counted reference while the owner keeps the record
// open; Close() stops new borrows and waits until the running ones are over
// (each borrow is short).  The owner then drops the lent reference, unless
// it hands the group over to its sink, which releases it from inside its
// next callback.
//
//     GroupRecord::Borrowed use = record->Borrow();
//     if (use) { ComPtr<IOPCSyncIO> io = use.group.As<IOPCSyncIO>(); ... }
//
// StressSink counts every callback, checks the arrays the server lends it
// and the group handle they name, and, when it is a group's ledger sink,
// books every completion in the ledger.  An OnDataChange of no items with
// transaction id 0 is a keep-alive: counted, and a fault unless the group
// had a keep-alive time set.  An update may name an item more than once (a
// buffered item's values) and carry OPC_S_DATAQUEUEOVERFLOW for it: both
// are counted.  Depending on its behaviour it calls back into its group from
// inside the callback (GetState, a cache read, a rate change, a new
// refresh), or releases the handed-over group there.  Live sinks are
// counted so the test can check that every one was released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "stress_ledger.h"
#include "tessel/com.h"
#include "tessel/opcda.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/object.h"

namespace tessel::stress {

struct StressCounters {
    std::atomic<std::uint64_t> operations{0};
    std::atomic<std::uint64_t> groupsCreated{0};
    std::atomic<std::uint64_t> forcedRemovals{0};
    std::atomic<std::uint64_t> releasedInCallback{0};
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> updates{0};  // OnDataChange of the update scan
    std::atomic<std::uint64_t> reentrantCalls{0};
    std::atomic<std::uint64_t> syncCalls{0};
    // OPC DA 3.0
    std::atomic<std::uint64_t> da3Calls{0};         // group and server calls made
    std::atomic<std::uint64_t> keepAlives{0};       // OnDataChange of no items, id 0
    std::atomic<std::uint64_t> vqtRefused{0};       // OPC_E_NOTSUPPORTED entries
    std::atomic<std::uint64_t> samplingCalls{0};    // groups that offered IOPCItemSamplingMgt
    std::atomic<std::uint64_t> repeatedHandles{0};  // a handle again in one update (buffered)
    std::atomic<std::uint64_t> queueOverflows{0};   // OPC_S_DATAQUEUEOVERFLOW entries
    std::atomic<std::uint64_t> browsePages{0};
    std::atomic<std::uint64_t> browseAbandoned{0};       // continuation points left unused
    std::atomic<std::uint64_t> continuationsLost{0};     // dropped by the server's limit
    std::atomic<std::uint64_t> continuationsRefused{0};  // bogus or mismatched, refused
};

class GroupPool;

struct StressContext {
    ComPtr<IOPCServer> server;
    TransactionLedger ledger;
    StressCounters counters;
    GroupPool* pool = nullptr;
    std::atomic<bool> bStopping{false};  // the load phase is over
};

class GroupRecord {
  public:
    GroupRecord(OPCHANDLE tag, OPCHANDLE hServer, ComPtr<IUnknown> group);

    const OPCHANDLE tag;      // the group's client handle, unique in the run
    const OPCHANDLE hServer;  // the server's handle of it

    struct Borrowed {
        ComPtr<IUnknown> group;
        std::vector<OPCHANDLE> handles;
        GroupRecord* record = nullptr;
        Borrowed() = default;
        Borrowed(Borrowed&& other) noexcept;
        Borrowed& operator=(Borrowed&&) = delete;
        ~Borrowed();
        explicit operator bool() const { return static_cast<bool>(group); }
    };
    // A reference and the item handles while the record is open; empty
    // otherwise.
    Borrowed Borrow();
    void SetHandles(std::vector<OPCHANDLE> handles);
    // Stops new borrows and waits for the running ones.
    void Close();
    // Takes the lent reference out (the owner releases it outside).
    ComPtr<IUnknown> TakeGroup();

    // Handing over: the sink releases the group in its next callback.
    void HandOver() { m_bHandedOver.store(true); }
    bool IsHandedOver() const { return m_bHandedOver.load(); }

    // A keep-alive time was set on the group (before the call): only then
    // may its sinks get keep-alive callbacks.
    void NoteKeepAlive() { m_bKeepAlive.store(true); }
    bool KeepAliveNoted() const { return m_bKeepAlive.load(); }

  private:
    std::atomic<bool> m_bOpen{true};
    std::atomic<int> m_nBorrows{0};
    std::atomic<bool> m_bHandedOver{false};
    std::atomic<bool> m_bKeepAlive{false};
    std::mutex m_mutex;  // guards m_group and m_handles; a leaf lock (no call under it)
    ComPtr<IUnknown> m_group;
    std::vector<OPCHANDLE> m_handles;
};

// Groups open to every worker.
class GroupPool {
  public:
    void Publish(std::shared_ptr<GroupRecord> record);
    void Withdraw(const GroupRecord* record);
    // A random published group other than `except`; null when none.
    std::shared_ptr<GroupRecord> Pick(std::mt19937& rng, const GroupRecord* except);

  private:
    std::mutex m_mutex;  // guards m_records; a leaf lock
    std::vector<std::shared_ptr<GroupRecord>> m_records;
};

enum class SinkBehaviour : std::uint8_t { Plain, Reenter, Release };

class StressSink final : public ComObject<StressSink, IOPCDataCallback> {
  public:
    static constexpr bool kCountsModuleLock = false;

    // bLedger: books completions (the group's first sink); answer: what
    // every call returns (later sinks may answer S_FALSE).
    StressSink(StressContext& context, std::shared_ptr<GroupRecord> record, bool bLedger,
               SinkBehaviour behaviour, HRESULT answer, unsigned seed);
    ~StressSink();

    static long Alive() { return s_alive.load(); }

    HRESULT STDMETHODCALLTYPE OnDataChange(DWORD dwTransid, OPCHANDLE hGroup,
                                           HRESULT hrMasterquality, HRESULT hrMastererror,
                                           DWORD dwCount, OPCHANDLE* phClientItems,
                                           VARIANT* pvValues, WORD* pwQualities,
                                           FILETIME* pftTimeStamps, HRESULT* pErrors) override;
    HRESULT STDMETHODCALLTYPE OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                             HRESULT hrMasterquality, HRESULT hrMastererror,
                                             DWORD dwCount, OPCHANDLE* phClientItems,
                                             VARIANT* pvValues, WORD* pwQualities,
                                             FILETIME* pftTimeStamps, HRESULT* pErrors) override;
    HRESULT STDMETHODCALLTYPE OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup,
                                              HRESULT hrMastererr, DWORD dwCount,
                                              OPCHANDLE* pClienthandles, HRESULT* pErrors) override;
    HRESULT STDMETHODCALLTYPE OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) override;

  private:
    // Book, check, and act on one callback.
    HRESULT Handle(DWORD dwTransid, TxCallback callback, OPCHANDLE hGroup, DWORD dwCount,
                   const WORD* pQualities = nullptr, const FILETIME* pTimes = nullptr,
                   const HRESULT* pErrors = nullptr);
    // The checks and counts of an OnDataChange that is no completion.
    void CheckUpdate(HRESULT hrMasterquality, HRESULT hrMastererror, DWORD dwCount,
                     const OPCHANDLE* handles, const HRESULT* errors);
    void Reenter(bool bFromRefresh);

    static inline std::atomic<long> s_alive{0};

    StressContext& m_context;
    const std::shared_ptr<GroupRecord> m_record;
    const bool m_bLedger;
    const SinkBehaviour m_behaviour;
    const HRESULT m_answer;
    std::mutex m_rngMutex;  // guards m_rng; a leaf lock
    std::mt19937 m_rng;
};

// Touches every entry of the arrays a callback lends (so a sanitizer sees a
// bad one); false when a pointer is missing.
bool TouchCallbackArrays(DWORD dwCount, const OPCHANDLE* handles, const VARIANT* values,
                         const WORD* qualities, const FILETIME* times, const HRESULT* errors);

// Small forms of the calls the workers make; each frees what the server
// hands back and returns the call's HRESULT.
HRESULT SyncRead(IUnknown* group, OPCDATASOURCE source, const std::vector<OPCHANDLE>& handles);
HRESULT SyncWrite(IUnknown* group, const std::vector<OPCHANDLE>& handles, LONG value);
// Sends an OPC DA 2.0 request booked in the ledger; the cancel id (the
// transaction id) when accepted, 0 otherwise.
DWORD AsyncRead(StressContext& context, IUnknown* group, OPCHANDLE tag,
                const std::vector<OPCHANDLE>& handles);
DWORD AsyncWrite(StressContext& context, IUnknown* group, OPCHANDLE tag,
                 const std::vector<OPCHANDLE>& handles, LONG value);
DWORD AsyncRefresh(StressContext& context, IUnknown* group, OPCHANDLE tag, OPCDATASOURCE source);
// n VT_I4 values (they own nothing, so plain copies need no clearing).
std::vector<VARIANT> I4Values(std::size_t n, LONG value);
// SetState with the given rate (0: unchanged) and active flag (-1: unchanged).
HRESULT SetGroupState(IUnknown* group, DWORD dwRate, int active);
// GetState (its server handle into *phServer when given).
HRESULT GetGroupState(IUnknown* group, OPCHANDLE* phServer = nullptr);
// SetDatatypes of the items to vt (VT_EMPTY: canonical).
HRESULT SetDatatypes(IUnknown* group, const std::vector<OPCHANDLE>& handles, VARTYPE vt);
// Walks the group's item enumerator to its end; the items seen.
unsigned WalkItems(IUnknown* group);

}  // namespace tessel::stress
