// CSimDriver: the simulation driver's COM object (ProgID "Tessel.SimDriver.1").
//
// It registers items (item_table.h), answers the server's block questions
// (bank, then address; consecutive addresses of R, L, F, D and B join up to
// BlockSize values), hands each block to the simulated device (device.h),
// and carries the connection state, the properties, the settings and the
// IDriverEvents connection point.  README.md describes the behaviour a
// client sees.
//
// Threading: every method may be called from any thread at any time.  State
// is held in atomics, the item table (its own lock), the device (its own
// locks) and m_connectLock; no lock is held while an event is fired or while
// a Latency sleep runs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "device.h"
#include "item_table.h"
#include "properties.h"
#include "tessel/driver.h"
#include "tessel/toolkit/connection_point.h"
#include "tessel/toolkit/dispatch.h"
#include "tessel/toolkit/driver_component.h"
#include "tessel/toolkit/object.h"

namespace tessel::simdriver {

// {38AC0906-6D65-4B75-9CEE-B9908495F2AE}
TESSEL_DEFINE_GUID(CLSID_TesselSimDriver, 0x38AC0906, 0x6D65, 0x4B75, 0x9C, 0xEE, 0xB9, 0x90, 0x84,
                   0x95, 0xF2, 0xAE);

// Codes of IDriverEvents::OnDriverEvent.
enum SimEventCode : LONG {
    kEventConnected = 1,      // Connect(1) succeeded
    kEventConnectFailed = 2,  // Connect(1) failed (offline or a simulated failure)
    kEventDisconnected = 3,   // Connect(0) closed an open connection
    kEventLinkLost = 4,       // Online became FALSE
    kEventLinkRestored = 5,   // Online became TRUE
};

class CSimDriver final
    : public ComObject<CSimDriver, DriverInterfaces, IDriverItemActivation, IDriverItemsActivation,
                       IDriverSettings, IDriverOptions, IDriverItemProperties, IDriverItemAccess,
                       IDriverBlockPlan, DispatchImpl, ConnectionPointContainer<IDriverEvents>> {
  public:
    CSimDriver() = default;
    HRESULT FinalConstruct();

    // IDriverItemProperties (item_properties.cpp): W items are analog,
    // -100 .. 100.
    HRESULT STDMETHODCALLTYPE GetItemPropertyIDs(BSTR bstrItemID, VARIANT* pvIDs) override;
    HRESULT STDMETHODCALLTYPE GetItemProperty(BSTR bstrItemID, DWORD dwPropertyID,
                                              VARIANT* pvValue) override;
    // IDriverItemAccess (item_properties.cpp): W items are read-only.
    HRESULT STDMETHODCALLTYPE GetItemAccessRights(DWORD hItem, DWORD* pdwAccessRights) override;

    // IDriverBlockPlan: the block answers change only with BlockSize.
    HRESULT STDMETHODCALLTYPE GetBlockGeneration(DWORD* pdwGeneration) override;

    // IDriver
    HRESULT STDMETHODCALLTYPE GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) override;
    HRESULT STDMETHODCALLTYPE IsConnected(LONG* plConnected) override;
    HRESULT STDMETHODCALLTYPE Connect(LONG lConnect) override;
    HRESULT STDMETHODCALLTYPE GetItemIDs(VARIANT* pvItemIDs, LONG* plCount) override;
    HRESULT STDMETHODCALLTYPE RemoveItem(DWORD hItem) override;
    HRESULT STDMETHODCALLTYPE CompareItems(DWORD hItemA, DWORD hItemB, SHORT* pnOrder) override;
    HRESULT STDMETHODCALLTYPE CanJoinBlock(DWORD hFirst, DWORD hNext, LONG* plStop,
                                           SHORT* pnCount) override;
    HRESULT STDMETHODCALLTYPE Read(DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                                   DWORD* pErrors) override;
    HRESULT STDMETHODCALLTYPE Write(DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                                    DWORD* pErrors) override;
    HRESULT STDMETHODCALLTYPE SetItemType(DWORD hItem, VARTYPE* pvtType) override;
    HRESULT STDMETHODCALLTYPE AddItem(BSTR bstrAddress, VARTYPE* pvtType, DWORD* phItem,
                                      WORD wCount) override;
    // IDriver2, IDriver3, IDriver4
    HRESULT STDMETHODCALLTYPE GetBlockIndex(DWORD hItem, DWORD hFirst, LONG* plIndex) override;
    HRESULT STDMETHODCALLTYPE CanJoinBlockEx(LONG lKind, DWORD hFirst, DWORD hNext, LONG* plStop,
                                             SHORT* pnCount) override;
    HRESULT STDMETHODCALLTYPE GetBlockIndexEx(LONG lKind, DWORD hItem, DWORD hFirst,
                                              LONG* plIndex) override;
    HRESULT STDMETHODCALLTYPE PrepareScan() override;
    // IDriverItemActivation, IDriverItemsActivation
    HRESULT STDMETHODCALLTYPE SetItemActive(DWORD hItem, BOOL bActive) override;
    HRESULT STDMETHODCALLTYPE SetItemsActive(DWORD* phItems, DWORD dwCount, BOOL bActive) override;
    // IDriverSettings
    HRESULT STDMETHODCALLTYPE IsSettingDependent(DWORD hItem) override;
    HRESULT STDMETHODCALLTYPE SetSetting(WORD wSetting, VARIANT vValue) override;
    HRESULT STDMETHODCALLTYPE GetSetting(WORD wSetting, VARIANT* pvValue) override;
    HRESULT STDMETHODCALLTYPE ItemRecreated(DWORD hItem) override;
    HRESULT STDMETHODCALLTYPE GetSettingList(IDriverSettingList** ppList) override;
    // IDriverOptions
    HRESULT STDMETHODCALLTYPE BeginOptions(LONG lMode) override;
    HRESULT STDMETHODCALLTYPE SetOption(BSTR bstrName, VARIANT vValue) override;

