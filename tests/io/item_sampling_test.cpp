// IOPCItemSamplingMgt of the group as a client sees it: the revised rates,
// OPC_E_RATENOTSET before Set and after Clear, the items that cannot buffer,
// and the status of each call.  (The schedules themselves are tested on a
// clock the test moves, in tests/group/update_schedule_test.cpp.)
#include <gtest/gtest.h>

#include "async_test_support.h"
#include "support/item_helpers.h"
#include "support/server_fixture.h"
#include "tessel/opcda3.h"

namespace tessel::test::asyncio {
namespace {

struct SamplingResult {
    HRESULT hr = E_FAIL;
    std::vector<HRESULT> errors;
    std::vector<DWORD> rates;  // revised (Set) or current (Get) rates
    std::vector<BOOL> flags;
};

SamplingResult SetRates(IOPCItemSamplingMgt* m, std::vector<OPCHANDLE> h,
                        std::vector<DWORD> rates) {
    SamplingResult r;
    DWORD* revised = nullptr;
    HRESULT* errors = nullptr;
    const auto n = static_cast<DWORD>(h.size());
    r.hr = m->SetItemSamplingRate(n, h.data(), rates.data(), &revised, &errors);
    if (SUCCEEDED(r.hr)) {
        r.errors.assign(errors, errors + n);
        r.rates.assign(revised, revised + n);
    }
    CoTaskMemFree(revised);
    CoTaskMemFree(errors);
    return r;
}
SamplingResult GetRates(IOPCItemSamplingMgt* m, std::vector<OPCHANDLE> h) {
    SamplingResult r;
    DWORD* rates = nullptr;
    HRESULT* errors = nullptr;
    const auto n = static_cast<DWORD>(h.size());
    r.hr = m->GetItemSamplingRate(n, h.data(), &rates, &errors);
    if (SUCCEEDED(r.hr)) {
        r.errors.assign(errors, errors + n);
        r.rates.assign(rates, rates + n);
    }
    CoTaskMemFree(rates);
    CoTaskMemFree(errors);
    return r;
}
SamplingResult ClearRates(IOPCItemSamplingMgt* m, std::vector<OPCHANDLE> h) {
    SamplingResult r;
    HRESULT* errors = nullptr;
    const auto n = static_cast<DWORD>(h.size());
    r.hr = m->ClearItemSamplingRate(n, h.data(), &errors);
    if (SUCCEEDED(r.hr)) r.errors.assign(errors, errors + n);
    CoTaskMemFree(errors);
    return r;
}
SamplingResult SetBuffers(IOPCItemSamplingMgt* m, std::vector<OPCHANDLE> h,
                          std::vector<BOOL> flags) {
    SamplingResult r;
    HRESULT* errors = nullptr;
    const auto n = static_cast<DWORD>(h.size());
    r.hr = m->SetItemBufferEnable(n, h.data(), flags.data(), &errors);
    if (SUCCEEDED(r.hr)) r.errors.assign(errors, errors + n);
    CoTaskMemFree(errors);
    return r;
}
SamplingResult GetBuffers(IOPCItemSamplingMgt* m, std::vector<OPCHANDLE> h) {
    SamplingResult r;
    BOOL* flags = nullptr;
    HRESULT* errors = nullptr;
    const auto n = static_cast<DWORD>(h.size());
    r.hr = m->GetItemBufferEnable(n, h.data(), &flags, &errors);
    if (SUCCEEDED(r.hr)) {
        r.errors.assign(errors, errors + n);
        r.flags.assign(flags, flags + n);
    }
    CoTaskMemFree(flags);
    CoTaskMemFree(errors);
    return r;
}

class ItemSamplingTest : public ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        if (!HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
        sim = SimServer::Start();
        ASSERT_TRUE(sim) << sim.error;
        group = sim.AddGroup(FALSE, 500);
        added = AddItems(group.Get(), {{u"R1"}, {u"R100{4}"}, {u"@SystemVariable@ReadTime"}});
        ASSERT_EQ(added.hr, S_OK);
        mgt = group.As<IOPCItemSamplingMgt>();
        ASSERT_TRUE(mgt);
    }
    void TearDown() override {
        mgt.Reset();
        group.Reset();
        sim = SimServer{};
        ComTest::TearDown();
    }
    SimServer sim;
    ComPtr<IOPCItemMgt> group;
    AddedItems added;
    ComPtr<IOPCItemSamplingMgt> mgt;
    static constexpr OPCHANDLE kUnknown = 0xBAD;
};

TEST_F(ItemSamplingTest, SetRevisesGetAndClearFollowTheItemsOwnRate) {
    const OPCHANDLE r1 = added.handles[0], array = added.handles[1], sysvar = added.handles[2];
    auto r = GetRates(mgt.Get(), {r1, array, sysvar, kUnknown});
    EXPECT_EQ(r.hr, S_FALSE);
    const HRESULT before[] = {OPC_E_RATENOTSET, OPC_E_RATENOTSET, OPC_E_RATENOTSET,
                              OPC_E_INVALIDHANDLE};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.errors[i], before[i]) << i;

