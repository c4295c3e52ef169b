// Fixture for the simulation driver's tests, written as a client of the
// built component.
//
// The first test of the program creates a private folder with its own
// registry file ($TESSEL_REGISTRY) and runtime folder ($XDG_RUNTIME_DIR, for
// the shared stores), and registers libtessel-simdriver.so there through its
// DllRegisterServer, the way `tessel register` does.  Drivers are then
// created by ProgID with CoCreateInstance.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/opcda.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/com_ptr.h"

namespace tessel::simtest {

// {38AC0906-6D65-4B75-9CEE-B9908495F2AE}, the driver's CLSID.
TESSEL_DEFINE_GUID(kSimDriverClsid, 0x38AC0906, 0x6D65, 0x4B75, 0x9C, 0xEE, 0xB9, 0x90, 0x84, 0x95,
                   0xF2, 0xAE);

// Private folders, registration; later calls do nothing.
void SetUpPrivateEnvironment();
// The private $XDG_RUNTIME_DIR.
const std::string& RuntimeDir();
// TESSEL_LIB_DIR/libtessel-simdriver.so
std::string DriverPath();

// A new driver instance by ProgID (null on failure).
ComPtr<IDriver> NewDriver(const char16_t* progId = u"Tessel.SimDriver");

// Registers an item; the handle, or 0 with the failure in *phr.
DWORD AddItem(IDriver* driver, const char16_t* id, VARTYPE* type = nullptr, WORD count = 0,
              HRESULT* phr = nullptr);

// Property access through IDispatch by name; puts pass the value as given
// (tests pass text the way the configuration file does).
HRESULT PutProperty(IDriver* driver, const char16_t* name, const VARIANT& value);
HRESULT PutPropertyText(IDriver* driver, const char16_t* name, const char16_t* text);
HRESULT GetProperty(IDriver* driver, const char16_t* name, Variant* value);
LONG GetLongProperty(IDriver* driver, const char16_t* name);

// Reads n values of the block headed by handle (values preset to vt, the
// way the server presets them).  errors[0] starts as the operation kind.
struct Block {
    HRESULT hr = E_FAIL;
    std::vector<Variant> values;
    std::vector<DWORD> errors;
};
Block ReadBlock(IDriver* driver, DWORD handle, DWORD n, VARTYPE vt, DWORD slots = 0);
// Writes the values as one block; the per-value errors in *errors.
HRESULT WriteBlock(IDriver* driver, DWORD handle, std::vector<Variant> values,
                   std::vector<DWORD>* errors = nullptr);

// Base fixture: private environment, multithreaded apartment, and one
// connected driver in m_driver.
class SimDriverTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { SetUpPrivateEnvironment(); }
    void SetUp() override;
    void TearDown() override;

    ComPtr<IDriver> m_driver;

  private:
    bool m_comInitialized = false;
};

}  // namespace tessel::simtest
