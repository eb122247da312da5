#include "platform/core/settings_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <vector>

#include "platform/core/ascii_text.h"
#include "platform/core/wide_string.h"

namespace {

// The registry's own limits. A key name that breaks them names no key; a larger value
// is skipped like a malformed one.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxKeyDepth = 512;
constexpr std::size_t kMaxValueData = std::size_t{1024} * 1024;

// Larger files are not settings files: they are not read and hold no keys. The largest
// value fits even in a UTF-16 export.
constexpr off_t kMaxStoreSize = off_t{8} * 1024 * 1024;

struct Value {
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> data;
};

using ValueMap = std::map<WString, Value>;  // by folded name

// The case fold of names: Unicode's simple uppercase mapping (UnicodeData.txt) for ASCII,
// U+00C0..U+017F (Latin-1 letters and Latin Extended-A), the Greek letters U+03B1..U+03CB
// (final sigma included) and the Cyrillic letters U+0430..U+045F. Mappings that leave
// their block (micro sign, dotless i, long s) are not applied; every other unit folds to
// itself.
char16_t FoldUnit(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return c - 0x20;
    if (c < 0x80)
        return c;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
        return c - 0x20;
    if (c == 0xFF)
        return 0x178;
    if (c == 0x3C2)
        return 0x3A3;
    if (c >= 0x450 && c <= 0x45F)
        return c - 0x50;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Latin Extended-A pairs: even upper, odd lower, except a stretch that is shifted by one.
        const bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (shifted ? (c % 2 == 0) : (c % 2 == 1))
            return c - 1;
    }
    return c;
}

WString Fold(std::u16string_view s)
{
    WString out(s);
    for (auto& c : out)
        c = FoldUnit(c);
    return out;
}

// The path's components, folded and joined by '\', empty components dropped; nullopt
// when a component is longer, or there are more components, than the registry allows.
std::optional<WString> NormalizePath(std::u16string_view path, std::size_t maxDepth = kMaxKeyDepth)
{
    WString out;
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t end = std::min(path.find(u'\\', i), path.size());
        if (end > i) {
            if (end - i > kMaxKeyNameLength || ++depth > maxDepth)
                return std::nullopt;
            if (!out.empty())
                out.push_back(u'\\');
            out += Fold(path.substr(i, end - i));
        }
        i = end + 1;
    }
    return out;
}

// Whether path names ancestor or a key below it.
bool IsSameOrBelow(std::u16string_view path, std::u16string_view ancestor)
{
    return ancestor.empty() || path == ancestor ||
           (path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == u'\\');
}

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

std::u16string_view TrimBlanks(std::u16string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::optional<std::string> ReadStoreFile(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    // Non-blocking so that a FIFO in the file's place cannot hold the program up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStoreSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        bytes.append(buf, static_cast<std::size_t>(got));
        if (bytes.size() > static_cast<std::size_t>(kMaxStoreSize)) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return bytes;
}

std::optional<WString> DecodeText(std::string_view bytes)
{
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        bytes.remove_prefix(2);
        if (bytes.size() % 2 != 0)
            return std::nullopt;
        WString text(bytes.size() / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                            (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        return text;
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    return WideFromUtf8(bytes);
}

std::optional<WString> ReadStoreText(const std::string& path)
{
    const auto bytes = ReadStoreFile(path);
    if (!bytes)
        return std::nullopt;
    return DecodeText(*bytes);
}

// The lines of a text, split at CR, LF or CRLF. A text that ends with a line break ends
// with an empty line.
class LineReader {
public:
    explicit LineReader(std::u16string_view text) : m_rest(text) {}

    bool Next(std::u16string_view& line)
    {
        if (m_done)
            return false;
        const std::size_t end = m_rest.find_first_of(u"\r\n");
        if (end == std::u16string_view::npos) {
            line = m_rest;
            m_done = true;
            return true;
        }
        line = m_rest.substr(0, end);
        const bool crlf = m_rest[end] == u'\r' && end + 1 < m_rest.size() && m_rest[end + 1] == u'\n';
        m_rest.remove_prefix(end + (crlf ? 2 : 1));
        return true;
    }

    bool HasMore() const { return !m_done; }

private:
    std::u16string_view m_rest;
    bool m_done = false;
};

// A quoted text with \\ and \" escapes; s starts at the opening quote. On success
// s is left after the closing quote.
std::optional<WString> ParseQuoted(std::u16string_view& s)
{
    if (s.empty() || s.front() != u'"')
        return std::nullopt;
    WString out;
    std::size_t i = 1;
    while (i < s.size()) {
        const char16_t c = s[i];
        if (c == u'"') {
            s.remove_prefix(i + 1);
            return out;
        }
        if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
            out.push_back(s[i + 1]);
            i += 2;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return std::nullopt;
}

// Comma-separated hex bytes, blanks allowed around them, an empty list allowed.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::u16string_view s)
{
    std::vector<std::uint8_t> out;
    s = TrimBlanks(s);
    if (s.empty())
        return out;
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && IsBlank(s[i]))
            ++i;
        int value = 0;
        int digits = 0;
        while (i < s.size() && HexValue(s[i]) >= 0 && digits < 3) {
            value = value * 16 + HexValue(s[i]);
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 2 || out.size() == kMaxValueData)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value));
        while (i < s.size() && IsBlank(s[i]))
            ++i;
        if (i == s.size())
            return out;
        if (s[i] != u',')
            return std::nullopt;
        ++i;
        while (i < s.size() && IsBlank(s[i]))
            ++i;
        if (i == s.size())
            return out;  // a trailing comma, as exports leave before a line break
    }
}

