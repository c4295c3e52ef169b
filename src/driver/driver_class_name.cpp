// Reads a driver class's UserName from the registry file.
#include "driver/driver_class_name.h"

#include "tessel/driver.h"

namespace {

// Closes a registry key at scope end.
class KeyHolder {
  public:
    KeyHolder() = default;
    ~KeyHolder() {
        // The handle stays null when the open fails, so only a key that was really opened is
        // closed.
        if (m_hKey) RegCloseKey(m_hKey);
    }
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;
    HKEY* Out() { return &m_hKey; }
    HKEY Get() const { return m_hKey; }

  private:
    HKEY m_hKey = nullptr;
};

}  // namespace

bool ReadDriverDisplayName(REFCLSID clsid, std::u16string& name) {
    OLECHAR szClsid[40] = {};
    // A CLSID in braces takes 38 characters plus the terminator, 39 in all, so 40 is enough; a
    // return of 0 would mean the buffer was too small.
    if (StringFromGUID2(clsid, szClsid, 40) == 0) return false;
    std::u16string path = u"CLSID\\";
    path += szClsid;
    path += u"\\";
    path += TESSEL_DRIVER_USERNAME_KEY;

    KeyHolder key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS)
        return false;
    // Ask for the size first, so that a longer name is cut rather than lost.
    DWORD dwType = REG_NONE;
    DWORD cbData = 0;
    if (RegQueryValueExW(key.Get(), nullptr, nullptr, &dwType, nullptr, &cbData) != ERROR_SUCCESS)
        return false;
    if (dwType != REG_SZ && dwType != REG_EXPAND_SZ) return false;
    // One spare zero element covers values stored without a terminator. "Pump" stored with one
    // takes 10 bytes: the buffer gets 6 elements, the second query reports 10 bytes again, n is 5,
    // and the loop below strips the zero to leave 4 characters.
    std::u16string buffer(cbData / sizeof(OLECHAR) + 1, u'\0');
    cbData = static_cast<DWORD>(buffer.size() * sizeof(OLECHAR));
    if (RegQueryValueExW(key.Get(), nullptr, nullptr, &dwType,
                         reinterpret_cast<BYTE*>(buffer.data()), &cbData) != ERROR_SUCCESS)
        return false;
    std::size_t n = cbData / sizeof(OLECHAR);
    // Leaves room for the terminator within the maximum.
    if (n > TESSEL_DRIVER_USERNAME_MAX - 1) n = TESSEL_DRIVER_USERNAME_MAX - 1;
    const OLECHAR* szName = buffer.data();
    name.assign(szName, n);
    while (!name.empty() && name.back() == u'\0') name.pop_back();
    return true;
}
