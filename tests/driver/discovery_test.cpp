// Driver discovery: the classes of a category listed by display name, else
// ProgID, else an empty text; through IServerAdmin for the driver category.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/driver_discovery.h"
#include "support/server_fixture.h"
#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/server.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/strings.h"
#include "tessel/toolkit/values.h"

namespace {

using Names = std::vector<std::u16string>;

// A category no real class is in.
// {6A1E51C0-7D2B-4C61-9F0E-3B5D8A2C1E01}
constexpr GUID kTestCategory = {
    0x6A1E51C0, 0x7D2B, 0x4C61, {0x9F, 0x0E, 0x3B, 0x5D, 0x8A, 0x2C, 0x1E, 0x01}};

// Test class number n.
CLSID TestClass(DWORD n) {
    // Only the first field varies with n, so different numbers give different CLSIDs: TestClass(1)
    // starts with 0xD15C0001 and TestClass(100) with 0xD15C0064.
    return {0xD15C0000 + n, 0x5E1F, 0x4A7B, {0x8C, 0x3D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
}

// Path of the class below HKEY_CLASSES_ROOT. The braced GUID text takes 38 characters plus the
// terminator, so 40 is enough.
std::u16string ClassKey(REFCLSID clsid) {
    OLECHAR text[40] = {};
    StringFromGUID2(clsid, text, 40);
    return std::u16string(u"CLSID\\") + text;
}

LONG SetDefaultValue(const std::u16string& subkey, const std::u16string& value) {
    HKEY key = nullptr;
    // Creates the key with any missing parents, or opens it if it exists, so callers need not
    // create the class key first.
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // A null value name addresses the key's default value. The size is in bytes and includes the
    // terminator: "Maker.Line.1" has 12 characters, so (12 + 1) * 2 = 26 bytes.
    rc = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(OLECHAR)));
    RegCloseKey(key);
    return rc;
}

// Registers test classes in a category, with a display name and/or a ProgID
// each, and removes them again at the end of the test.
class TestClasses {
  public:
    // Deletes the whole key of each class, so UserName, ProgID and the category entry stored below
    // it go together. Results are ignored because a class may have been registered only in part.
    ~TestClasses() {
        for (const CLSID& clsid : m_classes)
            RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey(clsid).c_str());
    }
    void Add(REFCLSID clsid, REFGUID category, const char16_t* userName, const char16_t* progId) {
        // Recorded before anything is written, so a class whose registration fails halfway is
        // still removed by the destructor.
        m_classes.push_back(clsid);
        // The category manager is created on the first call and reused for later classes. A
        // failing ASSERT leaves only Add, not the calling test.
        if (!m_register) {
            ASSERT_EQ(
                CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_ICatRegister, m_register.put_void()),
                S_OK);
        }
        // The registration call takes a pointer to a non-const array, hence the local copy of the
        // one category.
        CATID catid = category;
        ASSERT_EQ(m_register->RegisterClassImplCategories(clsid, 1, &catid), S_OK);
        // A null name leaves its subkey out altogether, which is how tests build a class without
        // that name.
        if (userName) {
            ASSERT_EQ(SetDefaultValue(ClassKey(clsid) + u"\\UserName", userName), ERROR_SUCCESS);
        }
        if (progId) {
            ASSERT_EQ(SetDefaultValue(ClassKey(clsid) + u"\\ProgID", progId), ERROR_SUCCESS);
        }
    }

  private:
    std::vector<CLSID> m_classes;
    tessel::ComPtr<ICatRegister> m_register;
};

