// The fault-injecting test driver; see fault_driver.h.
#include "components/fault_driver.h"

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessel/driver.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/bstr_array.h"
#include "tessel/toolkit/connection_point.h"
#include "tessel/toolkit/dispatch.h"
#include "tessel/toolkit/driver_component.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/strings.h"

namespace {

enum Method : int {
    kGetDriverInfo,
    kIsConnected,
    kConnect,
    kGetItemIDs,
    kRemoveItem,
    kCompareItems,
    kCanJoinBlock,
    kRead,
    kWrite,
    kSetItemType,
    kAddItem,
    kGetBlockIndex,
    kCanJoinBlockEx,
    kGetBlockIndexEx,
    kPrepareScan,
    kSetItemActive,
    kSetItemsActive,
    kMethodCount
};

constexpr std::array<const char16_t*, kMethodCount> kMethodNames = {
    u"GetDriverInfo", u"IsConnected",    u"Connect",        u"GetItemIDs",      u"RemoveItem",
    u"CompareItems",  u"CanJoinBlock",   u"Read",           u"Write",           u"SetItemType",
    u"AddItem",       u"GetBlockIndex",  u"CanJoinBlockEx", u"GetBlockIndexEx", u"PrepareScan",
    u"SetItemActive", u"SetItemsActive",
};

enum class Kind { None, Fail, SFalse, Throw, Range, Negative, Slow, Drop };

struct KindName {
    const char16_t* name;
    Kind kind;
};
constexpr KindName kKindNames[] = {
    {u"none", Kind::None},   {u"fail", Kind::Fail},   {u"sfalse", Kind::SFalse},
    {u"throw", Kind::Throw}, {u"range", Kind::Range}, {u"negative", Kind::Negative},
    {u"slow", Kind::Slow},   {u"drop", Kind::Drop},
};

struct Armed {
    Kind kind = Kind::None;
    LONG remaining = 0;  // calls left; 0 with a kind: every call
};

constexpr LONG kBlockSpan = 16;
constexpr LONG kMaxAddress = 65535;

std::vector<std::u16string_view> Split(std::u16string_view text, char16_t sep) {
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::u16string_view::npos ? end : end - start));
        if (end == std::u16string_view::npos) return parts;
        start = end + 1;
    }
}

bool ParseNumber(std::u16string_view text, LONG limit, LONG* pl) {
    if (text.empty()) return false;
    LONG value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + (c - u'0');
        if (value > limit) return false;
    }
    *pl = value;
    return true;
}

