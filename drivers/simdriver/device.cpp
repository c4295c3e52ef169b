/*
 * Serves reads and writes of runs of consecutive addresses in a simulated device, with an error
 * code per value. R, L, F, D, B and S live in a memory image, which is either private or a named
 * shared store; X is a shifted view of R, C counts its own reads, and W is computed from the
 * clock. Each data call holds m_configLock shared for its whole duration and takes a bank guard
 * inside it where the image is used. SetStore and SetFailItems prepare their new state first and
 * take the lock exclusively just to swap it in. Initialise must succeed before any data call.
 */
#include "device.h"

#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <numbers>

#include "tessel/opcerror.h"

namespace tessel::simdriver {

namespace {

constexpr std::size_t kCounterBytes = kAddressCount * sizeof(std::uint32_t);

// A value in the bank's type: the caller's VARIANT itself when it already has
// that type, else a converted copy owned (and cleared) by this object.
class TypedValue {
  public:
    TypedValue() { VariantInit(&m_copy); }
    ~TypedValue() { VariantClear(&m_copy); }
    // Not copyable: m_value may point at the object's own m_copy, and two copies would both clear
    // the same resources.
    TypedValue(const TypedValue&) = delete;
    TypedValue& operator=(const TypedValue&) = delete;

    HRESULT Convert(const VARIANT& in, VARTYPE vt) {
        // Releases the previous conversion, so one object can serve a whole loop without leaking
        // strings.
        VariantClear(&m_copy);
        if (in.vt == vt) {
            // Borrowed, not copied: get() is valid only while the caller's VARIANT lives and until
            // the next Convert.
            m_value = &in;
            return S_OK;
        }
        HRESULT hr = VariantChangeType(&m_copy, &in, 0, vt);
        m_value = &m_copy;
        return hr;
    }
    const VARIANT& get() const { return *m_value; }

  private:
    VARIANT m_copy;
    const VARIANT* m_value = &m_copy;
};

// Sets the per-value errors of a run that could not be served and answers
// the call's result for it.
HRESULT FailAll(DWORD n, DWORD* errors, HRESULT hr) {
    for (DWORD i = 0; i < n; ++i) errors[i] = static_cast<DWORD>(hr);
    return hr;
}

// True when `address` lies inside the bank and is not marked failing.
bool Reachable(const AddressSet& fail, Bank bank, std::uint32_t address) {
    // The range test comes before the narrowing to WORD; otherwise address 65536 would wrap to 0
    // and look valid.
    return address < kAddressCount && !fail.Contains({bank, static_cast<WORD>(address)});
}

// Reads a run of a generated bank: produce(address, &values[i]) for each
// address first.address + i, TESSEL_E_DRV_UNKNOWNHANDLE for one that is not
// reachable.  S_FALSE when any value failed.
template <class Produce>
HRESULT ReadGenerated(const AddressSet& fail, ItemAddress first, DWORD n, VARIANT* values,
                      DWORD* errors, Produce produce) {
    bool anyFailed = false;
    for (DWORD i = 0; i < n; ++i) {
        // Computed in 32 bits so that a run may pass the end of the bank: from 65534 with n = 4,
        // the first two addresses are served and 65536 and 65537 get errors.
        const std::uint32_t address = first.address + i;
        if (!Reachable(fail, first.bank, address)) {
            errors[i] = static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE);
            anyFailed = true;
            // values[i] is left as the caller passed it when its error is set.
            continue;
        }
        produce(address, &values[i]);
        errors[i] = 0;
    }
    return anyFailed ? S_FALSE : S_OK;
}

// Number of values of a run from `start` that have an address (the rest lie
// beyond 65535 and fail).
DWORD Addressable(std::uint32_t start, DWORD n) {
    // A start of 65534 leaves room for 2, so a run of 4 is cut to 2. The callers fill in errors
    // for the remainder.
    std::uint32_t room = kAddressCount - start;
    return n < room ? n : room;
}

// Seconds into the current period of a sine of `period` seconds, from the
// wall clock, so that every instance and process sees the same phase.
double PhaseSeconds(std::uint32_t period) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::uint64_t periodNs = static_cast<std::uint64_t>(period) * 1000000000ull;
    const std::uint64_t ns = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
                             static_cast<std::uint64_t>(now.tv_nsec);
    // The remainder is taken in integers because nanoseconds since 1970 exceed the 53 bits a
    // double holds exactly; converting first would blur the phase.
    return static_cast<double>(ns % periodNs) / 1e9;
}

