// Bad-argument sweep over the server object: IOPCServer, IOPCCommon,
// IOPCBrowseServerAddressSpace, IOPCItemProperties, IPersistFile and the
// connection-point container with its two points, on a server without a
// driver and on one with the simulation driver loaded (null out pointers are
// most dangerous where there is something to hand out).  The administrative
// interface has a file of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cp_sweep.h"
#include "server_sweep_fixture.h"
#include "support/item_helpers.h"
#include "support/opc_helpers.h"
#include "sweep_table.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/strings.h"

namespace {

using tessel::ComPtr;
using namespace tessel::test;
using namespace tessel::test::sweep;

class ShutdownSink final : public tessel::ComObject<ShutdownSink, IOPCShutdown> {
  public:
    static constexpr bool kCountsModuleLock = false;
    HRESULT STDMETHODCALLTYPE ShutdownRequest(LPCWSTR) override { return S_OK; }
};

class EventSink final : public tessel::ComObject<EventSink, IServerEvents> {
  public:
    static constexpr bool kCountsModuleLock = false;
    HRESULT STDMETHODCALLTYPE OnServerEvent(LONG, LPCWSTR) override { return S_OK; }
};

// IOPCServer and IOPCCommon rows; valid for any server.
std::vector<SweepCase> ServerRows(IOPCServer* server) {
    ComPtr<IOPCCommon> common = ComPtr<IOPCServer>(server).As<IOPCCommon>();
    return {
        {"QueryInterface(null out)",
         [=] { return server->QueryInterface(IID_IOPCServer, nullptr); }, E_POINTER},
        {"QueryInterface(public groups)",
         [=] {
             void* p = reinterpret_cast<void*>(1);
             const HRESULT hr = server->QueryInterface(IID_IOPCServerPublicGroups, &p);
             EXPECT_EQ(p, nullptr);
             return hr;
         },
         E_NOINTERFACE},
        {"QueryInterface(a group interface)",
         [=] {
             ComPtr<IUnknown> unk;
             return server->QueryInterface(IID_IOPCItemMgt, unk.put_void());
         },
         E_NOINTERFACE},
        {"AddGroup(null ppUnk)",
         [=] {
             OPCHANDLE h = 0;
             DWORD rate = 0;
             return server->AddGroup(u"nullout", FALSE, 1000, 0, nullptr, nullptr, 0x409, &h, &rate,
                                     IID_IOPCGroupStateMgt, nullptr);
         },
         E_POINTER},
        {"AddGroup(duplicate name)",
         [=] {
             auto first = AddGroup(server, u"dup");
             ComPtr<IUnknown> second;
             const HRESULT hr = server->AddGroup(u"dup", FALSE, 1000, 0, nullptr, nullptr, 0x409,
                                                 nullptr, nullptr, IID_IUnknown, second.put());
             EXPECT_EQ(second.Get(), nullptr);
             server->RemoveGroup(first.hServerGroup, TRUE);
             return hr;
         },
         OPC_E_DUPLICATENAME},
        {"AddGroup(riid the group lacks)",
         [=] {
             OPCHANDLE h = 0;
             ComPtr<IUnknown> unk;
             const HRESULT hr = server->AddGroup(u"noitf", FALSE, 1000, 0, nullptr, nullptr, 0x409,
                                                 &h, nullptr, IID_IOPCServer, unk.put());
             EXPECT_EQ(unk.Get(), nullptr);
             if (h != 0) server->RemoveGroup(h, TRUE);
             return hr;
         },
         E_NOINTERFACE},
        {"AddGroup(NaN deadband, longest rate, long name)",
         [=] {
             const std::u16string name(10000, u'g');
             FLOAT deadband = std::numeric_limits<FLOAT>::quiet_NaN();
             LONG bias = -100000;
             OPCHANDLE h = 0;
             ComPtr<IUnknown> unk;
             const HRESULT hr =
                 server->AddGroup(name.c_str(), TRUE, 0xFFFFFFFF, 0, &bias, &deadband, 0xFFFFFFFF,
                                  &h, nullptr, IID_IUnknown, unk.put());
             if (h != 0) server->RemoveGroup(h, TRUE);
             return hr;
         },
         S_OK},
        {"GetErrorString(null out)", [=] { return server->GetErrorString(E_FAIL, 0x409, nullptr); },
         E_POINTER},
        {"GetErrorString(code without text)",
         [=] {
             TaskOut<WCHAR> text;
             return server->GetErrorString(static_cast<HRESULT>(0x12345678), 0x409, text.put());
         },
         S_OK},
        {"GetErrorString(unknown locale)",
         [=] {
             TaskOut<WCHAR> text;
             return server->GetErrorString(OPC_E_INVALIDHANDLE, 0xFFFF, text.put());
         },
         S_OK},
        {"GetGroupByName(null name)",
         [=] {
             ComPtr<IUnknown> unk;
             return server->GetGroupByName(nullptr, IID_IUnknown, unk.put());
         },
         E_INVALIDARG},
        {"GetGroupByName(unknown name)",
         [=] {
             ComPtr<IUnknown> unk;
             const HRESULT hr = server->GetGroupByName(u"nosuch", IID_IUnknown, unk.put());
             EXPECT_EQ(unk.Get(), nullptr);
             return hr;
         },
         E_INVALIDARG},
        {"GetGroupByName(null ppUnk)",
         [=] {
             auto g = AddGroup(server, u"byname");
             const HRESULT hr = server->GetGroupByName(u"byname", IID_IUnknown, nullptr);
             server->RemoveGroup(g.hServerGroup, TRUE);
             return hr;
         },
         E_POINTER},
        {"GetGroupByName(riid the group lacks)",
         [=] {
             auto g = AddGroup(server, u"byname2");
             ComPtr<IUnknown> unk;
             const HRESULT hr = server->GetGroupByName(u"byname2", IID_IOPCServer, unk.put());
             server->RemoveGroup(g.hServerGroup, TRUE);
             return hr;
         },
         E_NOINTERFACE},
        {"GetGroupByName(removed group)",
         [=] {
             auto g = AddGroup(server, u"gone");
             server->RemoveGroup(g.hServerGroup, FALSE);
             ComPtr<IUnknown> unk;
             return server->GetGroupByName(u"gone", IID_IUnknown, unk.put());
         },
         E_INVALIDARG},
        {"SetName(to a removed group's name)",
         [=] {
             auto g = AddGroup(server, u"gone2");
             auto h = AddGroup(server, u"stays");
             server->RemoveGroup(g.hServerGroup, TRUE);
             const HRESULT hr = h.group->SetName(u"gone2");
             server->RemoveGroup(h.hServerGroup, TRUE);
             return hr;
         },
         S_OK},
        {"GetStatus(null)", [=] { return server->GetStatus(nullptr); }, E_POINTER},
        {"RemoveGroup(0)", [=] { return server->RemoveGroup(0, TRUE); }, E_INVALIDARG},
        {"RemoveGroup(unknown handle)", [=] { return server->RemoveGroup(0x7FFF1234, FALSE); },
         E_INVALIDARG},
        {"RemoveGroup(twice)",
         [=] {
             auto g = AddGroup(server, u"twice");
             if (server->RemoveGroup(g.hServerGroup, FALSE) != S_OK) return E_UNEXPECTED;
             return server->RemoveGroup(g.hServerGroup, TRUE);
         },
         E_INVALIDARG},
        {"CreateGroupEnumerator(null out)",
         [=] { return server->CreateGroupEnumerator(OPC_ENUM_ALL, IID_IUnknown, nullptr); },
         E_NOTIMPL},
        {"CreateGroupEnumerator(scope 0)",
         [=] {
             ComPtr<IUnknown> unk;
             return server->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(0), IID_IEnumUnknown,
                                                  unk.put());
         },
         E_NOTIMPL},
        {"CreateGroupEnumerator(scope 99)",
         [=] {
             ComPtr<IUnknown> unk;
             return server->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(99), IID_IEnumString,
                                                  unk.put());
         },
         E_NOTIMPL},
        {"SetLocaleID(system default)", [=] { return common->SetLocaleID(0x0800); }, E_INVALIDARG},
        {"SetLocaleID(0)", [=] { return common->SetLocaleID(0); }, E_INVALIDARG},
        {"SetLocaleID(0xFFFFFFFF)", [=] { return common->SetLocaleID(0xFFFFFFFF); }, E_INVALIDARG},
        {"GetLocaleID(null)", [=] { return common->GetLocaleID(nullptr); }, E_POINTER},
        {"QueryAvailableLocaleIDs(null count)",
         [=] {
             TaskOut<LCID> ids;
             return common->QueryAvailableLocaleIDs(nullptr, ids.put());
         },
         E_POINTER},
        {"QueryAvailableLocaleIDs(null array)",
         [=] {
             DWORD count = 0;
             return common->QueryAvailableLocaleIDs(&count, nullptr);
         },
         E_POINTER},
        {"IOPCCommon::GetErrorString(null out)",
         [=] { return common->GetErrorString(E_FAIL, nullptr); }, E_POINTER},
        {"SetClientName(null)", [=] { return common->SetClientName(nullptr); }, E_POINTER},
        {"SetClientName(empty)", [=] { return common->SetClientName(u""); }, S_OK},
    };
}

