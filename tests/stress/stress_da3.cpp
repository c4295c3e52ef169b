// The OPC DA 3.0 group calls of the stress load (stress_da3.h).
#include "stress_da3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tessel::stress {

namespace {

// An out-array the server hands over: freed when it goes.
template <class T>
struct Out {
    // Stays null when a call fails without handing over an array, and freeing null does nothing.
    // Only the block itself is freed, so whatever its elements own must be released first.
    T* p = nullptr;
    Out() = default;
    // A copy would free the same block twice.
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() { CoTaskMemFree(p); }
    // Does not free an array already held, so each call needs an Out of its own.
    T** put() { return &p; }
    explicit operator bool() const { return p != nullptr; }
    T& operator[](std::size_t i) const { return p[i]; }
};

// S_OK when every entry succeeded, S_FALSE otherwise: the rule of every
// per-item method here.
void ExpectSummary(const char* what, HRESULT hr, const HRESULT* errors, std::size_t n) {
    // Tests FAILED rather than "not S_OK": an entry with a success code such as OPC_S_CLAMP still
    // calls for S_OK overall, while a single E_ code calls for S_FALSE. The array must hold n
    // entries, which callers establish through Answered.
    const bool bAnyFailed = std::any_of(errors, errors + n, [](HRESULT e) { return FAILED(e); });
    EXPECT_EQ(hr, bAnyFailed ? S_FALSE : S_OK) << what;
}

// The call succeeded with an array of errors (none needed for no items).
// A live group never answers as a removed one (E_FAIL); a failed device
// cycle may fail a call as a whole.
bool Answered(const char* what, HRESULT hr, bool bOwn, const void* errors, std::size_t n) {
    // bOwn says that the caller keeps the group alive during the call. For a group borrowed from
    // another worker E_FAIL is accepted, as its owner may be removing it.
    if (bOwn) {
        EXPECT_NE(hr, E_FAIL) << what << " on a live group";
    }
    // True means that errors can be indexed up to n. Other failures return false without a test
    // failure, and so does a call for no items, which leaves nothing to check.
    if (hr != S_OK && hr != S_FALSE) return false;
    if (n > 0 && errors == nullptr) {
        ADD_FAILURE() << what << " answered 0x" << std::hex << hr << " without its errors";
        return false;
    }
    return n > 0;
}

// Meant for groups whose items the caller controls; on a shared group another worker could have
// removed an item in the meantime.
void ExpectNoUnknownHandle(const char* what, const HRESULT* errors, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NE(errors[i], OPC_E_INVALIDHANDLE) << what << ": a handle of the group, entry " << i;
    }
}

// The common end of the asynchronous requests: compares the cancel id with the transaction id and
// settles the ledger entry made before the call. Anything but S_OK, S_FALSE included, is settled
// as not accepted and gives 0.
DWORD FinishDa3(StressContext& context, DWORD id, HRESULT hr, DWORD dwCancelID) {
    context.counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
    if (hr == S_OK && dwCancelID != id) ADD_FAILURE() << "DA 3.0 cancel id " << dwCancelID;
    context.ledger.Resolve(id, hr == S_OK);
    return hr == S_OK ? id : 0;
}

}  // namespace

std::vector<DWORD> MaxAges(std::mt19937& rng, std::size_t n) {
    // In OPC DA 3.0 a MaxAge of 0 asks for a fresh value and 0xFFFFFFFF takes the cache at any
    // age; the others are milliseconds. Each item draws its own, so one request can mix them.
    const DWORD ages[] = {0, 0xFFFFFFFFu, 20, 1000};
    std::vector<DWORD> out(n);
    for (DWORD& age : out) age = ages[rng() % 4];
    return out;
}

std::vector<OPCITEMVQT> Vqts(std::mt19937& rng, std::size_t n, LONG value) {
    std::vector<OPCITEMVQT> out(n);
    FILETIME now{};
    CoFileTimeNow(&now);
    for (OPCITEMVQT& vqt : out) {
        vqt.vDataValue.vt = VT_I4;
        vqt.vDataValue.lVal = value;
        // Bit 1 adds a quality and bit 2 a timestamp, so 3 sends both. About one entry in four
        // carries the value alone, the case Da3WriteVQT does not allow to be refused as
        // unsupported.
        const unsigned parts = rng() % 4;  // 0: value only
        if ((parts & 1) != 0) {
            vqt.bQualitySpecified = TRUE;
            vqt.wQuality = OPC_QUALITY_GOOD;
        }
        if ((parts & 2) != 0) {
            vqt.bTimeStampSpecified = TRUE;
            vqt.ftTimeStamp = now;
        }
    }
    return out;
}

