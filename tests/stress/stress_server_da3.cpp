// The OPC DA 3.0 server-object calls of the stress load
// (stress_server_da3.h).
#include "stress_server_da3.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "stress_da3.h"
#include "support/da3_helpers.h"

namespace tessel::stress {

namespace {

using tessel::test::BrowseOptions;
using tessel::test::BrowsePage;
using tessel::test::BrowseResult;

// Item IDs for the group-less calls: every bank, a read-only sine, an
// array, a setting-dependent register, one the driver refuses and one no
// bank has.
const char16_t* const kIds[] = {u"R1", u"L2",  u"F1",      u"D1", u"B1", u"S1",
                                u"C2", u"W10", u"R100{4}", u"X1", u"Q1", u"nope/none"};

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// Element name filters with what a matching name looks like.
struct NameFilter {
    // Goes to the server as the name filter, while matches applies the same rule on the client to
    // each name that comes back.
    const char16_t* pattern;
    bool (*matches)(const std::u16string& name);
};
// The lambdas capture nothing, so they convert to plain function pointers. For "[RL]#" the match
// is exact in length: R1 passes, R10 does not.
const NameFilter kFilters[] = {
    {u"", [](const std::u16string&) { return true; }},
    {u"R*", [](const std::u16string& n) { return !n.empty() && n[0] == u'R'; }},
    {u"*1", [](const std::u16string& n) { return !n.empty() && n.back() == u'1'; }},
    {u"[RL]#",
     [](const std::u16string& n) {
         return n.size() == 2 && (n[0] == u'R' || n[0] == u'L') && IsDigit(n[1]);
     }},
};

// The checks every page must pass.
void CheckPage(const BrowseResult& page, DWORD maxElements, const BrowseOptions& options,
               const NameFilter& filter) {
    // maxElements must be at least 1 here. A browse made with 0, which sets no limit, would fail
    // this check on its first element.
    EXPECT_LE(page.elements.size(), maxElements) << "Browse page over its limit";
    EXPECT_EQ(page.more, FALSE) << "continuation points are supported";
    for (const auto& e : page.elements) {
        EXPECT_FALSE(e.name.empty()) << "browse element without a name";
        // Tests single bits, not the whole flags value, because an element can have children and
        // be an item at once.
        if (options.filter == OPC_BROWSE_FILTER_BRANCHES) {
            EXPECT_NE(e.flags & OPC_BROWSE_HASCHILDREN, 0u) << "BRANCHES gave a leaf";
        }
        if (options.filter == OPC_BROWSE_FILTER_ITEMS) {
            EXPECT_NE(e.flags & OPC_BROWSE_ISITEM, 0u) << "ITEMS gave a branch";
        }
        EXPECT_TRUE(filter.matches(e.name)) << "name filter passed an element";
        if ((e.flags & OPC_BROWSE_ISITEM) == 0) {
            EXPECT_TRUE(e.properties.properties.empty());
        }
        // Without values the property entries may still be there, but each must carry an empty
        // VARIANT.
        if (!options.values) {
            for (const auto& p : e.properties.properties) EXPECT_EQ(p.value.vt, VT_EMPTY);
        }
    }
}

// More pending browses than the server keeps, all left unused: the oldest
// of them must be gone then (and, on the way, every other worker's pending
// browse is pushed out too).
void EvictContinuations(IOPCBrowse* browse, const std::u16string& driver, StressCounters& counters,
                        const StepFn& step) {
    // Each turn starts from an empty cp and so opens a new browse instead of continuing the last
    // one. The points are kept in the order they were made, which makes the front one the first to
    // be pushed out. Browses of other workers in between can only push it out sooner.
    std::vector<std::u16string> points;
    const DWORD n = TESSEL_BROWSE_CONTINUATIONS + 6;
    for (DWORD i = 0; i < n; ++i) {
        std::u16string cp;
        step("Browse: one more pending browse");
        counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
        // The driver branch holds two branches: a page of one leaves a
        // continuation point (none while the driver is being replaced).
        const BrowseResult page = BrowsePage(browse, driver.c_str(), cp, 1);
        if (page.hr == S_OK && !cp.empty()) points.push_back(cp);
    }
    counters.browseAbandoned.fetch_add(points.size(), std::memory_order_relaxed);
    // If some page left no point, fewer browses are pending than planned and the first may rightly
    // still be held, so its refusal cannot be demanded. The abandoned ones are counted before this
    // return because they stay unused either way.
    if (points.size() != n) return;
    std::u16string oldest = points.front();
    step("Browse: evicted continuation point");
    counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
    const BrowseResult gone = BrowsePage(browse, driver.c_str(), oldest, 1);
    EXPECT_EQ(gone.hr, OPC_E_INVALIDCONTINUATIONPOINT) << "a pending browse beyond the limit kept";
    if (gone.hr == OPC_E_INVALIDCONTINUATIONPOINT) counters.continuationsRefused.fetch_add(1);
}

// A paged browse of the root, the driver branch or one of its two lists.
void PagedBrowse(IOPCBrowse* browse, std::mt19937& rng, StressCounters& counters,
                 const StepFn& step) {
    // cp goes in as the point to continue from and comes back as the next one, empty when nothing
    // is left. The root call sets no page limit, so it must come back empty.
    std::u16string cp;
    step("Browse: root");
    counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
    const BrowseResult root = BrowsePage(browse, u"", cp, 0);
    EXPECT_EQ(root.hr, S_OK);
    EXPECT_TRUE(cp.empty());
    // The driver's item ID is taken from the root's only element, and the branch paths below are
    // built on it, so nothing can go on without it.
    if (root.elements.size() != 1 || !root.elements[0].itemId) {
        ADD_FAILURE() << "the root holds " << root.elements.size() << " elements";
        return;
    }
    const std::u16string driver = *root.elements[0].itemId;
    // About one call in twelve fills the server's table instead of walking a branch.
    if (rng() % 12 == 0) {
        EvictContinuations(browse, driver, counters, step);
        return;
    }
    const std::u16string branches[] = {driver, driver + u"/Hints", driver + u"/Used"};
    const std::u16string branch = branches[rng() % 3];

    BrowseOptions options;
    const OPCBROWSEFILTER kinds[] = {OPC_BROWSE_FILTER_ALL, OPC_BROWSE_FILTER_BRANCHES,
                                     OPC_BROWSE_FILTER_ITEMS};
    options.filter = kinds[rng() % 3];
    const NameFilter& filter = kFilters[rng() % std::size(kFilters)];
    options.pattern = filter.pattern;
    options.all = rng() % 4 == 0 ? TRUE : FALSE;
    options.values = rng() % 2 == 0 ? TRUE : FALSE;
    // Explicit property ids are asked for only when options.all is off, in about half of those
    // browses.
    if (!options.all && rng() % 2 == 0) options.propertyIds = {OPC_PROPERTY_DATATYPE, 8, 9999};
    // Gives 1 to 4 and never 0, which would lift the limit that CheckPage holds each page to.
    const DWORD pageSize = 1 + rng() % 4;

    // Uses a string of its own, from bogus-0 to bogus-9, so cp is still empty afterwards and the
    // loop below starts with a first page.
    if (rng() % 6 == 0) {
        // Made up by the client: refused, and the string left as it was.
        std::u16string bogus =
            u"bogus-" + std::u16string(1, static_cast<char16_t>(u'0' + rng() % 10));
        const std::u16string before = bogus;
        step("Browse: bogus continuation point");
        counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
        const BrowseResult refused = BrowsePage(browse, branch.c_str(), bogus, pageSize, options);
        EXPECT_EQ(refused.hr, OPC_E_INVALIDCONTINUATIONPOINT);
        EXPECT_EQ(bogus, before);
        EXPECT_TRUE(refused.elements.empty());
        if (refused.hr == OPC_E_INVALIDCONTINUATIONPOINT)
            counters.continuationsRefused.fetch_add(1);
    }
    // The bound ends the walk even if the server keeps handing out points; with a page size of 1
    // it covers at most 30 elements.
    for (int pages = 0; pages < 30; ++pages) {
        const bool bFirst = pages == 0;
        // Keeps the point this page is asked with, because the call replaces cp and the repeat in
        // case 1 needs the old one.
        const std::u16string used = cp;
        step(bFirst ? "Browse: first page" : "Browse: next page");
        counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
        const BrowseResult page = BrowsePage(browse, branch.c_str(), cp, pageSize, options);
        if (bFirst && page.hr == OPC_E_UNKNOWNITEMID) return;  // the driver was being replaced
        // Losing the point is acceptable only on a later page. The first page sends none, so the
        // same error there falls through to the S_OK check and fails.
        if (!bFirst && page.hr == OPC_E_INVALIDCONTINUATIONPOINT) {
            // Other workers' browses pushed ours out of the server's table.
            counters.continuationsLost.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        EXPECT_EQ(page.hr, S_OK) << "Browse page " << pages;
        if (page.hr != S_OK) return;
        counters.browsePages.fetch_add(1, std::memory_order_relaxed);
        CheckPage(page, pageSize, options, filter);
        if (cp.empty()) return;
        // Half the draws just go on to the next page. The extra browses in cases 1 to 3 work on
        // copies of the point, so cp still leads to the next page after them.
        switch (rng() % 8) {
            case 0:
                counters.browseAbandoned.fetch_add(1, std::memory_order_relaxed);
                return;  // left in the server's table
            case 1:
                // On the first page the used point is empty, and sending it again would open a new
                // browse instead of repeating a page.
                if (!bFirst) {
                    // The same continuation point again: the same page, or
                    // refused when that page was the last one.
                    std::u16string again = used;
                    step("Browse: repeated page");
                    counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
                    const BrowseResult repeat =
                        BrowsePage(browse, branch.c_str(), again, pageSize, options);
                    EXPECT_TRUE(repeat.hr == S_OK || repeat.hr == OPC_E_INVALIDCONTINUATIONPOINT)
                        << std::hex << repeat.hr;
                    if (repeat.hr == S_OK) {
                        EXPECT_EQ(repeat.Names(), page.Names());
                    }
                }
                break;
            case 2: {
                // Another name filter than the browse was made with.
                BrowseOptions other = options;
                // No entry of kFilters has this pattern, so it differs from the browse's own
                // filter whichever was drawn.
                other.pattern = u"Z*";
                std::u16string mismatched = cp;
                step("Browse: mismatched continuation point");
                counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
                const BrowseResult refused =
                    BrowsePage(browse, branch.c_str(), mismatched, pageSize, other);
                EXPECT_EQ(refused.hr, OPC_E_INVALIDCONTINUATIONPOINT);
                EXPECT_EQ(mismatched, cp);
                if (refused.hr == OPC_E_INVALIDCONTINUATIONPOINT)
                    counters.continuationsRefused.fetch_add(1);
                break;
            }
            // Twenty nines exceed the largest unsigned 64-bit number, 18446744073709551615, so a
            // server that reads a number from the end of the point meets an overflow. If it
            // answers with a page all the same, that page has to pass the usual checks.
            case 3: {
                // A continuation point the server never made from one it did:
                // a page within the limits, or refused.
                std::u16string tampered = cp + u"99999999999999999999";
                step("Browse: tampered continuation point");
                counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
                const BrowseResult odd =
                    BrowsePage(browse, branch.c_str(), tampered, pageSize, options);
                EXPECT_TRUE(odd.hr == S_OK || odd.hr == OPC_E_INVALIDCONTINUATIONPOINT)
                    << std::hex << odd.hr;
                if (odd.hr == S_OK) CheckPage(odd, pageSize, options, filter);
                break;
            }
            default:
                break;
        }
    }
}

// Asks for one to four item IDs drawn with repetition, so the same ID can occur twice and each
// occurrence needs its own answer at its own position.
void Properties(IOPCBrowse* browse, std::mt19937& rng, StressCounters& counters,
                const StepFn& step) {
    std::vector<const char16_t*> ids;
    for (unsigned n = 1 + rng() % 4; n > 0; --n) ids.push_back(kIds[rng() % std::size(kIds)]);
    const std::vector<DWORD> lists[] = {
        {},
        {OPC_PROPERTY_DATATYPE, OPC_PROPERTY_VALUE, OPC_PROPERTY_QUALITY, OPC_PROPERTY_TIMESTAMP},
        {OPC_PROPERTY_VALUE, OPC_PROPERTY_EU_TYPE, OPC_PROPERTY_EU_INFO, 9999,
         OPC_PROPERTY_HIGH_EU},
    };
    const std::vector<DWORD>& asked = lists[rng() % 3];
    const BOOL bValues = rng() % 2 == 0 ? TRUE : FALSE;
    step("GetProperties");
    counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
    const auto result = tessel::test::GetProperties(browse, ids, bValues, asked);
    // S_FALSE is a normal answer, as the drawn IDs include some that fail.
    EXPECT_TRUE(result.hr == S_OK || result.hr == S_FALSE) << std::hex << result.hr;
    if (FAILED(result.hr)) return;
    // A failed ASSERT returns from this function only, which keeps the loop from pairing answers
    // with the wrong IDs; the worker itself goes on.
    ASSERT_EQ(result.items.size(), ids.size()) << "one answer per item ID";
    for (const auto& item : result.items) {
        if (result.hr == S_OK) {
            EXPECT_EQ(item.hr, S_OK) << "GetProperties S_OK with a fault";
        }
        // An item result of S_FALSE does not count as FAILED, so such an item still has its
        // property list checked below.
        if (FAILED(item.hr)) {
            EXPECT_TRUE(item.properties.empty()) << "an unknown item with properties";
            continue;
        }
        // With an empty request list there are no ids to compare the count and order against.
        if (asked.empty()) continue;
        EXPECT_EQ(item.properties.size(), asked.size()) << "one entry per requested property";
        // Bounded by both sizes because the EXPECT above reports a difference in length but does
        // not stop.
        for (std::size_t k = 0; k < item.properties.size() && k < asked.size(); ++k) {
            EXPECT_EQ(item.properties[k].id, asked[k]) << "properties in the requested order";
            if (!bValues) {
                EXPECT_EQ(item.properties[k].value.vt, VT_EMPTY);
            }
        }
    }
}

// Reads or writes one to five drawn items by ID without any group, with even odds. The ages,
// entries, values and errors are all matched to ids by index.
void ItemIo(IOPCServer* server, std::mt19937& rng, StressCounters& counters, const StepFn& step) {
    ComPtr<IOPCItemIO> io;
    if (FAILED(server->QueryInterface(IID_IOPCItemIO, io.put_void()))) {
        ADD_FAILURE() << "server without IOPCItemIO";
        return;
    }
    std::vector<const char16_t*> ids;
    for (unsigned n = 1 + rng() % 5; n > 0; --n) ids.push_back(kIds[rng() % std::size(kIds)]);
    counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
    if (rng() % 2 == 0) {
        step("IOPCItemIO::Read");
        const std::vector<DWORD> ages = MaxAges(rng, ids.size());
        FILETIME start{};
        // Taken before the call, as YoungEnough measures ages from it. With a MaxAge of 5, a value
        // stamped 4 ms before start is fine; had start been taken 10 ms later, the same value
        // would seem 14 ms old and fail.
        CoFileTimeNow(&start);
        const auto read = tessel::test::ItemRead(io.Get(), ids, ages);
        EXPECT_TRUE(read.hr == S_OK || read.hr == S_FALSE) << std::hex << read.hr;
        if (FAILED(read.hr)) return;
        ASSERT_EQ(read.entries.size(), ids.size());
        bool bAnyFailed = false;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto& e = read.entries[i];
            if (SUCCEEDED(e.error)) {
                // Only good values are held to the MaxAge; another quality may come with an older
                // timestamp.
                if ((e.quality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD) {
                    EXPECT_TRUE(YoungEnough(e.timestamp, ages[i], start))
                        << "IOPCItemIO::Read(MaxAge " << ages[i] << ") gave an older value";
                }
                continue;
            }
            bAnyFailed = true;
            EXPECT_EQ(e.value.vt, VT_EMPTY) << "a failed IOPCItemIO::Read entry with a value";
            EXPECT_EQ(e.quality & OPC_QUALITY_MASK, OPC_QUALITY_BAD);
        }
        // Holds in both directions: S_FALSE needs at least one failed entry, and one failed entry
        // rules out S_OK.
        EXPECT_EQ(read.hr, bAnyFailed ? S_FALSE : S_OK);
        return;
    }
    const std::vector<OPCITEMVQT> vqts = Vqts(rng, ids.size(), static_cast<LONG>(rng() % 100));
    step("IOPCItemIO::WriteVQT");
    const auto write = tessel::test::ItemWrite(io.Get(), ids, vqts);
    EXPECT_TRUE(write.hr == S_OK || write.hr == S_FALSE) << std::hex << write.hr;
    if (FAILED(write.hr)) return;
    ASSERT_EQ(write.errors.size(), ids.size());
    bool bAnyFailed = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Recorded before the continue below, so that failures of every kind, the unsupported ones
        // included, count towards the overall result checked at the end.
        bAnyFailed = bAnyFailed || FAILED(write.errors[i]);
        if (write.errors[i] != OPC_E_NOTSUPPORTED) continue;
        // A refusal as unsupported is legitimate only if the entry carried a quality or a
        // timestamp. Entry errors of other kinds are accepted here without a check of their own.
        EXPECT_TRUE(vqts[i].bQualitySpecified || vqts[i].bTimeStampSpecified)
            << "IOPCItemIO::WriteVQT of a value only refused as unsupported";
        counters.vqtRefused.fetch_add(1, std::memory_order_relaxed);
    }
    EXPECT_EQ(write.hr, bAnyFailed ? S_FALSE : S_OK);
}

}  // namespace

// Makes one kind of call each time: a paged browse or a property query with a chance of one in
// four each, item reads and writes in the other half. IOPCBrowse is fetched before the draw, so a
// server without it fails whichever kind would have come up. The ComPtr holds the interface while
// the helpers use the raw pointer.
void OperateServerDa3(IOPCServer* server, std::mt19937& rng, StressCounters& counters,
                      const StepFn& step) {
    ComPtr<IOPCBrowse> browse;
    if (FAILED(server->QueryInterface(IID_IOPCBrowse, browse.put_void()))) {
        ADD_FAILURE() << "server without IOPCBrowse";
        return;
    }
    switch (rng() % 4) {
        case 0:
            PagedBrowse(browse.Get(), rng, counters, step);
            break;
        case 1:
            Properties(browse.Get(), rng, counters, step);
            break;
        default:
            ItemIo(server, rng, counters, step);
            break;
    }
}

}  // namespace tessel::stress