// IOPCBrowseServerAddressSpace rows; the browse position ends at the root.
std::vector<SweepCase> BrowseRows(IOPCBrowseServerAddressSpace* browse) {
    return {
        {"QueryOrganization(null)", [=] { return browse->QueryOrganization(nullptr); }, E_POINTER},
        {"ChangeBrowsePosition(up at root)",
         [=] { return browse->ChangeBrowsePosition(OPC_BROWSE_UP, u""); }, E_FAIL},
        {"ChangeBrowsePosition(up at root, null name)",
         [=] { return browse->ChangeBrowsePosition(OPC_BROWSE_UP, nullptr); }, E_FAIL},
        {"ChangeBrowsePosition(down, null name)",
         [=] { return browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, nullptr); }, E_INVALIDARG},
        {"ChangeBrowsePosition(down, unknown name)",
         [=] { return browse->ChangeBrowsePosition(OPC_BROWSE_DOWN, u"nosuch"); }, E_INVALIDARG},
        {"ChangeBrowsePosition(to, null name)",
         [=] { return browse->ChangeBrowsePosition(OPC_BROWSE_TO, nullptr); }, E_INVALIDARG},
        {"ChangeBrowsePosition(to, unknown name)",
         [=] { return browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"nosuch"); }, E_INVALIDARG},
        {"ChangeBrowsePosition(direction 0)",
         [=] { return browse->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(0), u"x"); },
         E_INVALIDARG},
        {"ChangeBrowsePosition(direction 99)",
         [=] { return browse->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(99), nullptr); },
         E_INVALIDARG},
        {"BrowseOPCItemIDs(null out)",
         [=] { return browse->BrowseOPCItemIDs(OPC_FLAT, nullptr, VT_EMPTY, 0, nullptr); },
         E_POINTER},
        {"BrowseOPCItemIDs(filter type 0)",
         [=] {
             ComPtr<IEnumString> names;
             const HRESULT hr = browse->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(0), nullptr,
                                                         VT_EMPTY, 0, names.put());
             EXPECT_TRUE(names);
             return hr;
         },
         S_OK},
        {"BrowseOPCItemIDs(filter type 99, odd filters)",
         [=] {
             ComPtr<IEnumString> names;
             return browse->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(99), u"*[", 0xFFFF,
                                             0xFFFFFFFF, names.put());
         },
         S_OK},
        {"GetItemID(null out)",
         [=] { return browse->GetItemID(const_cast<LPWSTR>(u"R1"), nullptr); }, E_POINTER},
        {"GetItemID(null in)",
         [=] {
             TaskOut<WCHAR> id;
             const HRESULT hr = browse->GetItemID(nullptr, id.put());
             EXPECT_TRUE(id.p != nullptr && id.p[0] == 0);
             return hr;
         },
         S_OK},
        {"BrowseAccessPaths(null, null)",
         [=] { return browse->BrowseAccessPaths(nullptr, nullptr); }, E_NOTIMPL},
        {"BrowseAccessPaths(R1)",
         [=] {
             ComPtr<IEnumString> names;
             const HRESULT hr = browse->BrowseAccessPaths(u"R1", names.put());
             EXPECT_FALSE(names);
             return hr;
         },
         E_NOTIMPL},
    };
}

