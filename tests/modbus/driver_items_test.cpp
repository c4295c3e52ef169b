// The Modbus drivers (TCP and RTU) as components: registration, properties with type
// information, item IDs and the block answers (no Modbus traffic needed
// except where a connection is made).
#include <vector>

#include "modbus_fixture.h"
#include "tessel/server.h"
#include "tessel/toolkit/strings.h"

namespace tessel::modbustest {
namespace {

class ModbusComponentTest : public test::ComTest {
  protected:
    static void SetUpTestSuite() { UseRegisteredDriver(); }
    void SetUp() override {
        ComTest::SetUp();
        m_driver = NewDriver();
        ASSERT_TRUE(m_driver);
    }
    ComPtr<IDriver> m_driver;
};

TEST_F(ModbusComponentTest, RegisteredUnderBothProgIdsWithDisplayNameAndCategory) {
    CLSID versioned{}, independent{};
    ASSERT_EQ(CLSIDFromProgID(u"Tessel.ModbusTcp.1", &versioned), S_OK);
    ASSERT_EQ(CLSIDFromProgID(u"Tessel.ModbusTcp", &independent), S_OK);
    EXPECT_EQ(versioned, independent);

    OLECHAR guid[40] = {};
    StringFromGUID2(versioned, guid, 40);
    const std::u16string key = u"CLSID\\" + std::u16string(guid) + u"\\UserName";
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
    char16_t name[TESSEL_DRIVER_USERNAME_MAX] = {};
    DWORD size = sizeof name;
    EXPECT_EQ(RegQueryValueExW(h, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size),
              ERROR_SUCCESS);
    RegCloseKey(h);
    EXPECT_EQ(std::u16string(name), u"Tessel Modbus TCP Driver");

    const std::u16string category =
        u"CLSID\\" + std::u16string(guid) + u"\\Implemented Categories\\";
    OLECHAR cat[40] = {};
    StringFromGUID2(CATID_TesselDrivers, cat, 40);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (category + cat).c_str(), 0, KEY_READ, &h),
              ERROR_SUCCESS);
    RegCloseKey(h);

    Bstr driverName, info;
    ASSERT_EQ(m_driver->GetDriverInfo(driverName.put(), info.put()), S_OK);
    EXPECT_EQ(driverName.view(), u"ModbusTcp");
    EXPECT_NE(info.view().find(u"libmodbus"), std::u16string_view::npos);
}

TEST_F(ModbusComponentTest, OffersTheDriverInterfaces) {
    for (const IID* iid :
         {&IID_IDriver, &IID_IDriver2, &IID_IDriver3, &IID_IDriver4, &IID_IDriverItemsActivation,
          &IID_IDispatch, &IID_IConnectionPointContainer}) {
        ComPtr<IUnknown> p;
        EXPECT_EQ(m_driver->QueryInterface(*iid, p.put_void()), S_OK);
    }
    auto container = m_driver.As<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(IID_IDriverEvents, point.put()), S_OK);
    LONG connected = 1;
    EXPECT_EQ(m_driver->IsConnected(&connected), S_OK);
    EXPECT_EQ(connected, 0);
}

