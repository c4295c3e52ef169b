#include "support/item_helpers.h"

#include <chrono>
#include <thread>

#include "support/opc_helpers.h"
#include "support/server_fixture.h"

namespace tessel::test {

HRESULT PutProperty(IDispatch* dispatch, const char16_t* name, const VARIANT& value) {
    if (dispatch == nullptr) return E_POINTER;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    Variant arg(value);
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&arg, &named, 1, 1};
    return dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                            nullptr);
}

HRESULT GetProperty(IDispatch* dispatch, const char16_t* name, Variant* value) {
    if (dispatch == nullptr || value == nullptr) return E_POINTER;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    DISPPARAMS params{nullptr, nullptr, 0, 0};
    value->Clear();
    return dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, value, nullptr,
                            nullptr);
}

LONG GetLong(IDispatch* dispatch, const char16_t* name) {
    Variant v;
    if (FAILED(GetProperty(dispatch, name, &v)) || FAILED(v.ChangeType(VT_I4))) return -1;
    return v.lVal;
}

SimServer SimServer::Start(const char16_t* progId, bool bConnect) {
    SimServer sim;
    HRESULT hr = E_FAIL;
    sim.server = NewServer(&hr);
    if (!sim.server) {
        sim.error = "server not created";
        return sim;
    }
    sim.admin = sim.server.As<IServerAdmin>();
    if (!sim.admin) {
        sim.error = "no IServerAdmin";
        return sim;
    }
    Bstr name(progId);
    if (FAILED(sim.admin->LoadDriver(name.get()))) {
        sim.error = "LoadDriver failed";
        return sim;
    }
    if (FAILED(sim.admin->GetDriverDispatch(sim.driver.put())) || !sim.driver) {
        sim.error = "no driver IDispatch";
        return sim;
    }
    if (bConnect && (FAILED(sim.admin->ConnectDriver(TRUE)) || !sim.WaitConnected(true))) {
        sim.error = "driver not connected";
        sim.driver.Reset();
    }
    return sim;
}

