#pragma once
// ASCII helpers for protocol text (schemes, header names, hex digits, host names). They
// never consult the C locale, which the desktop may have set to anything: every unit
// outside ASCII is simply not a letter, digit or hex digit here.

#include <string_view>

constexpr bool IsAsciiDigit(char32_t c)
{
    return c >= '0' && c <= '9';
}

constexpr bool IsAsciiAlnum(char32_t c)
{
    return IsAsciiDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

template <typename Char>
constexpr Char AsciiLower(Char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

// The value of a hex digit in either case; -1 for anything else.
constexpr int HexValue(char32_t c)
{
    if (IsAsciiDigit(c))
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The digit of the low four bits of value.
constexpr char HexDigitLower(unsigned value)
{
    return "0123456789abcdef"[value & 0xF];
}

constexpr char HexDigitUpper(unsigned value)
{
    return "0123456789ABCDEF"[value & 0xF];
}

namespace ascii_text_detail {

template <typename Char>
constexpr bool StartsWithNoCase(std::basic_string_view<Char> text, std::basic_string_view<Char> prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i]))
            return false;
    return true;
}

}  // namespace ascii_text_detail

// Whether text begins with prefix, ASCII letters matching in either case.
constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return ascii_text_detail::StartsWithNoCase(text, prefix);
}

constexpr bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    return ascii_text_detail::StartsWithNoCase(text, prefix);
}