class CFaultDriver final
    : public tessel::ComObject<CFaultDriver, tessel::DriverInterfaces, IDriverItemActivation,
                               IDriverItemsActivation, tessel::DispatchImpl,
                               tessel::ConnectionPointContainer<IDriverEvents>> {
  public:
    HRESULT FinalConstruct() { return InstallProperties(); }

    // IDriver
    HRESULT STDMETHODCALLTYPE GetDriverInfo(BSTR* pbstrName, BSTR* pbstrInfo) override {
        HRESULT hr = S_OK;
        if (Early(Enter(kGetDriverInfo), &hr)) return hr;
        if (!pbstrName || !pbstrInfo) return E_POINTER;
        *pbstrName = SysAllocString(u"FaultDriver");
        *pbstrInfo = SysAllocString(u"fault-injecting test driver");
        return *pbstrName && *pbstrInfo ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE IsConnected(LONG* plConnected) override {
        HRESULT hr = S_OK;
        if (Early(Enter(kIsConnected), &hr)) return hr;
        if (!plConnected) return E_POINTER;
        *plConnected = m_bConnected.load() && m_bOnline.load() ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Connect(LONG lConnect) override {
        HRESULT hr = S_OK;
        if (Early(Enter(kConnect), &hr)) return hr;
        if (lConnect != 0 && !m_bOnline.load()) return TESSEL_E_DRV_NOTCONNECTED;
        m_bConnected.store(lConnect != 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetItemIDs(VARIANT* pvItemIDs, LONG* plCount) override {
        HRESULT hr = S_OK;
        if (Early(Enter(kGetItemIDs), &hr)) return hr;
        if (!pvItemIDs || !plCount) return E_POINTER;
        static constexpr LPCOLESTR kIds[] = {u"R0", u"R1", u"R2", u"R3"};
        hr = tessel::MakeBstrArray(kIds, pvItemIDs);
        *plCount = SUCCEEDED(hr) ? static_cast<LONG>(std::size(kIds)) : 0;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE RemoveItem(DWORD hItem) override {
        HRESULT hr = S_OK;
        if (Early(Enter(kRemoveItem), &hr)) return hr;
        std::lock_guard lock(m_csItems);
        m_items.erase(hItem);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CompareItems(DWORD hItemA, DWORD hItemB, SHORT* pnOrder) override {
        HRESULT hr = S_OK;
        const Kind kind = Enter(kCompareItems);
        if (Early(kind, &hr)) return hr;
        if (!pnOrder) return E_POINTER;
        if (kind == Kind::Range || kind == Kind::Negative) {
            *pnOrder = kind == Kind::Range ? 7 : -3;
            return S_OK;
        }
        const LONG a = Address(hItemA);
        const LONG b = Address(hItemB);
        *pnOrder = static_cast<SHORT>(a < b ? -1 : (a > b ? 1 : 0));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CanJoinBlock(DWORD hFirst, DWORD hNext, LONG* plStop,
                                           SHORT* pnCount) override {
        return Join(kCanJoinBlock, hFirst, hNext, plStop, pnCount);
    }
    HRESULT STDMETHODCALLTYPE Read(DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                                   DWORD* pErrors) override {
        HRESULT hr = S_OK;
        if (Early(Enter(kRead), &hr)) return hr;
        if (!m_bOnline.load()) return TESSEL_E_DRV_NOTCONNECTED;
        if (!pValues || !pErrors) return E_POINTER;
        const LONG head = Address(hFirst);
        std::lock_guard lock(m_csItems);
        for (DWORD i = 0; i < dwCount; ++i) {
            VariantClear(&pValues[i]);
            const LONG address = head + static_cast<LONG>(i);
            if (head < 0 || address > kMaxAddress) {
                pErrors[i] = TESSEL_E_DRV_UNKNOWNHANDLE;
                continue;
            }
            auto it = m_registers.find(address);
            pValues[i].vt = VT_I4;
            pValues[i].lVal = it == m_registers.end() ? address : it->second;
            pErrors[i] = 0;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(DWORD hFirst, DWORD dwCount, VARIANT* pValues,
                                    DWORD* pErrors) override {
        HRESULT hr = S_OK;
        if (Early(Enter(kWrite), &hr)) return hr;
        if (!m_bOnline.load()) return TESSEL_E_DRV_NOTCONNECTED;
        if (!pValues || !pErrors) return E_POINTER;
        const LONG head = Address(hFirst);
        std::lock_guard lock(m_csItems);
        for (DWORD i = 0; i < dwCount; ++i) {
            const LONG address = head + static_cast<LONG>(i);
            if (head < 0 || address > kMaxAddress || pValues[i].vt != VT_I4) {
                pErrors[i] =
                    static_cast<DWORD>(head < 0 ? TESSEL_E_DRV_UNKNOWNHANDLE : DISP_E_TYPEMISMATCH);
                continue;
            }
            m_registers[address] = pValues[i].lVal;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetItemType(DWORD, VARTYPE* pvtType) override {
        HRESULT hr = S_OK;
        if (Early(Enter(kSetItemType), &hr)) return hr;
        if (!pvtType) return E_POINTER;
        return *pvtType == VT_I4 ? S_OK : OPC_E_BADTYPE;
    }
    HRESULT STDMETHODCALLTYPE AddItem(BSTR bstrAddress, VARTYPE* pvtType, DWORD* phItem,
                                      WORD) override {
        HRESULT hr = S_OK;
        if (Early(Enter(kAddItem), &hr)) return hr;
        if (!pvtType || !phItem) return E_POINTER;
        const std::u16string_view id = tessel::View(bstrAddress);
        LONG address = 0;
        if (id.size() < 2 || id[0] != u'R' || !ParseNumber(id.substr(1), kMaxAddress, &address))
            return OPC_E_INVALIDITEMID;
        if (*pvtType & VT_ARRAY) return OPC_E_BADTYPE;
        *pvtType = VT_I4;
        std::lock_guard lock(m_csItems);
        *phItem = ++m_dwNextHandle;
        m_items[*phItem] = address;
        return S_OK;
    }
    // IDriver2, IDriver3, IDriver4
    HRESULT STDMETHODCALLTYPE GetBlockIndex(DWORD hItem, DWORD hFirst, LONG* plIndex) override {
        return Index(kGetBlockIndex, hItem, hFirst, plIndex);
    }
    HRESULT STDMETHODCALLTYPE CanJoinBlockEx(LONG, DWORD hFirst, DWORD hNext, LONG* plStop,
                                             SHORT* pnCount) override {
        return Join(kCanJoinBlockEx, hFirst, hNext, plStop, pnCount);
    }
    HRESULT STDMETHODCALLTYPE GetBlockIndexEx(LONG, DWORD hItem, DWORD hFirst,
                                              LONG* plIndex) override {
        return Index(kGetBlockIndexEx, hItem, hFirst, plIndex);
    }
    HRESULT STDMETHODCALLTYPE PrepareScan() override {
        HRESULT hr = S_OK;
        if (Early(Enter(kPrepareScan), &hr)) return hr;
        return S_OK;
    }
    // IDriverItemActivation, IDriverItemsActivation
    HRESULT STDMETHODCALLTYPE SetItemActive(DWORD, BOOL) override {
        HRESULT hr = S_OK;
        if (Early(Enter(kSetItemActive), &hr)) return hr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetItemsActive(DWORD* phItems, DWORD dwCount, BOOL) override {
        HRESULT hr = S_OK;
        if (Early(Enter(kSetItemsActive), &hr)) return hr;
        return phItems || dwCount == 0 ? S_OK : E_POINTER;
    }

  private:
    // Counts the call and takes its fault.  The kinds every method shares
    // happen here: throw, slow (then the call behaves), drop (then it goes
    // on offline).  The rest is left to the method.
    Kind Enter(Method method) {
        m_calls[method].fetch_add(1);
        Kind kind = Kind::None;
        {
            std::lock_guard lock(m_csFaults);
            Armed& armed = m_armed[method];
            kind = armed.kind;
            if (armed.remaining > 0 && --armed.remaining == 0) armed.kind = Kind::None;
        }
        if (kind == Kind::None) return kind;
        m_lFaultsFired.fetch_add(1);
        switch (kind) {
            case Kind::Throw:
                throw std::runtime_error("injected fault");
            case Kind::Slow:
                WaitSlow();
                return Kind::None;
            case Kind::Drop:
                SetOnline(false);
                return Kind::None;
            default:
                return kind;
        }
    }

    // The answer of a fail or sfalse fault; false when the call goes on.
    bool Early(Kind kind, HRESULT* phr) const {
        if (kind == Kind::Fail) {
            *phr = m_lFailCode.load();
            return true;
        }
        if (kind == Kind::SFalse) {
            *phr = S_FALSE;
            return true;
        }
        return false;
    }

    // Polls rather than waiting on a condition variable: the timed waits
    // of some thread-sanitizer runtimes return at once, and a slow call must
    // stay slow.
    void WaitSlow() {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_lSlowMs.load());
        unsigned generation = 0;
        {
            std::lock_guard lock(m_csSlow);
            generation = m_nReleaseGeneration;
            ++m_nSlowWaiting;
        }
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lock(m_csSlow);
            if (m_nReleaseGeneration != generation ||
                std::chrono::steady_clock::now() >= deadline) {
                --m_nSlowWaiting;
                return;
            }
        }
    }

    void ReleaseSlowCalls() {
        std::lock_guard lock(m_csSlow);
        ++m_nReleaseGeneration;
    }

    void SetOnline(bool bOnline) {
        if (m_bOnline.exchange(bOnline) == bOnline) return;
        tessel::Bstr text(bOnline ? kFaultEventLinkRestoredText : kFaultEventLinkLostText);
        const LONG code = bOnline ? kFaultEventLinkRestored : kFaultEventLinkLost;
        for (auto& sink : ConnectionPointFor<IDriverEvents>().Sinks())
            sink->OnDriverEvent(code, text.get());
    }

    HRESULT Join(Method method, DWORD hFirst, DWORD hNext, LONG* plStop, SHORT* pnCount) {
        HRESULT hr = S_OK;
        const Kind kind = Enter(method);
        if (Early(kind, &hr)) return hr;
        if (!plStop || !pnCount) return E_POINTER;
        if (kind == Kind::Range || kind == Kind::Negative) {
            *plStop = 0;
            *pnCount = kind == Kind::Range ? 32767 : -5;
            return S_OK;
        }
        const LONG first = Address(hFirst);
        const LONG next = Address(hNext);
        const bool bJoins = first >= 0 && next >= first && next - first < kBlockSpan;
        *plStop = bJoins ? 0 : 1;
        *pnCount = static_cast<SHORT>(bJoins ? next - first + 1 : 1);
        return S_OK;
    }

    HRESULT Index(Method method, DWORD hItem, DWORD hFirst, LONG* plIndex) {
        HRESULT hr = S_OK;
        const Kind kind = Enter(method);
        if (Early(kind, &hr)) return hr;
        if (!plIndex) return E_POINTER;
        if (kind == Kind::Range || kind == Kind::Negative) {
            *plIndex = kind == Kind::Range ? 100000 : -7;
            return S_OK;
        }
        *plIndex = Address(hItem) - Address(hFirst);
        return S_OK;
    }

    // The register of a handle; -1 for a handle not registered.
    LONG Address(DWORD h) {
        std::lock_guard lock(m_csItems);
        auto it = m_items.find(h);
        return it == m_items.end() ? -1 : it->second;
    }

    HRESULT ArmFaults(std::u16string_view text) {
        std::array<Armed, kMethodCount> armed{};
        if (!text.empty() && text != u"none") {
            for (std::u16string_view entry : Split(text, u';')) {
                const auto parts = Split(entry, u':');
                if (parts.size() < 2 || parts.size() > 3) return E_INVALIDARG;
                int method = -1;
                for (int i = 0; i < kMethodCount; ++i) {
                    if (tessel::EqualsNoCase(parts[0], kMethodNames[i])) method = i;
                }
                const KindName* kind = nullptr;
                for (const KindName& k : kKindNames) {
                    if (tessel::EqualsNoCase(parts[1], k.name)) kind = &k;
                }
                LONG count = 0;
                if (method < 0 || kind == nullptr ||
                    (parts.size() == 3 && !ParseNumber(parts[2], 1000000, &count)))
                    return E_INVALIDARG;
                armed[method] = {kind->kind, count};
            }
        }
        std::lock_guard lock(m_csFaults);
        m_armed = armed;
        m_strFaults.assign(text);
        return S_OK;
    }

    HRESULT InstallProperties() {
        std::vector<tessel::DispatchProperty> props;
        props.push_back({u"Fault", 1, VT_BSTR,
                         [this](tessel::Variant& v) {
                             std::lock_guard lock(m_csFaults);
                             v = tessel::Variant(m_strFaults.c_str());
                             return S_OK;
                         },
                         [this](const VARIANT& v) { return ArmFaults(tessel::View(v.bstrVal)); }});
        props.push_back({u"FailCode", 2, VT_I4,
                         [this](tessel::Variant& v) {
                             v = tessel::Variant(m_lFailCode.load());
                             return S_OK;
                         },
                         [this](const VARIANT& v) {
                             m_lFailCode.store(v.lVal);
                             return S_OK;
                         }});
        props.push_back({u"SlowMs", 3, VT_I4,
                         [this](tessel::Variant& v) {
                             v = tessel::Variant(m_lSlowMs.load());
                             return S_OK;
                         },
                         [this](const VARIANT& v) {
                             if (v.lVal < 0) return E_INVALIDARG;
                             m_lSlowMs.store(v.lVal);
                             return S_OK;
                         }});
        props.push_back({u"Release", 4, VT_I4,
                         [](tessel::Variant& v) {
                             v = tessel::Variant(LONG{0});
                             return S_OK;
                         },
                         [this](const VARIANT&) {
                             ReleaseSlowCalls();
                             return S_OK;
                         }});
        props.push_back({u"Online", 5, VT_BOOL,
                         [this](tessel::Variant& v) {
                             v = tessel::Variant(m_bOnline.load());
                             return S_OK;
                         },
                         [this](const VARIANT& v) {
                             SetOnline(v.boolVal != VARIANT_FALSE);
                             return S_OK;
                         }});
        DISPID dispid = 100;
        for (int i = 0; i < kMethodCount; ++i) {
            props.push_back(tessel::DispatchProperty(std::u16string(kMethodNames[i]) + u"Calls",
                                                     dispid++, VT_I4,
                                                     [this, i](tessel::Variant& v) {
                                                         v = tessel::Variant(m_calls[i].load());
                                                         return S_OK;
                                                     })
                                .Hidden());
        }
        props.push_back(
            tessel::DispatchProperty(u"FaultsFired", dispid++, VT_I4, [this](tessel::Variant& v) {
                v = tessel::Variant(m_lFaultsFired.load());
                return S_OK;
            }).Hidden());
        props.push_back(tessel::DispatchProperty(u"SlowCallsWaiting", dispid++, VT_I4,
                                                 [this](tessel::Variant& v) {
                                                     std::lock_guard lock(m_csSlow);
                                                     v = tessel::Variant(LONG{m_nSlowWaiting});
                                                     return S_OK;
                                                 })
                            .Hidden());
        props.push_back(
            tessel::DispatchProperty(u"LiveItems", dispid++, VT_I4, [this](tessel::Variant& v) {
                std::lock_guard lock(m_csItems);
                v = tessel::Variant(static_cast<LONG>(m_items.size()));
                return S_OK;
            }).Hidden());
        return SetDispatchProperties(u"FaultDriver", std::move(props));
    }

    // Guards m_items, m_dwNextHandle and m_registers; a leaf lock, never
    // held across a wait or an event.
    std::mutex m_csItems;
    std::map<DWORD, LONG> m_items;  // handle -> register
    DWORD m_dwNextHandle = 0;
    std::map<LONG, LONG> m_registers;  // written values

    // Guards m_armed and m_strFaults; a leaf lock.
    std::mutex m_csFaults;
    std::array<Armed, kMethodCount> m_armed{};
    std::u16string m_strFaults;

    // Guards m_nReleaseGeneration and m_nSlowWaiting; a leaf lock, never
    // held while a slow call sleeps.
    std::mutex m_csSlow;
    unsigned m_nReleaseGeneration = 0;
    int m_nSlowWaiting = 0;

    std::array<std::atomic<LONG>, kMethodCount> m_calls{};
    std::atomic<LONG> m_lFaultsFired{0};
    std::atomic<LONG> m_lFailCode{E_FAIL};
    std::atomic<LONG> m_lSlowMs{2500};
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bOnline{true};
};

const tessel::registration::ClassEntries kClass{
    CLSID_TesselTestFaultDriver, u"Tessel.TestFaultDriver.1", kFaultDriverProgId,
    u"Tessel Fault Test Driver", u"Tessel Fault Test Driver"};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return tessel::GetDriverClassObject<CFaultDriver>(kClass, rclsid, riid, ppv);
}

STDAPI DllCanUnloadNow() {
    return tessel::ModuleCanUnloadNow();
}

STDAPI DllRegisterServer() {
    return tessel::RegisterDriverClass(kClass);
}

STDAPI DllUnregisterServer() {
    return tessel::UnregisterDriverClass(kClass);
}