// Copies one run of a numeric bank under its lock.  Put(VARIANT&, T) stores
// an element; an element whose ID is listed in FailItems gets the driver's
// per-value error instead.
template <class T, class Put>
HRESULT ReadRun(const MemoryImage& image, Bank bank, const T* data, const AddressSet& fail,
                ItemAddress first, DWORD n, VARIANT* values, DWORD* errors, Put put) {
    BankGuard guard(image, bank);
    // Without the lock nothing is read, and the whole call fails with E_FAIL rather than S_FALSE.
    if (!guard.ok()) return FailAll(n, errors, E_FAIL);
    const DWORD count = Addressable(first.address, n);
    // A run cut short by the end of the bank already counts as partly failed.
    bool anyFailed = count < n;
    // Tested once per run, so the usual case without failing items does no set lookup per value.
    if (fail.Empty()) {
        for (DWORD i = 0; i < count; ++i) {
            put(values[i], data[first.address + i]);
            errors[i] = 0;
        }
    } else {
        for (DWORD i = 0; i < count; ++i) {
            // The narrowing cannot wrap here, since count stops the run at the last address.
            const WORD address = static_cast<WORD>(first.address + i);
            if (fail.Contains({first.bank, address})) {
                errors[i] = static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE);
                anyFailed = true;
            } else {
                put(values[i], data[address]);
                errors[i] = 0;
            }
        }
    }
    for (DWORD i = count; i < n; ++i) errors[i] = static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE);
    return anyFailed ? S_FALSE : S_OK;
}

// Writes one run of a numeric bank under its lock.  Take(const VARIANT&,
// T&) stores a value already converted to `vt`.
template <class T, class Take>
HRESULT WriteRun(const MemoryImage& image, Bank bank, VARTYPE vt, T* data, const AddressSet& fail,
                 ItemAddress first, DWORD n, const VARIANT* values, DWORD* errors, Take take) {
    BankGuard guard(image, bank);
    if (!guard.ok()) return FailAll(n, errors, E_FAIL);
    const DWORD count = Addressable(first.address, n);
    bool anyFailed = count < n;
    // One object serves the whole run; each Convert replaces the result of the one before.
    TypedValue value;
    for (DWORD i = 0; i < count; ++i) {
        const WORD address = static_cast<WORD>(first.address + i);
        // A listed address is refused before its value is converted, so the unknown-handle error
        // wins over a type mismatch.
        HRESULT hr = fail.Contains({first.bank, address}) ? TESSEL_E_DRV_UNKNOWNHANDLE
                                                          : value.Convert(values[i], vt);
        if (FAILED(hr)) {
            errors[i] = static_cast<DWORD>(hr);
            anyFailed = true;
            // Values are independent: a failure leaves its own element unchanged, while earlier
            // and later ones are still written.
            continue;
        }
        take(value.get(), data[address]);
        errors[i] = 0;
    }
    for (DWORD i = count; i < n; ++i) errors[i] = static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE);
    return anyFailed ? S_FALSE : S_OK;
}

// True when element i of an X run starting at `first` maps to an existing R
// address and is not listed in FailItems.
bool IndexedTargetOk(const AddressSet& fail, ItemAddress first, DWORD i, std::int64_t target) {
    const std::uint32_t own = first.address + i;
    // FailItems is checked against the X address itself, not the R register behind it. Listing R15
    // therefore does not block X10 at offset 5, and listing X10 does not block R15.
    return target >= 0 && target < kAddressCount && own < kAddressCount &&
           !fail.Contains({Bank::X, static_cast<WORD>(own)});
}

}  // namespace

SimDevice::~SimDevice() {
    // m_counters is null when Initialise failed or never ran. The length must match the one that
    // was mapped.
    if (m_counters != nullptr) ::munmap(m_counters, kCounterBytes);
}