// The elements of a VT_ARRAY | VT_BSTR list with lower bound 0.
Names Elements(const VARIANT& list) {
    EXPECT_EQ(list.vt, VT_ARRAY | VT_BSTR);
    // The EXPECT above only records a wrong type and goes on, so this check keeps the array calls
    // away from a variant that holds no array.
    if (list.vt != (VT_ARRAY | VT_BSTR) || !list.parray) {
        ADD_FAILURE() << "no array";
        return {};
    }
    EXPECT_EQ(SafeArrayGetDim(list.parray), 1u);
    // An empty array has lower bound 0 and upper bound -1, so the loop below does not run and the
    // result is an empty list.
    LONG lower = -1, upper = -1;
    EXPECT_EQ(SafeArrayGetLBound(list.parray, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(list.parray, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    Names names;
    for (LONG i = lower; i <= upper; ++i) {
        BSTR text = nullptr;
        EXPECT_EQ(SafeArrayGetElement(list.parray, &i, &text), S_OK);
        // A null BSTR is a valid empty text and becomes u"". SafeArrayGetElement hands out a copy,
        // so each text has to be freed here.
        names.emplace_back(text ? text : u"", text ? SysStringLen(text) : 0);
        SysFreeString(text);
    }
    return names;
}

class DiscoveryTest : public tessel::test::ComTest {};

TEST_F(DiscoveryTest, AnEmptyCategoryGivesAnEmptyArray) {
    tessel::Variant list;
    ASSERT_EQ(GetInstalledDrivers(kTestCategory, &list), S_OK);
    // No classes still means a real array: Elements reports a failure if the variant was left
    // empty.
    EXPECT_EQ(Elements(list), Names{});
    EXPECT_EQ(GetInstalledDrivers(kTestCategory, nullptr), E_POINTER);
}

TEST_F(DiscoveryTest, TheDisplayNameComesBeforeTheProgId) {
    TestClasses classes;
    classes.Add(TestClass(1), kTestCategory, u"Line Controller", u"Maker.Line.1");
    tessel::Variant list;
    ASSERT_EQ(GetInstalledDrivers(kTestCategory, &list), S_OK);
    // Comparing the whole list also shows that the ProgID does not appear as a second entry.
    EXPECT_EQ(Elements(list), Names{u"Line Controller"});
}

TEST_F(DiscoveryTest, WithoutDisplayNameTheProgIdIsListed) {
    TestClasses classes;
    classes.Add(TestClass(2), kTestCategory, nullptr, u"Maker.Press.1");
    tessel::Variant list;
    ASSERT_EQ(GetInstalledDrivers(kTestCategory, &list), S_OK);
    EXPECT_EQ(Elements(list), Names{u"Maker.Press.1"});
}

// The list is complete, but the failed ProgID lookup is the result.
TEST_F(DiscoveryTest, AClassWithNeitherNameIsListedEmptyAndReported) {
    TestClasses classes;
    classes.Add(TestClass(3), kTestCategory, nullptr, nullptr);
    tessel::Variant list;
    // EXPECT instead of ASSERT, because the list must be filled in and checked even though the
    // call returns a failure code.
    EXPECT_EQ(GetInstalledDrivers(kTestCategory, &list), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(Elements(list), Names{u""});
}

TEST_F(DiscoveryTest, TheServerListsTheSimulationDriverByItsDisplayName) {
    if (!tessel::test::HaveSimDriver()) GTEST_SKIP() << "the simulation driver was not built";
    auto server = tessel::test::NewServer();
    ASSERT_TRUE(server);
    auto admin = server.As<IServerAdmin>();
    ASSERT_TRUE(admin);
    tessel::Variant list;
    ASSERT_EQ(admin->GetInstalledDrivers(&list), S_OK);
    const Names names = Elements(list);
    // Other drivers may be installed on the machine, so the test counts single names instead of
    // comparing the whole list.
    EXPECT_EQ(std::count(names.begin(), names.end(), u"Tessel Simulation Driver"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), u"Tessel.SimDriver.1"), 0);
    EXPECT_EQ(admin->GetInstalledDrivers(nullptr), E_POINTER);
}

// 250 classes take three batches of the category enumerator; they all land
// in one array.
TEST_F(DiscoveryTest, TwoHundredFiftyDriversComeInOneArray) {
    auto server = tessel::test::NewServer();
    ASSERT_TRUE(server);
    auto admin = server.As<IServerAdmin>();
    ASSERT_TRUE(admin);
    tessel::Variant before;
    ASSERT_EQ(admin->GetInstalledDrivers(&before), S_OK);
    // Drivers already installed are counted first, so the later size check holds whatever the
    // machine has registered.
    const std::size_t existing = Elements(before).size();

    TestClasses classes;
    Names expected;
    // 100 up to 349 gives 250 classes, with numbers apart from the 1 to 3 used by the tests above.
    for (DWORD n = 100; n < 350; ++n) {
        const std::u16string name = u"Test Driver " + tessel::ToUtf16(std::to_string(n));
        // Add can only abort itself, so this wrapper ends the test at the first class that fails
        // to register.
        ASSERT_NO_FATAL_FAILURE(
            classes.Add(TestClass(n), CATID_TesselDrivers, name.c_str(), nullptr));
        expected.push_back(name);
    }
    tessel::Variant list;
    ASSERT_EQ(admin->GetInstalledDrivers(&list), S_OK);
    Names names = Elements(list);
    // The total rules out extra entries, and the count of exactly one per name below rules out a
    // class lost or repeated between batches.
    EXPECT_EQ(names.size(), existing + 250);
    for (const auto& name : expected) {
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << tessel::ToUtf8(name);
    }
}

}  // namespace