    struct Case {
        DWORD requested;
        HRESULT hr;
        DWORD revised;
    };
    const Case cases[] = {
        {0, OPC_S_UNSUPPORTEDRATE, 10},
        {5, OPC_S_UNSUPPORTEDRATE, 10},
        {10, S_OK, 10},
        {250, S_OK, 250},
        {86400000, S_OK, 86400000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        r = SetRates(mgt.Get(), {r1, array}, {c.requested, c.requested});
        EXPECT_EQ(r.hr, S_OK) << "a revised rate is no failure";
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(r.errors[i], c.hr);
            EXPECT_EQ(r.rates[i], c.revised);
        }
        r = GetRates(mgt.Get(), {r1});
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.rates.at(0), c.revised);
    }
    // A system variable follows the update rate: revised to it, nothing
    // stored.  An unknown handle fails the call.
    r = SetRates(mgt.Get(), {sysvar, kUnknown}, {100, 100});
    EXPECT_EQ(r.hr, S_FALSE);
    EXPECT_EQ(r.errors[0], OPC_S_UNSUPPORTEDRATE);
    EXPECT_EQ(r.rates[0], 500u);
    EXPECT_EQ(r.errors[1], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(GetRates(mgt.Get(), {sysvar}).errors.at(0), OPC_E_RATENOTSET);

    // Clear: once S_OK, then OPC_E_RATENOTSET.
    r = ClearRates(mgt.Get(), {r1, sysvar, kUnknown});
    EXPECT_EQ(r.hr, S_FALSE);
    EXPECT_EQ(r.errors[0], S_OK);
    EXPECT_EQ(r.errors[1], OPC_E_RATENOTSET);
    EXPECT_EQ(r.errors[2], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(ClearRates(mgt.Get(), {r1}).errors.at(0), OPC_E_RATENOTSET);
    EXPECT_EQ(GetRates(mgt.Get(), {r1}).errors.at(0), OPC_E_RATENOTSET);
    EXPECT_EQ(GetRates(mgt.Get(), {array}).rates.at(0), 86400000u)
        << "the other item keeps its own";
}

TEST_F(ItemSamplingTest, OnlyScalarDriverItemsBuffer) {
    const OPCHANDLE r1 = added.handles[0], array = added.handles[1], sysvar = added.handles[2];
    auto r = GetBuffers(mgt.Get(), {r1, array, sysvar});
    EXPECT_EQ(r.hr, S_OK);
    for (BOOL flag : r.flags) EXPECT_EQ(flag, FALSE);

    r = SetBuffers(mgt.Get(), {r1, array, sysvar, kUnknown}, {TRUE, TRUE, TRUE, TRUE});
    EXPECT_EQ(r.hr, S_FALSE);
    const HRESULT expected[] = {S_OK, OPC_E_NOBUFFERING, OPC_E_NOBUFFERING, OPC_E_INVALIDHANDLE};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.errors[i], expected[i]) << i;
    r = GetBuffers(mgt.Get(), {r1, array, sysvar});
    EXPECT_EQ(r.flags, (std::vector<BOOL>{TRUE, FALSE, FALSE}));

    // Any nonzero BOOL enables; FALSE disables; the same flag twice is fine.
    EXPECT_EQ(SetBuffers(mgt.Get(), {r1, r1}, {FALSE, FALSE}).hr, S_OK);
    EXPECT_EQ(GetBuffers(mgt.Get(), {r1}).flags.at(0), FALSE);
    EXPECT_EQ(SetBuffers(mgt.Get(), {r1}, {-1}).hr, S_OK);
    EXPECT_EQ(GetBuffers(mgt.Get(), {r1}).flags.at(0), TRUE);
    // Removing the item with buffering on leaves the group sound.
    HRESULT* errors = nullptr;
    OPCHANDLE h = r1;
    ASSERT_EQ(group->RemoveItems(1, &h, &errors), S_OK);
    CoTaskMemFree(errors);
    EXPECT_EQ(GetBuffers(mgt.Get(), {r1}).errors.at(0), OPC_E_INVALIDHANDLE);
}

}  // namespace
}  // namespace tessel::test::asyncio
