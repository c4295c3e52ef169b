// The misbehaving test driver; see bad_driver.h.
#include "components/bad_driver.h"

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tessel/driver.h"
#include "tessel/opcerror.h"
#include "tessel/toolkit/dispatch.h"
#include "tessel/toolkit/object.h"
#include "tessel/toolkit/strings.h"

namespace {

// What AddItem remembers about one handle. The defaults also matter: Lookup hands them out for an
// unknown handle, which then acts as a plain number item at address 0.
struct Registered {
    bool bString = false;
    bool bArray = false;
    LONG lAddress = 0;
};

// The driver body, shared by both classes.
class BadDriverCore {
  public:
    HRESULT GetInfo(BSTR* pbstrName, BSTR* pbstrInfo) {
        if (!pbstrName || !pbstrInfo) return E_POINTER;
        *pbstrName = SysAllocString(u"BadDriver");
        *pbstrInfo = SysAllocString(u"test driver");
        return S_OK;
    }
    HRESULT IsConnected(LONG* p) {
        if (!p) return E_POINTER;
        *p = m_connected.load() ? 1 : 0;
        return S_OK;
    }
    HRESULT Connect(LONG l) {
        m_connected.store(l != 0);
        return S_OK;
    }
    // Erasing a handle that is not in the map does nothing, so removing twice still answers S_OK.
    // The number is not given out again by the next AddItem, since m_nextHandle only counts up.
    HRESULT RemoveItem(DWORD h) {
        std::lock_guard lock(m_mutex);
        m_items.erase(h);
        return S_OK;
    }
    // Both out parameters are written only after every check has passed, so a refused item leaves
    // *pvt and *ph as the caller set them.
    HRESULT AddItem(BSTR bstrAddress, VARTYPE* pvt, DWORD* ph, WORD) {
        if (Mode() == kBadModeThrowInAddItem) throw std::runtime_error("AddItem");
        if (!pvt || !ph) return E_POINTER;
        std::u16string_view id = tessel::View(bstrAddress);
        // A lone prefix letter is refused, and so are lower-case prefixes.
        if (id.size() < 2 || (id[0] != u'N' && id[0] != u'S')) return OPC_E_INVALIDITEMID;
        LONG address = 0;
        // Decimal parse with the limit tested after each digit: the value is at most 65535 before
        // the next step, so it can reach 655359 at most and LONG cannot overflow. "N10" gives 1,
        // then 10; leading zeros are accepted, so "N007" is address 7.
        for (char16_t c : id.substr(1)) {
            if (c < u'0' || c > u'9') return OPC_E_INVALIDITEMID;
            address = address * 10 + (c - u'0');
            if (address > 65535) return OPC_E_INVALIDITEMID;
        }
        Registered r;
        r.bString = id[0] == u'S';
        // Must be read before *pvt is overwritten below. Only the array bit of the requested type
        // counts; any other request for an N item is answered with VT_I2.
        r.bArray = (*pvt & VT_ARRAY) != 0;
        if (r.bString && r.bArray) return OPC_E_BADTYPE;
        r.lAddress = address;
        *pvt = r.bString ? static_cast<VARTYPE>(VT_BSTR)
                         : static_cast<VARTYPE>(r.bArray ? (VT_ARRAY | VT_I2) : VT_I2);
        // One lock covers both drawing the handle and storing the item, so concurrent adds get
        // different handles. The first handle is 1.
        std::lock_guard lock(m_mutex);
        *ph = ++m_nextHandle;
        m_items[*ph] = r;
        return S_OK;
    }
    HRESULT CompareItems(DWORD a, DWORD b, SHORT* pn) {
        if (!pn) return E_POINTER;
        if (Mode() == kBadModeThrowInBlocks) throw std::runtime_error("CompareItems");
        // The handles are ignored here, so the same pair can compare differently each time. The
        // generator's upper bits modulo 3 give 0, 1 or 2, shifted to -1, 0 or 1; from the seed 7
        // the first draw is 52332, which gives 0 and so -1. The inner cast keeps the subtraction
        // signed.
        if (Mode() == kBadModeRandomOrder) {
            m_random = m_random * 1103515245u + 12345u;
            *pn = static_cast<SHORT>(static_cast<int>((m_random >> 16) % 3) - 1);
            return S_OK;
        }
        const LONG x = Address(a);
        const LONG y = Address(b);
        *pn = x < y ? -1 : (x > y ? 1 : 0);
        return S_OK;
    }
    // Says whether next can share a block with first (*plStop 0) or must start its own (*plStop
    // 1), and how many values the block spans up to next. The count faults answer S_OK, so only
    // the number itself is wrong.
    HRESULT CanJoinBlock(DWORD first, DWORD next, LONG* plStop, SHORT* pnCount) {
        if (!plStop || !pnCount) return E_POINTER;
        switch (Mode()) {
            case kBadModeThrowInBlocks:
                throw std::runtime_error("CanJoinBlock");
            case kBadModeJoinFails:
                // A head asked about itself still gets the normal answer below, which is why the
                // test expects N1 to be read while N2, N3 and N10 carry E_NOTIMPL.
                if (first != next) return E_NOTIMPL;
                break;
            case kBadModeNegativeCount:
                *plStop = 0;
                *pnCount = -3;
                return S_OK;
            case kBadModeHugeCount:
                *plStop = 0;
                *pnCount = 32767;
                return S_OK;
            case kBadModeZeroCount:
                *plStop = 0;
                *pnCount = 0;
                return S_OK;
            default:
                break;
        }
        const LONG x = Address(first);
        const LONG y = Address(next);
        // Strings and arrays never share a block. For two plain items the span includes the gaps:
        // N1 and N10 give stop 0, count 10, while N3 followed by N1 gives stop 1, count 1. Two
        // items on the same address join with count 1.
        const bool solo = IsSolo(first) || IsSolo(next);
        *plStop = solo || y < x ? 1 : 0;
        *pnCount = static_cast<SHORT>(*plStop ? 1 : y - x + 1);
        return S_OK;
    }
    HRESULT GetBlockIndex(DWORD hItem, DWORD hFirst, LONG* plIndex) {
        if (!plIndex) return E_POINTER;
        switch (Mode()) {
            case kBadModeThrowInBlocks:
                throw std::runtime_error("GetBlockIndex");
            case kBadModeHugePosition:
                *plIndex = 100000;
                return S_OK;
            case kBadModeNegativePosition:
                *plIndex = -7;
                return S_OK;
            // Zero-based distance from the head: N10 in a block starting at N1 is at 9. The
            // CanJoinBlock count faults also land here, so in those modes the positions stay right
            // and only the count is off.
            default:
                *plIndex = Address(hItem) - Address(hFirst);
                return S_OK;
        }
    }
    HRESULT Read(DWORD hFirst, DWORD n, VARIANT* values, DWORD* errors) {
        // Counted before any fault is applied, so calls that throw or fail are included.
        ++m_readCalls;
        // Loaded once, so a mode change during the call cannot mix two behaviours in one answer.
        const LONG mode = Mode();
        if (mode == kBadModeThrowInRead) throw std::runtime_error("Read");
        if (mode == kBadModeReadFailsSilently) return E_FAIL;
        if (!values || !errors) return E_POINTER;
        // Only the head is looked up. The other values follow from consecutive addresses, so gaps
        // between items and the elements of an array are filled without being registered.
        const Registered r = Lookup(hFirst);
        // A string fills one value whatever n says, which fits CanJoinBlock keeping strings alone.
        if (r.bString) {
            // Clearing releases whatever the slot held, so the caller must pass initialised
            // VARIANTs. The new BSTR then belongs to the caller.
            VariantClear(&values[0]);
            values[0].vt = VT_BSTR;
            values[0].bstrVal = SysAllocString(u"S-value");
            // In kBadModeLeavesKind the entry keeps what the caller put there, although the value
            // was filled and the call succeeds.
            if (mode != kBadModeLeavesKind) errors[0] = 0;
            return S_OK;
        }
        for (DWORD i = 0; i < n; ++i) {
            VariantClear(&values[i]);
            values[i].vt = VT_I2;
            // The cast to SHORT wraps for addresses above 32767: 65535 is delivered as -1.
            values[i].iVal = static_cast<SHORT>(r.lAddress + static_cast<LONG>(i));
            if (mode != kBadModeLeavesKind) errors[i] = 0;
        }
        return S_OK;
    }
    // Nothing is stored, so a later Read still returns the address as the value. The fault modes
    // of Read apply here too.
    HRESULT Write(DWORD, DWORD, VARIANT*, DWORD*) {
        ++m_writeCalls;
        const LONG mode = Mode();
        if (mode == kBadModeThrowInRead) throw std::runtime_error("Write");
        if (mode == kBadModeReadFailsSilently) return E_FAIL;
        return S_OK;
    }

