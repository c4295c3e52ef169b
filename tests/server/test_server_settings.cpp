// The registry settings the server reads before each group is made
// (HKEY_CURRENT_USER\Software\Valtor\OPC\Tessel in the private registry).
#include <gtest/gtest.h>

#include <string>

#include "server/opc_server.h"
#include "support/opc_helpers.h"
#include "support/server_fixture.h"
#include "tessel/server.h"

namespace {

using tessel::ComPtr;
using tessel::test::AddGroup;

// A group reads its settings when it is made, so these tests put values under one registry key,
// call AddGroup and look at what came of it. The outcome shows in the interval multiplier of the
// new group, in the values the server leaves in the registry, or in the server status. SetDword
// and SetString prepare the key, and QueryDword and QueryString read it back. All tests share that
// key, so it is deleted before and after each one; a leftover value would replace the defaults the
// first test expects.
class ServerSettingsTest : public tessel::test::ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        // The result is ignored because the key is normally absent at this point.
        RegDeleteTreeW(HKEY_CURRENT_USER, TESSEL_SETTINGS_KEY);
    }
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, TESSEL_SETTINGS_KEY);
        ComTest::TearDown();
    }

    // ASSERT_EQ needs a void function and leaves only this helper, so after a failure the calling
    // test goes on with the value unset.
    static void SetDword(LPCWSTR name, DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TESSEL_SETTINGS_KEY, 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value));
        RegCloseKey(key);
    }
    static void SetString(LPCWSTR name, const std::u16string& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, TESSEL_SETTINGS_KEY, 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminator: the 23 characters of
        // "/nonexistent/tessel.cfg" are stored as (23 + 1) * 2 = 48 bytes.
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);
    }
    // False covers both a missing key and a missing value.
    static bool QueryDword(LPCWSTR name, DWORD& value) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, TESSEL_SETTINGS_KEY, 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return false;
        }
        DWORD bytes = sizeof(value);
        const LONG rc =
            RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &bytes);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS;
    }
    // The text "<missing>" keeps an absent value apart from a stored empty string, a difference
    // the tests rely on.
    static std::u16string QueryString(LPCWSTR name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, TESSEL_SETTINGS_KEY, 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return u"<missing>";
        }
        char16_t buffer[600] = {};
        // One character is held back from the size, so the zeroed buffer stays terminated even if
        // the stored data has no terminator. Longer data fails the query and reads as "<missing>".
        DWORD bytes = sizeof(buffer) - sizeof(char16_t);
        const LONG rc =
            RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &bytes);
        RegCloseKey(key);
        return rc == ERROR_SUCCESS ? std::u16string(buffer) : u"<missing>";
    }

    // The multiplier a new group of `server` gets.
    static DWORD NewGroupMultiplier(COpcServer* server) {
        auto added = AddGroup(server, nullptr);
        EXPECT_EQ(added.hr, S_OK);
        // Zero lies outside the accepted range of 1 to 24, so the caller's comparison fails as
        // well.
        if (!added.group) return 0;
        // The downcast needs the group object itself in this process, not a proxy.
        return static_cast<COpcGroup*>(added.group.Get())->GetIntervalMultiplier();
    }
};

TEST_F(ServerSettingsTest, FirstGroupWritesTheDefaults) {
    ComPtr<IOPCServer> server = tessel::test::NewServer();
    ASSERT_TRUE(server);
    DWORD value = 0xFFFF;
    EXPECT_FALSE(QueryDword(TESSEL_VALUE_READCONFIGFROMFILE, value))
        << "construction reads nothing";

    ASSERT_EQ(AddGroup(server.Get(), nullptr).hr, S_OK);
    ASSERT_TRUE(QueryDword(TESSEL_VALUE_READCONFIGFROMFILE, value));
    EXPECT_EQ(value, 0u);
    // An empty result rather than "<missing>" proves that the value was written.
    EXPECT_EQ(QueryString(TESSEL_VALUE_CONFIGFILEPATH), u"");
    ASSERT_TRUE(QueryDword(TESSEL_VALUE_GROUPINTERVALMULTIPLIER, value));
    EXPECT_EQ(value, 2u);
}

