// The server's connection points as a client sees them: cookies and their
// reuse, the refusal codes, events delivered outside the object's lock, and
// no ShutdownRequest ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/server_fixture.h"
#include "tessel/com.h"
#include "tessel/opcda.h"
#include "tessel/server.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/sync.h"

namespace {

using tessel::ComPtr;

// Records the events it gets; `onEvent` runs inside OnServerEvent.
class EventSink final : public tessel::ComObject<EventSink, IServerEvents> {
  public:
    HRESULT STDMETHODCALLTYPE OnServerEvent(LONG lCode, LPCWSTR szText) override {
        {
            std::lock_guard lock(m_mutex);
            m_codes.push_back(lCode);
            m_texts.emplace_back(szText ? szText : u"");
        }
        if (onEvent) onEvent();
        return failWith;
    }
    std::vector<std::u16string> Texts() {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    std::vector<LONG> Codes() {
        std::lock_guard lock(m_mutex);
        return m_codes;
    }
    std::function<void()> onEvent;
    HRESULT failWith = S_OK;

  private:
    // Guards m_codes and m_texts.
    std::mutex m_mutex;
    std::vector<LONG> m_codes;
    std::vector<std::u16string> m_texts;
};

class ShutdownSink final : public tessel::ComObject<ShutdownSink, IOPCShutdown> {
  public:
    HRESULT STDMETHODCALLTYPE ShutdownRequest(LPCWSTR) override {
        ++requests;
        return S_OK;
    }
    std::atomic<int> requests{0};
};

// Answers every QueryInterface with one fixed failure.
class RefusingSink final : public IUnknown {
  public:
    explicit RefusingSink(HRESULT hr) : m_hr(hr) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return m_hr;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

  private:
    HRESULT m_hr;
};

template <class Cond>
bool WaitUntil(Cond cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        tessel::Sleep(2);
    }
    return true;
}

class ServerPointsTest : public tessel::test::ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        server = tessel::test::NewServer();
        ASSERT_TRUE(server);
        container = server.As<IConnectionPointContainer>();
        ASSERT_TRUE(container);
    }
    void TearDown() override {
        container.Reset();
        server.Reset();
        ComTest::TearDown();
    }
    ComPtr<IConnectionPoint> Point(REFIID iid) {
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(container->FindConnectionPoint(iid, point.put()), S_OK);
        return point;
    }

    ComPtr<IOPCServer> server;
    ComPtr<IConnectionPointContainer> container;
};

TEST_F(ServerPointsTest, TheTwoPointsComeInOrder) {
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.put()), S_OK);
    IConnectionPoint* got[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(points->Next(3, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    IID first{}, second{};
    got[0]->GetConnectionInterface(&first);
    got[1]->GetConnectionInterface(&second);
    EXPECT_EQ(first, IID_IOPCShutdown);
    EXPECT_EQ(second, IID_IServerEvents);
    got[0]->Release();
    got[1]->Release();
    EXPECT_EQ(container->EnumConnectionPoints(nullptr), E_POINTER);
    EXPECT_EQ(container->FindConnectionPoint(IID_IServerEvents, nullptr), E_POINTER);
}

TEST_F(ServerPointsTest, CookiesCountFromOneAndAreReused) {
    for (const IID* iid : {&IID_IOPCShutdown, &IID_IServerEvents}) {
        auto point = Point(*iid);
        ASSERT_TRUE(point);
        std::vector<ComPtr<IUnknown>> sinks;
        for (int i = 0; i < 6; ++i) {
            if (*iid == IID_IOPCShutdown)
                sinks.emplace_back(tessel::MakeComObject<ShutdownSink>()->GetUnknown());
            else
                sinks.emplace_back(tessel::MakeComObject<EventSink>()->GetUnknown());
        }
        // Five sinks: cookies 1..5 (the list grows past its first 4 slots).
        for (DWORD expected = 1; expected <= 5; ++expected) {
            DWORD cookie = 0;
            ASSERT_EQ(point->Advise(sinks[expected - 1].Get(), &cookie), S_OK);
            EXPECT_EQ(cookie, expected);
        }
        ASSERT_EQ(point->Unadvise(1), S_OK);
        ASSERT_EQ(point->Unadvise(4), S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sinks[5].Get(), &cookie), S_OK);
        EXPECT_EQ(cookie, 1u);  // the first free slot
        ASSERT_EQ(point->Advise(sinks[0].Get(), &cookie), S_OK);
        EXPECT_EQ(cookie, 4u);

        // EnumConnections lists the current sinks with their cookies.
        ComPtr<IEnumConnections> connections;
        ASSERT_EQ(point->EnumConnections(connections.put()), S_OK);
        CONNECTDATA data[8] = {};
        ULONG fetched = 0;
        EXPECT_EQ(connections->Next(8, data, &fetched), S_FALSE);
        EXPECT_EQ(fetched, 5u);
        std::vector<DWORD> cookies;
        for (ULONG i = 0; i < fetched; ++i) {
            cookies.push_back(data[i].dwCookie);
            data[i].pUnk->Release();
        }
        std::sort(cookies.begin(), cookies.end());
        EXPECT_EQ(cookies, (std::vector<DWORD>{1, 2, 3, 4, 5}));

        EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);
        EXPECT_EQ(point->Unadvise(9), CONNECT_E_NOCONNECTION);
        ASSERT_EQ(point->Unadvise(2), S_OK);
        EXPECT_EQ(point->Unadvise(2), CONNECT_E_NOCONNECTION);
        for (DWORD c : {1u, 3u, 4u, 5u}) EXPECT_EQ(point->Unadvise(c), S_OK);
    }
}

