// The fields of CDriverProxy and the helpers its operations share.  Private
// to src/driver/: the server sees only driver_proxy.h.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "driver/connect_thread.h"
#include "driver/driver_event_sink.h"
#include "driver/driver_proxy.h"
#include "driver/driver_settings_table.h"
#include "tessel/com.h"
#include "tessel/driver.h"
#include "tessel/toolkit/com_ptr.h"

struct CDriverProxy::State final : ConnectThread::Target {
    explicit State(IDriverProxyHost& host);
    ~State();

    // ---- reference access (m_csRefs) -----------------------------------
    tessel::ComPtr<IDriver> LoadedDriver();
    tessel::ComPtr<IDriver> ActiveDriver();
    tessel::ComPtr<IDispatch> DriverDispatch();
    tessel::ComPtr<IDriverSubstitute> Substitute();
    // Replaces m_pActiveDriver; the old reference is released after the
    // lock is left.  Nothing happens when it already holds the pointer.
    void SetActiveDriver(tessel::ComPtr<IDriver> driver);
    // Drops m_pLoadedDriver and m_pDriverDispatch (released outside the lock).
    void ReleaseLoadedDriver();

    // IsConnected of a driver; 0 for none or a failing call.
    static LONG QueryConnected(IDriver* pDriver);

    // ---- steps shared by the operations (server lock held) -------------
    HRESULT LoadDriverObjectLocked(IUnknown* pObject);
    HRESULT UnloadDriverLocked();
    HRESULT ConnectDriverLocked(BOOL bConnect);
    void BindSubstitute(IDriver* pDriver);

    // ---- ConnectThread::Target -----------------------------------------
    tessel::ComPtr<IDriver> ActiveDriverForConnect() override;
    void ReportConnectResult(bool bConnected) override;
    void FireConnectEvent(LPCOLESTR pszText) override;

    IDriverProxyHost& m_host;

    // Guards the reference fields below and the name and CLSID.  A leaf
    // lock: held only to copy or swap a reference, never across a call into
    // a driver, the companion, the host or a group.  Comes after the server
    // lock.
    std::mutex m_csRefs;
    std::u16string m_strDriverName;
    CLSID m_clsidDriver = GUID_NULL;
    // True while m_pLoadedDriver is the object LoadDriver created for
    // m_clsidDriver (not one handed to LoadDriverObject by a caller).
    bool m_bLoadedByClsid = false;
    tessel::ComPtr<IDriver> m_pLoadedDriver;
    tessel::ComPtr<IDriver> m_pActiveDriver;
    tessel::ComPtr<IDispatch> m_pDriverDispatch;
    tessel::ComPtr<IDriverSubstitute> m_pSubstitute;

    // Written by the connect thread and the operations, read anywhere.
    std::atomic<BOOL> m_bDriverConnected{FALSE};
    std::atomic<DWORD> m_dwRetryPeriodMs{ConnectThread::kRetryPeriodMs};

    // The sink advised on the driver; its own counted object.
    tessel::ComPtr<CDriverEventSink> m_pEventSink;
    std::unique_ptr<CDriverSettingsTable> m_pDriverSettingsTable;
    // The connect thread (m_hConnectThread, m_hConnectStop).  Used under the
    // server lock only.
    ConnectThread m_connect;
    // Set by Shutdown under the server lock; operations then fail.  Read
    // once without the lock to fail fast and again under it.
    std::atomic<bool> m_bShutDown{false};
    bool IsShutDownLocked() const { return m_bShutDown.load(); }
};

// Holds the host's server lock for a scope.
class ServerLockScope {
  public:
    explicit ServerLockScope(IDriverProxyHost& host) : m_host(host) { m_host.LockServer(); }
    ~ServerLockScope() { m_host.UnlockServer(); }
    ServerLockScope(const ServerLockScope&) = delete;
    ServerLockScope& operator=(const ServerLockScope&) = delete;

  private:
    IDriverProxyHost& m_host;
};

// OPCSERVERSTATE values the driver part writes.
inline constexpr DWORD kStateRunning = 1;    // OPC_STATUS_RUNNING
inline constexpr DWORD kStateFailed = 2;     // OPC_STATUS_FAILED
inline constexpr DWORD kStateNoConfig = 3;   // OPC_STATUS_NOCONFIG
inline constexpr DWORD kStateSuspended = 4;  // OPC_STATUS_SUSPENDED