TEST_F(ServerSettingsTest, MultiplierTakenOnlyFromOneToTwentyFour) {
    // One server is kept for the whole test, because the multiplier accepted last has to carry
    // over from group to group.
    ComPtr<COpcServer> server = tessel::MakeComObject<COpcServer>();
    ASSERT_TRUE(server);
    EXPECT_EQ(NewGroupMultiplier(server.Get()), 2u);
    SetDword(TESSEL_VALUE_GROUPINTERVALMULTIPLIER, 24);
    EXPECT_EQ(NewGroupMultiplier(server.Get()), 24u);
    // The values lie just above the range, just below it and at the DWORD maximum, which a signed
    // reading would take for -1. Each leaves 24 in force, not the default 2.
    for (DWORD ignored : {25u, 0u, 0xFFFFFFFFu}) {
        SetDword(TESSEL_VALUE_GROUPINTERVALMULTIPLIER, ignored);
        EXPECT_EQ(NewGroupMultiplier(server.Get()), 24u) << ignored;
        DWORD stored = 0;
        ASSERT_TRUE(QueryDword(TESSEL_VALUE_GROUPINTERVALMULTIPLIER, stored));
        EXPECT_EQ(stored, ignored) << "an ignored value stays in the registry";
    }
    SetDword(TESSEL_VALUE_GROUPINTERVALMULTIPLIER, 1);
    EXPECT_EQ(NewGroupMultiplier(server.Get()), 1u);
}

TEST_F(ServerSettingsTest, PathIsErasedWhileReadConfigFromFileIsOff) {
    ComPtr<IOPCServer> server = tessel::test::NewServer();
    ASSERT_TRUE(server);
    SetDword(TESSEL_VALUE_READCONFIGFROMFILE, 0);
    SetString(TESSEL_VALUE_CONFIGFILEPATH, u"/nonexistent/tessel.cfg");
    ASSERT_EQ(AddGroup(server.Get(), nullptr).hr, S_OK);
    EXPECT_EQ(QueryString(TESSEL_VALUE_CONFIGFILEPATH), u"");
}

TEST_F(ServerSettingsTest, ReadConfigFromFileWithoutAPathLoadsNothing) {
    ComPtr<IOPCServer> server = tessel::test::NewServer();
    ASSERT_TRUE(server);
    SetDword(TESSEL_VALUE_READCONFIGFROMFILE, 1);
    SetString(TESSEL_VALUE_CONFIGFILEPATH, u"");
    auto added = AddGroup(server.Get(), nullptr);
    EXPECT_EQ(added.hr, S_OK);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_NOCONFIG);
    // The vendor text is an allocation of its own and is freed first, while the structure still
    // holds its pointer.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

TEST_F(ServerSettingsTest, ConfigurationFileThatCannotBeLoadedFailsAddGroup) {
    ComPtr<IOPCServer> server = tessel::test::NewServer();
    ASSERT_TRUE(server);
    SetDword(TESSEL_VALUE_READCONFIGFROMFILE, 1);
    SetString(TESSEL_VALUE_CONFIGFILEPATH, u"/nonexistent/tessel.cfg");
    // Counted before AddGroup, so a thread left behind by the failed group would keep the count
    // above this figure.
    const int threads = tessel::test::ProcessThreadCount();
    auto added = AddGroup(server.Get(), u"Configured");
    EXPECT_EQ(added.hr, E_OUTOFMEMORY);
    EXPECT_FALSE(added.group);
    EXPECT_TRUE(tessel::test::WaitForThreadCount(threads)) << "the group was destroyed";
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    // The failed group must not stay in the server's list either.
    EXPECT_EQ(status->dwGroupCount, 0u);
    EXPECT_EQ(status->dwServerState, OPC_STATUS_NOCONFIG);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

}  // namespace
