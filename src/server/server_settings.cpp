// COpcServer::ReadSettings: the three registry settings of the server,
// under HKEY_CURRENT_USER\Software\Valtor\OPC\Tessel, read before every
// group is made so that a changed setting takes effect with the next group.
//
//   ReadConfigFromFile      REG_DWORD, default 0
//   ConfigFilePath          REG_SZ, default empty; read only while
//                           ReadConfigFromFile is nonzero, fewer than 260
//                           characters with the terminator
//   GroupIntervalMultiplier REG_DWORD, default 2; taken only from 1 to 24
//
// A value that cannot be read is written back with its default; a stored
// multiplier outside 1..24 is ignored and left alone.  No failure is
// reported: a key that cannot be opened leaves the fields as they are.
#include <algorithm>
#include <new>
#include <string>

#include "server/opc_server.h"

namespace {

// KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY.
constexpr REGSAM kSettingsAccess = 7;

// The settings key, closed at the end of the read.
class SettingsKey {
  public:
    SettingsKey() {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, TESSEL_SETTINGS_KEY, 0, nullptr, 0, kSettingsAccess,
                            nullptr, &m_hKey, nullptr) != ERROR_SUCCESS) {
            m_hKey = nullptr;
        }
    }
    ~SettingsKey() {
        if (m_hKey != nullptr) RegCloseKey(m_hKey);
    }
    SettingsKey(const SettingsKey&) = delete;
    SettingsKey& operator=(const SettingsKey&) = delete;
    explicit operator bool() const { return m_hKey != nullptr; }

    // A value of at most 4 bytes; false when missing or larger.
    bool QueryDword(LPCWSTR name, DWORD& value) const {
        DWORD data = 0;
        DWORD bytes = sizeof(data);
        if (RegQueryValueExW(m_hKey, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&data),
                             &bytes) != ERROR_SUCCESS) {
            return false;
        }
        value = data;
        return true;
    }
    void SetDword(LPCWSTR name, DWORD value) const {
        RegSetValueExW(m_hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value));
    }
    // A text of fewer than maxChars characters; false when missing or longer.
    bool QueryString(LPCWSTR name, std::size_t maxChars, std::u16string& value) const {
        std::u16string buffer(maxChars, u'\0');
        DWORD bytes = static_cast<DWORD>(maxChars * sizeof(char16_t));
        if (RegQueryValueExW(m_hKey, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()),
                             &bytes) != ERROR_SUCCESS) {
            return false;
        }
        buffer.resize(std::min<std::size_t>(bytes / sizeof(char16_t), maxChars));
        const std::size_t end = buffer.find(u'\0');
        if (end != std::u16string::npos) buffer.resize(end);
        value.swap(buffer);
        return true;
    }
    void SetEmptyString(LPCWSTR name) const {
        const char16_t empty = u'\0';
        RegSetValueExW(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(&empty),
                       sizeof(empty));
    }

  private:
    HKEY m_hKey = nullptr;
};

}  // namespace

void COpcServer::ReadSettings() {
    try {
        SettingsKey key;
        if (!key) return;

        DWORD readConfig = 0;
        if (key.QueryDword(TESSEL_VALUE_READCONFIGFROMFILE, readConfig)) {
            m_bReadConfigFromFile = readConfig;
        } else {
            m_bReadConfigFromFile = 0;
            key.SetDword(TESSEL_VALUE_READCONFIGFROMFILE, 0);
        }

        std::u16string path;
        if (m_bReadConfigFromFile != 0 &&
            key.QueryString(TESSEL_VALUE_CONFIGFILEPATH, TESSEL_CONFIGFILEPATH_MAX, path)) {
            m_strConfigFilePath.swap(path);
        } else {
            // A path stored while ReadConfigFromFile is 0 is erased here.
            m_strConfigFilePath.clear();
            key.SetEmptyString(TESSEL_VALUE_CONFIGFILEPATH);
        }

        DWORD multiplier = 0;
        if (key.QueryDword(TESSEL_VALUE_GROUPINTERVALMULTIPLIER, multiplier)) {
            if (multiplier >= TESSEL_GROUPINTERVALMULTIPLIER_MIN &&
                multiplier <= TESSEL_GROUPINTERVALMULTIPLIER_MAX) {
                m_dwGroupIntervalMultiplier = multiplier;
            }
        } else {
            key.SetDword(TESSEL_VALUE_GROUPINTERVALMULTIPLIER, m_dwGroupIntervalMultiplier);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory: the fields keep what they had.
    }
}