TEST_F(ServerPointsTest, AdviseRefusals) {
    auto point = Point(IID_IServerEvents);
    DWORD cookie = 77;
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(cookie, 0u);
    auto sink = tessel::MakeComObject<EventSink>();
    EXPECT_EQ(point->Advise(sink->GetUnknown(), nullptr), E_POINTER);
    // A sink of the other interface cannot connect.
    auto shutdown = tessel::MakeComObject<ShutdownSink>();
    cookie = 77;
    EXPECT_EQ(point->Advise(shutdown->GetUnknown(), &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    // Any other failure of the sink's QueryInterface is passed on unchanged.
    RefusingSink noInterface(E_NOINTERFACE);
    RefusingSink broken(E_UNEXPECTED);
    EXPECT_EQ(point->Advise(&noInterface, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(point->Advise(&broken, &cookie), E_UNEXPECTED);
    EXPECT_EQ(cookie, 0u);
}

// ConnectDriver(TRUE) without a driver: the connect thread tells every
// sink once.
TEST_F(ServerPointsTest, ConnectWithoutDriverTellsEverySinkOnce) {
    auto point = Point(IID_IServerEvents);
    std::vector<ComPtr<EventSink>> sinks;
    for (int i = 0; i < 3; ++i) {
        sinks.push_back(tessel::MakeComObject<EventSink>());
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sinks.back()->GetUnknown(), &cookie), S_OK);
    }
    sinks[0]->failWith = E_FAIL;  // a failing sink does not stop the others
    auto admin = server.As<IServerAdmin>();
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->ConnectDriver(TRUE), S_OK);
    for (auto& sink : sinks) {
        ASSERT_TRUE(WaitUntil([&] { return !sink->Texts().empty(); }));
    }
    tessel::Sleep(100);  // nothing follows
    for (auto& sink : sinks) {
        EXPECT_EQ(sink->Texts(), std::vector<std::u16string>{TESSEL_EVENT_NODRIVER});
        EXPECT_EQ(sink->Codes(), std::vector<LONG>{0});
    }
}

// A sink may change the list from inside the event: the delivery holds no
// lock of the point while it calls the sink.
TEST_F(ServerPointsTest, ASinkMayUnadviseFromInsideTheEvent) {
    auto point = Point(IID_IServerEvents);
    auto first = tessel::MakeComObject<EventSink>();
    auto second = tessel::MakeComObject<EventSink>();
    DWORD firstCookie = 0, secondCookie = 0;
    ASSERT_EQ(point->Advise(first->GetUnknown(), &firstCookie), S_OK);
    ASSERT_EQ(point->Advise(second->GetUnknown(), &secondCookie), S_OK);
    std::atomic<HRESULT> unadvised{E_PENDING};
    std::atomic<HRESULT> readvised{E_PENDING};
    first->onEvent = [&] {
        if (unadvised.load() != E_PENDING) return;
        unadvised = point->Unadvise(firstCookie);
        DWORD cookie = 0;
        auto late = tessel::MakeComObject<EventSink>();
        readvised = point->Advise(late->GetUnknown(), &cookie);
        point->Unadvise(cookie);
    };
    auto admin = server.As<IServerAdmin>();
    ASSERT_EQ(admin->ConnectDriver(TRUE), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return !second->Texts().empty(); }));
    EXPECT_EQ(unadvised.load(), S_OK);
    EXPECT_EQ(readvised.load(), S_OK);
    EXPECT_EQ(first->Texts().size(), 1u);
    EXPECT_EQ(point->Unadvise(firstCookie), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(secondCookie), S_OK);
}

// The server never asks its clients to shut down, and lets their sinks go
// when it ends.
TEST_F(ServerPointsTest, ReleasingTheServerSendsNoShutdownRequest) {
    auto sink = tessel::MakeComObject<ShutdownSink>();
    {
        auto point = Point(IID_IOPCShutdown);
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
        EXPECT_GT(sink->GetRefCount(), 1u);
    }
    container.Reset();
    server.Reset();
    EXPECT_EQ(sink->requests.load(), 0);
    EXPECT_EQ(sink->GetRefCount(), 1u);
}

}  // namespace
