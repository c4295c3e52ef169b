// DllRegisterServer / DllUnregisterServer: the registry entries of the
// server class, all under HKEY_CLASSES_ROOT.
//
//   Valtor.TesselHalde.1                = description; \CLSID = {clsid}
//   Valtor.TesselHalde                  = description; \CLSID = {clsid};
//                                         \CurVer = Valtor.TesselHalde.1;
//                                         \OPC\Vendor = the vendor line
//   CLSID\{clsid}                       = description (rewritten whole)
//     ProgID                            = Valtor.TesselHalde.1
//     VersionIndependentProgID          = Valtor.TesselHalde
//     InprocServer32                    = absolute path of this library;
//                                         ThreadingModel = Both
//     Implemented Categories\{CATID_OPCDAServer10}, \{CATID_OPCDAServer20}
//
// The CLSID key is deleted with everything below it before it is written,
// so that registering again leaves exactly these entries.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "server/string_table.h"
#include "tessel/com.h"
#include "tessel/opcda.h"
#include "tessel/server.h"
#include "tessel/toolkit/strings.h"

namespace {

// An open registry key, closed at the end of its scope.
class RegKey {
  public:
    RegKey() = default;
    ~RegKey() {
        if (m_hKey != nullptr) RegCloseKey(m_hKey);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    LONG Create(HKEY parent, const std::u16string& subkey) {
        return RegCreateKeyExW(parent, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_WRITE, nullptr, &m_hKey, nullptr);
    }
    // Sets a REG_SZ value; an empty name is the default value.
    LONG SetString(const char16_t* name, std::u16string_view value) {
        std::u16string text(value);
        return RegSetValueExW(m_hKey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    }

  private:
    HKEY m_hKey = nullptr;
};

// Creates HKCR\subkey (with its parents) and sets its default value.
LONG WriteKey(const std::u16string& subkey, std::u16string_view defaultValue) {
    RegKey key;
    LONG rc = key.Create(HKEY_CLASSES_ROOT, subkey);
    if (rc == ERROR_SUCCESS) rc = key.SetString(nullptr, defaultValue);
    return rc;
}

// Creates HKCR\subkey without a value.
LONG WriteEmptyKey(const std::u16string& subkey) {
    RegKey key;
    return key.Create(HKEY_CLASSES_ROOT, subkey);
}

std::u16string GuidText(REFGUID guid) {
    OLECHAR text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// Absolute path of this library, found from one of its own functions.
bool LibraryPath(std::u16string& path) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryPath), &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) return false;
    path = tessel::ToUtf16(resolved);
    return true;
}

LONG WriteEntries(const std::u16string& libraryPath) {
    const std::u16string clsid = GuidText(CLSID_TesselHalde);
    const std::u16string progId = TESSEL_SERVER_PROGID;
    const std::u16string viProgId = TESSEL_SERVER_VERSION_INDEPENDENT_PROGID;
    const std::u16string_view description = TESSEL_SERVER_DESCRIPTION;
    const std::u16string clsidKey = u"CLSID\\" + clsid;

    // The CLSID key holds only what is written below.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, clsidKey.c_str());

    const std::pair<std::u16string, std::u16string_view> keys[] = {
        {progId, description},
        {progId + u"\\CLSID", clsid},
        {viProgId, description},
        {viProgId + u"\\CLSID", clsid},
        {viProgId + u"\\CurVer", progId},
        {viProgId + u"\\OPC\\Vendor", LoadServerString(IDS_VENDOR)},
        {clsidKey, description},
        {clsidKey + u"\\ProgID", progId},
        {clsidKey + u"\\VersionIndependentProgID", viProgId},
    };
    for (const auto& [subkey, value] : keys) {
        if (LONG rc = WriteKey(subkey, value); rc != ERROR_SUCCESS) return rc;
    }

    RegKey inproc;
    LONG rc = inproc.Create(HKEY_CLASSES_ROOT, clsidKey + u"\\InprocServer32");
    if (rc == ERROR_SUCCESS) rc = inproc.SetString(nullptr, libraryPath);
    if (rc == ERROR_SUCCESS) rc = inproc.SetString(u"ThreadingModel", u"Both");
    if (rc != ERROR_SUCCESS) return rc;

    for (REFGUID catid : {CATID_OPCDAServer10, CATID_OPCDAServer20}) {
        rc = WriteEmptyKey(clsidKey + u"\\Implemented Categories\\" + GuidText(catid));
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

}  // namespace

STDAPI DllRegisterServer() {
    try {
        std::u16string path;
        if (!LibraryPath(path)) return SELFREG_E_CLASS;
        const LONG rc = WriteEntries(path);
        return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

STDAPI DllUnregisterServer() {
    try {
        const std::u16string clsidKey = u"CLSID\\" + GuidText(CLSID_TesselHalde);
        // Whatever the removal reports: nothing registered is no failure.
        RegDeleteTreeW(HKEY_CLASSES_ROOT, TESSEL_SERVER_PROGID);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, TESSEL_SERVER_VERSION_INDEPENDENT_PROGID);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, clsidKey.c_str());
    } catch (...) {
    }
    return S_OK;
}
