// Client-side helpers for the browse and item-property tests: a server with
// or without the simulation driver, the names of a browse enumerator, items
// added to a group, the driver's hidden counters.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/opc_helpers.h"
#include "support/server_fixture.h"
#include "tessel/com.h"
#include "tessel/opcda.h"
#include "tessel/server.h"
#include "tessel/toolkit/com_ptr.h"
#include "tessel/toolkit/strings.h"

namespace browsetest {

using Names = std::vector<std::u16string>;

// Every name the enumerator still has, fetched one Next at a time.
Names ReadAll(IEnumString* names);

// The names BrowseOPCItemIDs gives for the filter type at the current
// position (no filters); *phr receives its result when given.
Names Browse(IOPCBrowseServerAddressSpace* browse, OPCBROWSETYPE type, HRESULT* phr = nullptr);

// Loads the simulation driver by ProgID through IServerAdmin (not
// connected).
HRESULT LoadSimDriver(IOPCServer* server);

// A VT_I4 property of the loaded driver, through its IDispatch (-1 when it
// cannot be read).
LONG DriverLongProperty(IOPCServer* server, const char16_t* name);

// Adds one item per ID to the group (inactive, VT_EMPTY); the per-item
// errors.
std::vector<HRESULT> AddItems(IOPCGroupStateMgt* group, const Names& ids);

// A server with the simulation driver loaded; the test skips when the
// driver was not built.
class SimDriverTest : public tessel::test::ComTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    tessel::ComPtr<IOPCServer> server;
    tessel::ComPtr<IOPCBrowseServerAddressSpace> browse;
};

}  // namespace browsetest
