// Sweep rows for a connection-point container and one of its points, shared
// by the server object and the group: null out pointers, unknown IIDs,
// sinks that lack the interface, unknown and stale cookies, and the
// enumerators the container and the point hand out.
//
//     RunSweep(ContainerRows("server", container.Get()));
//     RunSweep(PointRows("server.IOPCShutdown", container.Get(), IID_IOPCShutdown, sink));
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/server_fixture.h"
#include "sweep_table.h"
#include "tessel/toolkit/com_ptr.h"

namespace tessel::test::sweep {

// Rows for the container itself; `foreign` is an IID it must not offer.
inline std::vector<SweepCase> ContainerRows(const std::string& prefix,
                                            IConnectionPointContainer* cpc, REFIID foreign) {
    // A row call on a fresh enumerator of the container's points;
    // E_UNEXPECTED when the container hands out none.
    auto onPoints = [cpc](auto use) -> std::function<HRESULT()> {
        return [cpc, use]() -> HRESULT {
            ComPtr<IEnumConnectionPoints> points;
            if (FAILED(cpc->EnumConnectionPoints(points.put()))) return E_UNEXPECTED;
            return use(points.Get());
        };
    };
    return {
        {prefix + ".EnumConnectionPoints(null)", [=] { return cpc->EnumConnectionPoints(nullptr); },
         E_POINTER},
        {prefix + ".FindConnectionPoint(null out)",
         [=] { return cpc->FindConnectionPoint(IID_IUnknown, nullptr); }, E_POINTER},
        {prefix + ".FindConnectionPoint(IUnknown)",
         [=] {
             IConnectionPoint* point = reinterpret_cast<IConnectionPoint*>(1);
             const HRESULT hr = cpc->FindConnectionPoint(IID_IUnknown, &point);
             EXPECT_EQ(point, nullptr);
             return hr;
         },
         CONNECT_E_NOCONNECTION},
        {prefix + ".FindConnectionPoint(foreign IID)",
         [=] {
             ComPtr<IUnknown> point;
             return cpc->FindConnectionPoint(foreign,
                                             reinterpret_cast<IConnectionPoint**>(point.put()));
         },
         CONNECT_E_NOCONNECTION},
        {prefix + ".EnumConnectionPoints.Next(null array)",
         onPoints([](IEnumConnectionPoints* points) {
             ULONG fetched = 0;
             return points->Next(1, nullptr, &fetched);
         }),
         E_POINTER},
        {prefix + ".EnumConnectionPoints.Next(2, no fetched count)",
         onPoints([](IEnumConnectionPoints* points) {
             IConnectionPoint* got[2] = {};
             return points->Next(2, got, nullptr);
         }),
         E_POINTER},
        {prefix + ".EnumConnectionPoints.Skip(past end)",
         onPoints([](IEnumConnectionPoints* points) { return points->Skip(1000); }), S_FALSE},
        {prefix + ".EnumConnectionPoints.Next(after end)",
         onPoints([](IEnumConnectionPoints* points) {
             points->Skip(1000);
             IConnectionPoint* got = reinterpret_cast<IConnectionPoint*>(1);
             ULONG fetched = 7;
             const HRESULT hr = points->Next(1, &got, &fetched);
             EXPECT_EQ(fetched, 0u);
             return hr;
         }),
         S_FALSE},
        {prefix + ".EnumConnectionPoints.Next(0)", onPoints([](IEnumConnectionPoints* points) {
             IConnectionPoint* got = nullptr;
             ULONG fetched = 7;
             const HRESULT hr = points->Next(0, &got, &fetched);
             EXPECT_EQ(fetched, 0u);
             return hr;
         }),
         S_OK},
        {prefix + ".EnumConnectionPoints.Reset", onPoints([](IEnumConnectionPoints* points) {
             points->Skip(1000);
             return points->Reset();
         }),
         S_OK},
        {prefix + ".EnumConnectionPoints.Clone(null)",
         onPoints([](IEnumConnectionPoints* points) { return points->Clone(nullptr); }), E_POINTER},
        {prefix + ".EnumConnectionPoints.Clone", onPoints([](IEnumConnectionPoints* points) {
             ComPtr<IEnumConnectionPoints> clone;
             return points->Clone(clone.put());
         }),
         S_OK},
    };
}

// Rows for the point of `iid`; `sink` offers that interface.
inline std::vector<SweepCase> PointRows(const std::string& prefix, IConnectionPointContainer* cpc,
                                        REFIID iid, IUnknown* sink) {
    auto point = [=] {
        ComPtr<IConnectionPoint> cp;
        cpc->FindConnectionPoint(iid, cp.put());
        return cp;
    };
    // A row call on a fresh enumerator of the point's connections;
    // E_UNEXPECTED when the point hands out none.
    auto onConnections = [point](auto use) -> std::function<HRESULT()> {
        return [point, use]() -> HRESULT {
            ComPtr<IEnumConnections> list;
            if (FAILED(point()->EnumConnections(list.put()))) return E_UNEXPECTED;
            return use(list.Get());
        };
    };
    return {
        {prefix + ".QueryInterface(null out)",
         [=] { return point()->QueryInterface(IID_IConnectionPoint, nullptr); }, E_POINTER},
        {prefix + ".QueryInterface(IOPCServer)",
         [=] {
             ComPtr<IUnknown> other;
             return point()->QueryInterface(IID_IOPCServer, other.put_void());
         },
         E_NOINTERFACE},
        {prefix + ".GetConnectionInterface(null)",
         [=] { return point()->GetConnectionInterface(nullptr); }, E_POINTER},
        {prefix + ".GetConnectionPointContainer(null)",
         [=] { return point()->GetConnectionPointContainer(nullptr); }, E_POINTER},
        {prefix + ".Advise(null sink)",
         [=] {
             DWORD cookie = 7;
             return point()->Advise(nullptr, &cookie);
         },
         E_POINTER},
        {prefix + ".Advise(null cookie)", [=] { return point()->Advise(sink, nullptr); },
         E_POINTER},
        {prefix + ".Advise(sink without the interface)",
         [=] {
             BareUnknown bare;
             DWORD cookie = 7;
             const HRESULT hr = point()->Advise(&bare, &cookie);
             EXPECT_EQ(bare.Refs(), 1u) << "the point kept a reference";
             return hr;
         },
         CONNECT_E_CANNOTCONNECT},
        {prefix + ".Unadvise(0)", [=] { return point()->Unadvise(0); }, CONNECT_E_NOCONNECTION},
        {prefix + ".Unadvise(unknown cookie)", [=] { return point()->Unadvise(0x7FFF1234); },
         CONNECT_E_NOCONNECTION},
        {prefix + ".Unadvise(twice)",
         [=] {
             ComPtr<IConnectionPoint> cp = point();
             DWORD cookie = 0;
             if (FAILED(cp->Advise(sink, &cookie))) return E_UNEXPECTED;
             if (cp->Unadvise(cookie) != S_OK) return E_UNEXPECTED;
             return cp->Unadvise(cookie);
         },
         CONNECT_E_NOCONNECTION},
        {prefix + ".EnumConnections(null)", [=] { return point()->EnumConnections(nullptr); },
         E_POINTER},
        {prefix + ".EnumConnections.Next(null array)", onConnections([](IEnumConnections* list) {
             ULONG fetched = 0;
             return list->Next(1, nullptr, &fetched);
         }),
         E_POINTER},
        {prefix + ".EnumConnections.Next(past end)",
         [=] {
             ComPtr<IConnectionPoint> cp = point();
             DWORD cookie = 0;
             if (FAILED(cp->Advise(sink, &cookie))) return E_UNEXPECTED;
             ComPtr<IEnumConnections> list;
             HRESULT hr = cp->EnumConnections(list.put());
             cp->Unadvise(cookie);
             if (FAILED(hr)) return hr;
             CONNECTDATA got[3] = {};
             ULONG fetched = 0;
             hr = list->Next(3, got, &fetched);
             EXPECT_EQ(fetched, 1u);
             for (ULONG i = 0; i < fetched && i < 3; ++i) {
                 if (got[i].pUnk != nullptr) got[i].pUnk->Release();
             }
             return hr;
         },
         S_FALSE},
        {prefix + ".EnumConnections.Skip(past end)",
         onConnections([](IEnumConnections* list) { return list->Skip(5); }), S_FALSE},
        {prefix + ".EnumConnections.Reset",
         onConnections([](IEnumConnections* list) { return list->Reset(); }), S_OK},
        {prefix + ".EnumConnections.Clone(null)",
         onConnections([](IEnumConnections* list) { return list->Clone(nullptr); }), E_POINTER},
    };
}

}  // namespace tessel::test::sweep