// The saved properties are the non-hidden property-gets of the type
// information, in this order, with these defaults.
TEST_F(ModbusComponentTest, PropertiesHaveTypeInformationAndDefaults) {
    auto dispatch = DispatchOf(m_driver.Get());
    ComPtr<ITypeInfo> type;
    ASSERT_EQ(dispatch->GetTypeInfo(0, 0x800, type.put()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(type->GetTypeAttr(&attr), S_OK);
    std::vector<std::u16string> visible, hidden;
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        ASSERT_EQ(type->GetFuncDesc(i, &f), S_OK);
        if (f->invkind == INVOKE_PROPERTYGET) {
            Bstr name;
            EXPECT_EQ(type->GetDocumentation(f->memid, name.put(), nullptr, nullptr, nullptr),
                      S_OK);
            ((f->wFuncFlags & FUNCFLAG_FHIDDEN) ? hidden : visible).emplace_back(name.view());
        }
        type->ReleaseFuncDesc(f);
    }
    type->ReleaseTypeAttr(attr);
    EXPECT_EQ(visible,
              (std::vector<std::u16string>{u"Host", u"Port", u"UnitId", u"Timeout", u"MaxGap",
                                           u"WordOrder", u"ByteOrder", u"ReconnectInterval"}));
    EXPECT_EQ(hidden, (std::vector<std::u16string>{u"Requests", u"ItemCount", u"ActiveItems",
                                                   u"Reconnects"}));
    const struct {
        const char16_t* name;
        const char16_t* value;
    } defaults[] = {{u"Host", u"127.0.0.1"}, {u"Port", u"502"},
                    {u"UnitId", u"1"},       {u"Timeout", u"1000"},
                    {u"MaxGap", u"8"},       {u"WordOrder", u"HighFirst"},
                    {u"ByteOrder", u"ABCD"}, {u"ReconnectInterval", u"2000"}};
    for (const auto& d : defaults)
        EXPECT_EQ(GetText(m_driver.Get(), d.name), d.value) << ToUtf8(d.name);
}

// Names and values as a configuration file restores them: upper case text.
TEST_F(ModbusComponentTest, PropertyPutsAcceptConfigurationTextAndRefuseBadValues) {
    const struct {
        const char16_t* name;
        const char16_t* text;
        HRESULT hr;
        const char16_t* after;  // read back (null: unchanged default)
    } cases[] = {
        {u"HOST", u"LOCALHOST", S_OK, u"LOCALHOST"},
        {u"HOST", u"", E_INVALIDARG, nullptr},
        {u"HOST", u"a b", E_INVALIDARG, nullptr},
        {u"PORT", u"1502", S_OK, u"1502"},
        {u"PORT", u"0", E_INVALIDARG, nullptr},
        {u"PORT", u"65536", E_INVALIDARG, nullptr},
        {u"UNITID", u"255", S_OK, u"255"},
        {u"UNITID", u"248", E_INVALIDARG, nullptr},
        {u"TIMEOUT", u"250", S_OK, u"250"},
        {u"TIMEOUT", u"5", E_INVALIDARG, nullptr},
        {u"MAXGAP", u"0", S_OK, u"0"},
        {u"MAXGAP", u"-1", E_INVALIDARG, nullptr},
        {u"WORDORDER", u"LOWFIRST", S_OK, u"LowFirst"},
        {u"WORDORDER", u"MIDDLE", E_INVALIDARG, nullptr},
        {u"BYTEORDER", u"dcba", S_OK, u"DCBA"},
        {u"BYTEORDER", u"ABDC", E_INVALIDARG, nullptr},
        {u"RECONNECTINTERVAL", u"100", S_OK, u"100"},
        {u"RECONNECTINTERVAL", u"10", E_INVALIDARG, nullptr},
    };
    for (const auto& c : cases) {
        ComPtr<IDriver> driver = NewDriver();
        const std::u16string before = GetText(driver.Get(), c.name);
        EXPECT_EQ(PutText(driver.Get(), c.name, c.text), c.hr)
            << ToUtf8(c.name) << "=" << ToUtf8(c.text);
        EXPECT_EQ(GetText(driver.Get(), c.name), c.after ? std::u16string(c.after) : before)
            << ToUtf8(c.name);
    }
}

TEST_F(ModbusComponentTest, ItemIdsGiveTheirCanonicalTypes) {
    const struct {
        const char16_t* id;
        VARTYPE requested;
        WORD count;
        VARTYPE canonical;
    } cases[] = {
        {u"HR0", VT_EMPTY, 0, VT_UI2},
        {u"hr65535", VT_R8, 0, VT_UI2},
        {u"HR1:I2", VT_EMPTY, 0, VT_I2},
        {u"HR1:ui2", VT_EMPTY, 0, VT_UI2},
        {u"HR1:I4", VT_EMPTY, 0, VT_I4},
        {u"HR1:UI4", VT_EMPTY, 0, VT_UI4},
        {u"IR7:R4", VT_EMPTY, 0, VT_R4},
        {u"IR65532:R8", VT_EMPTY, 0, VT_R8},
        {u"CO5", VT_EMPTY, 0, VT_BOOL},
        {u"di5", VT_I4, 0, VT_BOOL},
        {u"2.HR5", VT_EMPTY, 0, VT_UI2},
        {u"255.IR0:I4", VT_EMPTY, 0, VT_I4},
        {u"0.CO0", VT_EMPTY, 0, VT_BOOL},
        // Arrays (the server passes the name, VT_ARRAY and the count).
        {u"HR100", VT_ARRAY | VT_EMPTY, 10, VT_ARRAY | VT_UI2},
        {u"HR100", VT_ARRAY | VT_R4, 10, VT_ARRAY | VT_R4},
        {u"HR100:I4", VT_ARRAY | VT_R4, 10, VT_ARRAY | VT_I4},
        {u"HR100", VT_ARRAY | VT_BOOL, 10, VT_ARRAY | VT_UI2},
        {u"CO0", VT_ARRAY | VT_I2, 16, VT_ARRAY | VT_BOOL},
        // 64-bit integers, text, bits of a register, byte orders.
        {u"HR1:I8", VT_EMPTY, 0, VT_I8},
        {u"IR65532:UI8", VT_EMPTY, 0, VT_UI8},
        {u"HR100", VT_ARRAY | VT_I8, 4, VT_ARRAY | VT_I8},
        {u"HR10:S1", VT_EMPTY, 0, VT_BSTR},
        {u"HR10:s125", VT_EMPTY, 0, VT_BSTR},
        {u"IR65535:S1", VT_EMPTY, 0, VT_BSTR},
        {u"HR10.3", VT_EMPTY, 0, VT_BOOL},
        {u"2.ir10.15", VT_UI2, 0, VT_BOOL},
        {u"HR1:R4:CDAB", VT_EMPTY, 0, VT_R4},
        {u"HR1:badc", VT_EMPTY, 0, VT_UI2},
        {u"HR1:S4:DCBA", VT_EMPTY, 0, VT_BSTR},
        {u"HR100:I4:DCBA", VT_ARRAY | VT_EMPTY, 3, VT_ARRAY | VT_I4},
    };
    for (const auto& c : cases) {
        TestItem item = AddItem(m_driver.Get(), c.id, c.requested, c.count);
        EXPECT_EQ(item.hr, S_OK) << ToUtf8(c.id);
        EXPECT_NE(item.handle, 0u) << ToUtf8(c.id);
        EXPECT_EQ(item.vt, c.canonical) << ToUtf8(c.id);
    }
}

TEST_F(ModbusComponentTest, MalformedIdsAreRefused) {
    const struct {
        const char16_t* id;
        VARTYPE requested;
        WORD count;
    } cases[] = {
        {u"", VT_EMPTY, 0},
        {u"HR", VT_EMPTY, 0},
        {u"HR65536", VT_EMPTY, 0},
        {u"HR65535:I4", VT_EMPTY, 0},
        {u"HR65533:R8", VT_EMPTY, 0},
        {u"XX1", VT_EMPTY, 0},
        {u"CO1:I2", VT_EMPTY, 0},
        {u"HR1:F", VT_EMPTY, 0},
        {u"HR1:", VT_EMPTY, 0},
        {u"248.HR1", VT_EMPTY, 0},
        {u"1.2.HR3", VT_EMPTY, 0},
        {u"HR-1", VT_EMPTY, 0},
        {u".HR1", VT_EMPTY, 0},
        {u"HR1x", VT_EMPTY, 0},
        {u" HR1", VT_EMPTY, 0},
        {u"HR000001", VT_EMPTY, 0},
        {u"HR65530", VT_ARRAY | VT_UI2, 7},
        {u"HR65000:R8", VT_ARRAY | VT_EMPTY, 200},
        {u"HR65533:I8", VT_EMPTY, 0},
        {u"HR1:S0", VT_EMPTY, 0},
        {u"HR1:S126", VT_EMPTY, 0},
        {u"HR65535:S2", VT_EMPTY, 0},
        {u"HR1:S", VT_EMPTY, 0},
        {u"HR1.16", VT_EMPTY, 0},
        {u"HR1.", VT_EMPTY, 0},
        {u"HR1.3:I2", VT_EMPTY, 0},
        {u"CO1.3", VT_EMPTY, 0},
        {u"HR1.3", VT_ARRAY | VT_BOOL, 4},
        {u"HR1:S2", VT_ARRAY | VT_BSTR, 4},
        {u"HR1:ABCD:I4", VT_EMPTY, 0},
        {u"HR1:I4:I4", VT_EMPTY, 0},
        {u"HR1:CDAB:CDAB", VT_EMPTY, 0},
        {u"HR1:I4:CDAB:X", VT_EMPTY, 0},
        {u"CO1:ABCD", VT_EMPTY, 0},
    };
    for (const auto& c : cases) {
        TestItem item = AddItem(m_driver.Get(), c.id, c.requested, c.count);
        EXPECT_EQ(item.hr, OPC_E_INVALIDITEMID) << ToUtf8(c.id);
        EXPECT_EQ(item.handle, 0u);
    }
    // Unknown handles: ignored where the server passes 0, refused elsewhere.
    EXPECT_EQ(m_driver->RemoveItem(0), S_OK);
    EXPECT_EQ(m_driver->RemoveItem(12345), TESSEL_E_DRV_UNKNOWNHANDLE);
    SHORT order = 0;
    EXPECT_EQ(m_driver->CompareItems(12345, 1, &order), TESSEL_E_DRV_UNKNOWNHANDLE);
}

TEST_F(ModbusComponentTest, SetItemTypeKeepsTheTypeTheIdNames) {
    TestItem item = AddItem(m_driver.Get(), u"HR3:I4");
    VARTYPE vt = VT_I4;
    EXPECT_EQ(m_driver->SetItemType(item.handle, &vt), S_OK);
    vt = VT_R8;
    EXPECT_EQ(m_driver->SetItemType(item.handle, &vt), OPC_E_BADTYPE);
}

// The read blocks: order by unit, table and last register; joins within one
// request (125 registers, 2000 bits) and MaxGap unused registers; the
// value slots of item_address.h.
TEST_F(ModbusComponentTest, BlockAnswersFollowTheRequestLimits) {
    IDriver3* d = m_driver.As<IDriver3>().Get();
    auto join = [&](const TestItem& a, const TestItem& b, LONG kind = TESSEL_DRIVER_OP_SCAN) {
        LONG stop = -1;
        SHORT count = -1;
        EXPECT_EQ(d->CanJoinBlockEx(kind, a.handle, b.handle, &stop, &count), S_OK);
        return std::pair<LONG, SHORT>(stop, count);
    };
    const TestItem hr0 = AddItem(m_driver.Get(), u"HR0");
    const TestItem hr124 = AddItem(m_driver.Get(), u"HR124");
    const TestItem hr125 = AddItem(m_driver.Get(), u"HR125");
    const TestItem hr123r4 = AddItem(m_driver.Get(), u"HR123:R4");  // 123..124
    const TestItem hr124r4 = AddItem(m_driver.Get(), u"HR124:R4");  // 124..125
    EXPECT_EQ(join(hr0, hr0), (std::pair<LONG, SHORT>(0, 1)));
    // Registers 1..123 are unused, far beyond MaxGap 8: no join yet.
    EXPECT_EQ(join(hr0, hr124).first, 1);
    ASSERT_EQ(PutText(m_driver.Get(), u"MaxGap", u"200"), S_OK);
    // The float ending at 124 puts a fifth slot group (R4) into the block.
    EXPECT_EQ(join(hr0, hr124), (std::pair<LONG, SHORT>(0, 4 * 125 + 124 + 1)));
    EXPECT_EQ(join(hr0, hr123r4).first, 0);  // ends at 124: still one request
    EXPECT_EQ(join(hr0, hr125).first, 1);    // 126 registers
    EXPECT_EQ(join(hr0, hr124r4).first, 1);
    // Other units and tables never join.
    const TestItem u2 = AddItem(m_driver.Get(), u"2.HR1");
    const TestItem ir1 = AddItem(m_driver.Get(), u"IR1");
    EXPECT_EQ(join(hr0, u2).first, 1);
    EXPECT_EQ(join(hr0, ir1).first, 1);
    // Bits: 2000 to one request.
    const TestItem co0 = AddItem(m_driver.Get(), u"CO0");
    const TestItem co1999 = AddItem(m_driver.Get(), u"CO1999");
    const TestItem co2000 = AddItem(m_driver.Get(), u"CO2000");
    ASSERT_EQ(PutText(m_driver.Get(), u"MaxGap", u"2000"), S_OK);
    EXPECT_EQ(join(co0, co1999), (std::pair<LONG, SHORT>(0, 2000)));
    EXPECT_EQ(join(co0, co2000).first, 1);
    // Order: unit, table, then last register; positions follow it.
    SHORT order = 0;
    EXPECT_EQ(d->CompareItems(hr124.handle, hr123r4.handle, &order), S_OK);
    EXPECT_EQ(order, -1);  // same last register, UI2 before R4
    EXPECT_EQ(d->CompareItems(u2.handle, ir1.handle, &order), S_OK);
    EXPECT_EQ(order, 1);
    LONG index = -1;
    EXPECT_EQ(d->GetBlockIndexEx(TESSEL_DRIVER_OP_SCAN, hr123r4.handle, hr0.handle, &index), S_OK);
    EXPECT_EQ(index, 4 * 125 + 124);
    EXPECT_EQ(d->GetBlockIndexEx(TESSEL_DRIVER_OP_SCAN, ir1.handle, hr0.handle, &index),
              E_INVALIDARG);
    // Arrays are blocks of their own; writes join neighbours only.
    const TestItem array = AddItem(m_driver.Get(), u"HR1", VT_ARRAY | VT_UI2, 4);
    EXPECT_EQ(join(hr0, array).first, 1);
    const TestItem hr1 = AddItem(m_driver.Get(), u"HR1:I4");
    const TestItem hr3 = AddItem(m_driver.Get(), u"HR3");
    EXPECT_EQ(join(hr0, hr1, TESSEL_DRIVER_OP_WRITE), (std::pair<LONG, SHORT>(0, 2)));
    EXPECT_EQ(join(hr1, hr3, TESSEL_DRIVER_OP_WRITE), (std::pair<LONG, SHORT>(0, 2)));
    EXPECT_EQ(join(hr0, hr3, TESSEL_DRIVER_OP_WRITE).first, 1);
    EXPECT_EQ(join(ir1, AddItem(m_driver.Get(), u"IR2"), TESSEL_DRIVER_OP_WRITE).first, 1);
    LONG stop = 0;
    SHORT count = 0;
    EXPECT_EQ(d->CanJoinBlockEx(7, hr0.handle, hr3.handle, &stop, &count), E_INVALIDARG);
}

// A gap counts only registers no registered item covers.  Every change of
// the answers moves the block generation (IDriverBlockPlan) after it; the
// questions themselves and the byte order leave it.
TEST_F(ModbusComponentTest, GapsAreRegistersNoItemCovers) {
    IDriver3* d = m_driver.As<IDriver3>().Get();
    const ComPtr<IDriverBlockPlan> plan = m_driver.As<IDriverBlockPlan>();
    ASSERT_TRUE(plan);
    DWORD last = 0;
    ASSERT_EQ(plan->GetBlockGeneration(&last), S_OK);
    const auto moved = [&] {
        DWORD now = last;
        EXPECT_EQ(plan->GetBlockGeneration(&now), S_OK);
        const bool bMoved = now != last;
        last = now;
        return bMoved;
    };
    const TestItem hr0 = AddItem(m_driver.Get(), u"HR0");
    const TestItem hr20 = AddItem(m_driver.Get(), u"HR20");
    EXPECT_TRUE(moved());
    LONG stop = -1;
    SHORT count = 0;
    ASSERT_EQ(d->CanJoinBlockEx(1, hr0.handle, hr20.handle, &stop, &count), S_OK);
    EXPECT_EQ(stop, 1);  // 19 unused registers > MaxGap 8
    ASSERT_EQ(PutText(m_driver.Get(), u"ByteOrder", u"DCBA"), S_OK);
    EXPECT_FALSE(moved());
    const TestItem middle = AddItem(m_driver.Get(), u"HR8", VT_ARRAY | VT_UI2, 5);  // 8..12
    EXPECT_TRUE(moved());
    ASSERT_EQ(d->CanJoinBlockEx(1, hr0.handle, hr20.handle, &stop, &count), S_OK);
    EXPECT_EQ(stop, 0);  // runs 1..7 and 13..19: seven each
    ASSERT_EQ(m_driver->RemoveItem(middle.handle), S_OK);
    EXPECT_TRUE(moved());
    ASSERT_EQ(d->CanJoinBlockEx(1, hr0.handle, hr20.handle, &stop, &count), S_OK);
    EXPECT_EQ(stop, 1);
    EXPECT_FALSE(moved());
    ASSERT_EQ(PutText(m_driver.Get(), u"MaxGap", u"19"), S_OK);
    EXPECT_TRUE(moved());
    ASSERT_EQ(d->CanJoinBlockEx(1, hr0.handle, hr20.handle, &stop, &count), S_OK);
    EXPECT_EQ(stop, 0);
}

// A block of one type has one value per register; other types ending in
// its span add their slot groups to the count, never move an index.
TEST_F(ModbusComponentTest, BlockValuesAreDenseAndIndexesIndependentOfOtherItems) {
    IDriver3* d = m_driver.As<IDriver3>().Get();
    std::vector<TestItem> hr;
    for (int i = 0; i < 10; ++i) {
        hr.push_back(AddItem(m_driver.Get(), u"HR" + ToUtf16(std::to_string(i))));
    }
    LONG stop = -1;
    SHORT count = 0;
    LONG index = -1;
    ASSERT_EQ(d->CanJoinBlockEx(TESSEL_DRIVER_OP_READ, hr[0].handle, hr[9].handle, &stop, &count),
              S_OK);
    EXPECT_EQ(stop, 0);
    EXPECT_EQ(count, 10);
    ASSERT_EQ(d->GetBlockIndexEx(TESSEL_DRIVER_OP_READ, hr[9].handle, hr[0].handle, &index), S_OK);
    EXPECT_EQ(index, 9);
    // Another client's float over registers 3..4 (slot group 4 of a UI2 head).
    const TestItem r4 = AddItem(m_driver.Get(), u"HR3:R4");
    ASSERT_EQ(d->CanJoinBlockEx(TESSEL_DRIVER_OP_READ, hr[0].handle, hr[9].handle, &stop, &count),
              S_OK);
    EXPECT_EQ(count, 4 * 125 + 9 + 1);
    ASSERT_EQ(d->GetBlockIndexEx(TESSEL_DRIVER_OP_READ, hr[9].handle, hr[0].handle, &index), S_OK);
    EXPECT_EQ(index, 9);
    ASSERT_EQ(d->GetBlockIndexEx(TESSEL_DRIVER_OP_READ, r4.handle, hr[0].handle, &index), S_OK);
    EXPECT_EQ(index, 4 * 125 + 4);
    // Gone again: the block is dense again.
    ASSERT_EQ(m_driver->RemoveItem(r4.handle), S_OK);
    ASSERT_EQ(d->CanJoinBlockEx(TESSEL_DRIVER_OP_READ, hr[0].handle, hr[9].handle, &stop, &count),
              S_OK);
    EXPECT_EQ(count, 10);
    // A head of another type: its own type is group 0.
    const TestItem i4 = AddItem(m_driver.Get(), u"HR0:I4");  // ends at 1
    ASSERT_EQ(d->CanJoinBlockEx(TESSEL_DRIVER_OP_READ, i4.handle, hr[9].handle, &stop, &count),
              S_OK);
    EXPECT_EQ(count, 1 * 125 + 8 + 1);  // UI2 is group 1 under an I4 head
    ASSERT_EQ(d->GetBlockIndexEx(TESSEL_DRIVER_OP_READ, hr[1].handle, i4.handle, &index), S_OK);
    EXPECT_EQ(index, 125);
}

// Thousands of registrations: handles past the first pages, order and
// positions across them, removed handles handed out again.
TEST_F(ModbusComponentTest, ManyItemsKeepTheirOrderAndHandlesAreReused) {
    IDriver3* d = m_driver.As<IDriver3>().Get();
    constexpr int kItems = 2500;
    std::vector<TestItem> items;
    for (int i = 0; i < kItems; ++i) {
        items.push_back(AddItem(m_driver.Get(), u"IR" + ToUtf16(std::to_string(i))));
        ASSERT_EQ(items.back().hr, S_OK) << i;
    }
    SHORT order = 0;
    EXPECT_EQ(d->CompareItems(items[0].handle, items[kItems - 1].handle, &order), S_OK);
    EXPECT_EQ(order, -1);
    EXPECT_EQ(d->CompareItems(items[2100].handle, items[1023].handle, &order), S_OK);
    EXPECT_EQ(order, 1);
    LONG index = -1;
    EXPECT_EQ(
        d->GetBlockIndexEx(TESSEL_DRIVER_OP_READ, items[2100].handle, items[2000].handle, &index),
        S_OK);
    EXPECT_EQ(index, 100);
    const DWORD freed = items[1030].handle;
    ASSERT_EQ(m_driver->RemoveItem(freed), S_OK);
    EXPECT_EQ(d->CompareItems(freed, items[0].handle, &order), TESSEL_E_DRV_UNKNOWNHANDLE);
    EXPECT_EQ(m_driver->RemoveItem(freed), TESSEL_E_DRV_UNKNOWNHANDLE);
    const TestItem again = AddItem(m_driver.Get(), u"HR7:R8");
    EXPECT_EQ(again.handle, freed);
    EXPECT_EQ(again.vt, VT_R8);
    EXPECT_EQ(d->CompareItems(again.handle, items[0].handle, &order), S_OK);
    EXPECT_EQ(order, -1);  // holding registers order before input registers
}

TEST_F(ModbusComponentTest, ConnectWithoutServerFailsAndReportsIt) {
    // A port nobody listens on: take a free one from the kernel and close it.
    ASSERT_EQ(PutText(m_driver.Get(), u"Port", u"1"), S_OK);
    ASSERT_EQ(PutText(m_driver.Get(), u"Timeout", u"200"), S_OK);
    EXPECT_EQ(m_driver->Connect(1), TESSEL_E_DRV_NOTCONNECTED);
    LONG connected = 1;
    EXPECT_EQ(m_driver->IsConnected(&connected), S_OK);
    EXPECT_EQ(connected, 0);
    TestItem item = AddItem(m_driver.Get(), u"HR0");
    BlockRead read = ReadBlock(m_driver.Get(), item.handle, 1, VT_UI2);
    EXPECT_EQ(read.hr, TESSEL_E_DRV_NOTCONNECTED);
    EXPECT_EQ(read.errors[0], static_cast<DWORD>(TESSEL_E_DRV_NOTCONNECTED));
}

}  // namespace
}  // namespace tessel::modbustest
