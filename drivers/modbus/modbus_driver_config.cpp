// CModbusDriver, part 3: construction, connection and properties.
#include <modbus/modbus-version.h>

#include <string>

#include "modbus_driver.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/strings.h"

namespace tessel::modbus {

namespace {

// {0E5B7C91-3A6D-4F28-B1C4-7D2E9A05F613}: the GUID of the property type
// information.
TESSEL_DEFINE_GUID(kPropertiesTypeGuid, 0x0E5B7C91, 0x3A6D, 0x4F28, 0xB1, 0xC4, 0x7D, 0x2E, 0x9A,
                   0x05, 0xF6, 0x13);
// {5F2C8A47-D1B3-4E69-A07D-3B9E64C1F285}: the same for the RTU class.
TESSEL_DEFINE_GUID(kRtuPropertiesTypeGuid, 0x5F2C8A47, 0xD1B3, 0x4E69, 0xA0, 0x7D, 0x3B, 0x9E, 0x64,
                   0xC1, 0xF2, 0x85);

constexpr std::u16string_view kHighFirst = u"HighFirst";
constexpr std::u16string_view kLowFirst = u"LowFirst";

HRESULT CheckRange(LONG value, LONG low, LONG high) {
    return value >= low && value <= high ? S_OK : E_INVALIDARG;
}

std::function<HRESULT(Variant&)> GetLong(std::function<LONG()> read) {
    return [read = std::move(read)](Variant& v) {
        v = Variant(read());
        return S_OK;
    };
}

// A host name or address: 1..255 printable characters without spaces.
bool IsValidHost(std::u16string_view host) {
    if (host.empty() || host.size() > kMaxHostLength) return false;
    for (char16_t c : host) {
        if (c <= u' ' || c == 0x7F) return false;
    }
    return true;
}

// A device path: 1..4095 characters, no control characters.
bool IsValidDevice(std::u16string_view device) {
    if (device.empty() || device.size() > kMaxDeviceLength) return false;
    for (char16_t c : device) {
        if (c < u' ' || c == 0x7F) return false;
    }
    return true;
}

// The rates a serial port can be set to.
bool IsStandardBaud(LONG baud) {
    constexpr LONG kRates[] = {110,     300,     600,     1200,    2400,    4800,
                               9600,    19200,   38400,   57600,   115200,  230400,
                               460800,  500000,  576000,  921600,  1000000, 1152000,
                               1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    for (LONG r : kRates) {
        if (r == baud) return true;
    }
    return false;
}

std::function<HRESULT(const VARIANT&)> PutLong(LONG low, LONG high,
                                               std::function<void(LONG)> store) {
    return [=, store = std::move(store)](const VARIANT& v) {
        HRESULT hr = CheckRange(v.lVal, low, high);
        if (SUCCEEDED(hr)) store(v.lVal);
        return hr;
    };
}

}  // namespace

HRESULT CModbusDriver::FinalConstruct() {
    try {
        // The connection reaches the sinks only through this snapshot, which
        // it drops (under its lock) before the driver goes away.
        m_connection = std::make_shared<Connection>(
            m_transport, [this] { return ConnectionPointFor<IDriverEvents>().Sinks(); });
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return InstallProperties();
}

void CModbusDriver::FinalRelease() {
    if (m_connection) m_connection->Shutdown();
}

HRESULT CModbusDriver::InstallProperties() {
    std::vector<DispatchProperty> p;
    if (m_transport == Transport::Tcp) AddTcpProperties(p);
    p.push_back(DispatchProperty(u"UnitId", kDispUnitId, VT_I4,
                                 GetLong([this] { return m_unitId.load(); }),
                                 [this](const VARIANT& v) {
                                     const bool valid = m_transport == Transport::Rtu
                                                            ? v.lVal >= 1 && v.lVal <= 247
                                                            : IsValidUnit(v.lVal);
                                     if (!valid) return E_INVALIDARG;
                                     m_unitId.store(v.lVal);
                                     return S_OK;
                                 })
                    .Describe(m_transport == Transport::Rtu
                                  ? u"Unit of item IDs without a unit prefix (1..247)"
                                  : u"Unit of item IDs without a unit prefix (0..247, 255)"));
    p.push_back(DispatchProperty(u"Timeout", kDispTimeout, VT_I4, GetLong([this] {
                                     return static_cast<LONG>(m_connection->Timeout());
                                 }),
                                 [this](const VARIANT& v) {
                                     HRESULT hr = CheckRange(v.lVal, kMinTimeoutMs, kMaxTimeoutMs);
                                     if (SUCCEEDED(hr))
                                         m_connection->SetTimeout(static_cast<DWORD>(v.lVal));
                                     return hr;
                                 })
                    .Describe(u"Milliseconds to wait for a connect or an answer"));
    p.push_back(DispatchProperty(u"MaxGap", kDispMaxGap, VT_I4,
                                 GetLong([this] { return m_maxGap.load(); }),
                                 [this](const VARIANT& v) {
                                     HRESULT hr = CheckRange(v.lVal, 0, kMaxMaxGap);
                                     if (SUCCEEDED(hr)) {
                                         m_maxGap.store(v.lVal);
                                         m_blockGeneration.fetch_add(1);
                                     }
                                     return hr;
                                 })
                    .Describe(u"Most unused registers (bits) in a row inside one block read"));
    p.push_back(DispatchProperty(
                    u"WordOrder", kDispWordOrder, VT_BSTR,
                    [this](Variant& v) {
                        v = Variant(LowWordFirst(CurrentByteOrder()) ? kLowFirst : kHighFirst);
                        return S_OK;
                    },
                    [this](const VARIANT& v) {
                        // The word half of ByteOrder; the byte half stays.
                        const std::u16string_view text = View(v.bstrVal);
                        int low = 0;
                        if (EqualsNoCase(text, kLowFirst)) {
                            low = 1;
                        } else if (!EqualsNoCase(text, kHighFirst)) {
                            return E_INVALIDARG;
                        }
                        int order = m_byteOrder.load();
                        while (!m_byteOrder.compare_exchange_weak(order, (order & 2) | low)) {
                        }
                        return S_OK;
                    })
                    .Describe(u"HighFirst or LowFirst: register order of 32- and 64-bit values"));
    p.push_back(DispatchProperty(
                    u"ByteOrder", kDispByteOrder, VT_BSTR,
                    [this](Variant& v) {
                        v = Variant(ByteOrderName(CurrentByteOrder()));
                        return S_OK;
                    },
                    [this](const VARIANT& v) {
                        const auto order = ByteOrderNamed(View(v.bstrVal));
                        if (!order) return E_INVALIDARG;
                        m_byteOrder.store(static_cast<int>(*order));
                        return S_OK;
                    })
                    .Describe(u"ABCD, CDAB, BADC or DCBA: byte order of register values"));
    p.push_back(
        DispatchProperty(u"ReconnectInterval", kDispReconnectInterval, VT_I4, GetLong([this] {
                             return static_cast<LONG>(m_connection->ReconnectInterval());
                         }),
                         [this](const VARIANT& v) {
                             HRESULT hr = CheckRange(v.lVal, kMinReconnectMs, kMaxReconnectMs);
                             if (SUCCEEDED(hr)) {
                                 m_connection->SetReconnectInterval(static_cast<DWORD>(v.lVal));
                             }
                             return hr;
                         })
            .Describe(u"Milliseconds between reconnect attempts after a link loss"));
    p.push_back(DispatchProperty(u"Requests", kDispRequests, VT_I4, GetLong([this] {
                                     return static_cast<LONG>(m_connection->Requests());
                                 }))
                    .Hidden()
                    .Describe(u"Modbus requests sent so far"));
    p.push_back(DispatchProperty(u"ItemCount", kDispItemCount, VT_I4,
                                 GetLong([this] { return static_cast<LONG>(m_items.Count()); }))
                    .Hidden()
                    .Describe(u"Registered items"));
    p.push_back(DispatchProperty(u"ActiveItems", kDispActiveItems, VT_I4, GetLong([this] {
                                     return static_cast<LONG>(m_items.ActiveCount());
                                 }))
                    .Hidden()
                    .Describe(u"Registered items marked active"));
    p.push_back(DispatchProperty(u"Reconnects", kDispReconnects, VT_I4, GetLong([this] {
                                     return static_cast<LONG>(m_connection->Reconnects());
                                 }))
                    .Hidden()
                    .Describe(u"Links restored by the background reconnect"));
    if (m_transport == Transport::Rtu) {
        AddRtuProperties(p);
        return SetDispatchProperties(u"ModbusRtu", std::move(p), kRtuPropertiesTypeGuid);
    }
    return SetDispatchProperties(u"ModbusTcp", std::move(p), kPropertiesTypeGuid);
}

void CModbusDriver::AddTcpProperties(std::vector<DispatchProperty>& p) {
    p.push_back(DispatchProperty(
                    u"Host", kDispHost, VT_BSTR,
                    [this](Variant& v) {
                        v = Variant(std::u16string_view(ToUtf16(m_connection->Settings().host)));
                        return S_OK;
                    },
                    [this](const VARIANT& v) {
                        const std::u16string_view host = View(v.bstrVal);
                        if (!IsValidHost(host)) return E_INVALIDARG;
                        m_connection->UpdateSettings(
                            [&](LinkSettings& s) { s.host = ToUtf8(host); });
                        return S_OK;
                    })
                    .Describe(u"Modbus server: host name or IP address (next connect)"));
    p.push_back(DispatchProperty(
                    u"Port", kDispPort, VT_I4,
                    GetLong([this] { return static_cast<LONG>(m_connection->Settings().port); }),
                    [this](const VARIANT& v) {
                        HRESULT hr = CheckRange(v.lVal, 1, 65535);
                        if (SUCCEEDED(hr)) {
                            m_connection->UpdateSettings([&](LinkSettings& s) { s.port = v.lVal; });
                        }
                        return hr;
                    })
                    .Describe(u"TCP port (next connect)"));
}

void CModbusDriver::AddRtuProperties(std::vector<DispatchProperty>& p) {
    p.push_back(DispatchProperty(
                    u"Device", kDispDevice, VT_BSTR,
                    [this](Variant& v) {
                        v = Variant(std::u16string_view(ToUtf16(m_connection->Settings().device)));
                        return S_OK;
                    },
                    [this](const VARIANT& v) {
                        const std::u16string_view device = View(v.bstrVal);
                        if (!IsValidDevice(device)) return E_INVALIDARG;
                        m_connection->UpdateSettings(
                            [&](LinkSettings& s) { s.device = ToUtf8(device); });
                        return S_OK;
                    })
                    .Describe(u"Serial device path, e.g. /dev/ttyUSB0 (next connect)"));
    p.push_back(DispatchProperty(
                    u"Baud", kDispBaud, VT_I4,
                    GetLong([this] { return static_cast<LONG>(m_connection->Settings().baud); }),
                    [this](const VARIANT& v) {
                        if (!IsStandardBaud(v.lVal)) return E_INVALIDARG;
                        m_connection->UpdateSettings([&](LinkSettings& s) { s.baud = v.lVal; });
                        return S_OK;
                    })
                    .Describe(u"Bits per second (next connect)"));
    p.push_back(DispatchProperty(
                    u"Parity", kDispParity, VT_BSTR,
                    [this](Variant& v) {
                        const char parity = m_connection->Settings().parity;
                        v = Variant(parity == 'N' ? u"N" : (parity == 'O' ? u"O" : u"E"));
                        return S_OK;
                    },
                    [this](const VARIANT& v) {
                        const std::u16string_view text = View(v.bstrVal);
                        char parity = 0;
                        if (EqualsNoCase(text, u"N") || EqualsNoCase(text, u"None")) parity = 'N';
                        if (EqualsNoCase(text, u"E") || EqualsNoCase(text, u"Even")) parity = 'E';
                        if (EqualsNoCase(text, u"O") || EqualsNoCase(text, u"Odd")) parity = 'O';
                        if (parity == 0) return E_INVALIDARG;
                        m_connection->UpdateSettings([&](LinkSettings& s) { s.parity = parity; });
                        return S_OK;
                    })
                    .Describe(u"N, E or O: none, even or odd parity (next connect)"));
    p.push_back(DispatchProperty(u"DataBits", kDispDataBits, VT_I4, GetLong([this] {
                                     return static_cast<LONG>(m_connection->Settings().dataBits);
                                 }),
                                 PutLong(5, 8,
                                         [this](LONG n) {
                                             m_connection->UpdateSettings(
                                                 [&](LinkSettings& s) { s.dataBits = n; });
                                         }))
                    .Describe(u"Data bits per character, 5..8 (next connect)"));
    p.push_back(DispatchProperty(u"StopBits", kDispStopBits, VT_I4, GetLong([this] {
                                     return static_cast<LONG>(m_connection->Settings().stopBits);
                                 }),
                                 PutLong(1, 2,
                                         [this](LONG n) {
                                             m_connection->UpdateSettings(
                                                 [&](LinkSettings& s) { s.stopBits = n; });
                                         }))
                    .Describe(u"Stop bits, 1 or 2 (next connect)"));
    p.push_back(DispatchProperty(u"Rs485", kDispRs485, VT_I4,
                                 GetLong([this] { return m_connection->Settings().rs485 ? 1 : 0; }),
                                 PutLong(0, 1,
                                         [this](LONG n) {
                                             m_connection->UpdateSettings(
                                                 [&](LinkSettings& s) { s.rs485 = n != 0; });
                                         }))
                    .Describe(u"1: put the port in RS-485 mode where it has one (next connect)"));
    p.push_back(
        DispatchProperty(u"RequestDelay", kDispRequestDelay, VT_I4, GetLong([this] {
                             return static_cast<LONG>(m_connection->Settings().requestDelayMs);
                         }),
                         PutLong(0, kMaxRequestDelayMs,
                                 [this](LONG n) {
                                     m_connection->UpdateSettings([&](LinkSettings& s) {
                                         s.requestDelayMs = static_cast<DWORD>(n);
                                     });
                                 }))
            .Describe(
                u"Milliseconds of silence on the line between an answer and the next request"));
    p.push_back(
        DispatchProperty(
            u"UnitRetryInterval", kDispUnitRetryInterval, VT_I4,
            GetLong([this] { return static_cast<LONG>(m_connection->UnitRetryInterval()); }),
            PutLong(0, kMaxUnitRetryMs,
                    [this](LONG n) { m_connection->SetUnitRetryInterval(static_cast<DWORD>(n)); }))
            .Describe(u"Milliseconds before a unit that stopped answering is tried again"));
}

HRESULT CModbusDriver::GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) {
    if (pbstrName == nullptr || pbstrInfo == nullptr) return E_POINTER;
    const bool rtu = m_transport == Transport::Rtu;
    *pbstrName = SysAllocString(rtu ? u"ModbusRtu" : u"ModbusTcp");
    *pbstrInfo = SysAllocString(
        rtu ? u"Tessel Modbus RTU driver 1.0 (libmodbus " LIBMODBUS_VERSION_STRING u")"
            : u"Tessel Modbus TCP driver 1.0 (libmodbus " LIBMODBUS_VERSION_STRING u")");
    if (*pbstrName == nullptr || *pbstrInfo == nullptr) {
        SysFreeString(*pbstrName);
        SysFreeString(*pbstrInfo);
        *pbstrName = *pbstrInfo = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CModbusDriver::IsConnected(LONG* plConnected) {
    if (plConnected == nullptr) return E_POINTER;
    *plConnected = m_connection->IsUp() ? 1 : 0;
    return S_OK;
}

HRESULT CModbusDriver::Connect(LONG lConnect) {
    try {
        if (lConnect == 0) {
            m_connection->Close();
            return S_OK;
        }
        return m_connection->Open();
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace tessel::modbus