HRESULT Da3ReadMaxAge(IUnknown* group, const std::vector<OPCHANDLE>& handles,
                      std::vector<DWORD> maxAges, bool bOwn, StressCounters& counters) {
    ComPtr<IOPCSyncIO2> io;
    HRESULT hr = group->QueryInterface(IID_IOPCSyncIO2, io.put_void());
    // A missing interface is returned to the caller as the HRESULT, without a test failure and
    // without being counted as a call.
    if (FAILED(hr)) return hr;
    counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
    std::vector<OPCHANDLE> h(handles);
    const std::size_t n = h.size();
    Out<VARIANT> values;
    Out<WORD> qualities;
    Out<FILETIME> times;
    Out<HRESULT> errors;
    // Read before the call, so the reference time handed to YoungEnough does not include the time
    // the call itself takes.
    FILETIME start{};
    CoFileTimeNow(&start);
    hr = io->ReadMaxAge(static_cast<DWORD>(n), h.data(), maxAges.data(), values.put(),
                        qualities.put(), times.put(), errors.put());
    if (Answered("ReadMaxAge", hr, bOwn, errors.p, n)) {
        if (!values || !qualities || !times) {
            ADD_FAILURE() << "ReadMaxAge without its value arrays";
        } else {
            ExpectSummary("ReadMaxAge", hr, errors.p, n);
            if (bOwn) ExpectNoUnknownHandle("ReadMaxAge", errors.p, n);
            for (std::size_t i = 0; i < n; ++i) {
                // A failed entry must still be well formed, with an empty VARIANT and bad quality.
                // The age limit is applied to good values only, since a bad or uncertain one may
                // rightly be old.
                if (FAILED(errors[i])) {
                    EXPECT_EQ(values[i].vt, VT_EMPTY) << "failed ReadMaxAge entry " << i;
                    EXPECT_EQ(qualities[i] & OPC_QUALITY_MASK, OPC_QUALITY_BAD)
                        << "failed ReadMaxAge entry " << i;
                } else if ((qualities[i] & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD) {
                    EXPECT_TRUE(YoungEnough(times[i], maxAges[i], start))
                        << "ReadMaxAge(" << maxAges[i] << ") gave an older value";
                }
            }
        }
    }
    // Stands outside the checks so that it also runs when they were skipped. Out frees the array
    // but not the strings or arrays its VARIANTs own, so they must be cleared before it goes out
    // of scope.
    if (values) {
        for (std::size_t i = 0; i < n; ++i) VariantClear(&values[i]);
    }
    return hr;
}

HRESULT Da3WriteVQT(IUnknown* group, const std::vector<OPCHANDLE>& handles,
                    std::vector<OPCITEMVQT> vqts, bool bOwn, StressCounters& counters) {
    ComPtr<IOPCSyncIO2> io;
    HRESULT hr = group->QueryInterface(IID_IOPCSyncIO2, io.put_void());
    if (FAILED(hr)) return hr;
    counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
    std::vector<OPCHANDLE> h(handles);
    const std::size_t n = h.size();
    Out<HRESULT> errors;
    hr = io->WriteVQT(static_cast<DWORD>(n), h.data(), vqts.data(), errors.put());
    if (Answered("WriteVQT", hr, bOwn, errors.p, n)) {
        ExpectSummary("WriteVQT", hr, errors.p, n);
        if (bOwn) ExpectNoUnknownHandle("WriteVQT", errors.p, n);
        for (std::size_t i = 0; i < n; ++i) {
            // An entry with only a value that comes back as OPC_E_NOTSUPPORTED is a test failure;
            // one with a quality or timestamp is merely counted as refused.
            const bool bFlagged = vqts[i].bQualitySpecified || vqts[i].bTimeStampSpecified;
            if (errors[i] != OPC_E_NOTSUPPORTED) continue;
            // The driver may refuse a quality or a timestamp; a value alone
            // is always an ordinary write.
            EXPECT_TRUE(bFlagged) << "WriteVQT of a value only refused as unsupported";
            counters.vqtRefused.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return hr;  // the VARIANTs are I4s: nothing to clear
}

DWORD AsyncReadMaxAge(StressContext& context, IUnknown* group, OPCHANDLE tag,
                      const std::vector<OPCHANDLE>& handles, std::vector<DWORD> maxAges) {
    ComPtr<IOPCAsyncIO3> io;
    if (FAILED(group->QueryInterface(IID_IOPCAsyncIO3, io.put_void()))) return 0;
    std::vector<OPCHANDLE> h(handles);
    const DWORD n = static_cast<DWORD>(h.size());
    // Booked before the request goes out, because the callback may run on another thread before
    // ReadMaxAge returns and the sink looks for this id in the ledger.
    const DWORD id = context.ledger.Begin(tag, TxKind::ReadMaxAge, n);
    // Its good values must be no older than the largest MaxAge asked, unless
    // one entry takes the cache whatever its age.
    DWORD bound = 0;
    // Ages of 20, 1000 and 0 give a bound of 1000; a single 0xFFFFFFFF makes that the bound for
    // the whole request.
    for (DWORD age : maxAges) bound = std::max(bound, age);
    FILETIME start{};
    CoFileTimeNow(&start);
    // Must also precede the call, or an early completion could be checked without its bound.
    context.ledger.NoteMaxAge(id, bound, start);
    DWORD dwCancelID = 0;
    Out<HRESULT> errors;
    const HRESULT hr = io->ReadMaxAge(n, h.data(), maxAges.data(), id, &dwCancelID, errors.put());
    return FinishDa3(context, id, hr, dwCancelID);
}

DWORD AsyncWriteVQT(StressContext& context, IUnknown* group, OPCHANDLE tag,
                    const std::vector<OPCHANDLE>& handles, std::vector<OPCITEMVQT> vqts) {
    ComPtr<IOPCAsyncIO3> io;
    if (FAILED(group->QueryInterface(IID_IOPCAsyncIO3, io.put_void()))) return 0;
    std::vector<OPCHANDLE> h(handles);
    const DWORD n = static_cast<DWORD>(h.size());
    // Booked before the call for the same reason as in AsyncReadMaxAge. The per-item errors are
    // freed unread here, so refusals do not reach vqtRefused.
    const DWORD id = context.ledger.Begin(tag, TxKind::WriteVQT, n);
    DWORD dwCancelID = 0;
    Out<HRESULT> errors;
    const HRESULT hr = io->WriteVQT(n, h.data(), vqts.data(), id, &dwCancelID, errors.put());
    return FinishDa3(context, id, hr, dwCancelID);
}

DWORD AsyncRefreshMaxAge(StressContext& context, IUnknown* group, OPCHANDLE tag, DWORD dwMaxAge) {
    ComPtr<IOPCAsyncIO3> io;
    if (FAILED(group->QueryInterface(IID_IOPCAsyncIO3, io.put_void()))) return 0;
    // A refresh names no items, so there is no item count to book and 0 is passed.
    const DWORD id = context.ledger.Begin(tag, TxKind::RefreshMaxAge, 0);
    DWORD dwCancelID = 0;
    const HRESULT hr = io->RefreshMaxAge(dwMaxAge, id, &dwCancelID);
    return FinishDa3(context, id, hr, dwCancelID);
}

void Da3KeepAlive(IUnknown* group, GroupRecord& record, DWORD ms, StressCounters& counters) {
    ComPtr<IOPCGroupStateMgt2> state;
    if (FAILED(group->QueryInterface(IID_IOPCGroupStateMgt2, state.put_void()))) {
        ADD_FAILURE() << "group without IOPCGroupStateMgt2";
        return;
    }
    counters.da3Calls.fetch_add(2, std::memory_order_relaxed);
    // A sink treats a keep-alive on a group without this mark as a fault, and one can arrive
    // before SetKeepAlive returns. The mark is not taken back when ms is 0, so a late callback
    // stays acceptable.
    if (ms != 0) record.NoteKeepAlive();  // before the first one can come
    DWORD revised = 0;
    const HRESULT hr = state->SetKeepAlive(ms, &revised);
    EXPECT_TRUE(hr == S_OK || hr == OPC_S_UNSUPPORTEDRATE) << std::hex << hr;
    // Holds in both directions: if 10 is asked and 100 granted, the answer must be
    // OPC_S_UNSUPPORTEDRATE, and if 10 is granted it must be S_OK.
    EXPECT_EQ(hr == S_OK, revised == ms) << "SetKeepAlive(" << ms << ") revised " << revised;
    // Zero means no keep-alive, so a request for one must not be revised down to it.
    if (ms != 0) {
        EXPECT_NE(revised, 0u);
    }
    // A start value other than 0 exposes a GetKeepAlive that returns S_OK without writing its
    // result, even when the revised time is 0.
    DWORD now = 0xDEADu;
    EXPECT_EQ(state->GetKeepAlive(&now), S_OK);
    EXPECT_EQ(now, revised) << "GetKeepAlive after SetKeepAlive(" << ms << ")";
}

// Passes true for bOwn throughout, so the caller must own the group and keep its items in place
// during the calls. Sets random deadbands, reads them back and clears them in about half the runs.
void Da3Deadbands(IUnknown* group, const std::vector<OPCHANDLE>& handles, std::mt19937& rng,
                  StressCounters& counters) {
    ComPtr<IOPCItemDeadbandMgt> mgt;
    if (FAILED(group->QueryInterface(IID_IOPCItemDeadbandMgt, mgt.put_void()))) {
        ADD_FAILURE() << "group without IOPCItemDeadbandMgt";
        return;
    }
    std::vector<OPCHANDLE> h(handles);
    const std::size_t n = h.size();
    const DWORD count = static_cast<DWORD>(n);
    const FLOAT choices[] = {0.0f, 2.5f, 50.0f, 100.0f, 150.0f, -1.0f, NAN};
    std::vector<FLOAT> bands(n);
    for (FLOAT& band : bands) band = choices[rng() % std::size(choices)];

    // Set, then Get: an entry Set took must read back as set.
    Out<HRESULT> setErrors;
    counters.da3Calls.fetch_add(2, std::memory_order_relaxed);
    HRESULT hr = mgt->SetItemDeadband(count, h.data(), bands.data(), setErrors.put());
    const bool bSet = Answered("SetItemDeadband", hr, true, setErrors.p, n);
    if (bSet) {
        ExpectSummary("SetItemDeadband", hr, setErrors.p, n);
        ExpectNoUnknownHandle("SetItemDeadband", setErrors.p, n);
        for (std::size_t i = 0; i < n; ++i) {
            // NAN fails both comparisons and so counts as out of range, like 150 and -1; all three
            // must give E_INVALIDARG unless the item supports no deadband at all.
            const bool bInRange = bands[i] >= 0.0f && bands[i] <= 100.0f;
            const HRESULT e = setErrors[i];
            EXPECT_TRUE(e == OPC_E_DEADBANDNOTSUPPORTED || e == (bInRange ? S_OK : E_INVALIDARG))
                << "SetItemDeadband(" << bands[i] << "): 0x" << std::hex << e;
        }
    }
    Out<FLOAT> got;
    Out<HRESULT> getErrors;
    hr = mgt->GetItemDeadband(count, h.data(), got.put(), getErrors.put());
    if (Answered("GetItemDeadband", hr, true, getErrors.p, n)) {
        ExpectSummary("GetItemDeadband", hr, getErrors.p, n);
        ExpectNoUnknownHandle("GetItemDeadband", getErrors.p, n);
        // bSet guards setErrors, which may be null when Set failed as a whole; got is tested
        // because Answered looks at the error array only.
        for (std::size_t i = 0; got && bSet && i < n; ++i) {
            if (setErrors[i] != S_OK) continue;
            EXPECT_EQ(getErrors[i], S_OK) << "GetItemDeadband after Set";
            if (getErrors[i] == S_OK) {
                // An exact comparison of floats is right here: the value should come back as
                // stored, with no arithmetic in between.
                EXPECT_EQ(got[i], bands[i]) << "GetItemDeadband after Set";
            }
        }
    }
    if (rng() % 2 != 0) return;  // the deadbands stay for the update scan
    Out<HRESULT> clearErrors;
    counters.da3Calls.fetch_add(1, std::memory_order_relaxed);
    hr = mgt->ClearItemDeadband(count, h.data(), clearErrors.put());
    if (Answered("ClearItemDeadband", hr, true, clearErrors.p, n)) {
        ExpectSummary("ClearItemDeadband", hr, clearErrors.p, n);
        ExpectNoUnknownHandle("ClearItemDeadband", clearErrors.p, n);
        // Only entries that Set accepted are sure to have a deadband to clear; for the others an
        // error is a fair answer.
        for (std::size_t i = 0; bSet && i < n; ++i) {
            if (setErrors[i] == S_OK) {
                EXPECT_EQ(clearErrors[i], S_OK) << "Clear after Set";
            }
        }
    }
}

void Da3Sampling(IUnknown* group, const std::vector<OPCHANDLE>& handles, std::mt19937& rng,
                 StressCounters& counters) {
    ComPtr<IOPCItemSamplingMgt> mgt;
    // Sampling is optional in OPC DA 3.0, so a group without it is passed over, unlike the missing
    // deadband interface above, which is a test failure.
    if (FAILED(group->QueryInterface(IID_IOPCItemSamplingMgt, mgt.put_void()))) return;
    std::vector<OPCHANDLE> h(handles);
    const std::size_t n = h.size();
    const DWORD count = static_cast<DWORD>(n);
    counters.samplingCalls.fetch_add(1, std::memory_order_relaxed);
    // Two calls whichever branch is drawn: a Set or a Clear, then the matching Get.
    counters.da3Calls.fetch_add(2, std::memory_order_relaxed);
    switch (rng() % 3) {
        case 0: {
            // A rate, then Get: what Set granted is what Get answers.
            const DWORD rates[] = {0, 5, 10, 25, 100, 500};
            std::vector<DWORD> asked(n);
            for (DWORD& rate : asked) rate = rates[rng() % std::size(rates)];
            Out<DWORD> revised;
            Out<HRESULT> setErrors;
            HRESULT hr = mgt->SetItemSamplingRate(count, h.data(), asked.data(), revised.put(),
                                                  setErrors.put());
            const bool bSet = Answered("SetItemSamplingRate", hr, true, setErrors.p, n);
            if (bSet) {
                ExpectNoUnknownHandle("SetItemSamplingRate", setErrors.p, n);
                if (!revised) ADD_FAILURE() << "SetItemSamplingRate without its revised rates";
            }
            Out<DWORD> rate;
            Out<HRESULT> getErrors;
            hr = mgt->GetItemSamplingRate(count, h.data(), rate.put(), getErrors.put());
            if (Answered("GetItemSamplingRate", hr, true, getErrors.p, n)) {
                ExpectNoUnknownHandle("GetItemSamplingRate", getErrors.p, n);
                for (std::size_t i = 0; bSet && revised && rate && i < n; ++i) {
                    // Uses FAILED because a revised rate may come with a success code other than
                    // S_OK. Get is compared with the revised rate, not the asked one: if 5 is
                    // asked and 10 granted, Get must answer 10.
                    if (FAILED(setErrors[i])) continue;
                    EXPECT_TRUE(SUCCEEDED(getErrors[i])) << "GetItemSamplingRate after Set";
                    if (SUCCEEDED(getErrors[i])) {
                        EXPECT_EQ(rate[i], revised[i]);
                    }
                }
            }
            break;
        }
        case 1: {
            Out<HRESULT> clearErrors;
            const HRESULT hr = mgt->ClearItemSamplingRate(count, h.data(), clearErrors.put());
            if (Answered("ClearItemSamplingRate", hr, true, clearErrors.p, n))
                ExpectNoUnknownHandle("ClearItemSamplingRate", clearErrors.p, n);
            Out<DWORD> rate;
            Out<HRESULT> getErrors;
            mgt->GetItemSamplingRate(count, h.data(), rate.put(), getErrors.put());
            // S_OK would mean that the item still has a rate of its own, so any other code passes.
            // The loop is skipped when Get gave no error array.
            for (std::size_t i = 0; getErrors && i < n; ++i)
                EXPECT_NE(getErrors[i], S_OK) << "a sampling rate left after Clear";
            break;
        }
        default: {
            std::vector<BOOL> enable(n);
            for (BOOL& b : enable) b = rng() % 2 == 0 ? TRUE : FALSE;
            Out<HRESULT> setErrors;
            HRESULT hr = mgt->SetItemBufferEnable(count, h.data(), enable.data(), setErrors.put());
            const bool bSet = Answered("SetItemBufferEnable", hr, true, setErrors.p, n);
            if (bSet) ExpectNoUnknownHandle("SetItemBufferEnable", setErrors.p, n);
            Out<BOOL> got;
            Out<HRESULT> getErrors;
            hr = mgt->GetItemBufferEnable(count, h.data(), got.put(), getErrors.put());
            if (Answered("GetItemBufferEnable", hr, true, getErrors.p, n)) {
                ExpectNoUnknownHandle("GetItemBufferEnable", getErrors.p, n);
                for (std::size_t i = 0; bSet && got && i < n; ++i) {
                    // The flag is compared only where both calls took the item, since a refused
                    // entry says nothing about its buffering.
                    if (setErrors[i] != S_OK || getErrors[i] != S_OK) continue;
                    // Compares truth rather than numbers, as any nonzero BOOL means true: a server
                    // answering -1 for TRUE still matches.
                    EXPECT_EQ(got[i] != FALSE, enable[i] != FALSE) << "GetItemBufferEnable";
                }
            }
            break;
        }
    }
}

}  // namespace tessel::stress
