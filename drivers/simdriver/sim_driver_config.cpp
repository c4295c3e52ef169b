// CSimDriver, part 2: connection, properties, settings, options and events.
#include <string>

#include "settings.h"
#include "sim_driver.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/strings.h"

namespace tessel::simdriver {

namespace {

// {597EF5DC-B245-4C89-A1C2-95E516C5AC1D}: the GUID of the property type
// information.
TESSEL_DEFINE_GUID(kPropertiesTypeGuid, 0x597EF5DC, 0xB245, 0x4C89, 0xA1, 0xC2, 0x95, 0xE5, 0x16,
                   0xC5, 0xAC, 0x1D);

// A getter for an atomic counter or number, as VT_I4.
template <class T>
std::function<HRESULT(Variant&)> GetNumber(const std::atomic<T>& value) {
    return [&value](Variant& v) {
        v = Variant(static_cast<LONG>(value.load(std::memory_order_relaxed)));
        return S_OK;
    };
}

HRESULT CheckRange(LONG value, LONG low, LONG high) {
    return value >= low && value <= high ? S_OK : E_INVALIDARG;
}

}  // namespace

HRESULT CSimDriver::InstallProperties() {
    std::vector<DispatchProperty> p;
    p.push_back(DispatchProperty(u"BlockSize", kDispBlockSize, VT_I4, GetNumber(m_blockSize),
                                 [this](const VARIANT& v) {
                                     HRESULT hr = CheckRange(v.lVal, 1, kMaxBlockSize);
                                     if (SUCCEEDED(hr)) {
                                         m_blockSize.store(v.lVal);
                                         m_blockGeneration.fetch_add(1);
                                     }
                                     return hr;
                                 })
                    .Describe(u"Most values one block read may span (1..32767)"));
    p.push_back(DispatchProperty(u"Latency", kDispLatency, VT_I4, GetNumber(m_latencyMs),
                                 [this](const VARIANT& v) {
                                     HRESULT hr = CheckRange(v.lVal, 0, kMaxLatencyMs);
                                     if (SUCCEEDED(hr)) m_latencyMs.store(v.lVal);
                                     return hr;
                                 })
                    .Describe(u"Milliseconds added to every Read and Write"));
    p.push_back(DispatchProperty(
                    u"ConnectFailures", kDispConnectFailures, VT_I4,
                    [this](Variant& v) {
                        std::lock_guard<std::mutex> lock(m_connectLock);
                        v = Variant(m_connectFailures);
                        return S_OK;
                    },
                    [this](const VARIANT& v) { return SetConnectFailures(v.lVal); })
                    .Describe(u"How many Connect(1) calls fail before one succeeds"));
    p.push_back(DispatchProperty(
                    u"Online", kDispOnline, VT_BOOL,
                    [this](Variant& v) {
                        v = Variant(m_online.load());
                        return S_OK;
                    },
                    [this](const VARIANT& v) { return SetOnline(v.boolVal != 0); })
                    .Describe(u"FALSE drops the link to the simulated device"));
    p.push_back(DispatchProperty(
                    u"FailItems", kDispFailItems, VT_BSTR,
                    [this](Variant& v) {
                        v = Variant(std::u16string_view(m_device.GetFailItems()));
                        return S_OK;
                    },
                    [this](const VARIANT& v) { return m_device.SetFailItems(View(v.bstrVal)); })
                    .Describe(u"Comma-separated item IDs whose values fail"));
    p.push_back(DispatchProperty(
                    u"Store", kDispStore, VT_BSTR,
                    [this](Variant& v) {
                        v = Variant(std::u16string_view(m_device.GetStore()));
                        return S_OK;
                    },
                    [this](const VARIANT& v) { return m_device.SetStore(View(v.bstrVal)); })
                    .Describe(u"Name of a shared memory store; empty: private banks"));
    p.push_back(DispatchProperty(u"ReadCalls", kDispReadCalls, VT_I4, GetNumber(m_readCalls))
                    .Hidden()
                    .Describe(u"Read calls so far"));
    p.push_back(DispatchProperty(u"WriteCalls", kDispWriteCalls, VT_I4, GetNumber(m_writeCalls))
                    .Hidden()
                    .Describe(u"Write calls so far"));
    p.push_back(DispatchProperty(
                    u"IndexOffset", kDispIndexOffset, VT_I2,
                    [this](Variant& v) {
                        v = Variant(m_device.IndexOffset());
                        return S_OK;
                    },
                    [this](const VARIANT& v) {
                        m_device.SetIndexOffset(v.iVal);
                        return S_OK;
                    })
                    .Hidden()
                    .Describe(u"Setting 0: X<n> reads R(n + IndexOffset)"));
    p.push_back(DispatchProperty(u"ItemCount", kDispItemCount, VT_I4,
                                 [this](Variant& v) {
                                     v = Variant(static_cast<LONG>(m_items.Count()));
                                     return S_OK;
                                 })
                    .Hidden()
                    .Describe(u"Registered items"));
    p.push_back(DispatchProperty(u"ActiveItems", kDispActiveItems, VT_I4,
                                 [this](Variant& v) {
                                     v = Variant(static_cast<LONG>(m_items.ActiveCount()));
                                     return S_OK;
                                 })
                    .Hidden()
                    .Describe(u"Registered items marked active"));
    return SetDispatchProperties(u"SimDriver", std::move(p), kPropertiesTypeGuid);
}

HRESULT CSimDriver::IsConnected(LONG* plConnected) {
    if (plConnected == nullptr) return E_POINTER;
    *plConnected = LinkUp() ? 1 : 0;
    return S_OK;
}

HRESULT CSimDriver::Connect(LONG lConnect) {
    HRESULT hr = S_OK;
    LONG code = 0;
    std::u16string text;
    try {
        std::lock_guard<std::mutex> lock(m_connectLock);
        if (lConnect == 0) {
            if (m_connected.exchange(false)) {
                code = kEventDisconnected;
                text = u"SimDriver disconnected";
            }
        } else if (!m_online.load()) {
            hr = TESSEL_E_DRV_NOTCONNECTED;
            code = kEventConnectFailed;
            text = u"SimDriver: connect failed, the device is offline";
        } else if (m_failuresLeft > 0) {
            --m_failuresLeft;
            hr = E_FAIL;
            code = kEventConnectFailed;
            std::string left = std::to_string(m_failuresLeft);
            text = u"SimDriver: connect failed (simulated failure, " +
                   std::u16string(left.begin(), left.end()) + u" more to come)";
        } else {
            m_connected.store(true);
            code = kEventConnected;
            text = u"SimDriver connected";
        }
    } catch (...) {
        return E_FAIL;
    }
    if (code != 0) FireEvent(code, text);
    return hr;
}

HRESULT CSimDriver::SetOnline(bool online) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_connectLock);
        changed = m_online.exchange(online) != online;
    }
    if (changed) {
        FireEvent(online ? kEventLinkRestored : kEventLinkLost,
                  online ? u"SimDriver: link restored (Online = TRUE)"
                         : u"SimDriver: link lost (Online = FALSE)");
    }
    return S_OK;
}

