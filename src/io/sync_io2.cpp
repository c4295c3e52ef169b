// IOPCSyncIO2 of COpcGroup (reads with a MaxAge per item, writes with a
// quality and a timestamp) and the two group operations behind it, which the
// asynchronous IOPCAsyncIO3 runs too: ReadItemsMaxAge and WriteVQTItems.
//
// MaxAge: 0 reads the device, 0xFFFFFFFF the cache (as OPC_DS_CACHE does:
// an inactive item or group is out of service there), any other value the
// cache when it holds a GOOD value of an active item of an active group
// stamped at most MaxAge ms ago, else the device.  The decision is taken
// per entry under the table lock; the cache entries and the device entries
// then go through ReadItems as two reads (the device one holds the device
// lock, never the table lock, across the driver).  A MaxAge read changes no
// item's caching.
//
// WriteVQT: entries with a value only are written as IOPCSyncIO::Write
// writes them.  Entries with bQualitySpecified or bTimeStampSpecified go to
// the driver's IDriverWriteVQT, which writes all their parts or nothing; a
// driver without it, and a system variable, answer OPC_E_NOTSUPPORTED with
// nothing written, a read-only item OPC_E_BADRIGHTS and an array of the
// wrong length OPC_E_BADTYPE.  The unflagged parts and the reserved fields
// are never looked at.  These writes hold the device lock (one device cycle
// of the group at a time) and an ItemPin, and read the items under the
// table lock before the driver is called.
#include <optional>
#include <vector>

#include "group/driver_call.h"
#include "group/flag_scope.h"
#include "group/guarded.h"
#include "group/opc_group.h"
#include "io/max_age.h"
#include "tessel/toolkit/task_mem.h"

namespace {

using max_age::AgeMs;
using max_age::kAnyAge;

// Marks an entry that one of the two reads of ReadItemsMaxAge leaves to the
// other (ReadItems skips every entry whose error is not S_OK).
constexpr HRESULT kOtherRead = E_PENDING;

struct ClearItemState {
    void operator()(OPCITEMSTATE& state) const noexcept { VariantClear(&state.vDataValue); }
};

}  // namespace

std::vector<char> COpcGroup::CacheAnswers(DWORD dwCount, const OPCHANDLE* phServer,
                                          const DWORD* pdwMaxAge, const HRESULT* pErrors) {
    std::vector<char> cache(dwCount, 0);
    FILETIME now{};
    (void)CoFileTimeNow(&now);
    const bool bGroupActive = m_bActive.load() != FALSE;
    ItemTable::Locked table(m_table);
    for (DWORD i = 0; i < dwCount; ++i) {
        if (pErrors[i] != S_OK) continue;
        const DWORD maxAge = pdwMaxAge[i];
        if (maxAge == kAnyAge) {
            cache[i] = 1;
            continue;
        }
        if (maxAge == 0 || !bGroupActive) continue;
        const COpcItem* item = table.Find(phServer[i]);
        if (item == nullptr || !item->m_bActive || item->m_wQuality != OPC_QUALITY_GOOD) continue;
        if (AgeMs(item->m_ftTimeStamp, now) <= maxAge) cache[i] = 1;
    }
    return cache;
}

HRESULT COpcGroup::ReadItemsMaxAge(DWORD dwCount, const OPCHANDLE* phServer, const DWORD* pdwMaxAge,
                                   OPCITEMSTATE* pResults, HRESULT* pErrors, VARTYPE* pvtConvert) {
    const std::vector<char> cache = CacheAnswers(dwCount, phServer, pdwMaxAge, pErrors);
    std::vector<HRESULT> cacheErrors(pErrors, pErrors + dwCount);
    std::vector<HRESULT> deviceErrors(pErrors, pErrors + dwCount);
    std::vector<VARTYPE> cacheConvert(dwCount, VT_ILLEGAL);
    std::vector<VARTYPE> deviceConvert(dwCount, VT_ILLEGAL);
    bool bAnyCache = false;
    bool bAnyDevice = false;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (pErrors[i] != S_OK) continue;
        if (cache[i] != 0) {
            deviceErrors[i] = kOtherRead;
            bAnyCache = true;
        } else {
            cacheErrors[i] = kOtherRead;
            bAnyDevice = true;
        }
    }
    HRESULT hr = S_OK;
    if (bAnyCache) {
        hr = ReadItems(OPC_DS_CACHE, dwCount, phServer, pResults, cacheErrors.data(),
                       cacheConvert.data());
        if (FAILED(hr)) return hr;
    }
    if (bAnyDevice) {
        hr = ReadItems(OPC_DS_DEVICE, dwCount, phServer, pResults, deviceErrors.data(),
                       deviceConvert.data());
        if (FAILED(hr)) return hr;
    }
    for (DWORD i = 0; i < dwCount; ++i) {
        if (pErrors[i] != S_OK) continue;
        pErrors[i] = cache[i] != 0 ? cacheErrors[i] : deviceErrors[i];
        if (pvtConvert != nullptr)
            pvtConvert[i] = cache[i] != 0 ? cacheConvert[i] : deviceConvert[i];
    }
    return AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}