bool SimServer::WaitConnected(bool bConnected, unsigned timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        LONG l = 0;
        if (SUCCEEDED(admin->GetDriverConnected(&l)) && (l != 0) == bConnected) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

ComPtr<IOPCItemMgt> SimServer::AddGroup(BOOL bActive, DWORD dwRate) const {
    ComPtr<IOPCItemMgt> items;
    OPCHANDLE hServer = 0;
    DWORD dwRevised = 0;
    server->AddGroup(nullptr, bActive, dwRate, 1, nullptr, nullptr, 0x409, &hServer, &dwRevised,
                     IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(items.put()));
    return items;
}

namespace {

std::vector<OPCITEMDEF> MakeDefs(const std::vector<ItemDef>& defs) {
    std::vector<OPCITEMDEF> out(defs.size());
    for (std::size_t i = 0; i < defs.size(); ++i) {
        out[i].szAccessPath = const_cast<LPWSTR>(u"");
        out[i].szItemID = const_cast<LPWSTR>(defs[i].id.c_str());
        out[i].bActive = defs[i].bActive;
        out[i].hClient = defs[i].hClient != 0 ? defs[i].hClient : static_cast<OPCHANDLE>(i + 1);
        out[i].dwBlobSize = defs[i].dwBlobSize;
        out[i].vtRequestedDataType = defs[i].vtRequested;
    }
    return out;
}

AddedItems Collect(HRESULT hr, std::size_t n, OPCITEMRESULT* results, HRESULT* errors) {
    AddedItems added;
    added.hr = hr;
    if (results != nullptr && errors != nullptr) {
        added.results.assign(results, results + n);
        added.errors.assign(errors, errors + n);
        for (const auto& r : added.results) added.handles.push_back(r.hServer);
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return added;
}

}  // namespace

AddedItems AddItems(IOPCItemMgt* items, const std::vector<ItemDef>& defs) {
    std::vector<OPCITEMDEF> d = MakeDefs(defs);
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr = items->AddItems(static_cast<DWORD>(d.size()), d.data(), &results, &errors);
    return Collect(hr, d.size(), results, errors);
}

AddedItems ValidateItems(IOPCItemMgt* items, const std::vector<ItemDef>& defs) {
    std::vector<OPCITEMDEF> d = MakeDefs(defs);
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr =
        items->ValidateItems(static_cast<DWORD>(d.size()), d.data(), FALSE, &results, &errors);
    return Collect(hr, d.size(), results, errors);
}

ReadResult SyncRead(IUnknown* group, OPCDATASOURCE source, const std::vector<OPCHANDLE>& handles) {
    ReadResult read;
    ComPtr<IOPCSyncIO> io;
    if (FAILED(group->QueryInterface(IID_IOPCSyncIO, io.put_void()))) return read;
    std::vector<OPCHANDLE> h(handles);
    OPCITEMSTATE* states = nullptr;
    HRESULT* errors = nullptr;
    read.hr = io->Read(source, static_cast<DWORD>(h.size()), h.data(), &states, &errors);
    if (states != nullptr && errors != nullptr) {
        for (std::size_t i = 0; i < h.size(); ++i) {
            ReadEntry e;
            e.error = errors[i];
            e.hClient = states[i].hClient;
            e.ftTimeStamp = states[i].ftTimeStamp;
            e.wQuality = states[i].wQuality;
            e.value.Attach(&states[i].vDataValue);
            read.entries.push_back(std::move(e));
        }
    }
    CoTaskMemFree(states);
    CoTaskMemFree(errors);
    return read;
}

WriteResult SyncWrite(IUnknown* group, const std::vector<OPCHANDLE>& handles,
                      const std::vector<Variant>& values) {
    WriteResult write;
    ComPtr<IOPCSyncIO> io;
    if (FAILED(group->QueryInterface(IID_IOPCSyncIO, io.put_void()))) return write;
    std::vector<OPCHANDLE> h(handles);
    std::vector<Variant> v(values);
    HRESULT* errors = nullptr;
    write.hr = io->Write(static_cast<DWORD>(h.size()), h.data(), v.data(), &errors);
    if (errors != nullptr) write.errors.assign(errors, errors + h.size());
    CoTaskMemFree(errors);
    return write;
}

HandleResult RemoveItems(IOPCItemMgt* items, std::vector<OPCHANDLE> handles) {
    HandleResult r;
    HRESULT* errors = nullptr;
    r.hr = items->RemoveItems(static_cast<DWORD>(handles.size()), handles.data(), &errors);
    if (errors != nullptr) r.errors.assign(errors, errors + handles.size());
    CoTaskMemFree(errors);
    return r;
}

HandleResult SetActiveState(IOPCItemMgt* items, std::vector<OPCHANDLE> handles, BOOL bActive) {
    HandleResult r;
    HRESULT* errors = nullptr;
    r.hr =
        items->SetActiveState(static_cast<DWORD>(handles.size()), handles.data(), bActive, &errors);
    if (errors != nullptr) r.errors.assign(errors, errors + handles.size());
    CoTaskMemFree(errors);
    return r;
}

void FreeAttributes(OPCITEMATTRIBUTES* rows, ULONG n) {
    for (ULONG i = 0; rows != nullptr && i < n; ++i) {
        CoTaskMemFree(rows[i].szAccessPath);
        CoTaskMemFree(rows[i].szItemID);
        CoTaskMemFree(rows[i].pBlob);
        VariantClear(&rows[i].vEUInfo);
    }
    CoTaskMemFree(rows);
}

long long FileTimeDiff(const FILETIME& a, const FILETIME& b) {
    auto value = [](const FILETIME& f) {
        return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) |
                                      f.dwLowDateTime);
    };
    return value(b) - value(a);
}

FILETIME FileTimeNow() {
    FILETIME ft{};
    CoFileTimeNow(&ft);
    return ft;
}

}  // namespace tessel::test
