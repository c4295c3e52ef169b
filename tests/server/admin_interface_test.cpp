// IServerAdmin seen by a configuration tool: one table under two IIDs, the
// reserved positions, the checks the interface makes itself.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/server_fixture.h"
#include "tessel/com.h"
#include "tessel/server.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/values.h"

namespace {

using tessel::ComPtr;

class AdminInterfaceTest : public tessel::test::ComTest {
  protected:
    void SetUp() override {
        ComTest::SetUp();
        server = tessel::test::NewServer();
        ASSERT_TRUE(server);
        admin = server.As<IServerAdmin>();
        ASSERT_TRUE(admin);
    }
    void TearDown() override {
        admin.Reset();
        server.Reset();
        ComTest::TearDown();
    }
    HRESULT LoadSimDriver() {
        tessel::Bstr progId(u"Tessel.SimDriver");
        return admin->LoadDriver(progId.get());
    }

    ComPtr<IOPCServer> server;
    ComPtr<IServerAdmin> admin;
};

// Calls the entry at a vtable position with no argument, the way a client
// built against an older table would reach it.
HRESULT CallPosition(IUnknown* itf, int position) {
    using Entry = HRESULT(STDMETHODCALLTYPE*)(IUnknown*);
    Entry* table = *reinterpret_cast<Entry**>(itf);
    return table[position](itf);
}

TEST_F(AdminInterfaceTest, BothIidsGiveTheSameTable) {
    ComPtr<IServerAdmin2> later;
    ASSERT_EQ(server->QueryInterface(IID_IServerAdmin2, later.put_void()), S_OK);
    EXPECT_EQ(static_cast<IServerAdmin*>(later.Get()), admin.Get());
    LONG connected = -1;
    EXPECT_EQ(later->GetDriverConnected(&connected), S_OK);
    EXPECT_EQ(connected, 0);
}

TEST_F(AdminInterfaceTest, ReservedPositionsAnswerNotImplemented) {
    ComPtr<IServerAdmin2> later = server.As<IServerAdmin2>();
    ASSERT_TRUE(later);
    for (int position : {13, 14, 15, 18, 19, 21, 22}) {
        EXPECT_EQ(CallPosition(admin.Get(), position), E_NOTIMPL) << position;
        EXPECT_EQ(CallPosition(later.Get(), position), E_NOTIMPL) << position;
    }
    // Also once a driver is loaded.
    if (tessel::test::HaveSimDriver()) {
        ASSERT_EQ(LoadSimDriver(), S_OK);
        for (int position : {13, 14, 15, 18, 19, 21, 22})
            EXPECT_EQ(CallPosition(admin.Get(), position), E_NOTIMPL) << position;
    }
}

TEST_F(AdminInterfaceTest, GetDriverInfoChecksBothPointersFirst) {
    if (!tessel::test::HaveSimDriver()) GTEST_SKIP() << "the simulation driver was not built";
    ASSERT_EQ(LoadSimDriver(), S_OK);
    BSTR name = nullptr;
    BSTR info = nullptr;
    EXPECT_EQ(admin->GetDriverInfo(&name, nullptr), E_POINTER);
    EXPECT_EQ(name, nullptr);  // the driver was not asked
    EXPECT_EQ(admin->GetDriverInfo(nullptr, &info), E_POINTER);
    EXPECT_EQ(info, nullptr);
    ASSERT_EQ(admin->GetDriverInfo(&name, &info), S_OK);
    EXPECT_EQ(std::u16string(name), u"SimDriver");
    SysFreeString(name);
    SysFreeString(info);
}

TEST_F(AdminInterfaceTest, UnloadDriverIgnoresItsArgument) {
    for (LONG reserved : {0, 1, -1, 0x7FFFFFFF}) {
        EXPECT_EQ(admin->UnloadDriver(reserved), S_OK) << reserved;  // nothing loaded
        if (!tessel::test::HaveSimDriver()) continue;
        ASSERT_EQ(LoadSimDriver(), S_OK);
        EXPECT_EQ(admin->UnloadDriver(reserved), S_OK) << reserved;
        ComPtr<IDispatch> dispatch;
        EXPECT_EQ(admin->GetDriverDispatch(dispatch.put()), S_FALSE);
        EXPECT_FALSE(dispatch);
    }
}

// A property of the loaded driver through its IDispatch.
HRESULT PutDriverProperty(IServerAdmin* admin, const char16_t* name, LONG value) {
    ComPtr<IDispatch> dispatch;
    if (admin->GetDriverDispatch(dispatch.put()) != S_OK) return E_FAIL;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    if (FAILED(hr)) return hr;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = value;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&arg, &named, 1, 1};
    return dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                            nullptr);
}
LONG GetDriverProperty(IServerAdmin* admin, const char16_t* name) {
    ComPtr<IDispatch> dispatch;
    if (admin->GetDriverDispatch(dispatch.put()) != S_OK) return -1;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    if (FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return -1;
    DISPPARAMS none{};
    tessel::Variant value;
    if (FAILED(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr,
                                nullptr)) ||
        FAILED(value.ChangeType(VT_I4)))
        return -1;
    return value.lVal;
}

TEST_F(AdminInterfaceTest, NoConfigurationTextWithoutADriver) {
    BSTR text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(admin->GetConfiguration(&text), S_FALSE);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(admin->GetConfiguration(nullptr), E_POINTER);
}

// The text one server hands out sets up another one the same way.
TEST_F(AdminInterfaceTest, TheConfigurationTextCarriesDriverAndProperties) {
    if (!tessel::test::HaveSimDriver()) GTEST_SKIP() << "the simulation driver was not built";
    ASSERT_EQ(LoadSimDriver(), S_OK);
    ASSERT_EQ(PutDriverProperty(admin.Get(), u"BlockSize", 17), S_OK);
    tessel::Bstr text;
    ASSERT_EQ(admin->GetConfiguration(text.put()), S_OK);
    ASSERT_FALSE(text.empty());
    const std::u16string_view view = text.view();
    EXPECT_NE(view.find(u"[driver]"), std::u16string_view::npos);
    EXPECT_NE(view.find(u"progID=Tessel.SimDriver.1"), std::u16string_view::npos);

    auto other = tessel::test::NewServer();
    ASSERT_TRUE(other);
    auto otherAdmin = other.As<IServerAdmin>();
    ASSERT_EQ(otherAdmin->SetConfiguration(text.get()), S_OK);
    tessel::Bstr name, info;
    ASSERT_EQ(otherAdmin->GetDriverInfo(name.put(), info.put()), S_OK);
    EXPECT_EQ(name.view(), u"SimDriver");
    EXPECT_EQ(GetDriverProperty(otherAdmin.Get(), u"BlockSize"), 17);
}

TEST_F(AdminInterfaceTest, InstalledDriversAreAnArrayOfTexts) {
    VARIANT list;
    VariantInit(&list);
    ASSERT_EQ(admin->GetInstalledDrivers(&list), S_OK);
    EXPECT_EQ(list.vt, VT_ARRAY | VT_BSTR);
    ASSERT_NE(list.parray, nullptr);
    EXPECT_EQ(SafeArrayGetDim(list.parray), 1u);
    EXPECT_EQ(VariantClear(&list), S_OK);
}

}  // namespace
