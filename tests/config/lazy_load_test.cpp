// The configuration file loaded by the first AddGroup when the registry
// settings ask for it (ReadConfigFromFile and ConfigFilePath under
// HKEY_CURRENT_USER\Software\Valtor\OPC\Tessel of the private registry).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "components/serial_link_driver.h"
#include "config_test_support.h"
#include "server/opc_server.h"
#include "support/opc_helpers.h"
#include "support/server_fixture.h"
#include "tessel/server.h"
#include "tessel/toolkit/object.h"

namespace {

using tessel::ComPtr;
using tessel::test::AddGroup;
using tessel::test::TempFolder;
using tessel::test::WriteBytes;

class LazyLoadTest : public tessel::test::ComTest {
  protected:
    static void SetUpTestSuite() {
        ComTest::SetUpTestSuite();
        ASSERT_EQ(tessel::test::RegisterComponent(TESSEL_SERIALLINK_DRIVER), S_OK);
    }
    void SetUp() override {
        ComTest::SetUp();
        RegDeleteTreeW(HKEY_CURRENT_USER, TESSEL_SETTINGS_KEY);
    }
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, TESSEL_SETTINGS_KEY);
        ComTest::TearDown();
    }

    static void SetSettings(DWORD readConfig, const std::u16string& path) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TESSEL_SETTINGS_KEY, 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, TESSEL_VALUE_READCONFIGFROMFILE, 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&readConfig), sizeof(readConfig));
        RegSetValueExW(key, TESSEL_VALUE_CONFIGFILEPATH, 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);
    }
    static std::u16string StoredPath() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, TESSEL_SETTINGS_KEY, 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return u"<missing>";
        }
        char16_t buffer[600] = {};
        DWORD bytes = sizeof(buffer) - sizeof(char16_t);
        const LONG rc = RegQueryValueExW(key, TESSEL_VALUE_CONFIGFILEPATH, nullptr, nullptr,
                                         reinterpret_cast<BYTE*>(buffer), &bytes);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? std::u16string(buffer) : u"<missing>";
    }

    // Polls until the server's driver reports itself connected.
    static bool WaitConnected(COpcServer* server) {
        for (int i = 0; i < 500; ++i) {
            LONG connected = 0;
            server->Driver().GetDriverConnected(&connected);
            if (connected != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempFolder m_dir;
};

TEST_F(LazyLoadTest, FirstAddGroupLoadsTheFileAndConnectsTheDriver) {
    WriteBytes(m_dir.File("line.cfg"), tessel::test::kExampleText);
    SetSettings(1, m_dir.File16("line.cfg"));
    ComPtr<COpcServer> server = tessel::MakeComObject<COpcServer>();
    EXPECT_FALSE(server->Driver().HasLoadedDriver()) << "construction loads nothing";

    auto first = AddGroup(server.Get(), u"First");
    ASSERT_EQ(first.hr, S_OK);
    EXPECT_TRUE(server->Driver().HasLoadedDriver());
    EXPECT_TRUE(WaitConnected(server.Get()));
    EXPECT_EQ(StoredPath(), m_dir.File16("line.cfg"));

    // With a driver loaded, later groups take it and load nothing.
    WriteBytes(m_dir.File("line.cfg"), "progID=No.Such.Driver.1\r\n");
    EXPECT_EQ(AddGroup(server.Get(), u"Second").hr, S_OK);
    EXPECT_TRUE(server->Driver().HasLoadedDriver());
}

TEST_F(LazyLoadTest, AFileWhoseDriverCannotBeLoadedFailsAddGroup) {
    WriteBytes(m_dir.File("bad.cfg"), "progID=No.Such.Driver.1\r\n");
    SetSettings(1, m_dir.File16("bad.cfg"));
    ComPtr<COpcServer> server = tessel::MakeComObject<COpcServer>();
    auto added = AddGroup(server.Get(), u"Configured");
    EXPECT_TRUE(FAILED(added.hr));
    EXPECT_FALSE(added.group);
    EXPECT_FALSE(server->Driver().HasLoadedDriver());
    EXPECT_EQ(server->GetServerState(), static_cast<DWORD>(OPC_STATUS_NOCONFIG));

    // Repaired, the next AddGroup loads it.
    WriteBytes(m_dir.File("bad.cfg"), tessel::test::kExampleText);
    EXPECT_EQ(AddGroup(server.Get(), u"Configured").hr, S_OK);
    EXPECT_TRUE(server->Driver().HasLoadedDriver());
}

TEST_F(LazyLoadTest, SettingOffLoadsNothing) {
    WriteBytes(m_dir.File("line.cfg"), tessel::test::kExampleText);
    SetSettings(0, m_dir.File16("line.cfg"));
    ComPtr<COpcServer> server = tessel::MakeComObject<COpcServer>();
    EXPECT_EQ(AddGroup(server.Get(), nullptr).hr, S_OK);
    EXPECT_FALSE(server->Driver().HasLoadedDriver());
    EXPECT_EQ(StoredPath(), u"") << "a path stored while the setting is off is erased";
}

TEST_F(LazyLoadTest, APathOf260CharactersIsNotReadAndIsErased) {
    std::u16string path = m_dir.File16("");
    path.append(260 - path.size(), u'x');
    ASSERT_EQ(path.size(), 260u);
    SetSettings(1, path);
    ComPtr<COpcServer> server = tessel::MakeComObject<COpcServer>();
    EXPECT_EQ(AddGroup(server.Get(), nullptr).hr, S_OK);
    EXPECT_FALSE(server->Driver().HasLoadedDriver());
    EXPECT_EQ(StoredPath(), u"");

    // 259 characters (260 with the terminator) are read: the file is missing,
    // so that AddGroup fails.
    path.pop_back();
    SetSettings(1, path);
    EXPECT_TRUE(FAILED(AddGroup(server.Get(), nullptr).hr));
    EXPECT_EQ(StoredPath(), path);
}

}  // namespace