// IOPCItemProperties rows; `good` is an item ID the server accepts.
std::vector<SweepCase> PropertyRows(IOPCItemProperties* props, LPWSTR good) {
    static DWORD ids[] = {1, 2, 3};
    static DWORD unknownIds[] = {9999, 0};
    return {
        {"QueryAvailableProperties(null item)",
         [=] {
             DWORD n = 0;
             TaskOut<DWORD> pids;
             StringsOut texts;
             TaskOut<VARTYPE> types;
             return props->QueryAvailableProperties(nullptr, &n, pids.put(), &texts.p, types.put());
         },
         E_POINTER},
        {"QueryAvailableProperties(null count)",
         [=] {
             TaskOut<DWORD> pids;
             StringsOut texts;
             TaskOut<VARTYPE> types;
             return props->QueryAvailableProperties(good, nullptr, pids.put(), &texts.p,
                                                    types.put());
         },
         E_POINTER},
        {"QueryAvailableProperties(null ids)",
         [=] {
             DWORD n = 0;
             StringsOut texts;
             TaskOut<VARTYPE> types;
             return props->QueryAvailableProperties(good, &n, nullptr, &texts.p, types.put());
         },
         E_POINTER},
        {"QueryAvailableProperties(null texts)",
         [=] {
             DWORD n = 0;
             TaskOut<DWORD> pids;
             TaskOut<VARTYPE> types;
             return props->QueryAvailableProperties(good, &n, pids.put(), nullptr, types.put());
         },
         E_POINTER},
        {"QueryAvailableProperties(null types)",
         [=] {
             DWORD n = 0;
             TaskOut<DWORD> pids;
             StringsOut texts;
             return props->QueryAvailableProperties(good, &n, pids.put(), &texts.p, nullptr);
         },
         E_POINTER},
        {"QueryAvailableProperties(any ID)",
         [=] {
             DWORD n = 0;
             TaskOut<DWORD> pids;
             StringsOut texts(6);
             TaskOut<VARTYPE> types;
             const HRESULT hr = props->QueryAvailableProperties(const_cast<LPWSTR>(u"?nosuch?"), &n,
                                                                pids.put(), &texts.p, types.put());
             EXPECT_EQ(n, 6u);
             return hr;
         },
         S_OK},
        {"GetItemProperties(count 0)",
         [=] {
             VariantsOut data(0);
             TaskOut<HRESULT> errors;
             return props->GetItemProperties(good, 0, ids, &data.p, errors.put());
         },
         S_OK},
        {"GetItemProperties(null item)",
         [=] {
             VariantsOut data(3);
             TaskOut<HRESULT> errors;
             return props->GetItemProperties(nullptr, 3, ids, &data.p, errors.put());
         },
         E_POINTER},
        {"GetItemProperties(null ids)",
         [=] {
             VariantsOut data(3);
             TaskOut<HRESULT> errors;
             return props->GetItemProperties(good, 3, nullptr, &data.p, errors.put());
         },
         E_POINTER},
        {"GetItemProperties(null data)",
         [=] {
             TaskOut<HRESULT> errors;
             return props->GetItemProperties(good, 3, ids, nullptr, errors.put());
         },
         E_POINTER},
        {"GetItemProperties(null errors)",
         [=] {
             VariantsOut data(3);
             return props->GetItemProperties(good, 3, ids, &data.p, nullptr);
         },
         E_POINTER},
        {"GetItemProperties(unknown item)",
         [=] {
             VariantsOut data(3);
             TaskOut<HRESULT> errors;
             const HRESULT hr = props->GetItemProperties(const_cast<LPWSTR>(u"?nosuch?"), 3, ids,
                                                         &data.p, errors.put());
             EXPECT_EQ(data.p, nullptr);
             EXPECT_EQ(errors.p, nullptr);
             return hr;
         },
         OPC_E_INVALIDITEMID},
        {"GetItemProperties(unknown property ids)",
         [=] {
             VariantsOut data(2);
             TaskOut<HRESULT> errors;
             const HRESULT hr =
                 props->GetItemProperties(good, 2, unknownIds, &data.p, errors.put());
             if (data.p != nullptr) {
                 EXPECT_EQ(data.p[0].vt, VT_EMPTY);
             }
             return hr;
         },
         S_OK},
        {"LookupItemIDs(null item)",
         [=] {
             StringsOut names(3);
             TaskOut<HRESULT> errors;
             return props->LookupItemIDs(nullptr, 3, ids, &names.p, errors.put());
         },
         E_POINTER},
        {"LookupItemIDs(null ids)",
         [=] {
             StringsOut names(3);
             TaskOut<HRESULT> errors;
             return props->LookupItemIDs(good, 3, nullptr, &names.p, errors.put());
         },
         E_POINTER},
        {"LookupItemIDs(null names)",
         [=] {
             TaskOut<HRESULT> errors;
             return props->LookupItemIDs(good, 3, ids, nullptr, errors.put());
         },
         E_POINTER},
        {"LookupItemIDs(null errors)",
         [=] {
             StringsOut names(3);
             return props->LookupItemIDs(good, 3, ids, &names.p, nullptr);
         },
         E_POINTER},
        {"LookupItemIDs(all given)",
         [=] {
             StringsOut names(3);
             TaskOut<HRESULT> errors;
             const HRESULT hr = props->LookupItemIDs(good, 3, ids, &names.p, errors.put());
             EXPECT_EQ(names.p, nullptr);
             EXPECT_EQ(errors.p, nullptr);
             return hr;
         },
         E_NOTIMPL},
    };
}

