// What the asynchronous worker hands to the group's completion delivery
// (COpcGroup::CompleteTransaction) after it executed one transaction.
//
// The worker owns its transaction record; it fills a TransactionResult that
// points into the record and calls
//
//     TransactionResult done;
//     done.dwKind = record.kind;               // kTransaction* below
//     done.dwTransactionID = record.id;
//     done.dwConnection = record.connection;    // OPC DA 1.0: the format
//     done.dwCount = record.count;
//     done.phServer = record.handles.data();
//     done.pErrors = record.errors.data();
//     group.CompleteTransaction(done);          // on the worker, no lock held
//
// CompleteTransaction reads the items under the table lock, builds the callback
// arrays or the OPC DA 1.0 stream, releases the lock and then calls the
// sinks (each call on a snapshot of the sink list; no group lock is held
// while a sink runs):
//  - OPC DA 2.0 read:    OnReadComplete.  An item with error S_OK gets its
//    cached value (converted to the requested type), quality and time; an
//    item with a failed error that is still in the group gets its client
//    handle, quality OPC_QUALITY_BAD, a zero time stamp, VT_EMPTY and the
//    error as given; an item no longer in the group gets client handle 0
//    and OPC_E_INVALIDHANDLE.
//  - OPC DA 2.0 write:   OnWriteComplete with the errors; client handle 0
//    and OPC_E_INVALIDHANDLE for an item no longer in the group.
//  - OPC DA 2.0 refresh: OnDataChange with the transaction id over every
//    active item (also when there is none: count 0), whatever SetEnable
//    said.
//  - OPC DA 1.0 read / refresh: the data stream of dwConnection's format
//    (with or without time) to the advise sink of that format, with the
//    transaction id; read: the listed items (failed items as above),
//    refresh: every active item.  Nothing when no sink is advised.
//  - OPC DA 1.0 write:   the write-complete stream to the write-complete
//    sink.
// CompleteCancel(id) sends OnCancelComplete(id, hClientGroup) to every
// IOPCDataCallback sink, for a transaction that Cancel2 removed from the
// queue.
#pragma once

#include "tessel/com.h"
#include "tessel/opcda.h"

// Transaction kinds (the record's kind field).
inline constexpr DWORD kTransactionDa10Read = 0;
inline constexpr DWORD kTransactionDa10Write = 1;
inline constexpr DWORD kTransactionDa10Refresh = 2;
inline constexpr DWORD kTransactionDa20Read = 3;
inline constexpr DWORD kTransactionDa20Write = 4;
inline constexpr DWORD kTransactionDa20Refresh = 5;

struct TransactionResult {
    DWORD dwKind = 0;
    DWORD dwTransactionID = 0;
    // OPC DA 1.0: the request's dwConnection (a stream format number); 0
    // for OPC DA 2.0.
    DWORD dwConnection = 0;
    // Items of a read or write; 0 for a refresh.
    DWORD dwCount = 0;
    const OPCHANDLE* phServer = nullptr;
    // Per-item results of the execution (dwCount entries).
    const HRESULT* pErrors = nullptr;
};
