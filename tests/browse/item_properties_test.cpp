// Item properties of the server object: the fixed set of six, the values of
// a temporary item, and no registration left behind in the driver.
#include <cmath>

#include "browse_test_support.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/task_mem.h"
#include "tessel/toolkit/values.h"

namespace browsetest {
namespace {

const DWORD kAllIds[] = {1, 2, 3, 4, 5, 101};

// The current local time as a VT_DATE value.
DATE LocalNow() {
    FILETIME utc{}, local{};
    SYSTEMTIME st{};
    DATE date = 0;
    CoFileTimeNow(&utc);
    FileTimeToLocalFileTime(&utc, &local);
    FileTimeToSystemTime(&local, &st);
    SystemTimeToVariantTime(&st, &date);
    return date;
}

struct Properties {
    HRESULT hr = E_FAIL;
    std::vector<tessel::Variant> values;
    std::vector<HRESULT> errors;
    bool arraysNull = false;
};

Properties GetProperties(IOPCItemProperties* props, const char16_t* id,
                         std::vector<DWORD> propertyIds) {
    Properties out;
    VARIANT* values = reinterpret_cast<VARIANT*>(1);
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    out.hr =
        props->GetItemProperties(const_cast<LPWSTR>(id), static_cast<DWORD>(propertyIds.size()),
                                 propertyIds.data(), &values, &errors);
    out.arraysNull = values == nullptr && errors == nullptr;
    if (SUCCEEDED(out.hr) && values && errors) {
        for (std::size_t i = 0; i < propertyIds.size(); ++i) {
            out.values.emplace_back(values[i]);
            out.errors.push_back(errors[i]);
            VariantClear(&values[i]);
        }
        CoTaskMemFree(values);
        CoTaskMemFree(errors);
    }
    return out;
}

class ItemPropertiesTest : public SimDriverTest {
  protected:
    void SetUp() override {
        SimDriverTest::SetUp();
        if (IsSkipped()) return;
        props = server.As<IOPCItemProperties>();
        ASSERT_TRUE(props);
    }
    void TearDown() override {
        props.Reset();
        SimDriverTest::TearDown();
    }
    tessel::ComPtr<IOPCItemProperties> props;
};

TEST_F(ItemPropertiesTest, EveryIdHasTheSameSixProperties) {
    for (const char16_t* id : {u"R1", u"", u"NoDriverKnowsThis"}) {
        DWORD count = 0;
        DWORD* ids = nullptr;
        LPWSTR* descriptions = nullptr;
        VARTYPE* types = nullptr;
        ASSERT_EQ(props->QueryAvailableProperties(const_cast<LPWSTR>(id), &count, &ids,
                                                  &descriptions, &types),
                  S_OK);
        ASSERT_EQ(count, 6u);
        const std::u16string expectedText[] = {
            u"Item Canonical DataType", u"Item Value",         u"Item Quality",
            u"Item Timestamp",          u"Item Access Rights", u"Item Description"};
        const VARTYPE expectedType[] = {VT_I2, VT_R8, VT_I2, VT_DATE, VT_I4, VT_BSTR};
        for (DWORD i = 0; i < count; ++i) {
            EXPECT_EQ(ids[i], kAllIds[i]);
            EXPECT_EQ(std::u16string(descriptions[i]), expectedText[i]);
            EXPECT_EQ(types[i], expectedType[i]);
            CoTaskMemFree(descriptions[i]);
        }
        CoTaskMemFree(ids);
        CoTaskMemFree(descriptions);
        CoTaskMemFree(types);
    }
}

TEST_F(ItemPropertiesTest, NullPointersAreRefused) {
    DWORD count = 7;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    LPWSTR id = const_cast<LPWSTR>(u"R1");
    EXPECT_EQ(props->QueryAvailableProperties(nullptr, &count, &ids, &descriptions, &types),
              E_POINTER);
    EXPECT_EQ(props->QueryAvailableProperties(id, &count, &ids, nullptr, &types), E_POINTER);
    DWORD propertyIds[] = {1};
    VARIANT* values = nullptr;
    HRESULT* errors = nullptr;
    EXPECT_EQ(props->GetItemProperties(nullptr, 1, propertyIds, &values, &errors), E_POINTER);
    EXPECT_EQ(props->GetItemProperties(id, 1, nullptr, &values, &errors), E_POINTER);
    EXPECT_EQ(props->GetItemProperties(id, 1, propertyIds, nullptr, &errors), E_POINTER);
    EXPECT_EQ(props->GetItemProperties(id, 1, propertyIds, &values, nullptr), E_POINTER);
}

TEST_F(ItemPropertiesTest, AValidIdReportsANewItem) {
    const struct {
        const char16_t* id;
        VARTYPE canonical;
    } cases[] = {{u"R1", VT_I2}, {u"f7", VT_R4}, {u"S2", VT_BSTR}, {u"R100{10}", VT_ARRAY | VT_I2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(tessel::ToUtf8(c.id));
        const DATE before = LocalNow();
        Properties p = GetProperties(props.Get(), c.id, {1, 2, 3, 4, 5, 101});
        const DATE after = LocalNow();
        ASSERT_EQ(p.hr, S_OK);
        EXPECT_EQ(p.errors, std::vector<HRESULT>(6, S_OK));
        ASSERT_EQ(p.values.size(), 6u);
        EXPECT_EQ(p.values[0].vt, VT_I2);
        EXPECT_EQ(static_cast<VARTYPE>(p.values[0].iVal), c.canonical);
        EXPECT_EQ(p.values[1].vt, VT_EMPTY);  // nothing is read from the device
        EXPECT_EQ(p.values[2].vt, VT_I2);
        EXPECT_EQ(p.values[2].iVal, OPC_QUALITY_UNCERTAIN);
        ASSERT_EQ(p.values[3].vt, VT_DATE);
        const double oneSecond = 1.0 / 86400.0;
        EXPECT_GE(p.values[3].date, before - oneSecond);
        EXPECT_LE(p.values[3].date, after + oneSecond);
        EXPECT_EQ(p.values[4].vt, VT_I4);
        EXPECT_EQ(p.values[4].lVal, OPC_READABLE | OPC_WRITEABLE);
        ASSERT_EQ(p.values[5].vt, VT_BSTR);
        EXPECT_EQ(std::u16string(p.values[5].bstrVal), u"Item Description");
    }
}

TEST_F(ItemPropertiesTest, UnknownPropertyIdsGiveEmptyValuesWithoutError) {
    Properties p = GetProperties(props.Get(), u"R1", {6, 200, 1, 0});
    ASSERT_EQ(p.hr, S_OK);
    EXPECT_EQ(p.errors, std::vector<HRESULT>(4, S_OK));
    EXPECT_EQ(p.values[0].vt, VT_EMPTY);
    EXPECT_EQ(p.values[1].vt, VT_EMPTY);
    EXPECT_EQ(p.values[2].vt, VT_I2);
    EXPECT_EQ(p.values[3].vt, VT_EMPTY);
}

TEST_F(ItemPropertiesTest, AnInvalidIdGivesNoArrays) {
    for (const char16_t* id : {u"Q7", u"", u"R70000"}) {
        Properties p = GetProperties(props.Get(), id, {1, 2});
        EXPECT_EQ(p.hr, OPC_E_INVALIDITEMID) << tessel::ToUtf8(id);
        EXPECT_TRUE(p.arraysNull);
    }
}

TEST_F(ItemPropertiesTest, TheTemporaryItemsLeaveNoRegistrationInTheDriver) {
    auto group = tessel::test::AddGroup(server.Get(), u"G");
    ASSERT_EQ(group.hr, S_OK);
    ASSERT_EQ(AddItems(group.group.Get(), {u"R1"}), std::vector<HRESULT>{S_OK});
    ASSERT_EQ(DriverLongProperty(server.Get(), u"ItemCount"), 1);
    for (int i = 0; i < 20; ++i) {
        for (const char16_t* id : {u"R1", u"L9", u"R100{10}", u"Q7"}) {
            (void)GetProperties(props.Get(), id, {1, 3});
        }
    }
    EXPECT_EQ(DriverLongProperty(server.Get(), u"ItemCount"), 1);
}

TEST_F(ItemPropertiesTest, LookupItemIdsIsNotImplemented) {
    DWORD propertyIds[] = {1};
    LPWSTR* newIds = reinterpret_cast<LPWSTR*>(1);
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    LPWSTR id = const_cast<LPWSTR>(u"R1");
    EXPECT_EQ(props->LookupItemIDs(id, 1, propertyIds, &newIds, &errors), E_NOTIMPL);
    EXPECT_EQ(newIds, nullptr);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(props->LookupItemIDs(id, 1, propertyIds, nullptr, &errors), E_POINTER);
}

// Without a driver no ID is a driver item.
class ItemPropertiesWithoutDriverTest : public tessel::test::ComTest {};

TEST_F(ItemPropertiesWithoutDriverTest, DriverIdsAreInvalid) {
    auto server = tessel::test::NewServer();
    ASSERT_TRUE(server);
    auto props = server.As<IOPCItemProperties>();
    ASSERT_TRUE(props);
    Properties p = GetProperties(props.Get(), u"R1", {1});
    EXPECT_EQ(p.hr, OPC_E_INVALIDITEMID);
    EXPECT_TRUE(p.arraysNull);
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    ASSERT_EQ(props->QueryAvailableProperties(const_cast<LPWSTR>(u"R1"), &count, &ids,
                                              &descriptions, &types),
              S_OK);
    EXPECT_EQ(count, 6u);
    for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);
}

}  // namespace
}  // namespace browsetest