// Rows for the properties of a built-in system variable, which needs no
// driver.
std::vector<SweepCase> SystemVariablePropertyRows(IOPCItemProperties* props) {
    static DWORD all[] = {1, 2, 3, 4, 5, 6};
    return {
        {"GetItemProperties(system variable)",
         [=] {
             VariantsOut data(6);
             TaskOut<HRESULT> errors;
             const HRESULT hr =
                 props->GetItemProperties(const_cast<LPWSTR>(u"@SystemVariable@AsyncPriority"), 6,
                                          all, &data.p, errors.put());
             if (data.p != nullptr) {
                 EXPECT_EQ(data.p[0].vt, VT_I2);  // the canonical type, as VT_I2
                 EXPECT_EQ(data.p[0].iVal, VT_I2);
             }
             return hr;
         },
         S_OK},
        {"GetItemProperties(system variable, other case)",
         [=] {
             VariantsOut data(1);
             TaskOut<HRESULT> errors;
             return props->GetItemProperties(const_cast<LPWSTR>(u"@systemvariable@debug"), 1, all,
                                             &data.p, errors.put());
         },
         S_OK},
    };
}

// IPersistFile rows.  Load and Save of paths that cannot work.
std::vector<SweepCase> PersistRows(IPersistFile* file) {
    return {
        {"GetClassID(null)", [=] { return file->GetClassID(nullptr); }, E_NOTIMPL},
        {"IsDirty", [=] { return file->IsDirty(); }, E_NOTIMPL},
        {"Load(null)", [=] { return file->Load(nullptr, STGM_READ); }, E_POINTER},
        {"Load(missing file)",
         [=] { return file->Load(u"/nonexistent-tessel-dir/none.cfg", STGM_READ); },
         static_cast<HRESULT>(0x80030003)},
        {"Load(a directory)", [=] { return file->Load(u"/", 0xFFFFFFFF); },
         static_cast<HRESULT>(0x80030005)},
        {"Save(null)", [=] { return file->Save(nullptr, TRUE); }, E_POINTER},
        {"Save(missing folder)",
         [=] { return file->Save(u"/nonexistent-tessel-dir/out.cfg", FALSE); },
         static_cast<HRESULT>(0x80030003)},
        {"Load(binary junk)",
         [=] {
             char path[] = "/tmp/tessel-sweep-XXXXXX";
             const int fd = mkstemp(path);
             if (fd < 0) return E_UNEXPECTED;
             const unsigned char junk[] = {0x00, 0xFF, 0xFE, '[',  'd', 'r',  'i', 'v', 'e', 'r',
                                           ']',  0x00, '\n', 'p',  'r', 'o',  'g', 'I', 'D', '=',
                                           0xC3, 0x28, 0x00, '\r', '[', '\n', '=', '='};
             const bool written = write(fd, junk, sizeof junk) == sizeof junk;
             close(fd);
             const std::u16string name = tessel::ToUtf16(path);
             const HRESULT hr = written ? file->Load(name.c_str(), STGM_READ) : E_UNEXPECTED;
             unlink(path);
             return hr;
         },
         REGDB_E_CLASSNOTREG},
        {"SaveCompleted(null)", [=] { return file->SaveCompleted(nullptr); }, E_NOTIMPL},
        {"GetCurFile(null)", [=] { return file->GetCurFile(nullptr); }, E_NOTIMPL},
    };
}

