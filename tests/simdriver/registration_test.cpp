// Self-registration of libtessel-simdriver.so: the registry entries, the
// driver category, creation by both ProgIDs and the module lock count.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <optional>

#include "simdriver/sim_fixture.h"
#include "support/server_fixture.h"
#include "tessel/toolkit/strings.h"

namespace tessel::simtest {
namespace {

// A GUID in braces takes 38 characters and the terminator, which fits into the 40 provided.
std::u16string ClsidText() {
    OLECHAR text[40] = {};
    StringFromGUID2(kSimDriverClsid, text, 40);
    return text;
}

// The string value `name` (null: default) of HKCR\path, or nullopt.
std::optional<std::u16string> ReadString(const std::u16string& path, const char16_t* name) {
    // A missing key, a missing value and a value that is not REG_SZ all give nullopt, so a caller
    // cannot tell them apart.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    char16_t buffer[1024] = {};
    DWORD type = 0;
    // The size passed is one character short of the buffer, 2046 of 2048 bytes. The buffer starts
    // out zeroed, so the text is terminated even if the stored value has no terminator. A longer
    // value makes the query fail and gives nullopt.
    DWORD bytes = sizeof(buffer) - sizeof(char16_t);
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
    // The key is closed before the result is looked at, so both returns below leave no open
    // handle.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::u16string(buffer);
}

bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// The classes the category manager lists for the driver category, asked the
// way the server asks (implemented and required: the driver category).
std::vector<CLSID> DriverClasses() {
    std::vector<CLSID> found;
    ComPtr<ICatInformation> info;
    // EXPECT is used because this function returns a value; the null check below then ends it with
    // an empty list.
    EXPECT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICatInformation, info.put_void()),
              S_OK);
    if (!info) return found;
    ComPtr<IEnumCLSID> classes;
    CATID catid = CATID_TesselDrivers;
    // The first pair asks for classes that implement the category. The second names the categories
    // the caller supports, so a class that requires some other category is left out. The driver
    // registers no required categories and passes.
    EXPECT_EQ(info->EnumClassesOfCategories(1, &catid, 1, &catid, classes.put()), S_OK);
    if (!classes) return found;
    CLSID batch[100];
    ULONG fetched = 0;
    HRESULT hr = S_OK;
    // Next returns S_OK only for a full batch of 100. The last, shorter batch comes with S_FALSE,
    // so its entries must be added before the result is tested.
    do {
        hr = classes->Next(100, batch, &fetched);
        found.insert(found.end(), batch, batch + fetched);
    } while (hr == S_OK);
    return found;
}

bool Contains(const std::vector<CLSID>& list, const CLSID& clsid) {
    for (const CLSID& c : list) {
        if (c == clsid) return true;
    }
    return false;
}

// The tests look at the registry and the exports of the library at DriverPath(). Apart from the
// unregister test they do not register anything, so the driver must be registered when they start.
class RegistrationTest : public SimDriverTest {};

TEST_F(RegistrationTest, WritesTheClassProgIdsAndDisplayName) {
    const std::u16string clsid = ClsidText();
    const std::u16string key = u"CLSID\\" + clsid;
    char resolved[PATH_MAX];
    // The registry holds the resolved path of the library, so the path from the fixture has to be
    // resolved in the same way before the two are compared.
    ASSERT_NE(realpath(DriverPath().c_str(), resolved), nullptr);

    struct Expected {
        std::u16string path;
        const char16_t* name;
        std::u16string value;
    };
    const Expected expected[] = {
        {u"Tessel.SimDriver.1", nullptr, u"Tessel Simulation Driver"},
        {u"Tessel.SimDriver.1\\CLSID", nullptr, clsid},
        {u"Tessel.SimDriver", nullptr, u"Tessel Simulation Driver"},
        {u"Tessel.SimDriver\\CLSID", nullptr, clsid},
        {u"Tessel.SimDriver\\CurVer", nullptr, u"Tessel.SimDriver.1"},
        {key, nullptr, u"Tessel Simulation Driver"},
        {key + u"\\ProgID", nullptr, u"Tessel.SimDriver.1"},
        {key + u"\\VersionIndependentProgID", nullptr, u"Tessel.SimDriver"},
        {key + u"\\InprocServer32", nullptr, ToUtf16(resolved)},
        {key + u"\\InprocServer32", u"ThreadingModel", u"Both"},
        {key + u"\\UserName", nullptr, u"Tessel Simulation Driver"},
    };
    for (const Expected& e : expected) {
        // An absent value reads as nullopt, which equals no string, so a missing entry fails just
        // like a wrong one.
        EXPECT_EQ(ReadString(e.path, e.name), e.value)
            << ToUtf8(e.path) << " " << (e.name ? ToUtf8(e.name) : "(default)");
    }
    // Membership in a category is expressed by the existence of a subkey named after it, so there
    // is no value to compare.
    OLECHAR category[40] = {};
    StringFromGUID2(CATID_TesselDrivers, category, 40);
    EXPECT_TRUE(KeyExists(key + u"\\Implemented Categories\\" + category));
    EXPECT_FALSE(KeyExists(key + u"\\Required Categories"));
}

