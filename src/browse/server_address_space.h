// CServerAddressSpace: the server object's IOPCBrowseServerAddressSpace and
// IOPCItemProperties.
//
// The server object lists this class as one entry of its interface table
// and implements the few hooks below; the entry answers both IIDs:
//
//     using Interfaces = tessel::ComObject<COpcServer, IOPCServer, ..., CServerAddressSpace>;
//     class COpcServer : public Interfaces, ... {
//         tessel::ComPtr<IDriver> AddressSpaceDriver() override;       // m_pLoadedDriver
//         void AppendUsedItemIDs(browse::Names& ids) override;         // groups' item IDs
//         void LockServer() override; void UnlockServer() override;    // m_csServer
//     };
//
// Browsing (browse_names.h for the tree) keeps one position per server
// object, shared by every thread of the client.  The item properties are a
// fixed set of six for every item ID (item_properties.h); their values come
// from a temporary item made for the ID under the server lock, registered
// with the loaded driver and unregistered again before the call returns.
#pragma once

#include <atomic>

#include "browse/browse_names.h"
#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/opcda.h"
#include "tessel/toolkit/com_ptr.h"

class CServerAddressSpace : public IOPCBrowseServerAddressSpace, public IOPCItemProperties {
  public:
    // Interface-table entry: answers both IIDs.
    static void* TesselQueryEntry(CServerAddressSpace* self, REFIID riid) noexcept;

    // ---- IOPCBrowseServerAddressSpace (server_address_space.cpp) ---------
    HRESULT STDMETHODCALLTYPE QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override;
    HRESULT STDMETHODCALLTYPE ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                                   LPCWSTR szString) override;
    HRESULT STDMETHODCALLTYPE BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType,
                                               LPCWSTR szFilterCriteria, VARTYPE vtDataTypeFilter,
                                               DWORD dwAccessRightsFilter,
                                               LPENUMSTRING* ppIEnumString) override;
    HRESULT STDMETHODCALLTYPE GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override;
    HRESULT STDMETHODCALLTYPE BrowseAccessPaths(LPCWSTR szItemID,
                                                LPENUMSTRING* ppIEnumString) override;

    // ---- IOPCItemProperties (item_properties.cpp) -----------------------
    HRESULT STDMETHODCALLTYPE QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount,
                                                       DWORD** ppPropertyIDs,
                                                       LPWSTR** ppDescriptions,
                                                       VARTYPE** ppvtDataTypes) override;
    HRESULT STDMETHODCALLTYPE GetItemProperties(LPWSTR szItemID, DWORD dwCount,
                                                DWORD* pdwPropertyIDs, VARIANT** ppvData,
                                                HRESULT** ppErrors) override;
    HRESULT STDMETHODCALLTYPE LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                            LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) override;

    // The current browse position (browse::kLevelRoot .. kLevelUsed).
    SHORT GetBrowseLevel() const noexcept { return m_nBrowseLevel.load(std::memory_order_relaxed); }

  protected:
    CServerAddressSpace() = default;
    ~CServerAddressSpace() = default;

    // ---- what the server object provides --------------------------------

    // A new reference to the loaded driver (not the companion standing in
    // for it), or null when none is loaded.
    virtual tessel::ComPtr<IDriver> AddressSpaceDriver() = 0;
    // Appends the item IDs of the items of every registered group, in
    // registry order (browse::AppendGroupItemIDs per group), holding the
    // server lock for the walk.
    virtual void AppendUsedItemIDs(browse::Names& ids) = 0;
    // The server lock (re-entrant); GetItemProperties holds it while its
    // temporary item is made, read and destroyed.
    virtual void LockServer() = 0;
    virtual void UnlockServer() = 0;

  private:
    // Holds the server lock for a scope.
    class ServerLockScope {
      public:
        explicit ServerLockScope(CServerAddressSpace& owner) : m_owner(owner) {
            m_owner.LockServer();
        }
        ~ServerLockScope() { m_owner.UnlockServer(); }
        ServerLockScope(const ServerLockScope&) = delete;
        ServerLockScope& operator=(const ServerLockScope&) = delete;

      private:
        CServerAddressSpace& m_owner;
    };

    // The browse position, one per server object.  Read and written without
    // a lock (threads of one client that browse at once move the same
    // position); atomic only so that such use stays well-defined.
    std::atomic<SHORT> m_nBrowseLevel{0};
};
