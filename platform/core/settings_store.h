#pragma once
// The per-user settings store: a registry export file, read only, at
// $XDG_CONFIG_HOME/quarrin/registry.reg ($HOME/.config/... when XDG_CONFIG_HOME is
// unset or empty). Holds HKEY_CURRENT_USER only. Key and value names match without
// regard to letter case. An absent, unreadable or malformed file holds no keys, and so
// does one larger than 8 MiB. The registry's limits hold: key names of up to 255
// characters, up to 512 levels deep, values of up to 1 MiB. Reading takes time and
// memory in proportion to the file's size.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/win_types.h"

using HKEY = struct HKEY__*;  // NOLINT(bugprone-reserved-identifier): the handle type as the Windows API spells it
using REGSAM = DWORD;
using ULONG = std::uint32_t;

// A predefined key: a value that is no address, as the Windows API defines it.
// NOLINTNEXTLINE(performance-no-int-to-ptr): the handle is compared, never followed
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));

inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_MORE_DATA = 234;

// The store file's path; empty when no home directory can be found.
std::string SettingsStorePath();

class CRegKey {
public:
    CRegKey();
    ~CRegKey();
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    // Opens subKey under root, reading the store afresh. Asking for write access
    // (KEY_SET_VALUE or KEY_CREATE_SUB_KEY) fails with ERROR_ACCESS_DENIED when the
    // user may not write the store file. On failure a key opened before stays open.
    LONG Open(HKEY root, const char16_t* subKey, REGSAM access = KEY_READ | KEY_WRITE);

    // Reads a value (null or empty name: the key's default value). type receives the
    // value's type, size the data length in bytes. With data, *size is the buffer's
    // size on entry; a shorter buffer gives ERROR_MORE_DATA and leaves it untouched.
    LONG QueryValue(const char16_t* name, DWORD* type, void* data, ULONG* size);

    LONG Close();

private:
    struct Key;
    std::unique_ptr<Key> m_key;
};