TEST_F(RegistrationTest, BothProgIdsNameTheClass) {
    for (const char16_t* progId : {u"Tessel.SimDriver.1", u"Tessel.SimDriver"}) {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << ToUtf8(progId);
        EXPECT_EQ(clsid, kSimDriverClsid) << ToUtf8(progId);
        // Resolving the name is not enough: an object must also be created through each ProgID.
        EXPECT_TRUE(NewDriver(progId)) << ToUtf8(progId);
    }
    // The reverse lookup gives the versioned name. The string is task memory owned by the caller
    // and is freed below.
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(kSimDriverClsid, &progId), S_OK);
    EXPECT_EQ(View(progId), u"Tessel.SimDriver.1");
    CoTaskMemFree(progId);
}

TEST_F(RegistrationTest, CategoryManagerListsTheDriver) {
    EXPECT_TRUE(Contains(DriverClasses(), kSimDriverClsid));
}

TEST_F(RegistrationTest, UnregisterRemovesEverythingAndRegisterRestoresIt) {
    // Removal takes both ProgIDs, the class key and the category entry, and each is checked by
    // itself.
    ASSERT_EQ(test::UnregisterComponent(DriverPath()), S_OK);
    CLSID clsid{};
    EXPECT_TRUE(FAILED(CLSIDFromProgID(u"Tessel.SimDriver", &clsid)));
    EXPECT_TRUE(FAILED(CLSIDFromProgID(u"Tessel.SimDriver.1", &clsid)));
    EXPECT_FALSE(KeyExists(u"CLSID\\" + ClsidText()));
    EXPECT_FALSE(Contains(DriverClasses(), kSimDriverClsid));

    // The checks above use EXPECT, so a failure there still reaches this step and the registration
    // is put back. Without it, creating the driver by name would fail from here on.
    ASSERT_EQ(test::RegisterComponent(DriverPath()), S_OK);
    EXPECT_TRUE(Contains(DriverClasses(), kSimDriverClsid));
    EXPECT_TRUE(NewDriver());
}

TEST_F(RegistrationTest, ModuleStaysLoadedWhileObjectsLive) {
    // m_driver is alive: the module must not unload.
    EXPECT_EQ(test::CallModuleExport(DriverPath(), "DllCanUnloadNow"), S_FALSE);
    // The fixture's driver must go first. While it lives the module answers S_FALSE anyway, and
    // the check on the setting list below would prove nothing.
    m_driver.Reset();
    EXPECT_EQ(test::CallModuleExport(DriverPath(), "DllCanUnloadNow"), S_OK);

    // A setting list handed out also holds the module.
    ComPtr<IDriver> driver = NewDriver();
    ASSERT_TRUE(driver);
    ComPtr<IDriverSettingList> list;
    ASSERT_EQ(driver.As<IDriverSettings>()->GetSettingList(list.put()), S_OK);
    // With the driver reference released, the list is the only reference left in this test, so the
    // S_FALSE that follows must come from it.
    driver.Reset();
    EXPECT_EQ(test::CallModuleExport(DriverPath(), "DllCanUnloadNow"), S_FALSE);
    list.Reset();
    EXPECT_EQ(test::CallModuleExport(DriverPath(), "DllCanUnloadNow"), S_OK);
}

TEST_F(RegistrationTest, OnlyTheEntryPointsAreExported) {
    // RTLD_LOCAL keeps the library's symbols out of the global lookup. Each dlopen adds a
    // reference that the dlclose at the end gives back.
    void* lib = dlopen(DriverPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    for (const char* name :
         {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"}) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // dlsym finds only exported symbols, so the mangled name of a C++ method must give null.
    EXPECT_EQ(dlsym(lib, "_ZN6tessel9simdriver10CSimDriver4ReadEjjP7VARIANTPj"), nullptr);
    dlclose(lib);
}

TEST_F(RegistrationTest, ClassObjectRefusesOtherClassesAndAggregation) {
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
    void* lib = dlopen(DriverPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    auto get = reinterpret_cast<GetClassObject>(dlsym(lib, "DllGetClassObject"));
    ASSERT_NE(get, nullptr);
    ComPtr<IClassFactory> factory;
    // A category ID is a well-formed GUID but names no class here, so the refusal comes from the
    // class check.
    EXPECT_EQ(get(CATID_TesselDrivers, IID_IClassFactory, factory.put_void()),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(get(kSimDriverClsid, IID_IClassFactory, nullptr), E_POINTER);
    ASSERT_EQ(get(kSimDriverClsid, IID_IClassFactory, factory.put_void()), S_OK);
    ComPtr<IUnknown> object;
    // Passing an outer object asks for aggregation. IID_IUnknown is the one interface COM allows
    // in that case, so the refusal concerns the aggregation itself.
    EXPECT_EQ(factory->CreateInstance(m_driver.Get(), IID_IUnknown, object.put_void()),
              CLASS_E_NOAGGREGATION);
    // The factory's code lives in the library, so its last release has to run before dlclose.
    factory.Reset();
    dlclose(lib);
}

}  // namespace
}  // namespace tessel::simtest