// A REG_SZ value's data: the text in UTF-16LE with its terminating zero.
std::optional<std::vector<std::uint8_t>> StringData(const WString& text)
{
    if (text.size() + 1 > kMaxValueData / 2)
        return std::nullopt;
    std::vector<std::uint8_t> data;
    data.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        data.push_back(static_cast<std::uint8_t>(c & 0xFF));
        data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// The type that marks a deletion ("name"=-) while parsing.
constexpr DWORD kDeleted = 0xFFFFFFFF;

// The data after '='; nullopt when malformed or larger than a value may be.
std::optional<Value> ParseData(std::u16string_view s)
{
    s = TrimBlanks(s);
    if (s == u"-")
        return Value{kDeleted, {}};
    if (!s.empty() && s.front() == u'"') {
        auto text = ParseQuoted(s);
        if (!text || !TrimBlanks(s).empty())
            return std::nullopt;
        auto data = StringData(*text);
        if (!data)
            return std::nullopt;
        return Value{REG_SZ, std::move(*data)};
    }
    if (StartsWithNoCase(s, u"dword:")) {
        s.remove_prefix(6);
        s = TrimBlanks(s);
        if (s.empty() || s.size() > 8)
            return std::nullopt;
        DWORD v = 0;
        for (char16_t c : s) {
            const int d = HexValue(c);
            if (d < 0)
                return std::nullopt;
            v = v * 16 + static_cast<DWORD>(d);
        }
        return Value{REG_DWORD,
                     {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                      static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}};
    }
    if (StartsWithNoCase(s, u"hex")) {
        s.remove_prefix(3);
        DWORD type = REG_BINARY;
        if (!s.empty() && s.front() == u'(') {
            const std::size_t close = s.find(u')');
            if (close == std::u16string_view::npos || close == 1 || close > 9)
                return std::nullopt;
            type = 0;
            for (char16_t c : s.substr(1, close - 1)) {
                const int d = HexValue(c);
                if (d < 0)
                    return std::nullopt;
                type = type * 16 + static_cast<DWORD>(d);
            }
            s.remove_prefix(close + 1);
        }
        if (s.empty() || s.front() != u':')
            return std::nullopt;
        auto bytes = ParseHexBytes(s.substr(1));
        if (!bytes || type == kDeleted)
            return std::nullopt;
        return Value{type, std::move(*bytes)};
    }
    return std::nullopt;
}

// The path below HKEY_CURRENT_USER of a section name; nullopt for other roots and for
// names beyond the registry's limits.
std::optional<WString> SectionPath(std::u16string_view name)
{
    const auto path = NormalizePath(name, kMaxKeyDepth + 1);
    constexpr std::u16string_view root = u"HKEY_CURRENT_USER";
    if (!path || path->compare(0, root.size(), root) != 0)
        return std::nullopt;
    if (path->size() == root.size())
        return WString();
    if ((*path)[root.size()] != u'\\')
        return std::nullopt;
    return path->substr(root.size() + 1);
}

// What a store says about one key (a folded path below HKEY_CURRENT_USER): whether it
// exists, and its values. Each line is looked at once, so time and memory grow with the
// text's length alone.
struct KeyContents {
    bool exists = false;
    ValueMap values;
};

KeyContents ParseStoreFor(std::u16string_view text, std::u16string_view key)
{
    KeyContents contents;
    LineReader lines(text);
    std::u16string_view line;
    if (!lines.Next(line))
        return contents;
    const auto header = TrimBlanks(line);
    if (header != u"Windows Registry Editor Version 5.00" && header != u"REGEDIT4")
        return contents;

    bool inKey = false;  // the current section is the key
    WString joined;
    while (lines.Next(line)) {
        std::u16string_view s = TrimBlanks(line);
        // Continuation: a trailing backslash joins the next line, its indentation dropped.
        if (!s.empty() && s.back() == u'\\' && lines.HasMore()) {
            joined.assign(s);
            std::u16string_view next;
            while (!joined.empty() && joined.back() == u'\\' && lines.Next(next)) {
                joined.pop_back();
                joined += TrimBlanks(next);
                while (!joined.empty() && IsBlank(joined.back()))
                    joined.pop_back();
            }
            s = joined;
        }
        if (s.empty() || s.front() == u';')
            continue;
        if (s.front() == u'[') {
            inKey = false;
            const std::size_t close = s.rfind(u']');
            if (close == std::u16string_view::npos)
                continue;
            std::u16string_view name = s.substr(1, close - 1);
            const bool remove = !name.empty() && name.front() == u'-';
            if (remove)
                name.remove_prefix(1);
            const auto section = SectionPath(name);
            if (!section)
                continue;
            if (remove) {
                // The root itself can't be removed.
                if (!section->empty() && IsSameOrBelow(key, *section)) {
                    contents.exists = false;
                    contents.values.clear();
                }
            } else {
                if (IsSameOrBelow(*section, key))
                    contents.exists = true;
                inKey = *section == key;
            }
            continue;
        }
        if (!inKey)
            continue;
        WString name;
        if (s.front() == u'@') {
            s.remove_prefix(1);
        } else {
            auto quoted = ParseQuoted(s);
            if (!quoted)
                continue;
            name = Fold(*quoted);
        }
        s = TrimBlanks(s);
        if (s.empty() || s.front() != u'=')
            continue;
        auto value = ParseData(s.substr(1));
        if (!value)
            continue;
        if (value->type == kDeleted)
            contents.values.erase(name);
        else
            contents.values[name] = std::move(*value);
    }
    return contents;
}

std::optional<std::string> HomeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir && *result->pw_dir)
        return std::string(result->pw_dir);
    return std::nullopt;
}

}  // namespace

