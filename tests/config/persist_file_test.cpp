// IPersistFile on the server: Save writes the loaded driver's configuration,
// Load applies a file to a server (loading its driver, putting its
// properties), with the file errors and the edge cases of empty names,
// empty files and texts without a driver line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "components/serial_link_driver.h"
#include "config_test_support.h"
#include "server/opc_server.h"
#include "support/server_fixture.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/values.h"

namespace {

using tessel::ComPtr;
using tessel::test::kExampleText;
using tessel::test::ReadBytes;
using tessel::test::TempFolder;
using tessel::test::WriteBytes;

bool IsFileError(HRESULT hr) {
    return (static_cast<ULONG>(hr) & 0xFFFF0000u) == 0x80030000u;
}

class PersistFileTest : public tessel::test::ComTest {
  protected:
    static void SetUpTestSuite() {
        ComTest::SetUpTestSuite();
        ASSERT_EQ(tessel::test::RegisterComponent(TESSEL_SERIALLINK_DRIVER), S_OK);
    }

    static ComPtr<COpcServer> NewServer() { return tessel::MakeComObject<COpcServer>(); }

    static ComPtr<IPersistFile> Persist(COpcServer* server) {
        ComPtr<IPersistFile> persist;
        EXPECT_EQ(server->QueryInterface(IID_IPersistFile, persist.put_void()), S_OK);
        return persist;
    }

    static ComPtr<IDispatch> Dispatch(COpcServer* server) {
        ComPtr<IDispatch> dispatch;
        server->Driver().GetDriverDispatch(dispatch.put());
        return dispatch;
    }

    static DISPID DispId(IDispatch* dispatch, const char16_t* name) {
        std::u16string copy = name;
        LPOLESTR names[] = {copy.data()};
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id), S_OK) << "name";
        return id;
    }

    // The property's value as text.
    static std::u16string Get(COpcServer* server, const char16_t* name) {
        ComPtr<IDispatch> dispatch = Dispatch(server);
        if (!dispatch) return u"<no driver>";
        DISPPARAMS none{};
        tessel::Variant value;
        if (FAILED(dispatch->Invoke(DispId(dispatch.Get(), name), IID_NULL, 0x400,
                                    DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr)) ||
            FAILED(value.ChangeType(VT_BSTR))) {
            return u"<get failed>";
        }
        return std::u16string(tessel::View(value.bstrVal));
    }

    static void Put(COpcServer* server, const char16_t* name, const VARIANT& value) {
        ComPtr<IDispatch> dispatch = Dispatch(server);
        ASSERT_TRUE(dispatch);
        tessel::Variant arg(value);
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{&arg, &named, 1, 1};
        ASSERT_EQ(dispatch->Invoke(DispId(dispatch.Get(), name), IID_NULL, 0x400,
                                   DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr),
                  S_OK);
    }

    static LONG Connected(COpcServer* server) {
        LONG connected = -1;
        server->Driver().GetDriverConnected(&connected);
        return connected;
    }

    TempFolder m_dir;
};

TEST_F(PersistFileTest, ExampleRoundTrip) {
    ComPtr<COpcServer> first = NewServer();
    ASSERT_EQ(first->Driver().LoadDriver(kSerialLinkProgId), S_OK);
    Put(first.Get(), u"Port", tessel::Variant(std::u16string_view(u"COM1:")));
    Put(first.Get(), u"Timeout", tessel::Variant(static_cast<LONG>(500)));
    const std::u16string file = m_dir.File16("serial.cfg");
    ASSERT_EQ(Persist(first.Get())->Save(file.c_str(), TRUE), S_OK);
    EXPECT_EQ(ReadBytes(m_dir.File("serial.cfg")), kExampleText);

    ComPtr<COpcServer> second = NewServer();
    ASSERT_EQ(Persist(second.Get())->Load(file.c_str(), STGM_READ), S_OK);
    EXPECT_TRUE(second->Driver().HasLoadedDriver());
    EXPECT_EQ(Connected(second.Get()), 0) << "loading does not connect";
    EXPECT_EQ(second->GetServerState(), static_cast<DWORD>(OPC_STATUS_SUSPENDED));
    EXPECT_EQ(Get(second.Get(), u"Port"), u"COM1:");
    EXPECT_EQ(Get(second.Get(), u"Timeout"), u"500");
    EXPECT_EQ(Get(second.Get(), u"PutCount"), u"4") << "the four visible properties, once each";

    // Saved again, the text is the same.
    ASSERT_EQ(Persist(second.Get())->Save(file.c_str(), FALSE), S_OK);
    EXPECT_EQ(ReadBytes(m_dir.File("serial.cfg")), kExampleText);
}