    LONG Mode() const { return m_mode.load(); }
    // Atomic because the property accessors and the driver calls use it without taking m_mutex;
    // the same holds for the two counters.
    std::atomic<LONG> m_mode{kBadModeNone};
    std::atomic<LONG> m_readCalls{0};
    std::atomic<LONG> m_writeCalls{0};

  private:
    // Returns a copy, so the result stays valid after the lock is released even if the item is
    // removed. m_mutex is not recursive: do not call this, Address or IsSolo while holding it.
    Registered Lookup(DWORD h) {
        std::lock_guard lock(m_mutex);
        auto it = m_items.find(h);
        return it == m_items.end() ? Registered{} : it->second;
    }
    LONG Address(DWORD h) { return Lookup(h).lAddress; }
    bool IsSolo(DWORD h) {
        const Registered r = Lookup(h);
        return r.bString || r.bArray;
    }

    std::mutex m_mutex;  // guards m_items, m_nextHandle
    std::map<DWORD, Registered> m_items;
    DWORD m_nextHandle = 0;
    std::atomic<bool> m_connected{false};
    unsigned m_random = 7;  // only used in kBadModeRandomOrder, single test thread
};

// The COM shell around BadDriverCore. DriverEntry decides which driver interface a class offers;
// the behaviour is the same for both, so a fault needs to be written only once, in the core.
template <class DriverEntry>
class BadDriver final
    : public tessel::ComObject<BadDriver<DriverEntry>, DriverEntry, tessel::DispatchImpl> {
  public:
    HRESULT FinalConstruct() {
        return this->SetDispatchProperties(
            u"BadDriver",
            {
                {u"Mode", 1, VT_I4,
                 [this](tessel::Variant& v) {
                     v = tessel::Variant(m_core.m_mode.load());
                     return S_OK;
                 },
                 [this](const VARIANT& v) {
                     // Takes lVal without looking at vt, so it relies on the declared VT_I4. A
                     // number that matches no mode is stored as well and acts like kBadModeNone.
                     m_core.m_mode.store(v.lVal);
                     return S_OK;
                 }},
                tessel::DispatchProperty(u"ReadCalls", 2, VT_I4,
                                         [this](tessel::Variant& v) {
                                             // There is no setter, so the count cannot be reset
                                             // from outside; a test takes a reading before and
                                             // after and compares the difference.
                                             v = tessel::Variant(m_core.m_readCalls.load());
                                             return S_OK;
                                         })
                    .Hidden(),
                tessel::DispatchProperty(u"WriteCalls", 3, VT_I4,
                                         [this](tessel::Variant& v) {
                                             v = tessel::Variant(m_core.m_writeCalls.load());
                                             return S_OK;
                                         })
                    .Hidden(),
            });
    }

    HRESULT STDMETHODCALLTYPE GetDriverInfo(BSTR* a, BSTR* b) override {
        return m_core.GetInfo(a, b);
    }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsConnected(LONG* p) override { return m_core.IsConnected(p); }
    HRESULT STDMETHODCALLTYPE Connect(LONG l) override { return m_core.Connect(l); }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetItemIDs(VARIANT*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveItem(DWORD h) override { return m_core.RemoveItem(h); }
    HRESULT STDMETHODCALLTYPE CompareItems(DWORD a, DWORD b, SHORT* pn) override {
        return m_core.CompareItems(a, b, pn);
    }
    HRESULT STDMETHODCALLTYPE CanJoinBlock(DWORD a, DWORD b, LONG* s, SHORT* c) override {
        return m_core.CanJoinBlock(a, b, s, c);
    }
    HRESULT STDMETHODCALLTYPE Read(DWORD h, DWORD n, VARIANT* v, DWORD* e) override {
        return m_core.Read(h, n, v, e);
    }
    HRESULT STDMETHODCALLTYPE Write(DWORD h, DWORD n, VARIANT* v, DWORD* e) override {
        return m_core.Write(h, n, v, e);
    }
    HRESULT STDMETHODCALLTYPE SetItemType(DWORD, VARTYPE*) override { return OPC_E_BADTYPE; }
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddItem(BSTR a, VARTYPE* t, DWORD* h, WORD c) override {
        return m_core.AddItem(a, t, h, c);
    }
    // IDriver2 (used only when the entry offers it)
    HRESULT STDMETHODCALLTYPE Reserved18() { return E_NOTIMPL; }
    // No override here: with plain IDriver as the entry there is no such base method, and the
    // keyword would stop BadDriverNoIndex from compiling. With IDriver2 a matching signature
    // overrides by itself, so keep it in step with the interface.
    HRESULT STDMETHODCALLTYPE GetBlockIndex(DWORD h, DWORD f, LONG* p) {
        return m_core.GetBlockIndex(h, f, p);
    }

  private:
    BadDriverCore m_core;
};

using BadDriverWithIndex = BadDriver<tessel::Alias<IDriver2, IDriver>>;
using BadDriverNoIndex = BadDriver<IDriver>;

// Creates the key if it is missing, then sets one string value; a null name sets the key's default
// value. Returns the first error code.
LONG SetString(const std::u16string& path, const char16_t* name, const std::u16string& value) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // The size is in bytes and includes the terminator: "Both" is 5 units, 10 bytes.
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return rc;
}

// The braced text form has 38 characters plus the terminator, so 40 units are enough.
std::u16string GuidText(REFGUID guid) {
    OLECHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

HRESULT RegisterClass(REFCLSID clsid, const char16_t* progId, const std::u16string& path) {
    const std::u16string clsidKey = u"CLSID\\" + GuidText(clsid);
    // The chain stops at the first failure, and keys already written are left in place.
    if (SetString(clsidKey, nullptr, progId) != ERROR_SUCCESS ||
        SetString(clsidKey + u"\\InprocServer32", nullptr, path) != ERROR_SUCCESS ||
        SetString(clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Both") != ERROR_SUCCESS ||
        SetString(clsidKey + u"\\ProgID", nullptr, progId) != ERROR_SUCCESS ||
        SetString(std::u16string(progId) + u"\\CLSID", nullptr, GuidText(clsid)) != ERROR_SUCCESS) {
        return SELFREG_E_CLASS;
    }
    return S_OK;
}

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    // The out pointer is cleared first, so an unknown class id leaves null behind.
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (rclsid == CLSID_TesselTestBadDriver) {
        return tessel::GetClassFactory<BadDriverWithIndex>(riid, ppv);
    }
    if (rclsid == CLSID_TesselTestBadDriverNoIndex) {
        return tessel::GetClassFactory<BadDriverNoIndex>(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() {
    return tessel::ModuleCanUnloadNow();
}

STDAPI DllRegisterServer() {
    Dl_info info{};
    // Asks the loader which file contains this very function; that gives the library's own path,
    // wherever it was loaded from.
    if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 ||
        info.dli_fname == nullptr) {
        return E_FAIL;
    }
    const std::u16string path = tessel::ToUtf16(info.dli_fname);
    HRESULT hr = RegisterClass(CLSID_TesselTestBadDriver, kBadDriverProgId, path);
    if (SUCCEEDED(hr))
        hr = RegisterClass(CLSID_TesselTestBadDriverNoIndex, kBadDriverNoIndexProgId, path);
    return hr;
}

STDAPI DllUnregisterServer() {
    // Deletes each class key with its subkeys. Results are ignored, so unregistering twice or
    // after a partial registration still answers S_OK.
    for (REFCLSID clsid : {CLSID_TesselTestBadDriver, CLSID_TesselTestBadDriverNoIndex}) {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"CLSID\\" + GuidText(clsid)).c_str());
    }
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kBadDriverProgId);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kBadDriverNoIndexProgId);
    return S_OK;
}
