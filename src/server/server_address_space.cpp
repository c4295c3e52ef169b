// What browsing and the item properties need of the server object: the
// loaded driver and the item IDs of its groups.
#include "server/opc_server.h"

tessel::ComPtr<IDriver> COpcServer::AddressSpaceDriver() {
    tessel::ComPtr<IDriver> driver;
    (void)m_driver.GetLoadedDriver(driver.put());
    return driver;
}

void COpcServer::AppendUsedItemIDs(browse::Names& ids) {
    // Each group's enumerator takes the group's item lock, which comes after
    // the server lock.
    tessel::Lock lock(m_csServer);
    m_mapGroups.ForEach(
        [&ids](COpcGroup& group) { browse::AppendGroupItemIDs(group.GetUnknown(), ids); });
}