bool COpcGroup::CacheTooOldForRefresh(DWORD dwMaxAge) {
    if (dwMaxAge == kAnyAge) return false;
    if (dwMaxAge == 0) return true;
    FILETIME now{};
    (void)CoFileTimeNow(&now);
    ItemTable::Locked table(m_table);
    for (auto& [handle, item] : table.Items()) {
        (void)handle;
        if (!item->m_bActive) continue;
        if (item->m_wQuality != OPC_QUALITY_GOOD || AgeMs(item->m_ftTimeStamp, now) > dwMaxAge)
            return true;
    }
    return false;
}

HRESULT COpcGroup::WriteVQTItems(DWORD dwCount, const OPCHANDLE* phServer, const OPCITEMVQT* pVQT,
                                 HRESULT* pErrors) {
    // Values alone: one ordinary write of those entries (values borrowed).
    std::vector<DWORD> plain;
    std::vector<DWORD> flagged;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (pErrors[i] != S_OK) continue;
        if (pVQT[i].bQualitySpecified || pVQT[i].bTimeStampSpecified) {
            flagged.push_back(i);
        } else {
            plain.push_back(i);
        }
    }
    HRESULT hrResult = S_OK;
    if (!plain.empty()) {
        std::vector<OPCHANDLE> handles;
        std::vector<VARIANT> values;
        std::vector<HRESULT> errors(plain.size(), S_OK);
        for (DWORD i : plain) {
            handles.push_back(phServer[i]);
            values.push_back(pVQT[i].vDataValue);
        }
        const HRESULT hr = WriteItems(static_cast<DWORD>(plain.size()), handles.data(),
                                      values.data(), errors.data());
        for (std::size_t k = 0; k < plain.size(); ++k) {
            pErrors[plain[k]] = FAILED(hr) && errors[k] == S_OK ? hr : errors[k];
        }
        if (FAILED(hr)) hrResult = hr;
    }
    if (!flagged.empty()) {
        DeviceLock::ClientIo writing(m_device, DeviceLock::Io::Write);
        const tessel::ComPtr<IDriver> driver = m_table.CurrentDriver();
        const auto writer = driver.As<IDriverWriteVQT>();
        const bool bConnected = IsDriverConnected();
        DeviceLock::Held device(m_device);
        ItemPin pin(m_table);
        struct Target {
            DWORD index;
            DWORD hDriverItem;
            VARTYPE vtCanonical;
        };
        std::vector<Target> targets;
        {
            ItemTable::Locked table(m_table);
            for (DWORD i : flagged) {
                const COpcItem* item = table.Find(phServer[i]);
                if (item == nullptr) {
                    pErrors[i] = OPC_E_INVALIDHANDLE;
                } else if (item->m_bSystemVariable || !writer) {
                    pErrors[i] = OPC_E_NOTSUPPORTED;
                } else if (const HRESULT hr = item->WriteRefusal(pVQT[i].vDataValue); FAILED(hr)) {
                    pErrors[i] = hr;
                } else if (!bConnected) {
                    pErrors[i] = TESSEL_E_DRV_NOTCONNECTED;
                } else {
                    targets.push_back({i, item->m_hDriverItem, item->m_vtCanonical});
                }
            }
        }
        for (const Target& t : targets) {
            const OPCITEMVQT& vqt = pVQT[t.index];
            tessel::Variant value;
            if (FAILED(VariantChangeType(&value, &vqt.vDataValue, 0, t.vtCanonical))) {
                pErrors[t.index] = OPC_E_BADTYPE;
                continue;
            }
            const DWORD flags = (vqt.bQualitySpecified ? TESSEL_DRIVER_VQT_QUALITY : 0) |
                                (vqt.bTimeStampSpecified ? TESSEL_DRIVER_VQT_TIMESTAMP : 0);
            const WORD quality = vqt.bQualitySpecified ? vqt.wQuality : WORD{0};
            const FILETIME stamp = vqt.bTimeStampSpecified ? vqt.ftTimeStamp : FILETIME{};
            IDriverWriteVQT* w = writer.Get();
            pErrors[t.index] = DriverCall(
                [&] { return w->WriteVQT(t.hDriverItem, &value, flags, quality, stamp); });
        }
    }
    if (FAILED(hrResult)) return hrResult;
    return AnyFailed(pErrors, dwCount) ? S_FALSE : S_OK;
}

