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

}  // namespace

HRESULT CModbusDriver::FinalConstruct() {
    try {
        // The connection reaches the sinks only through this snapshot, which
        // it drops (under its lock) before the driver goes away.
        m_connection = std::make_shared<Connection>(
            [this] { return ConnectionPointFor<IDriverEvents>().Sinks(); });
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
    p.push_back(DispatchProperty(
                    u"Host", kDispHost, VT_BSTR,
                    [this](Variant& v) {
                        v = Variant(std::u16string_view(ToUtf16(m_connection->Host())));
                        return S_OK;
                    },
                    [this](const VARIANT& v) {
                        const std::u16string_view host = View(v.bstrVal);
                        if (!IsValidHost(host)) return E_INVALIDARG;
                        m_connection->SetHost(ToUtf8(host));
                        return S_OK;
                    })
                    .Describe(u"Modbus server: host name or IP address (next connect)"));
    p.push_back(DispatchProperty(u"Port", kDispPort, VT_I4, GetLong([this] {
                                     return static_cast<LONG>(m_connection->Port());
                                 }),
                                 [this](const VARIANT& v) {
                                     HRESULT hr = CheckRange(v.lVal, 1, 65535);
                                     if (SUCCEEDED(hr)) m_connection->SetPort(v.lVal);
                                     return hr;
                                 })
                    .Describe(u"TCP port (next connect)"));
    p.push_back(DispatchProperty(u"UnitId", kDispUnitId, VT_I4,
                                 GetLong([this] { return m_unitId.load(); }),
                                 [this](const VARIANT& v) {
                                     if (!IsValidUnit(v.lVal)) return E_INVALIDARG;
                                     m_unitId.store(v.lVal);
                                     return S_OK;
                                 })
                    .Describe(u"Unit of item IDs without a unit prefix (0..247, 255)"));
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
                                     if (SUCCEEDED(hr)) m_maxGap.store(v.lVal);
                                     return hr;
                                 })
                    .Describe(u"Most unused registers (bits) in a row inside one block read"));
    p.push_back(DispatchProperty(
                    u"WordOrder", kDispWordOrder, VT_BSTR,
                    [this](Variant& v) {
                        v = Variant(CurrentWordOrder() == WordOrder::HighFirst ? kHighFirst
                                                                               : kLowFirst);
                        return S_OK;
                    },
                    [this](const VARIANT& v) {
                        const std::u16string_view text = View(v.bstrVal);
                        if (EqualsNoCase(text, kHighFirst)) {
                            m_wordOrder.store(static_cast<int>(WordOrder::HighFirst));
                        } else if (EqualsNoCase(text, kLowFirst)) {
                            m_wordOrder.store(static_cast<int>(WordOrder::LowFirst));
                        } else {
                            return E_INVALIDARG;
                        }
                        return S_OK;
                    })
                    .Describe(u"HighFirst or LowFirst: register order of 32- and 64-bit values"));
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
    return SetDispatchProperties(u"ModbusTcp", std::move(p), kPropertiesTypeGuid);
}

HRESULT CModbusDriver::GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) {
    if (pbstrName == nullptr || pbstrInfo == nullptr) return E_POINTER;
    *pbstrName = SysAllocString(u"ModbusTcp");
    *pbstrInfo =
        SysAllocString(u"Tessel Modbus TCP driver 1.0 (libmodbus " LIBMODBUS_VERSION_STRING u")");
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
