// The registry: HKEY_CLASSES_ROOT and HKEY_CURRENT_USER, kept in one text
// file in the .reg export format ("Windows Registry Editor Version 5.00",
// UTF-8).  The file is $TESSEL_REGISTRY when set, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/tessel/registry.reg; it is created with
// mode 0600.  Every write locks the file, re-reads it, applies the change and
// replaces the file atomically, so concurrent processes lose nothing.  A file
// that cannot be parsed is reported as ERROR_BADDB and never overwritten.
//
// Functions return Win32 error numbers (ERROR_SUCCESS on success).
// HKEY_CLASSES_ROOT and HKEY_CURRENT_USER are the roots (other predefined
// keys give ERROR_INVALID_HANDLE); key and value names compare without case
// and keep the case they were written with.  An opened key is a handle of
// the runtime's table: a closed or unknown handle gives ERROR_INVALID_HANDLE,
// a handle whose key was deleted ERROR_KEY_DELETED.  Access is checked as on
// Windows: KEY_QUERY_VALUE to read or enumerate values, KEY_SET_VALUE to set
// or delete them, KEY_CREATE_SUB_KEY to create a subkey and
// KEY_ENUMERATE_SUB_KEYS to enumerate subkeys (else ERROR_ACCESS_DENIED).
// REG_OPTION_VOLATILE is not supported: such keys are stored like others.
#pragma once

#include "tessel/com/error.h"
#include "tessel/com/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
struct SECURITY_ATTRIBUTES;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002))))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define REG_OPTION_NON_VOLATILE 0x0
#define REG_OPTION_VOLATILE 0x1
#define REG_CREATED_NEW_KEY 0x1
#define REG_OPENED_EXISTING_KEY 0x2

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_EXECUTE KEY_READ
#define KEY_ALL_ACCESS 0xF003F

STDAPI_(LONG) RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                              DWORD dwOptions, REGSAM samDesired,
                              const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                              LPDWORD lpdwDisposition);
STDAPI_(LONG) RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                            PHKEY phkResult);
STDAPI_(LONG) RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                               LPBYTE lpData, LPDWORD lpcbData);
STDAPI_(LONG) RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                             const BYTE* lpData, DWORD cbData);
STDAPI_(LONG) RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
STDAPI_(LONG) RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
STDAPI_(LONG) RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
STDAPI_(LONG) RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                            LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                            FILETIME* lpftLastWriteTime);
STDAPI_(LONG) RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                            LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
STDAPI_(LONG) RegCloseKey(HKEY hKey);
