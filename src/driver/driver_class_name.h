// The display name of a driver class: the default value of
// HKEY_CLASSES_ROOT\CLSID\{clsid}\UserName, at most
// TESSEL_DRIVER_USERNAME_MAX characters (terminator included).  Used when a
// driver is loaded by ProgID and when the installed drivers are listed.
#pragma once

#include <string>

#include "tessel/com.h"

// True with the name when the key exists and its default value is a string.
bool ReadDriverDisplayName(REFCLSID clsid, std::u16string& name);
