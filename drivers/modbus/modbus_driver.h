// CModbusDriver: the Modbus driver's COM object, over TCP (ProgID
// "Tessel.ModbusTcp.1") or, as CModbusRtuDriver, over an RTU serial line
// ("Tessel.ModbusRtu.1").  Both take the same item IDs and blocks; they
// differ in the link settings among their properties.
//
// It registers items (item_registry.h), answers the server's block
// questions with the layout of item_address.h, turns each block into as few
// Modbus requests as the protocol allows (modbus_io.cpp) and sends them
// through its Connection (connection.h), which owns the one libmodbus
// context and the background reconnect.  README.md describes what a client
// sees.
//
// Threading: every method may be called from any thread at any time.  The
// registry and the connection guard themselves; settings are atomics; no
// driver lock is held while an event is fired.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "codes.h"
#include "connection.h"
#include "item_registry.h"
#include "tessel/driver.h"
#include "tessel/toolkit/connection_point.h"
#include "tessel/toolkit/dispatch.h"
#include "tessel/toolkit/driver_component.h"
#include "tessel/toolkit/object.h"
#include "value_codec.h"

namespace tessel::modbus {

// {6C3A2F7E-94B1-4E0D-8A57-3D19C0B2E845}
TESSEL_DEFINE_GUID(CLSID_TesselModbusTcp, 0x6C3A2F7E, 0x94B1, 0x4E0D, 0x8A, 0x57, 0x3D, 0x19, 0xC0,
                   0xB2, 0xE8, 0x45);
// {A41D6E0B-5C83-4B7F-9E26-81F3D0C4B719}
TESSEL_DEFINE_GUID(CLSID_TesselModbusRtu, 0xA41D6E0B, 0x5C83, 0x4B7F, 0x9E, 0x26, 0x81, 0xF3, 0xD0,
                   0xC4, 0xB7, 0x19);

class CModbusDriver
    : public ComObject<CModbusDriver, DriverInterfaces, IDriverItemsActivation, IDriverItemAccess,
                       IDriverBlockPlan, DispatchImpl, ConnectionPointContainer<IDriverEvents>> {
  public:
    CModbusDriver() = default;
    explicit CModbusDriver(Transport transport) : m_transport(transport) {}
    HRESULT FinalConstruct();
    void FinalRelease();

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
    // IDriverItemsActivation
    HRESULT STDMETHODCALLTYPE SetItemsActive(DWORD* phItems, DWORD dwCount, BOOL bActive) override;
    // IDriverItemAccess: input registers and discrete inputs are read-only.
    HRESULT STDMETHODCALLTYPE GetItemAccessRights(DWORD hItem, DWORD* pdwAccessRights) override;
    // IDriverBlockPlan: the read blocks change with the registered items
    // (gaps, slot groups) and MaxGap.
    HRESULT STDMETHODCALLTYPE GetBlockGeneration(DWORD* pdwGeneration) override;

  private:
    HRESULT InstallProperties();
    void AddTcpProperties(std::vector<DispatchProperty>& p);
    void AddRtuProperties(std::vector<DispatchProperty>& p);
    HRESULT JoinForRead(ItemKey head, ItemKey next, LONG* plStop, SHORT* pnCount) const;
    HRESULT JoinForWrite(ItemKey previous, ItemKey next, LONG* plStop, SHORT* pnCount) const;
    ByteOrder CurrentByteOrder() const {
        return static_cast<ByteOrder>(m_byteOrder.load(std::memory_order_relaxed));
    }
    // The item's own byte order, or the driver's.
    ByteOrder OrderOf(const ItemSpec& spec) const {
        return spec.order != 0 ? static_cast<ByteOrder>(spec.order - 1) : CurrentByteOrder();
    }

    // modbus_io.cpp: one block each; per-value errors, S_OK or S_FALSE, or
    // TESSEL_E_DRV_NOTCONNECTED when the link is (or went) down.  inScan:
    // the read serves a scan (kind 2).
    HRESULT ReadRegisterBlock(const ItemSpec& head, DWORD n, VARIANT* values, DWORD* errors,
                              bool inScan);
    HRESULT ReadBitBlock(const ItemSpec& head, DWORD n, VARIANT* values, DWORD* errors,
                         bool inScan);
    HRESULT ReadArray(const ItemSpec& head, DWORD n, VARIANT* values, DWORD* errors, bool inScan);
    HRESULT ReadSolo(const ItemSpec& head, DWORD n, VARIANT* values, DWORD* errors, bool inScan);
    HRESULT WriteSolo(const ItemSpec& head, DWORD n, VARIANT* values, DWORD* errors);
    HRESULT WriteRegisterBlock(const ItemSpec& head, DWORD n, VARIANT* values, DWORD* errors);
    HRESULT WriteBitBlock(const ItemSpec& head, DWORD n, VARIANT* values, DWORD* errors);
    // Reads count registers (bits) from address in requests of at most
    // `chunk`; per-register (bit) errors into errors[].  False when the
    // link went down.
    bool ReadRange(const ItemSpec& head, std::uint32_t address, std::uint32_t count,
                   std::uint32_t chunk, std::uint16_t* words, std::uint8_t* bits,
                   std::vector<HRESULT>& errors, bool inScan);

    const Transport m_transport = Transport::Tcp;
    ItemRegistry m_items;
    std::shared_ptr<Connection> m_connection;

    std::atomic<LONG> m_unitId{kDefaultUnitId};
    std::atomic<LONG> m_maxGap{kDefaultMaxGap};
    // The block generation (IDriverBlockPlan), moved after every change
    // the block answers depend on has taken effect: a registration or a
    // removal (they cover gaps and add slot groups for the other items of
    // their unit and table) and a put of MaxGap.  Byte orders, the unit of
    // new IDs and the link settings leave the answers as they are.
    std::atomic<DWORD> m_blockGeneration{0};
    std::atomic<int> m_byteOrder{static_cast<int>(ByteOrder::ABCD)};
};

// The RTU class: the same driver on a serial line.
class CModbusRtuDriver final : public CModbusDriver {
  public:
    CModbusRtuDriver() : CModbusDriver(Transport::Rtu) {}
};

}  // namespace tessel::modbus
