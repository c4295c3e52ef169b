// IDispatch with type information, the named settings and IDriverOptions.
#include <algorithm>

#include "simdriver/sim_fixture.h"
#include "tessel/toolkit/strings.h"

namespace tessel::simtest {
namespace {

// The tests reach the settings by property name, through the setting list, by setting number and
// as options, and check that these routes lead to the same values.
class PropertiesTest : public SimDriverTest {
  protected:
    // The returned pointer keeps its reference to the end of the full expression, long enough for
    // Members(Dispatch().Get()), which returns copies.
    ComPtr<IDispatch> Dispatch() { return m_driver.As<IDispatch>(); }
};

// True when the property value equals the text converted to its type.
bool SameValue(const Variant& value, const char16_t* text) {
    // The text is first converted to the type of the value, then both sides are turned back into
    // text and compared. For a boolean, "FALSE" and "false" thus count as equal, whereas a string
    // value must match exactly, including case.
    Variant want(text);
    // Text that cannot be converted to the value's type counts as different.
    if (value.vt != VT_BSTR && FAILED(want.ChangeType(value.vt))) return false;
    // Conversion changes a variant in place, so it runs on copies and leaves the caller's value
    // alone.
    Variant a = value, b = want;
    if (FAILED(a.ChangeType(VT_BSTR)) || FAILED(b.ChangeType(VT_BSTR))) return false;
    return View(a.bstrVal) == View(b.bstrVal);
}

// One accessor from the type information. A property that can be read and written appears twice,
// once for each kind.
struct TypeMember {
    std::u16string name;
    INVOKEKIND kind;
    bool hidden;
};

// Walks the function descriptions of the type information in index order and keeps that order in
// the result. Failures are reported with EXPECT because ASSERT returns without a value and so
// cannot be used in a function that returns one. An early failure gives an empty list.
std::vector<TypeMember> Members(IDispatch* dispatch) {
    std::vector<TypeMember> members;
    ComPtr<ITypeInfo> type;
    EXPECT_EQ(dispatch->GetTypeInfo(0, 0, type.put()), S_OK);
    if (!type) return members;
    TYPEATTR* attr = nullptr;
    EXPECT_EQ(type->GetTypeAttr(&attr), S_OK);
    if (attr == nullptr) return members;
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* func = nullptr;
        if (FAILED(type->GetFuncDesc(i, &func))) continue;
        Bstr name;
        type->GetDocumentation(func->memid, name.put(), nullptr, nullptr, nullptr);
        // The name is copied into a string of its own, so the entry outlives the description
        // released below.
        members.push_back({std::u16string(name.view()), func->invkind,
                           (func->wFuncFlags & FUNCFLAG_FHIDDEN) != 0});
        // Descriptions and attributes belong to the type information and must go back through its
        // own release calls.
        type->ReleaseFuncDesc(func);
    }
    type->ReleaseTypeAttr(attr);
    return members;
}

TEST_F(PropertiesTest, TypeInformationListsTheConfigurationProperties) {
    std::vector<std::u16string> visibleGets, hiddenGets, puts;
    for (const TypeMember& m : Members(Dispatch().Get())) {
        // The conditional picks the vector that receives the name, so hidden and visible getters
        // are kept apart.
        if (m.kind == INVOKE_PROPERTYGET) (m.hidden ? hiddenGets : visibleGets).push_back(m.name);
        if (m.kind == INVOKE_PROPERTYPUT) puts.push_back(m.name);
    }
    // The whole list is compared in order, so adding, hiding or moving a visible property means
    // changing this expectation too.
    EXPECT_EQ(visibleGets,
              (std::vector<std::u16string>{u"BlockSize", u"Latency", u"ConnectFailures", u"Online",
                                           u"FailItems", u"Store"}));
    // The two call counters are hidden and have a getter but no setter; other hidden getters are
    // not ruled out.
    for (const char16_t* name : {u"ReadCalls", u"WriteCalls"}) {
        EXPECT_NE(std::find(hiddenGets.begin(), hiddenGets.end(), name), hiddenGets.end())
            << ToUtf8(name);
        EXPECT_EQ(std::find(puts.begin(), puts.end(), name), puts.end()) << ToUtf8(name);
    }
    UINT count = 0;
    EXPECT_EQ(Dispatch()->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
}

// Each row holds the default, the text written and the text expected on reading. Only Store
// changes its text: the upper-case part comes back in lower case.
TEST_F(PropertiesTest, DefaultsAndTextRoundTrips) {
    struct Case {
        const char16_t* name;
        const char16_t* initial;
        const char16_t* put;
        const char16_t* after;
    } cases[] = {
        {u"BlockSize", u"64", u"128", u"128"},
        {u"Latency", u"0", u"5", u"5"},
        {u"ConnectFailures", u"0", u"3", u"3"},
        {u"Online", u"True", u"FALSE", u"false"},
        {u"FailItems", u"", u"R1,R2", u"R1,R2"},
        {u"Store", u"", u"UPPER-case_1", u"upper-case_1"},  // normalised to lower case
    };
    for (const Case& c : cases) {
        Variant value;
        ASSERT_EQ(GetProperty(m_driver.Get(), c.name, &value), S_OK) << ToUtf8(c.name);
        EXPECT_TRUE(SameValue(value, c.initial)) << ToUtf8(c.name);
        // Names arrive upper-cased from the configuration file.
        EXPECT_EQ(PutPropertyText(m_driver.Get(), FoldCase(c.name).c_str(), c.put), S_OK)
            << ToUtf8(c.name);
        // The value was written under the upper-cased name and is read under the mixed-case one,
        // so both spellings must reach the same property.
        ASSERT_EQ(GetProperty(m_driver.Get(), c.name, &value), S_OK);
        EXPECT_TRUE(SameValue(value, c.after)) << ToUtf8(c.name);
    }
}

TEST_F(PropertiesTest, UnknownNamesAreRefused) {
    // The parameter type is not const, hence the cast.
    LPOLESTR names[1] = {const_cast<LPOLESTR>(u"NoSuchProperty")};
    DISPID id = 0;
    EXPECT_EQ(Dispatch()->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
}

// The list holds exactly three settings in a fixed order. Each entry carries a display name and a
// property name, and the property name must lead to the DISPID the entry reports.
TEST_F(PropertiesTest, SettingListDescribesPropertiesOfTheDispatch) {
    ComPtr<IDriverSettingList> list;
    ASSERT_EQ(m_driver.As<IDriverSettings>()->GetSettingList(list.put()), S_OK);
    LONG count = 0;
    ASSERT_EQ(list->Count(&count), S_OK);
    ASSERT_GE(count, 1);
    struct Expected {
        const char16_t* name;
        VARTYPE type;
        DWORD rights;
    } expected[] = {{u"IndexOffset", VT_I2, OPC_READABLE | OPC_WRITEABLE},
                    {u"Latency", VT_I4, OPC_READABLE | OPC_WRITEABLE},
                    {u"ReadCalls", VT_I4, OPC_READABLE}};
    ASSERT_EQ(count, 3);
    // The list counts from 1 and the expected table from 0, hence the i - 1 below.
    for (LONG i = 1; i <= count; ++i) {
        ComPtr<IDriverSetting> setting;
        ASSERT_EQ(list->Item(Variant(i), setting.put()), S_OK);
        Bstr name, property;
        ASSERT_EQ(setting->GetName(name.put()), S_OK);
        ASSERT_EQ(setting->GetPropertyName(property.put()), S_OK);
        EXPECT_EQ(name.view(), expected[i - 1].name);
        VARTYPE type = VT_EMPTY;
        DWORD rights = 0;
        DISPID dispid = 0;
        ASSERT_EQ(setting->GetDataType(&type), S_OK);
        ASSERT_EQ(setting->GetAccessRights(&rights), S_OK);
        ASSERT_EQ(setting->GetDispID(&dispid), S_OK);
        EXPECT_EQ(type, expected[i - 1].type);
        // ReadCalls is readable only, in line with the type information, which has no setter for
        // it.
        EXPECT_EQ(rights, expected[i - 1].rights);
        // The DISPID and the property name lead to the same property.
        LPOLESTR names[1] = {property.get()};
        DISPID byName = 0;
        ASSERT_EQ(Dispatch()->GetIDsOfNames(IID_NULL, names, 1, 0x400, &byName), S_OK);
        EXPECT_EQ(byName, dispid);
        // Found by name as well.
        ComPtr<IDriverSetting> again;
        EXPECT_EQ(list->Item(Variant(name.view()), again.put()), S_OK);
    }
    ComPtr<IDriverSetting> none;
    // 0 and 4 lie just outside the valid positions 1 to 3; an unknown name gets the same error as
    // a bad position.
    EXPECT_EQ(list->Item(Variant(LONG{0}), none.put()), E_INVALIDARG);
    EXPECT_EQ(list->Item(Variant(LONG{4}), none.put()), E_INVALIDARG);
    EXPECT_EQ(list->Item(Variant(u"Nothing"), none.put()), E_INVALIDARG);
    EXPECT_EQ(list->Item(Variant(LONG{1}), nullptr), E_POINTER);
}

// Setting numbers are not list positions: the list refuses 0, while setting 0 is IndexOffset.
TEST_F(PropertiesTest, IndexOffsetPropertyIsSettingZero) {
    ASSERT_EQ(PutPropertyText(m_driver.Get(), u"IndexOffset", u"12"), S_OK);
    Variant offset;
    ASSERT_EQ(m_driver.As<IDriverSettings>()->GetSetting(0, &offset), S_OK);
    // The text "12" was stored as a number; iVal fits the type VT_I2 that the setting list reports
    // for IndexOffset.
    EXPECT_EQ(offset.iVal, 12);
}

TEST_F(PropertiesTest, OptionsAcceptTheModemOptionAndSetProperties) {
    ComPtr<IDriverOptions> options = m_driver.As<IDriverOptions>();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->BeginOptions(1), S_OK);
    Bstr modem(u"SupportModem");
    EXPECT_EQ(options->SetOption(modem.get(), Variant(false)), S_OK);
    Bstr blockSize(u"BlockSize");
    // The option arrives as text and must change the property itself, so it reads back as the
    // number 16.
    EXPECT_EQ(options->SetOption(blockSize.get(), Variant(u"16")), S_OK);
    EXPECT_EQ(GetLongProperty(m_driver.Get(), u"BlockSize"), 16);
    Bstr unknown(u"Baudrate");
    // An option the driver does not know gets the same error as an unknown property name.
    EXPECT_EQ(options->SetOption(unknown.get(), Variant(LONG{9600})), DISP_E_UNKNOWNNAME);
}

TEST_F(PropertiesTest, EveryInterfaceOfTheContractIsOffered) {
    // COM requires that asking any interface of an object for IUnknown gives the same pointer,
    // which makes it the object's identity.
    ComPtr<IUnknown> identity = m_driver.As<IUnknown>();
    ASSERT_TRUE(identity);
    // False when the interface is missing or belongs to a different object, so a helper object
    // with an identity of its own would fail here.
    auto same = [&](REFIID iid) {
        ComPtr<IUnknown> itf;
        if (FAILED(m_driver->QueryInterface(iid, itf.put_void()))) return false;
        return IsSameObject(itf.Get(), identity.Get());
    };
    for (const IID* iid :
         {&IID_IDriver, &IID_IDriver2, &IID_IDriver3, &IID_IDriver4, &IID_IDriverItemActivation,
          &IID_IDriverItemsActivation, &IID_IDriverSettings, &IID_IDriverOptions, &IID_IDispatch,
          &IID_IConnectionPointContainer}) {
        EXPECT_TRUE(same(*iid));
    }
    ComPtr<IUnknown> none;
    // The driver must also say no: an interface it does not implement gives E_NOINTERFACE.
    EXPECT_EQ(m_driver->QueryInterface(IID_IDriverSubstitute, none.put_void()), E_NOINTERFACE);
}

}  // namespace
}  // namespace tessel::simtest
