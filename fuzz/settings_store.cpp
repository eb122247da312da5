// The settings file as the user's to write: any bytes as a registry export, read through
// the store's keys and values and through the program's debug switch.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/debug_switch.h"
#include "fuzz/fuzz_text.h"
#include "platform/core/settings_store.h"

namespace {

std::string g_dir;    // XDG_CONFIG_HOME for the run
std::string g_store;  // the store file in it

void RemoveStore()
{
    std::remove(g_store.c_str());
    ::rmdir((g_dir + "/quarrin").c_str());
    ::rmdir(g_dir.c_str());
}

void WriteStore(const std::string& bytes)
{
    FILE* f = std::fopen(g_store.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(std::fclose(f) == 0);
}

struct Read {
    LONG result = 0;
    DWORD type = 0;
    std::vector<std::uint8_t> data;

    bool operator==(const Read&) const = default;
};

struct KeyRead {
    LONG opened = 0;
    std::vector<Read> values;

    bool operator==(const KeyRead&) const = default;
};

constexpr std::array<const char16_t*, 4> kValueNames = {u"Debug", u"", u"Text", u"A"};

// A value read twice, as callers do: its size first, then its data.
Read ReadValue(CRegKey& key, const char16_t* name)
{
    Read read;
    ULONG size = 0;
    read.result = key.QueryValue(name, &read.type, nullptr, &size);
    if (read.result != ERROR_SUCCESS)
        return read;
    // No shape is checked by type: a REG_SZ written as hex(1) is its bytes as written.
    FUZZ_CHECK(size <= 1024 * 1024);

    read.data.assign(size + 1, 0xA5);
    ULONG bigger = size + 1;
    DWORD type = 0;
    FUZZ_CHECK(key.QueryValue(name, &type, read.data.data(), &bigger) == ERROR_SUCCESS);
    FUZZ_CHECK(type == read.type && bigger == size);
    FUZZ_CHECK(read.data[size] == 0xA5);  // nothing written past the value
    read.data.resize(size);

    if (size > 0) {
        std::vector<std::uint8_t> shorter(size, 0x5A);  // one byte more than it says
        ULONG shortSize = size - 1;
        FUZZ_CHECK(key.QueryValue(name, &type, shorter.data(), &shortSize) == ERROR_MORE_DATA);
        FUZZ_CHECK(shortSize == size);
        for (std::uint8_t b : shorter)
            FUZZ_CHECK(b == 0x5A);
    }
    return read;
}

KeyRead ReadKey(const char16_t* path)
{
    KeyRead read;
    CRegKey key;
    read.opened = key.Open(HKEY_CURRENT_USER, path, KEY_READ);
    if (read.opened != ERROR_SUCCESS)
        return read;
    for (const char16_t* name : kValueNames)
        read.values.push_back(ReadValue(key, name));
    // Names match in any letter case.
    DWORD type = 0;
    ULONG size = 0;
    FUZZ_CHECK(key.QueryValue(u"dEBUG", &type, nullptr, &size) == read.values[0].result);
    return read;
}

struct StoreRead {
    KeyRead program;  // the program's own key
    KeyRead parent;
    KeyRead root;
    DWORD debugSwitch = 0;

    bool operator==(const StoreRead&) const = default;
};

StoreRead ReadStore()
{
    StoreRead read;
    read.program = ReadKey(u"Software\\Quarrin\\Quarrin Corvane");
    read.parent = ReadKey(u"software\\QUARRIN");
    read.root = ReadKey(u"");
    read.debugSwitch = ReadDebugSwitch();

    // A key exists where a key below it does.
    if (read.program.opened == ERROR_SUCCESS)
        FUZZ_CHECK(read.parent.opened == ERROR_SUCCESS);
    // The debug switch is the program key's "Debug" value when that is a REG_DWORD (an
    // export's hex(4): gives one of any length: a shorter one is padded with zeros, a
    // longer one does not fit and counts as off).
    std::uint32_t expected = 0;
    if (read.program.opened == ERROR_SUCCESS && read.program.values[0].result == ERROR_SUCCESS &&
        read.program.values[0].type == REG_DWORD && !read.program.values[0].data.empty() &&
        read.program.values[0].data.size() <= sizeof expected)
        std::memcpy(&expected, read.program.values[0].data.data(), read.program.values[0].data.size());
    FUZZ_CHECK(read.debugSwitch == expected);
    return read;
}

// The text of the bytes as the store decodes UTF-8 (an optional byte order mark first).
WString Utf8Text(std::string bytes)
{
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.erase(0, 3);
    return WideFromUtf8(bytes);
}

std::string Utf16Export(const WString& text)
{
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // In memory where there is such a folder: the file is written twice for each input.
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp && *tmp ? tmp : "/tmp";
    std::string dir = base + "/halvorn-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    g_dir = dir;
    FUZZ_CHECK(::mkdir((g_dir + "/quarrin").c_str(), 0700) == 0);
    FUZZ_CHECK(::setenv("XDG_CONFIG_HOME", g_dir.c_str(), 1) == 0);
    g_store = SettingsStorePath();
    FUZZ_CHECK(g_store == g_dir + "/quarrin/registry.reg");
    std::atexit(RemoveStore);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    WriteStore(bytes);
    const StoreRead first = ReadStore();
    // Read afresh, the same file says the same.
    FUZZ_CHECK(ReadStore() == first);
    // The same text exported as UTF-16 says the same as in UTF-8.
    if (!bytes.starts_with("\xFF\xFE")) {
        WriteStore(Utf16Export(Utf8Text(bytes)));
        FUZZ_CHECK(ReadStore() == first);
    }
    return 0;
}
