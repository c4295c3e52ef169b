// Test fixture for suites written as clients of the built components.
//
// Every test program gets one private registry: UsePrivateRegistry() points
// TESSEL_REGISTRY at a fresh file in a temporary folder (removed when the
// program ends) before anything touches the registry, and registers the
// server module and, when it was built, the simulation driver in it, the
// way `tessel register` does (dlopen + DllRegisterServer).  The user's own
// registry is never read or written.
//
//     class MyTest : public tessel::test::ComTest {};
//     TEST_F(MyTest, Works) {
//         tessel::ComPtr<IOPCServer> server = NewServer();   // by ProgID
//         ASSERT_TRUE(server);
//     }
//
// ComTest joins the multithreaded apartment around each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tessel/com.h"
#include "tessel/opcda.h"
#include "tessel/toolkit/com_ptr.h"

namespace tessel::test {

// Full paths of the built components.
std::string ServerModulePath();     // TESSEL_LIB_DIR/libtesselhalde.so
std::string SimDriverModulePath();  // TESSEL_LIB_DIR/libtessel-simdriver.so

// True when the simulation driver was built (tests that need it skip
// otherwise).
bool HaveSimDriver();

// Sets up the private registry of this test program and registers the
// components; later calls do nothing.  Call before any registry access
// and before starting threads (it changes the environment).
void UsePrivateRegistry();

// Path of the private registry file (after UsePrivateRegistry).
const std::string& PrivateRegistryPath();

// Loads the library at path (it stays loaded) and calls its
// DllRegisterServer / DllUnregisterServer.  E_FAIL when the library or the
// export cannot be found.
HRESULT RegisterComponent(const std::string& path);
HRESULT UnregisterComponent(const std::string& path);

// Calls an export of the form HRESULT f() of a loaded-by-path library
// (DllCanUnloadNow, for instance).  E_FAIL when it cannot be found.
HRESULT CallModuleExport(const std::string& path, const char* name);

// A new server object created by ProgID ("Valtor.TesselHalde"); null on
// failure, with the HRESULT in *phr when given.
ComPtr<IOPCServer> NewServer(HRESULT* phr = nullptr);

// Base fixture: private registry, multithreaded apartment for the test's
// thread.
class ComTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { UsePrivateRegistry(); }
    void SetUp() override;
    void TearDown() override;

  private:
    bool m_bComInitialized = false;
};

}  // namespace tessel::test