TEST_F(PersistFileTest, LoadPutsNamesAndValuesInUpperCaseFromLfOnlyText) {
    WriteBytes(m_dir.File("lf.cfg"),
               "[driver]\nprogID = SerialLink.Driver.1\n\n[properties]\nport=com3:\n"
               "Timeout=42\nstopbits=2\n");
    ComPtr<COpcServer> server = NewServer();
    ASSERT_EQ(Persist(server.Get())->Load(m_dir.File16("lf.cfg").c_str(), 0), S_OK);
    EXPECT_EQ(Get(server.Get(), u"Port"), u"COM3:");
    EXPECT_EQ(Get(server.Get(), u"Timeout"), u"42");
    EXPECT_EQ(Get(server.Get(), u"StopBits"), u"2");
}

TEST_F(PersistFileTest, TextWithoutProgIdGoesToTheDriverLoadedByProgId) {
    WriteBytes(m_dir.File("props.cfg"), "[properties]\r\nPort=com7:\r\n");
    const std::u16string file = m_dir.File16("props.cfg");

    ComPtr<COpcServer> empty = NewServer();
    EXPECT_EQ(Persist(empty.Get())->Load(file.c_str(), 0), S_OK);
    EXPECT_FALSE(empty->Driver().HasLoadedDriver());

    ComPtr<COpcServer> loaded = NewServer();
    ASSERT_EQ(loaded->Driver().LoadDriver(kSerialLinkProgId), S_OK);
    EXPECT_EQ(Persist(loaded.Get())->Load(file.c_str(), 0), S_OK);
    EXPECT_EQ(Get(loaded.Get(), u"Port"), u"COM7:");
}

TEST_F(PersistFileTest, ProgIdWithoutEqualsFails) {
    WriteBytes(m_dir.File("bad.cfg"), "[driver]\r\nprogID SerialLink.Driver.1\r\n");
    ComPtr<COpcServer> server = NewServer();
    EXPECT_EQ(Persist(server.Get())->Load(m_dir.File16("bad.cfg").c_str(), 0), E_FAIL);
    EXPECT_FALSE(server->Driver().HasLoadedDriver());
}

TEST_F(PersistFileTest, ADriverThatCannotBeLoadedFailsTheLoad) {
    WriteBytes(m_dir.File("nodriver.cfg"), "progID=No.Such.Driver.1\r\nPort=COM1:\r\n");
    ComPtr<COpcServer> server = NewServer();
    const HRESULT hr = Persist(server.Get())->Load(m_dir.File16("nodriver.cfg").c_str(), 0);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_FALSE(IsFileError(hr));
    EXPECT_FALSE(server->Driver().HasLoadedDriver());
    EXPECT_EQ(server->GetServerState(), static_cast<DWORD>(OPC_STATUS_NOCONFIG));
}

TEST_F(PersistFileTest, SaveWithoutDriverWritesAnEmptyFileThatLoadsAsNothing) {
    ComPtr<COpcServer> server = NewServer();
    const std::u16string file = m_dir.File16("empty.cfg");
    WriteBytes(m_dir.File("empty.cfg"), "old contents");
    ASSERT_EQ(Persist(server.Get())->Save(file.c_str(), TRUE), S_OK);
    EXPECT_EQ(ReadBytes(m_dir.File("empty.cfg")), "");

    EXPECT_EQ(Persist(server.Get())->Load(file.c_str(), STGM_READ), S_OK);
    EXPECT_FALSE(server->Driver().HasLoadedDriver());
    EXPECT_EQ(server->GetServerState(), static_cast<DWORD>(OPC_STATUS_NOCONFIG));
}

TEST_F(PersistFileTest, LoadWithAnEmptyNameUnloadsTheDriverAndFails) {
    ComPtr<COpcServer> server = NewServer();
    ASSERT_EQ(server->Driver().LoadDriver(kSerialLinkProgId), S_OK);
    const HRESULT hr = Persist(server.Get())->Load(u"", 0);
    EXPECT_TRUE(IsFileError(hr)) << std::hex << hr;
    EXPECT_FALSE(server->Driver().HasLoadedDriver());
    EXPECT_EQ(server->GetServerState(), static_cast<DWORD>(OPC_STATUS_NOCONFIG));
}

