// CDriverProxy: the driver part of a server object.
//
// A server object holds at most one communication driver.  CDriverProxy loads
// it (by ProgID or as an object the caller made), connects it on a connect
// thread that retries every 2000 ms, hands it to the groups, relays its
// events to the server's IServerEvents point, keeps the table of the
// driver's named settings, and can let the companion component
// (IDriverSubstitute) stand in for it.
//
// The server owns one CDriverProxy (as a member of its driver-aware layer)
// and implements IDriverProxyHost, the few server operations the proxy
// needs.  Use:
//
//     class COpcServer : ..., public IDriverProxyHost {
//         CDriverProxy m_driver{*this};
//         ~COpcServer() { ...shut the groups down...; m_driver.Shutdown(); }
//     };
//
// Server states written through IDriverProxyHost::SetServerState follow the
// driver: 3 (OPC_STATUS_NOCONFIG) without a driver, 4 (SUSPENDED) loaded but
// not connected, 1 (RUNNING) connected, 2 (FAILED) after a failure.
//
// Threads and references.  Every operation may be called on any client
// thread.  The operations that change the driver (LoadDriver,
// LoadDriverObject, UnloadDriver, ConnectDriver, UseSubstitute) run under
// the host's server lock, so they are serialised against each other and
// against group creation.  The readers (IsDriverConnected, GetActiveDriver,
// GetDriverSetting, SetDriverSetting ...) take only a small internal lock
// to copy a counted reference and call the driver outside it; they never
// take the server lock, so group threads may call them.  A driver interface
// is therefore never released while a call on it is running: every caller,
// the connect thread included, holds its own reference for the call.
#pragma once

#include <memory>

#include "tessel/com.h"

struct IDriver;
struct IDispatch;
class CDriverSettingsTable;

// The server operations CDriverProxy calls.  Implemented by the server
// object; every method is called without any lock of the proxy held.
class IDriverProxyHost {
  public:
    // m_dwServerState = dwState when 1 <= dwState <= 5, else ignored.  One
    // atomic store: called from client threads and the connect thread.
    virtual void SetServerState(DWORD dwState) = 0;

    // Calls AttachDriver(pDriver) (pDriver possibly null) on every group of
    // the registry.  Called with the server lock held (see LockServer), on
    // the thread of a driver-changing operation.
    virtual void AttachDriverToGroups(IDriver* pDriver) = 0;

    // Sets m_bActiveListDirty on every registered group (MarkActiveListDirty)
    // after a driver setting changed.  May run on a group thread that holds
    // its own m_csItems (the Index0 system variable), so it must not take
    // the server lock; a snapshot of the registry is enough.
    virtual void MarkGroupsActiveListDirty() = 0;

    // Delivers OnServerEvent(lCode, pszText) to every IServerEvents sink.
    // Called on the connect thread, on driver event threads and on client
    // threads, never with a proxy lock held.  A sink may release the last
    // reference of the server from inside; the proxy copes with its own
    // destruction then running on the connect thread.
    virtual void FireServerEvent(LONG lCode, LPCOLESTR pszText) = 0;

    // The server lock m_csServer (re-entrant).  The proxy holds it for the
    // whole of each driver-changing operation.  The connect thread and the
    // readers never take it.
    virtual void LockServer() = 0;
    virtual void UnlockServer() = 0;

  protected:
    ~IDriverProxyHost() = default;
};

class CDriverProxy {
  public:
    // Creates the event sink, the driver-settings table and the companion
    // component (CoCreateInstance of CLSID_TesselDriverSubstitute; a failure is
    // not reported, the substitute operations then answer E_FAIL).  Loads
    // no driver, starts no thread and does not touch the server state.
    explicit CDriverProxy(IDriverProxyHost& host);

    // Runs Shutdown() if the server has not.  The host must still be able
    // to take its calls here; servers should call Shutdown() from their own
    // destructor body.
    ~CDriverProxy();

    CDriverProxy(const CDriverProxy&) = delete;
    CDriverProxy& operator=(const CDriverProxy&) = delete;

