// Self-registration of in-process components: the HKEY_CLASSES_ROOT entries
// a DllRegisterServer writes for one class, and their removal.
//
// Every component (the server module, each driver, the companion) writes the
// same shape of entries:
//
//   <ProgID>                          = description; \CLSID = {clsid}
//   <VersionIndependentProgID>        = description; \CLSID = {clsid};
//                                       \CurVer = <ProgID>
//   CLSID\{clsid}                     = description
//     ProgID                          = <ProgID>
//     VersionIndependentProgID        = <VersionIndependentProgID>
//     InprocServer32                  = absolute path of the library;
//                                       ThreadingModel = <threadingModel>
//     UserName                        = userName (only when given)
//     Implemented Categories\{catid}  (RegisterClassCategory)
//
// A component describes its class once and calls the helpers:
//
//   namespace {
//   const tessel::registration::ClassEntries kClass{
//       CLSID_MyDriver, u"Vendor.MyDriver.1", u"Vendor.MyDriver", u"My driver"};
//   }
//   STDAPI DllRegisterServer() {
//       std::u16string library;
//       if (!tessel::registration::LibraryPathOf(&kClass, &library)) return SELFREG_E_CLASS;
//       if (tessel::registration::WriteClassEntries(kClass, library) != ERROR_SUCCESS)
//           return SELFREG_E_CLASS;
//       return tessel::registration::RegisterClassCategory(kClass.clsid, CATID_TesselDrivers,
//                                                          u"Tessel communication drivers");
//   }
//   STDAPI DllUnregisterServer() {
//       tessel::registration::UnregisterClassCategory(kClass.clsid, CATID_TesselDrivers);
//       tessel::registration::DeleteClassEntries(kClass);
//       return S_OK;
//   }
//
// The functions throw nothing but std::bad_alloc; DllRegisterServer catches
// that at its boundary.
#pragma once

#include <string>
#include <string_view>

#include "tessel/com.h"
#include "tessel/toolkit/export.h"

namespace tessel::registration {

// The registry entries of one creatable class.  The strings are static
// text owned by the caller.
struct ClassEntries {
    CLSID clsid;
    const char16_t* progId;                    // versioned, e.g. u"Vendor.Name.1"
    const char16_t* versionIndependentProgId;  // e.g. u"Vendor.Name"
    const char16_t* description;               // default value of the three keys
    const char16_t* userName = nullptr;        // CLSID\{clsid}\UserName; null: not written
    const char16_t* threadingModel = u"Both";
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
TESSEL_TOOLKIT_API std::u16string GuidText(REFGUID guid);

// "CLSID\{...}": the class's key below HKEY_CLASSES_ROOT.
TESSEL_TOOLKIT_API std::u16string ClassKeyPath(REFCLSID clsid);

// The absolute path, links resolved, of the shared library that contains
// `address`.  Pass the address of something with internal linkage in the
// calling library (an object or function in an unnamed namespace): an
// exported name could be bound to another library's symbol of that name.
// False when the address is in no loaded library or the path cannot be
// resolved.
TESSEL_TOOLKIT_API bool LibraryPathOf(const void* address, std::u16string* path);

// Creates HKCR\subkey (with its parents) and sets its REG_SZ value `name`
// (null: the default value).  Returns the registry's error code.
TESSEL_TOOLKIT_API LONG WriteRegistryString(std::u16string_view subkey, const char16_t* name,
                                            std::u16string_view value);

// Creates HKCR\subkey (with its parents) without setting a value.
TESSEL_TOOLKIT_API LONG CreateRegistryKey(std::u16string_view subkey);

// Writes the ProgID, version-independent ProgID and CLSID entries above with
// `libraryPath` as InprocServer32.  Existing values are overwritten; other
// values under the keys are left.  Returns ERROR_SUCCESS or the code of the
// first write that failed (the writes before it stay).
TESSEL_TOOLKIT_API LONG WriteClassEntries(const ClassEntries& entries,
                                          std::u16string_view libraryPath);

// Writes CLSID\{clsid}\Implemented Categories\{catid} directly.
TESSEL_TOOLKIT_API LONG WriteImplementedCategoryKey(REFCLSID clsid, REFGUID catid);

// Registers the category (LCID 0x409, `categoryDescription`) and marks the
// class as implementing it through the standard component category manager;
// when the manager cannot be created or fails, writes the Implemented
// Categories key directly.  Joins the multithreaded apartment for the call
// when the caller has not.  S_OK, or SELFREG_E_CLASS when neither way works.
TESSEL_TOOLKIT_API HRESULT RegisterClassCategory(REFCLSID clsid, REFGUID catid,
                                                 const char16_t* categoryDescription);

// Removes the class from the category through the category manager, when it
// can be created.  The category itself stays registered (other classes may
// implement it).
TESSEL_TOOLKIT_API void UnregisterClassCategory(REFCLSID clsid, REFGUID catid);

// Deletes CLSID\{clsid}, the ProgID and the version-independent ProgID keys
// with everything below them.  Keys that do not exist are no failure.
TESSEL_TOOLKIT_API void DeleteClassEntries(const ClassEntries& entries);

}  // namespace tessel::registration