HRESULT STDMETHODCALLTYPE COpcGroup::ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer,
                                                DWORD* pdwMaxAge, VARIANT** ppvValues,
                                                WORD** ppwQualities, FILETIME** ppftTimeStamps,
                                                HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    // Every out pointer given is cleared, also when another one is missing.
    if (ppvValues) *ppvValues = nullptr;
    if (ppwQualities) *ppwQualities = nullptr;
    if (ppftTimeStamps) *ppftTimeStamps = nullptr;
    if (ppErrors) *ppErrors = nullptr;
    if (!ppvValues || !ppwQualities || !ppftTimeStamps || !ppErrors || !phServer || !pdwMaxAge)
        return E_POINTER;
    tessel::TaskMem<OPCITEMSTATE, ClearItemState> results(dwCount);
    tessel::TaskMem<VARIANT, tessel::ClearVariant> values(dwCount);
    tessel::TaskMem<WORD> qualities(dwCount);
    tessel::TaskMem<FILETIME> times(dwCount);
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!results || !values || !qualities || !times || !errors) return E_OUTOFMEMORY;

    return Guarded([&]() -> HRESULT {
        std::vector<VARTYPE> convert(dwCount, VT_ILLEGAL);
        const HRESULT hr = ReadItemsMaxAge(dwCount, phServer, pdwMaxAge, results.get(),
                                           errors.get(), convert.data());
        if (FAILED(hr)) return hr;
        for (DWORD i = 0; i < dwCount; ++i) {
            OPCITEMSTATE& state = results[i];
            if (FAILED(errors[i])) {
                // A failed entry: VT_EMPTY, quality BAD, time 0.
                qualities[i] = OPC_QUALITY_BAD;
                continue;
            }
            if (convert[i] != VT_ILLEGAL && state.vDataValue.vt != convert[i]) {
                tessel::Variant converted;
                const HRESULT hrConvert =
                    VariantChangeType(&converted, &state.vDataValue, 0, convert[i]);
                if (FAILED(hrConvert)) {
                    errors[i] = hrConvert;
                    qualities[i] = OPC_QUALITY_BAD;
                    continue;
                }
                VariantClear(&state.vDataValue);
                converted.Detach(&state.vDataValue);
            }
            values[i] = state.vDataValue;  // bitwise: the result gives it up
            VariantInit(&state.vDataValue);
            qualities[i] = state.wQuality;
            times[i] = state.ftTimeStamp;
        }
        const HRESULT hrResult = AnyFailed(errors.get(), dwCount) ? S_FALSE : S_OK;
        *ppvValues = values.release();
        *ppwQualities = qualities.release();
        *ppftTimeStamps = times.release();
        *ppErrors = errors.release();
        return hrResult;
    });
}

HRESULT STDMETHODCALLTYPE COpcGroup::WriteVQT(DWORD dwCount, OPCHANDLE* phServer,
                                              OPCITEMVQT* pItemVQT, HRESULT** ppErrors) {
    if (IsRemoved()) return E_FAIL;
    if (phServer == nullptr || pItemVQT == nullptr || ppErrors == nullptr) return E_POINTER;
    *ppErrors = nullptr;
    tessel::TaskMem<HRESULT> errors(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    return Guarded([&]() -> HRESULT {
        CheckItemHandles(dwCount, phServer, errors.get());
        const HRESULT hr = WriteVQTItems(dwCount, phServer, pItemVQT, errors.get());
        if (FAILED(hr)) return hr;
        *ppErrors = errors.release();
        return hr;
    });
}
