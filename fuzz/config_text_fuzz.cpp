// Fuzz target: the configuration reader (ApplyConfigurationText) on any
// text, taken as 8-bit file bytes and, for an even length, as raw UTF-16LE.
//
// Besides memory errors (AddressSanitizer) it checks what the reader hands
// to the server and aborts on a violation:
//   - a ProgID has no space, CR or LF;
//   - a property name has no space, CR, LF, "=", ";" or "[" and is in upper
//     case; a value has no space, CR, LF, "=", ";" or "[";
//   - properties are put only after a successful driver load, or without a
//     ProgID line when a driver was loaded before;
//   - the result is S_OK, E_FAIL or the load failure.
// The reader works in linear time, so long inputs finish quickly too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/ansi_text.h"
#include "config/config_text.h"

namespace {

constexpr HRESULT kLoadFailure = TESSEL_HR(0x80040154);

void Check(bool ok) {
    if (!ok) std::abort();
}

bool Lacks(std::u16string_view text, std::u16string_view units) {
    return text.find_first_of(units) == std::u16string_view::npos;
}

class CheckingTarget final : public IConfigurationTarget {
  public:
    CheckingTarget(bool loadedBefore, bool loadFails)
        : m_bLoaded(loadedBefore), m_bLoadFails(loadFails) {}

    bool HasDriverLoadedByProgID() override { return m_bLoaded; }
    HRESULT LoadDriver(const std::u16string& progID) override {
        Check(Lacks(progID, u" \r\n"));
        Check(!m_bLoadCalled && m_puts == 0);
        m_bLoadCalled = true;
        if (m_bLoadFails) return kLoadFailure;
        m_bLoaded = true;
        return S_OK;
    }
    void PutProperty(const std::u16string& name, const std::u16string& value) override {
        Check(m_bLoaded);
        Check(Lacks(name, u" \r\n=;["));
        Check(Lacks(value, u" \r\n=;["));
        for (char16_t c : name) Check(ToUpperUnit(c) == c);
        ++m_puts;
    }

    bool m_bLoaded;
    bool m_bLoadFails;
    bool m_bLoadCalled = false;
    std::size_t m_puts = 0;
};

void Apply(const std::u16string& text, bool loadedBefore, bool loadFails) {
    CheckingTarget target(loadedBefore, loadFails);
    const HRESULT hr = ApplyConfigurationText(text, target);
    Check(hr == S_OK || hr == E_FAIL || (hr == kLoadFailure && loadFails));
    if (hr == kLoadFailure) Check(target.m_puts == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string text = FromAnsiText(bytes);
    const bool loadedBefore = size > 0 && (data[0] & 1) != 0;
    const bool loadFails = size > 0 && (data[0] & 2) != 0;
    Apply(text, loadedBefore, loadFails);

    if (size % 2 == 0) {
        std::u16string wide(size / 2, u'\0');
        for (std::size_t i = 0; i < wide.size(); ++i) {
            wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        }
        Apply(wide, loadedBefore, loadFails);
    }
    return 0;
}
