// Bad-argument sweep over the enumerators the server hands out: the
// IEnumString of browsing and the IEnumOPCItemAttributes of a group.  Next
// with a null array or a missing fetched count, Next and Skip past the end,
// Next of 0, Reset and Clone (null and real).  The connection-point
// enumerators are swept with their containers (cp_sweep.h).  The server
// hands out no IEnumUnknown: CreateGroupEnumerator is not implemented.
#include <gtest/gtest.h>

#include "group_fixture.h"

namespace {

using tessel::ComPtr;
using namespace tessel::test;
using namespace tessel::test::sweep;

// Runs tables of named calls against the two enumerators, each row pairing a lambda with the
// HRESULT it must return. Names and Attributes ask for a new enumerator on every call, so a row
// that skips or reads cannot move the cursor another row starts from; a row that needs several
// steps on one cursor keeps it in a local. The rows use the pointers unchecked, so the tests
// assert first that an enumerator can be had. Memory handed out by Next is freed in the row that
// got it. The last test holds two enumerators, made before and after the group's item is removed.
class EnumSweep : public GroupSweepTest {
  protected:
    // The flat list of the browse space (the simulation driver's hints).
    ComPtr<IEnumString> Names() {
        auto browse = sim.server.As<IOPCBrowseServerAddressSpace>();
        ComPtr<IEnumString> names;
        // The HRESULT is dropped: on failure names stays empty, and the ASSERT_TRUE at the start
        // of the test reports it.
        if (browse) browse->BrowseOPCItemIDs(OPC_FLAT, nullptr, VT_EMPTY, 0, names.put());
        return names;
    }
    ComPtr<IEnumOPCItemAttributes> Attributes() {
        ComPtr<IEnumOPCItemAttributes> rows;
        // The out parameter is typed IUnknown** because the IID selects the enumerator. The cast
        // holds only while the IID names the same interface as rows.
        items->CreateEnumerator(IID_IEnumOPCItemAttributes,
                                reinterpret_cast<IUnknown**>(rows.put()));
        return rows;
    }
};

TEST_F(EnumSweep, BrowseEnumStringAnswersBadArguments) {
    ASSERT_TRUE(Names());
    RunSweep({
        {"Next(null array)",
         [&] {
             ULONG fetched = 3;
             return Names()->Next(1, nullptr, &fetched);
         },
         E_POINTER},
        {"Next(2, no fetched count)",
         [&] {
             // Both slots start null, and CoTaskMemFree accepts null, so a read that delivers
             // fewer than two names still frees correctly without a count.
             LPOLESTR got[2] = {};
             const HRESULT hr = Names()->Next(2, got, nullptr);
             CoTaskMemFree(got[0]);
             CoTaskMemFree(got[1]);
             return hr;
         },
         S_OK},
        {"Next(1, no fetched count)",
         [&] {
             LPOLESTR got = nullptr;
             const HRESULT hr = Names()->Next(1, &got, nullptr);
             CoTaskMemFree(got);
             return hr;
         },
         S_OK},
        {"Next(0)",
         [&] {
             LPOLESTR got = nullptr;
             // Starts at 3 so that the check for 0 proves Next wrote the count; an untouched
             // variable would fail.
             ULONG fetched = 3;
             const HRESULT hr = Names()->Next(0, &got, &fetched);
             EXPECT_EQ(fetched, 0u);
             return hr;
         },
         S_OK},
        {"Skip(past end)", [&] { return Names()->Skip(0xFFFFFFFF); }, S_FALSE},
        {"Next(after end)",
         [&] {
             auto names = Names();
             names->Skip(0xFFFFFFFF);
             // A non-null marker that is no real string. With nothing fetched it may still be
             // there, so got must not be freed in this row.
             LPOLESTR got = reinterpret_cast<LPOLESTR>(1);
             ULONG fetched = 3;
             const HRESULT hr = names->Next(1, &got, &fetched);
             EXPECT_EQ(fetched, 0u);
             return hr;
         },
         S_FALSE},
        {"Next(more than left)",
         [&] {
             auto names = Names();
             // S_FALSE depends on the browse space holding fewer than 100000 names. Only the first
             // fetched slots own strings, which is why the loop stops there.
             std::vector<LPOLESTR> got(100000, nullptr);
             ULONG fetched = 0;
             const HRESULT hr = names->Next(static_cast<ULONG>(got.size()), got.data(), &fetched);
             EXPECT_LT(fetched, got.size());
             for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(got[i]);
             return hr;
         },
         S_FALSE},
        {"Reset(after end)",
         [&] {
             auto names = Names();
             names->Skip(0xFFFFFFFF);
             const HRESULT hr = names->Reset();
             // Reset's own S_OK does not show that the cursor moved. From the end Skip(1) would
             // give S_FALSE, so S_OK here means it is back before a name.
             EXPECT_EQ(HrText(names->Skip(1)), HrText(S_OK));
             return hr;
         },
         S_OK},
        {"Clone(null)", [&] { return Names()->Clone(nullptr); }, E_POINTER},
        {"Clone",
         [&] {
             ComPtr<IEnumString> clone;
             const HRESULT hr = Names()->Clone(clone.put());
             EXPECT_TRUE(clone);
             return hr;
         },
         S_OK},
    });
}

TEST_F(EnumSweep, ItemAttributesAnswersBadArguments) {
    ASSERT_TRUE(Attributes());
    RunSweep({
        {"Next(null array)",
         [&] {
             // The same mistake is E_POINTER for the string enumerator but E_INVALIDARG here; the
             // two tables must not be made alike.
             ULONG fetched = 3;
             return Attributes()->Next(1, nullptr, &fetched);
         },
         E_INVALIDARG},
        {"Next(no fetched count)",
         [&] {
             OPCITEMATTRIBUTES* rows = nullptr;
             const HRESULT hr = Attributes()->Next(1, &rows, nullptr);
             // Next allocates this array itself, unlike IEnumString, where the caller brings the
             // slots. Without a fetched count the number to free is the 1 that was asked for.
             FreeAttributes(rows, 1);
             return hr;
         },
         S_OK},
        {"Next(0)",
         [&] {
             OPCITEMATTRIBUTES* rows = nullptr;
             ULONG fetched = 3;
             const HRESULT hr = Attributes()->Next(0, &rows, &fetched);
             EXPECT_EQ(fetched, 0u);
             FreeAttributes(rows, fetched);
             return hr;
         },
         S_OK},
        {"Next(more than left)",
         [&] {
             OPCITEMATTRIBUTES* rows = nullptr;
             ULONG fetched = 0;
             const HRESULT hr = Attributes()->Next(0xFFFFFFFF, &rows, &fetched);
             // The fixture's group has one item, so a request for 0xFFFFFFFF rows delivers 1 and
             // S_FALSE. Adding an item to the fixture changes this and the Skip(2) row.
             EXPECT_EQ(fetched, 1u);
             FreeAttributes(rows, fetched);
             return hr;
         },
         S_FALSE},
        {"Next(after end)",
         [&] {
             auto rowsEnum = Attributes();
             rowsEnum->Skip(0xFFFFFFFF);
             OPCITEMATTRIBUTES* rows = reinterpret_cast<OPCITEMATTRIBUTES*>(1);
             ULONG fetched = 3;
             const HRESULT hr = rowsEnum->Next(1, &rows, &fetched);
             EXPECT_EQ(fetched, 0u);
             EXPECT_EQ(rows, nullptr);
             return hr;
         },
         S_FALSE},
        {"Skip(past end)", [&] { return Attributes()->Skip(2); }, S_FALSE},
        {"Skip(0)", [&] { return Attributes()->Skip(0); }, S_OK},
        {"Reset", [&] { return Attributes()->Reset(); }, S_OK},
        {"Clone(null)", [&] { return Attributes()->Clone(nullptr); }, E_POINTER},
        {"Clone(at end)",
         [&] {
             auto rowsEnum = Attributes();
             // One step reaches the end of the one-item list. The clone must take over that
             // position: its Skip(1) gives S_FALSE, where a clone starting at the first item would
             // give S_OK.
             rowsEnum->Skip(1);
             ComPtr<IEnumOPCItemAttributes> clone;
             const HRESULT hr = rowsEnum->Clone(clone.put());
             if (clone) {
                 EXPECT_EQ(HrText(clone->Skip(1)), HrText(S_FALSE));
             }
             return hr;
         },
         S_OK},
    });
}

// An enumerator of an empty group, and one whose items went away after it
// was made: codes, no crash.
TEST_F(EnumSweep, ItemAttributesOfEmptyAndEmptiedGroups) {
    // Must be taken while the item is still in the group; after RemoveItems it would be just a
    // second empty enumerator.
    ComPtr<IEnumOPCItemAttributes> before = Attributes();
    ASSERT_EQ(RemoveItems(items.Get(), {live}).hr, S_OK);
    ComPtr<IEnumOPCItemAttributes> empty = Attributes();
    ASSERT_TRUE(before && empty);
    RunSweep({
        {"empty.Next",
         [&] {
             OPCITEMATTRIBUTES* rows = reinterpret_cast<OPCITEMATTRIBUTES*>(1);
             ULONG fetched = 3;
             const HRESULT hr = empty->Next(1, &rows, &fetched);
             EXPECT_EQ(fetched, 0u);
             EXPECT_EQ(rows, nullptr);
             return hr;
         },
         S_FALSE},
        {"empty.Skip", [&] { return empty->Skip(1); }, S_FALSE},
        {"emptied.Next",
         [&] {
             OPCITEMATTRIBUTES* rows = nullptr;
             ULONG fetched = 0;
             // Asking for 2 gives S_FALSE whether the enumerator still delivers the one removed
             // item or nothing, so the row leaves that choice open and frees whatever count came
             // back.
             const HRESULT hr = before->Next(2, &rows, &fetched);
             FreeAttributes(rows, fetched);
             return hr;
         },
         S_FALSE},
    });
}

}  // namespace