HRESULT CSimDriver::SetConnectFailures(LONG failures) {
    HRESULT hr = CheckRange(failures, 0, kMaxConnectFailures);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> lock(m_connectLock);
    m_connectFailures = failures;
    m_failuresLeft = failures;
    return S_OK;
}

void CSimDriver::FireEvent(LONG code, std::u16string_view text) {
    auto sinks = ConnectionPointFor<IDriverEvents>().Sinks();
    if (sinks.empty()) return;
    Bstr message(text);
    for (auto& sink : sinks) sink->OnDriverEvent(code, message.get());
}

// --- IDriverSettings

HRESULT CSimDriver::IsSettingDependent(DWORD hItem) {
    ItemInfo item;
    if (!m_items.Find(hItem, &item)) return TESSEL_E_DRV_UNKNOWNHANDLE;
    return item.address.bank == Bank::X ? S_OK : S_FALSE;
}

HRESULT CSimDriver::SetSetting(WORD wSetting, VARIANT vValue) {
    if (wSetting != 0) return E_INVALIDARG;
    Variant offset;
    HRESULT hr = VariantChangeType(&offset, &vValue, 0, VT_I2);
    if (FAILED(hr)) return hr;
    m_device.SetIndexOffset(offset.iVal);
    return S_OK;
}

HRESULT CSimDriver::GetSetting(WORD wSetting, VARIANT* pvValue) {
    if (pvValue == nullptr) return E_POINTER;
    VariantInit(pvValue);
    if (wSetting != 0) return E_INVALIDARG;
    pvValue->vt = VT_I2;
    pvValue->iVal = m_device.IndexOffset();
    return S_OK;
}

HRESULT CSimDriver::ItemRecreated(DWORD hItem) {
    ItemInfo item;
    return m_items.Find(hItem, &item) ? S_OK : TESSEL_E_DRV_UNKNOWNHANDLE;
}

HRESULT CSimDriver::GetSettingList(IDriverSettingList** ppList) {
    return CreateSettingList(ppList);
}

// --- IDriverOptions

HRESULT CSimDriver::BeginOptions(LONG) {
    return S_OK;
}

HRESULT CSimDriver::SetOption(BSTR bstrName, VARIANT vValue) {
    // The simulated device has no modem; the option is accepted and ignored.
    if (EqualsNoCase(View(bstrName), u"SupportModem")) return S_OK;
    // Any other option sets the property of that name.
    LPOLESTR names[1] = {bstrName};
    DISPID dispid = DISPID_UNKNOWN;
    HRESULT hr = GetIDsOfNames(IID_NULL, names, 1, 0, &dispid);
    if (FAILED(hr)) return hr;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&vValue, &named, 1, 1};
    return Invoke(dispid, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
}

}  // namespace tessel::simdriver