std::string SettingsStorePath()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Relative paths are not valid here and count as unset.
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/quarrin/registry.reg";
    if (auto home = HomeDirectory())
        return *home + "/.config/quarrin/registry.reg";
    return {};
}

struct CRegKey::Key {
    ValueMap values;
};

CRegKey::CRegKey() = default;

CRegKey::~CRegKey() = default;

LONG CRegKey::Open(HKEY root, const char16_t* subKey, REGSAM access)
{
    if (root != HKEY_CURRENT_USER)
        return ERROR_FILE_NOT_FOUND;
    const auto keyPath = NormalizePath(subKey ? std::u16string_view(subKey) : std::u16string_view());
    if (!keyPath)
        return ERROR_FILE_NOT_FOUND;
    const std::string path = SettingsStorePath();
    KeyContents contents;
    try {
        const auto text = ReadStoreText(path);
        if (!text)
            return ERROR_FILE_NOT_FOUND;
        contents = ParseStoreFor(*text, *keyPath);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!contents.exists)
        return ERROR_FILE_NOT_FOUND;
    if ((access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0 && ::access(path.c_str(), W_OK) != 0)
        return ERROR_ACCESS_DENIED;
    auto key = std::make_unique<Key>();
    key->values = std::move(contents.values);
    m_key = std::move(key);
    return ERROR_SUCCESS;
}

LONG CRegKey::QueryValue(const char16_t* name, DWORD* type, void* data, ULONG* size)
{
    if (!m_key)
        return ERROR_INVALID_HANDLE;
    if (data && !size)
        return ERROR_INVALID_PARAMETER;
    const auto it = m_key->values.find(Fold(name ? std::u16string_view(name) : std::u16string_view()));
    if (it == m_key->values.end())
        return ERROR_FILE_NOT_FOUND;
    const Value& value = it->second;
    if (type)
        *type = value.type;
    const auto length = static_cast<ULONG>(value.data.size());
    LONG result = ERROR_SUCCESS;
    if (data) {
        if (*size < length)
            result = ERROR_MORE_DATA;
        else if (length > 0)
            std::memcpy(data, value.data.data(), length);
    }
    if (size)
        *size = length;
    return result;
}

LONG CRegKey::Close()
{
    m_key.reset();
    return ERROR_SUCCESS;
}