HRESULT SimDevice::Initialise() {
    HRESULT hr = MemoryImage::CreatePrivate(&m_private);
    if (FAILED(hr)) return hr;
    // The device starts on its private image; SetStore returns to the same image when given an
    // empty name.
    m_active = m_private;
    // Anonymous pages read as zero and get memory only when touched, so all counters start at 0
    // and unused ones cost almost nothing.
    void* counters = ::mmap(nullptr, kCounterBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (counters == MAP_FAILED) return E_OUTOFMEMORY;
    m_counters = static_cast<std::uint32_t*>(counters);
    return S_OK;
}

HRESULT SimDevice::ReadValues(ItemAddress first, DWORD n, VARIANT* values, DWORD* errors) {
    if (n == 0) return S_OK;
    std::shared_lock<std::shared_mutex> config(m_configLock);
    // These plain references stay valid because the shared lock keeps SetStore and SetFailItems
    // from replacing the objects behind them.
    const MemoryImage& image = *m_active;
    const AddressSet& fail = *m_fail;
    switch (first.bank) {
        case Bank::R:
            return ReadRun(image, Bank::R, image.R(), fail, first, n, values, errors,
                           [](VARIANT& v, std::int16_t x) {
                               // The VARIANT is overwritten without being cleared, so the caller
                               // must pass ones that own no resources.
                               v.vt = VT_I2;
                               v.iVal = x;
                           });
        case Bank::L:
            return ReadRun(image, Bank::L, image.L(), fail, first, n, values, errors,
                           [](VARIANT& v, std::int32_t x) {
                               v.vt = VT_I4;
                               v.lVal = x;
                           });
        case Bank::F:
            return ReadRun(image, Bank::F, image.F(), fail, first, n, values, errors,
                           [](VARIANT& v, float x) {
                               v.vt = VT_R4;
                               v.fltVal = x;
                           });
        case Bank::D:
            return ReadRun(image, Bank::D, image.D(), fail, first, n, values, errors,
                           [](VARIANT& v, double x) {
                               v.vt = VT_R8;
                               v.dblVal = x;
                           });
        case Bank::B:
            return ReadRun(image, Bank::B, image.B(), fail, first, n, values, errors,
                           [](VARIANT& v, VARIANT_BOOL x) {
                               v.vt = VT_BOOL;
                               // Any nonzero stored value is reported as VARIANT_TRUE, so clients
                               // see just the two standard values.
                               v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE;
                           });
        case Bank::S:
            // Strings are served one per call; the run length is not passed on.
            return ReadStoreBank(image, fail, first, 1, values, errors);
        case Bank::X:
            return ReadIndexed(image, fail, first, n, values, errors);
        case Bank::C:
            return ReadCounters(fail, first, n, values, errors);
        case Bank::W:
            return ReadSine(fail, first, n, values, errors);
    }
    return E_FAIL;
}

HRESULT SimDevice::WriteValues(ItemAddress first, DWORD n, const VARIANT* values, DWORD* errors) {
    if (n == 0) return S_OK;
    std::shared_lock<std::shared_mutex> config(m_configLock);
    const MemoryImage& image = *m_active;
    const AddressSet& fail = *m_fail;
    switch (first.bank) {
        case Bank::R:
            return WriteRun(image, Bank::R, VT_I2, image.R(), fail, first, n, values, errors,
                            [](const VARIANT& v, std::int16_t& x) { x = v.iVal; });
        case Bank::L:
            return WriteRun(image, Bank::L, VT_I4, image.L(), fail, first, n, values, errors,
                            [](const VARIANT& v, std::int32_t& x) { x = v.lVal; });
        case Bank::F:
            return WriteRun(image, Bank::F, VT_R4, image.F(), fail, first, n, values, errors,
                            [](const VARIANT& v, float& x) { x = v.fltVal; });
        case Bank::D:
            return WriteRun(image, Bank::D, VT_R8, image.D(), fail, first, n, values, errors,
                            [](const VARIANT& v, double& x) { x = v.dblVal; });
        case Bank::B:
            return WriteRun(image, Bank::B, VT_BOOL, image.B(), fail, first, n, values, errors,
                            [](const VARIANT& v, VARIANT_BOOL& x) {
                                // Normalised on the way in as well, so that a nonzero boolean
                                // other than VARIANT_TRUE is not stored as it came.
                                x = v.boolVal ? VARIANT_TRUE : VARIANT_FALSE;
                            });
        case Bank::S:
            return WriteStoreBank(image, fail, first, 1, values, errors);
        case Bank::X:
            return WriteIndexed(image, fail, first, n, values, errors);
        case Bank::C:
            return WriteCounters(fail, first, n, values, errors);
        case Bank::W:
            // A sine wave is read-only.
            FailAll(n, errors, OPC_E_BADRIGHTS);
            // Every value gets the access error whatever its address, and the call reports
            // per-value failure instead of failing outright.
            return S_FALSE;
    }
    return E_FAIL;
}

HRESULT SimDevice::ReadIndexed(const MemoryImage& image, const AddressSet& fail, ItemAddress first,
                               DWORD n, VARIANT* values, DWORD* errors) {
    // X<n> + i is R(n + i + offset); addresses outside R fail.
    const std::int32_t base = first.address + IndexOffset();
    // X has no storage of its own, so the lock that matters is the one of bank R.
    BankGuard guard(image, Bank::R);
    if (!guard.ok()) return FailAll(n, errors, E_FAIL);
    const std::int16_t* r = image.R();
    bool anyFailed = false;
    for (DWORD i = 0; i < n; ++i) {
        // Signed 64-bit arithmetic keeps a negative target negative, where adding the unsigned i
        // to a 32-bit base would wrap. X10 with offset 5 reads R15; with offset -20 the target is
        // -10 and the value fails.
        const std::int64_t target = static_cast<std::int64_t>(base) + i;
        if (!IndexedTargetOk(fail, first, i, target)) {
            errors[i] = static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE);
            anyFailed = true;
            continue;
        }
        values[i].vt = VT_I2;
        values[i].iVal = r[target];
        errors[i] = 0;
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SimDevice::WriteIndexed(const MemoryImage& image, const AddressSet& fail, ItemAddress first,
                                DWORD n, const VARIANT* values, DWORD* errors) {
    // The offset is read once, so the whole run is shifted by the same amount even if it changes
    // meanwhile.
    const std::int32_t base = first.address + IndexOffset();
    BankGuard guard(image, Bank::R);
    if (!guard.ok()) return FailAll(n, errors, E_FAIL);
    std::int16_t* r = image.R();
    TypedValue value;
    bool anyFailed = false;
    for (DWORD i = 0; i < n; ++i) {
        const std::int64_t target = static_cast<std::int64_t>(base) + i;
        HRESULT hr = IndexedTargetOk(fail, first, i, target) ? value.Convert(values[i], VT_I2)
                                                             : TESSEL_E_DRV_UNKNOWNHANDLE;
        if (FAILED(hr)) {
            errors[i] = static_cast<DWORD>(hr);
            anyFailed = true;
            continue;
        }
        // This changes the R register itself, so the new value is also visible through R and
        // through other X addresses that map to it.
        r[target] = value.get().iVal;
        errors[i] = 0;
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SimDevice::ReadStoreBank(const MemoryImage& image, const AddressSet& fail,
                                 ItemAddress first, DWORD, VARIANT* values, DWORD* errors) {
    // Only the string at first.address is handled, so just values[0] and errors[0] are set.
    if (fail.Contains(first)) {
        errors[0] = static_cast<DWORD>(TESSEL_E_DRV_UNKNOWNHANDLE);
        return S_FALSE;
    }
    // The text goes through a stack buffer so that the lock is released before the string is
    // allocated.
    char16_t text[kStringCapacity];
    std::uint16_t length = 0;
    {
        BankGuard guard(image, Bank::S);
        if (!guard.ok()) return FailAll(1, errors, E_FAIL);
        const StringSlot& slot = image.S()[first.address];
        // The clamp keeps the copy inside text even if the slot holds a larger length, which
        // matters for an image shared with others.
        length = slot.length <= kStringCapacity ? slot.length : kStringCapacity;
        std::memcpy(text, slot.text, length * sizeof(char16_t));
    }
    // Takes an explicit length, so the slot needs no terminator and embedded nulls survive. A
    // length of 0 gives an empty string, not a null one.
    BSTR copy = SysAllocStringLen(text, length);
    if (copy == nullptr) {
        errors[0] = static_cast<DWORD>(E_OUTOFMEMORY);
        return S_FALSE;
    }
    values[0].vt = VT_BSTR;
    values[0].bstrVal = copy;
    errors[0] = 0;
    return S_OK;
}

HRESULT SimDevice::WriteStoreBank(const MemoryImage& image, const AddressSet& fail,
                                  ItemAddress first, DWORD, const VARIANT* values, DWORD* errors) {
    TypedValue value;
    HRESULT hr =
        fail.Contains(first) ? TESSEL_E_DRV_UNKNOWNHANDLE : value.Convert(values[0], VT_BSTR);
    // SysStringLen answers 0 for a null BSTR, so null is stored as an empty string.
    const std::size_t length = SUCCEEDED(hr) ? SysStringLen(value.get().bstrVal) : 0;
    // A string that is too long is refused whole instead of being cut; the slot keeps its old
    // text.
    if (SUCCEEDED(hr) && length > kStringCapacity) hr = OPC_E_RANGE;
    if (FAILED(hr)) {
        errors[0] = static_cast<DWORD>(hr);
        return S_FALSE;
    }
    // Conversion and length check are done by now, so the lock covers just the copy.
    BankGuard guard(image, Bank::S);
    if (!guard.ok()) return FailAll(1, errors, E_FAIL);
    StringSlot& slot = image.S()[first.address];
    if (length > 0) std::memcpy(slot.text, value.get().bstrVal, length * sizeof(char16_t));
    // Characters of a longer previous string may remain behind the new text; the length is what
    // ends the string for readers.
    slot.length = static_cast<std::uint16_t>(length);
    errors[0] = 0;
    return S_OK;
}

HRESULT SimDevice::ReadCounters(const AddressSet& fail, ItemAddress first, DWORD n, VARIANT* values,
                                DWORD* errors) {
    return ReadGenerated(fail, first, n, values, errors, [this](std::uint32_t address, VARIANT* v) {
        // Each read counts one up and returns the new count (wrapping).
        std::atomic_ref<std::uint32_t> counter(m_counters[address]);
        // fetch_add returns the count before the increment, hence the + 1: a fresh counter reads 1
        // first. Data calls hold the configuration lock only shared, so the atomic step is what
        // gives concurrent readers different counts. Relaxed order is enough because no other data
        // depends on the counter.
        const std::uint32_t now = counter.fetch_add(1, std::memory_order_relaxed) + 1;
        v->vt = VT_I4;
        // The unsigned count is shown as signed: after 2147483647 comes -2147483648, and the value
        // after -1 is 0.
        v->lVal = static_cast<LONG>(now);
    });
}

HRESULT SimDevice::ReadSine(const AddressSet& fail, ItemAddress first, DWORD n, VARIANT* values,
                            DWORD* errors) {
    // W<n>: 100 * sin(2 pi t / n), t in seconds.
    return ReadGenerated(fail, first, n, values, errors, [](std::uint32_t period, VARIANT* v) {
        v->vt = VT_R8;
        // The address is the period: W10 is at 100 when 2.5 s into its period and at -100 when 7.5
        // s in. The clock is read again for each value of a run.
        v->dblVal = 100.0 * std::sin(2.0 * std::numbers::pi * PhaseSeconds(period) / period);
    });
}

HRESULT SimDevice::WriteCounters(const AddressSet& fail, ItemAddress first, DWORD n,
                                 const VARIANT* values, DWORD* errors) {
    TypedValue value;
    bool anyFailed = false;
    for (DWORD i = 0; i < n; ++i) {
        const std::uint32_t address = first.address + i;
        HRESULT hr = S_OK;
        if (!Reachable(fail, Bank::C, address)) {
            hr = TESSEL_E_DRV_UNKNOWNHANDLE;
        } else {
            hr = value.Convert(values[i], VT_I4);
        }
        if (FAILED(hr)) {
            errors[i] = static_cast<DWORD>(hr);
            anyFailed = true;
            continue;
        }
        std::atomic_ref<std::uint32_t> counter(m_counters[address]);
        // Stores the count itself, so after writing 41 the next read returns 42.
        counter.store(static_cast<std::uint32_t>(value.get().lVal), std::memory_order_relaxed);
        errors[i] = 0;
    }
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT SimDevice::SetStore(std::u16string_view name) {
    std::shared_ptr<MemoryImage> image;
    std::u16string stored;
    if (!name.empty()) {
        std::string normalised;
        // Checking and opening the store happen before the lock is taken, so a failure leaves the
        // current store active and slow work does not hold up reads and writes.
        if (!IsValidStoreName(name, &normalised)) return E_INVALIDARG;
        HRESULT hr = MemoryImage::OpenShared(normalised, &image);
        if (FAILED(hr)) return hr;
        // The normalised name is kept, so GetStore may return a different spelling from the one
        // passed in.
        stored.assign(normalised.begin(), normalised.end());
    }
    std::unique_lock<std::shared_mutex> config(m_configLock);
    // The exclusive lock waits for running data calls to finish, since they use the old image by
    // reference. The private image is kept alongside a shared one, so its contents are still there
    // on return.
    m_active = image ? std::move(image) : m_private;
    m_storeName = std::move(stored);
    return S_OK;
}

std::u16string SimDevice::GetStore() const {
    std::shared_lock<std::shared_mutex> config(m_configLock);
    return m_storeName;
}

HRESULT SimDevice::SetFailItems(std::u16string_view list) {
    auto set = std::make_shared<AddressSet>();
    // Parsing fills a new set, so a malformed list leaves the old set and its text in force.
    if (!set->Parse(list)) return E_INVALIDARG;
    std::unique_lock<std::shared_mutex> config(m_configLock);
    m_fail = std::move(set);
    // Set and text change under one lock, so GetFailItems returns the text, as it was given, of
    // the set in use.
    m_failText.assign(list);
    return S_OK;
}

std::u16string SimDevice::GetFailItems() const {
    std::shared_lock<std::shared_mutex> config(m_configLock);
    return m_failText;
}

}  // namespace tessel::simdriver
