// The server's side of the driver part, on a COpcServer made in this
// process: a loaded driver reaches every registered group (and only those),
// new groups get it, unloading takes it back; server events reach the
// IServerEvents sinks, also when a sink lets the server go.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "server/opc_server.h"
#include "support/opc_helpers.h"
#include "support/server_fixture.h"
#include "tessel/toolkit/object.h"

namespace {

using tessel::ComPtr;
using tessel::test::AddGroup;

// The smallest driver LoadDriverObject accepts: IDriver and IDispatch, no
// items, always connected.
class FakeDriver final : public tessel::ComObject<FakeDriver, IDriver, IDispatch> {
  public:
    // IDriver
    HRESULT STDMETHODCALLTYPE GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) override {
        if (pbstrName) *pbstrName = SysAllocString(u"Fake");
        if (pbstrInfo) *pbstrInfo = SysAllocString(u"1.0");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsConnected(LONG* plConnected) override {
        *plConnected = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Connect(LONG) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetItemIDs(VARIANT*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveItem(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CompareItems(DWORD, DWORD, SHORT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CanJoinBlock(DWORD, DWORD, LONG*, SHORT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Read(DWORD, DWORD, VARIANT*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Write(DWORD, DWORD, VARIANT*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetItemType(DWORD, VARTYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddItem(BSTR, VARTYPE*, DWORD*, WORD) override { return E_FAIL; }
    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
};

// An IServerEvents sink that records events and can hold the server (to
// release its last reference from inside OnServerEvent).
class HoldingEventSink final : public tessel::ComObject<HoldingEventSink, IServerEvents> {
  public:
    HRESULT STDMETHODCALLTYPE OnServerEvent(LONG lCode, LPCWSTR szText) override {
        codes.push_back(lCode);
        texts.emplace_back(szText ? szText : u"");
        held.Reset();
        return S_OK;
    }
    std::vector<LONG> codes;
    std::vector<std::u16string> texts;
    ComPtr<COpcServer> held;
};

class ServerDriverTest : public tessel::test::ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        server = tessel::MakeComObject<COpcServer>();
        ASSERT_TRUE(server);
    }
    void TearDown() override {
        server.Reset();
        ComTest::TearDown();
    }

    // The group object behind a client's interface (same process here).
    static COpcGroup* Group(const tessel::test::AddedGroup& added) {
        return static_cast<COpcGroup*>(added.group.Get());
    }

    ComPtr<COpcServer> server;
};

TEST_F(ServerDriverTest, LoadedDriverReachesRegisteredGroupsOnly) {
    auto registered = AddGroup(server.Get(), u"Registered");
    auto removed = AddGroup(server.Get(), u"Removed");
    ASSERT_EQ(registered.hr, S_OK);
    ASSERT_EQ(removed.hr, S_OK);
    ASSERT_EQ(server->RemoveGroup(removed.hServerGroup, FALSE), S_OK);

    ComPtr<FakeDriver> driver = tessel::MakeComObject<FakeDriver>();
    ASSERT_TRUE(driver);
    const ULONG baseline = driver->GetRefCount();
    ASSERT_EQ(server->Driver().LoadDriverObject(driver->GetUnknown()), S_OK);
    EXPECT_EQ(server->GetServerState(), static_cast<DWORD>(OPC_STATUS_SUSPENDED));
    EXPECT_TRUE(Group(registered)->IsDriverAttached());
    EXPECT_FALSE(Group(removed)->IsDriverAttached()) << "a removed group gets no driver";

    // A group created while the driver is loaded gets it at once.
    auto later = AddGroup(server.Get(), u"Later");
    ASSERT_EQ(later.hr, S_OK);
    EXPECT_TRUE(Group(later)->IsDriverAttached());

    ASSERT_EQ(server->Driver().UnloadDriver(0), S_OK);
    EXPECT_EQ(server->GetServerState(), static_cast<DWORD>(OPC_STATUS_NOCONFIG));
    EXPECT_FALSE(Group(registered)->IsDriverAttached());
    EXPECT_FALSE(Group(later)->IsDriverAttached());
    EXPECT_EQ(driver->GetRefCount(), baseline) << "no group keeps the driver";
}

TEST_F(ServerDriverTest, ForcedRemovalAndServerEndReleaseTheDriver) {
    ComPtr<FakeDriver> driver = tessel::MakeComObject<FakeDriver>();
    const ULONG baseline = driver->GetRefCount();
    ASSERT_EQ(server->Driver().LoadDriverObject(driver->GetUnknown()), S_OK);
    auto forced = AddGroup(server.Get(), u"Forced");
    auto kept = AddGroup(server.Get(), u"Kept");
    ASSERT_EQ(forced.hr, S_OK);
    ASSERT_EQ(kept.hr, S_OK);
    ASSERT_EQ(server->RemoveGroup(forced.hServerGroup, TRUE), S_OK);
    EXPECT_FALSE(Group(forced)->IsDriverAttached());

    // The client still holds `kept`; the server's end shuts it down.
    server.Reset();
    EXPECT_FALSE(Group(kept)->IsDriverAttached());
    EXPECT_EQ(driver->GetRefCount(), baseline);
}

TEST_F(ServerDriverTest, ServerEventsReachEverySink) {
    auto container = server.As<IConnectionPointContainer>();
    ASSERT_TRUE(container);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IServerEvents, point.put()), S_OK);
    ComPtr<HoldingEventSink> first = tessel::MakeComObject<HoldingEventSink>();
    ComPtr<HoldingEventSink> second = tessel::MakeComObject<HoldingEventSink>();
    DWORD cookie1 = 0;
    DWORD cookie2 = 0;
    ASSERT_EQ(point->Advise(first->GetUnknown(), &cookie1), S_OK);
    ASSERT_EQ(point->Advise(second->GetUnknown(), &cookie2), S_OK);

    server->FireServerEvent(7, u"Failed to connect driver!");
    ASSERT_EQ(first->codes.size(), 1u);
    ASSERT_EQ(second->codes.size(), 1u);
    EXPECT_EQ(first->codes[0], 7);
    EXPECT_EQ(second->texts[0], u"Failed to connect driver!");

    // A sink holding the last reference lets the server go from inside the
    // event; the other sink still gets it, and nothing touches the freed
    // server.
    point.Reset();
    container.Reset();
    COpcServer* raw = server.Get();
    first->held = std::move(server);
    raw->FireServerEvent(0, u"last");
    EXPECT_FALSE(first->held);
    EXPECT_EQ(first->codes.size(), 2u);
    EXPECT_EQ(second->codes.size(), 2u);
}

}  // namespace