TEST_F(PersistFileTest, FilesThatAreNotRegularAreRefusedAndTheDriverStays) {
    ComPtr<COpcServer> server = NewServer();
    ASSERT_EQ(server->Driver().LoadDriver(kSerialLinkProgId), S_OK);
    ASSERT_EQ(::mkfifo(m_dir.File("fifo").c_str(), 0600), 0);
    const std::u16string folder = tessel::ToUtf16(m_dir.Path().string());
    const struct {
        std::u16string path;
        HRESULT load;
        HRESULT save;
    } cases[] = {
        {folder, TESSEL_HR(0x80030005), TESSEL_HR(0x80030005)},
        {m_dir.File16("fifo"), TESSEL_HR(0x80030006), TESSEL_HR(0x80030006)},
        {u"/dev/zero", TESSEL_HR(0x80030006), TESSEL_HR(0x80030006)},
        {m_dir.File16("missing.cfg"), TESSEL_HR(0x80030002), S_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Persist(server.Get())->Load(c.path.c_str(), 0), c.load) << tessel::ToUtf8(c.path);
        EXPECT_TRUE(server->Driver().HasLoadedDriver());
        EXPECT_EQ(Persist(server.Get())->Save(c.path.c_str(), TRUE), c.save)
            << tessel::ToUtf8(c.path);
    }
    EXPECT_TRUE(std::filesystem::is_directory(m_dir.Path()));
    EXPECT_EQ(ReadBytes(m_dir.File("missing.cfg")).rfind("[SerialLink 2.10]\r\n", 0), 0u);
}

TEST_F(PersistFileTest, SimulationDriverPropertiesRoundTrip) {
    if (!tessel::test::HaveSimDriver()) GTEST_SKIP() << "simulation driver not built";
    ComPtr<COpcServer> first = NewServer();
    ASSERT_EQ(first->Driver().LoadDriver(u"Tessel.SimDriver.1"), S_OK);
    Put(first.Get(), u"BlockSize", tessel::Variant(static_cast<LONG>(16)));
    Put(first.Get(), u"FailItems", tessel::Variant(std::u16string_view(u"r1,r2")));
    Put(first.Get(), u"Online", tessel::Variant(false));
    const std::u16string file = m_dir.File16("sim.cfg");
    ASSERT_EQ(Persist(first.Get())->Save(file.c_str(), TRUE), S_OK);
    const std::string text = ReadBytes(m_dir.File("sim.cfg"));
    EXPECT_EQ(text.rfind("[SimDriver ", 0), 0u) << text;
    EXPECT_NE(text.find(";Driver configuration for Tessel driver.\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nprogID=Tessel.SimDriver.1\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nBlockSize=16\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ReadCalls"), std::string::npos) << "hidden properties are not saved";

    ComPtr<COpcServer> second = NewServer();
    ASSERT_EQ(Persist(second.Get())->Load(file.c_str(), 0), S_OK);
    EXPECT_EQ(Get(second.Get(), u"BlockSize"), u"16");
    EXPECT_EQ(Get(second.Get(), u"FailItems"), u"R1,R2");
    EXPECT_EQ(Get(second.Get(), u"Online"), Get(first.Get(), u"Online"));
}

TEST_F(PersistFileTest, OtherMethodsAndNullNames) {
    ComPtr<COpcServer> server = NewServer();
    ComPtr<IPersistFile> persist = Persist(server.Get());
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(persist->GetClassID(&clsid), E_NOTIMPL);
    EXPECT_EQ(persist->IsDirty(), E_NOTIMPL);
    EXPECT_EQ(persist->SaveCompleted(u"x"), E_NOTIMPL);
    LPOLESTR name = nullptr;
    EXPECT_EQ(persist->GetCurFile(&name), E_NOTIMPL);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(persist->Load(nullptr, 0), E_POINTER);
    EXPECT_EQ(persist->Save(nullptr, TRUE), E_POINTER);

    ComPtr<IPersist> base;
    EXPECT_EQ(server->QueryInterface(IID_IPersist, base.put_void()), S_OK);
}

TEST_F(PersistFileTest, TheModuleServerAnswersIPersistFile) {
    ComPtr<IOPCServer> server = tessel::test::NewServer();
    ASSERT_TRUE(server);
    ComPtr<IPersistFile> persist;
    ASSERT_EQ(server->QueryInterface(IID_IPersistFile, persist.put_void()), S_OK);
    const std::u16string file = m_dir.File16("module.cfg");
    EXPECT_EQ(persist->Save(file.c_str(), TRUE), S_OK);
    EXPECT_EQ(persist->Load(file.c_str(), 0), S_OK);
}

}  // namespace
