#include "browse_test_support.h"

#include "tessel/toolkit/values.h"

namespace browsetest {

Names ReadAll(IEnumString* names) {
    Names out;
    for (;;) {
        LPOLESTR name = nullptr;
        ULONG fetched = 0;
        const HRESULT hr = names->Next(1, &name, &fetched);
        if (hr != S_OK || fetched != 1) {
            EXPECT_EQ(fetched, 0u);
            break;
        }
        out.emplace_back(name);
        CoTaskMemFree(name);
    }
    return out;
}

Names Browse(IOPCBrowseServerAddressSpace* browse, OPCBROWSETYPE type, HRESULT* phr) {
    tessel::ComPtr<IEnumString> names;
    const HRESULT hr = browse->BrowseOPCItemIDs(type, u"", VT_EMPTY, 0, names.put());
    if (phr) *phr = hr;
    if (FAILED(hr) || !names) return {};
    return ReadAll(names.Get());
}

HRESULT LoadSimDriver(IOPCServer* server) {
    auto admin = tessel::ComPtr<IOPCServer>(server).As<IServerAdmin>();
    if (!admin) return E_NOINTERFACE;
    tessel::Bstr progId(u"Tessel.SimDriver");
    return admin->LoadDriver(progId.get());
}

LONG DriverLongProperty(IOPCServer* server, const char16_t* name) {
    auto admin = tessel::ComPtr<IOPCServer>(server).As<IServerAdmin>();
    if (!admin) return -1;
    tessel::ComPtr<IDispatch> dispatch;
    if (admin->GetDriverDispatch(dispatch.put()) != S_OK || !dispatch) return -1;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    if (FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return -1;
    DISPPARAMS none{};
    tessel::Variant value;
    if (FAILED(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr,
                                nullptr)))
        return -1;
    if (FAILED(value.ChangeType(VT_I4))) return -1;
    return value.lVal;
}

std::vector<HRESULT> AddItems(IOPCGroupStateMgt* group, const Names& ids) {
    auto items = tessel::ComPtr<IOPCGroupStateMgt>(group).As<IOPCItemMgt>();
    if (!items) return std::vector<HRESULT>(ids.size(), E_NOINTERFACE);
    std::vector<OPCITEMDEF> defs(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        defs[i].szAccessPath = const_cast<LPWSTR>(u"");
        defs[i].szItemID = const_cast<LPWSTR>(ids[i].c_str());
        defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
        defs[i].vtRequestedDataType = VT_EMPTY;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    const HRESULT hr =
        items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
    if (FAILED(hr)) return std::vector<HRESULT>(ids.size(), hr);
    std::vector<HRESULT> out(errors, errors + ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) CoTaskMemFree(results[i].pBlob);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return out;
}

void SimDriverTest::SetUp() {
    ComTest::SetUp();
    if (!tessel::test::HaveSimDriver()) GTEST_SKIP() << "the simulation driver was not built";
    server = tessel::test::NewServer();
    ASSERT_TRUE(server);
    ASSERT_EQ(LoadSimDriver(server.Get()), S_OK);
    browse = server.As<IOPCBrowseServerAddressSpace>();
    ASSERT_TRUE(browse);
}

void SimDriverTest::TearDown() {
    browse.Reset();
    server.Reset();
    ComTest::TearDown();
}

}  // namespace browsetest