    // The destruction step of the driver part, after the groups are shut
    // down: stops the connect thread (waiting up to 10000 ms; a thread that
    // does not stop is left to end on its own without touching the server
    // again), unloads the driver, detaches the event sink, drops the
    // companion.  Idempotent.  Safe on the connect thread itself.
    void Shutdown();

    // ---- operations of the administrative interface --------------------

    // Loads the driver registered under bstrProgID (CLSIDFromProgID,
    // CoCreateInstance for IDispatch), then LoadDriverObject.  Same CLSID
    // with a driver and its IDispatch held: nothing changes, the
    // CLSIDFromProgID result is returned.  Creation failure: its HRESULT,
    // server without driver (state 3).
    HRESULT LoadDriver(LPCOLESTR bstrProgID);
    // Unloads, takes pObject's IDriver and IDispatch, hands the driver to the
    // groups and advises the event sink.  Without IDriver: that failure;
    // without IDispatch: unloaded again, state 2, that failure.
    HRESULT LoadDriverObject(IUnknown* pObject);
    // Disconnects and releases the driver; state 3.  Always S_OK (S_FALSE
    // on an internal exception).
    HRESULT UnloadDriver(LONG lReserved);
    // TRUE: starts the connect thread unless the driver reports itself
    // connected (S_OK; E_FAIL when the thread cannot be started).  FALSE:
    // Connect(0) on the driver, state 4 (2 when that failed), stops the
    // thread; the result of Connect(0).
    HRESULT ConnectDriver(BOOL bConnect);
    // *plConnected = IsConnected of the active driver, 0 without one; S_OK.
    HRESULT GetDriverConnected(LONG* plConnected);
    // S_OK with a new reference to the driver's IDispatch, or S_FALSE and
    // null when none is held.
    HRESULT GetDriverDispatch(IDispatch** ppDispatch);
    // S_OK with a copy of the display name (empty without a driver).
    HRESULT GetDriverName(BSTR* pbstrName);
    // The driver's GetDriverInfo; S_FALSE without a loaded driver.
    HRESULT GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo);
    // IDriverSettings::SetSetting of the loaded driver; on success every
    // group's active list is marked dirty.  E_NOTIMPL without a driver or
    // without IDriverSettings.
    HRESULT SetDriverSetting(WORD wId, const VARIANT* pValue);
    // IDriverSettings::GetSetting of the loaded driver; E_NOTIMPL without a
    // driver or without IDriverSettings.
    HRESULT GetDriverSetting(WORD wId, VARIANT* pValue);
    // VARIANT_TRUE when the companion stands in and reports usage; S_OK.
    HRESULT IsSubstituteActive(VARIANT_BOOL* pbActive);
    // Nonzero: the companion stands in for the loaded driver; zero: back to
    // the loaded driver.  E_FAIL without the companion or without a driver.
    HRESULT UseSubstitute(SHORT nUse);

    // ---- operations the server itself uses -----------------------------

    // IsConnected of the active driver; 0 without one.  Lock-free for the
    // caller; group threads use it.
    LONG IsDriverConnected();
    // True while a driver is loaded (m_pLoadedDriver held).
    bool HasLoadedDriver();
    // A new reference to the active driver (the one groups get), or null
    // and S_FALSE when there is none.
    HRESULT GetActiveDriver(IDriver** ppDriver);
    // A new reference to the loaded driver, or null and S_FALSE.
    HRESULT GetLoadedDriver(IDriver** ppDriver);
    // The last connect attempt of the connect thread succeeded.
    bool IsDriverConnectedFlag() const;
    // The CLSID of the driver last loaded by ProgID (kept after an unload).
    CLSID GetDriverClsid();
    // The driver-settings table (system variables of driver settings).
    // Lives as long as the proxy; its methods are thread-safe.
    CDriverSettingsTable& GetDriverSettingsTable();

    // Test hook: the retry period of the connect thread (2000 ms by
    // default).  Lets tests shorten the wait between connection attempts;
    // products never call it.
    void SetConnectRetryPeriodForTesting(DWORD dwMilliseconds);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};