TEST_F(ServerSweepTest, ServerAndCommonAnswerBadArguments) {
    RunSweep(ServerRows(server.Get()));
    EXPECT_EQ(GroupCount(), 0u) << "a failed or removed group stayed registered";
}

TEST_F(ServerSweepTest, BrowseAnswersBadArgumentsWithoutDriver) {
    auto browse = server.As<IOPCBrowseServerAddressSpace>();
    ASSERT_TRUE(browse);
    RunSweep(BrowseRows(browse.Get()));
}

TEST_F(ServerSweepTest, ItemPropertiesAnswerBadArgumentsWithoutDriver) {
    auto props = server.As<IOPCItemProperties>();
    ASSERT_TRUE(props);
    RunSweep(PropertyRows(props.Get(), const_cast<LPWSTR>(u"@SystemVariable@Debug")));
    RunSweep(SystemVariablePropertyRows(props.Get()));
}

TEST_F(ServerSweepTest, PersistFileAnswersBadArguments) {
    auto file = server.As<IPersistFile>();
    ASSERT_TRUE(file);
    RunSweep(PersistRows(file.Get()));
}

TEST_F(ServerSweepTest, ConnectionPointsAnswerBadArguments) {
    auto cpc = server.As<IConnectionPointContainer>();
    ASSERT_TRUE(cpc);
    auto shutdown = tessel::MakeComObject<ShutdownSink>();
    auto events = tessel::MakeComObject<EventSink>();
    RunSweep(ContainerRows("server", cpc.Get(), IID_IOPCDataCallback));
    RunSweep(PointRows("server.IOPCShutdown", cpc.Get(), IID_IOPCShutdown, shutdown.Get()));
    RunSweep(PointRows("server.IServerEvents", cpc.Get(), IID_IServerEvents, events.Get()));
    // A sink of the other point's interface is refused, not taken.
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCShutdown, point.put()), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(HrText(point->Advise(events.Get(), &cookie)), HrText(CONNECT_E_CANNOTCONNECT));
}

TEST_F(DriverServerSweepTest, BrowseAndPropertiesAnswerBadArgumentsWithDriver) {
    auto browse = sim.server.As<IOPCBrowseServerAddressSpace>();
    auto props = sim.server.As<IOPCItemProperties>();
    ASSERT_TRUE(browse && props);
    RunSweep(BrowseRows(browse.Get()));
    RunSweep(PropertyRows(props.Get(), const_cast<LPWSTR>(u"R1")));
    RunSweep(PropertyRows(props.Get(), const_cast<LPWSTR>(u"@SystemVariable@Debug")));
    RunSweep(SystemVariablePropertyRows(props.Get()));
}

}  // namespace
