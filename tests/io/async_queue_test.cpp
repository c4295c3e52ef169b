// TransactionQueue and the transaction record on their own: arrival order,
// the limit, which records a cancel removes, and the deep copy of values.
#include "io/async_queue.h"

#include <gtest/gtest.h>

namespace {

// Builds a record with two items and no values. The id is not an argument of Create and is set
// afterwards; a failed Create gives back an empty pointer.
TransactionPtr Record(AsyncKind kind, DWORD id) {
    const OPCHANDLE handles[] = {1, 2};
    TransactionPtr record = CAsyncTransaction::Create(kind, 2, handles);
    if (record) record->dwTransactionID = id;
    return record;
}

TEST(TransactionQueue, KeepsArrivalOrderUpToTheLimit) {
    TransactionQueue queue;
    // The ids rise with arrival, so the loop that drains the queue can check the order by
    // counting.
    for (DWORD i = 0; i < TransactionQueue::kLimit; ++i) {
        TransactionPtr record = Record(AsyncKind::Read20, i);
        ASSERT_TRUE(queue.Append(record)) << i;
        // Append takes the caller's pointer by reference and empties it on success, which shows
        // that the queue now owns the record.
        EXPECT_FALSE(record);
    }
    TransactionPtr extra = Record(AsyncKind::Read20, 5000);
    EXPECT_FALSE(queue.Append(extra));
    ASSERT_TRUE(extra) << "a refused record stays with the caller";
    EXPECT_EQ(queue.Size(), TransactionQueue::kLimit);
    for (DWORD i = 0; i < TransactionQueue::kLimit; ++i) {
        TransactionPtr next = queue.TakeOldest();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->dwTransactionID, i);
    }
    EXPECT_FALSE(queue.TakeOldest());
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(TransactionQueue, RemoveByIdKeepsWritesUnlessAsked) {
    struct Case {
        bool bWithWrites;
        std::vector<AsyncKind> kept;
    };
    // Of the seven records below, six have id 7. Without writes, the two reads and two refreshes
    // with that id go and three records stay; with writes, six go and only the read with id 8
    // stays.
    const Case cases[] = {
        {false, {AsyncKind::Write20, AsyncKind::Write10, AsyncKind::Read20}},
        {true, {AsyncKind::Read20}},
    };
    for (const auto& c : cases) {
        TransactionQueue queue;
        const std::pair<AsyncKind, DWORD> records[] = {
            {AsyncKind::Read20, 7},    {AsyncKind::Write20, 7}, {AsyncKind::Refresh20, 7},
            {AsyncKind::Write10, 7},   {AsyncKind::Read20, 8},  {AsyncKind::Read10, 7},
            {AsyncKind::Refresh10, 7},
        };
        for (auto [kind, id] : records) {
            TransactionPtr record = Record(kind, id);
            ASSERT_TRUE(queue.Append(record));
        }
        std::vector<TransactionPtr> removed;
        const std::size_t n = queue.RemoveById(7, c.bWithWrites, &removed);
        EXPECT_EQ(n, removed.size());
        EXPECT_EQ(queue.Size(), c.kept.size());
        // Taking the rest from the front also proves that the removal kept the arrival order of
        // the survivors.
        for (AsyncKind kind : c.kept) {
            TransactionPtr next = queue.TakeOldest();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->kind, kind);
        }
        for (const auto& record : removed) EXPECT_EQ(record->dwTransactionID, 7u);
    }
}

TEST(TransactionQueue, TakeAllEmptiesTheQueue) {
    TransactionQueue queue;
    for (DWORD i = 0; i < 3; ++i) {
        TransactionPtr record = Record(AsyncKind::Refresh20, i);
        ASSERT_TRUE(queue.Append(record));
    }
    std::vector<TransactionPtr> removed;
    queue.TakeAll(&removed);
    EXPECT_EQ(removed.size(), 3u);
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(CAsyncTransaction, CopiesValuesDeeplyAndNotesBadOnes) {
    const OPCHANDLE handles[] = {10, 20};
    tessel::Variant values[2];
    values[0] = tessel::Variant(u"text");
    values[1].vt = 0x7FFF;  // no such type: cannot be copied
    TransactionPtr record = CAsyncTransaction::Create(AsyncKind::Write20, 2, handles, values);
    ASSERT_TRUE(record);
    // The source gets a valid type again before its destructor runs; the record was made earlier
    // and keeps the error it noted.
    values[1].vt = VT_EMPTY;
    EXPECT_EQ(record->handles, (std::vector<OPCHANDLE>{10, 20}));
    ASSERT_EQ(record->values.size(), 2u);
    EXPECT_EQ(record->values[0].vt, VT_BSTR);
    // Equal pointers would mean that both variants own one string.
    EXPECT_NE(record->values[0].bstrVal, values[0].bstrVal) << "a deep copy";
    EXPECT_EQ(record->errors[0], S_OK);
    // A value that cannot be copied does not make Create fail. Its error is stored at the item's
    // index, and the item before it stays S_OK.
    EXPECT_TRUE(FAILED(record->errors[1]));
    EXPECT_TRUE(record->IsWrite());
    EXPECT_TRUE(record->IsDa20());

    // A refresh names no items, so a count of 0 with null handles must be accepted.
    TransactionPtr refresh = CAsyncTransaction::Create(AsyncKind::Refresh10, 0, nullptr);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->Count(), 0u);
    EXPECT_FALSE(refresh->IsDa20());
}

}  // namespace