    // The positions of IDriverOptions the server never calls (those of
    // IDriver..IDriver4 come with DriverInterfaces).
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }

  private:
    enum class Transfer { kRead, kWrite };

    HRESULT InstallProperties();
    // The answers of CanJoinBlock(Ex) and GetBlockIndex(Ex), without the
    // operation kind.
    HRESULT JoinAnswer(DWORD hFirst, DWORD hNext, LONG* plStop, SHORT* pnCount);
    HRESULT IndexAnswer(DWORD hItem, DWORD hFirst, LONG* plIndex);
    // Read and Write: checks the arguments, waits the latency, finds the
    // block's first item and hands the block to the device; values the
    // device cannot serve (link down, a failure inside it) get their error.
    HRESULT TransferBlock(Transfer direction, DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                          DWORD* pErrors);
    bool LinkUp() const {
        return m_connected.load(std::memory_order_acquire) &&
               m_online.load(std::memory_order_acquire);
    }
    void SleepLatency() const;
    HRESULT SetOnline(bool online);
    HRESULT SetConnectFailures(LONG failures);
    void FireEvent(LONG code, std::u16string_view text);

    SimDevice m_device;
    ItemTable m_items;

    std::atomic<LONG> m_blockSize{kDefaultBlockSize};
    // The block generation (IDriverBlockPlan): moved after every put of
    // BlockSize has taken effect, the one setting the block answers depend
    // on: a handle's bank and address never change while it is registered,
    // and its answers do not depend on the other items registered.
    std::atomic<DWORD> m_blockGeneration{0};
    std::atomic<LONG> m_latencyMs{0};
    std::atomic<std::uint32_t> m_readCalls{0};
    std::atomic<std::uint32_t> m_writeCalls{0};

    // Serialises Connect and the puts of Online and ConnectFailures, so each
    // state change is decided once; guards m_connectFailures and
    // m_failuresLeft.  m_connected and m_online are written under it and
    // read without it (IsConnected).  A leaf lock: events fire after it is
    // released.
    std::mutex m_connectLock;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_online{true};
    LONG m_connectFailures = 0;
    LONG m_failuresLeft = 0;
};

}  // namespace tessel::simdriver
