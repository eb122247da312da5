#include "page_rules/link_policy.h"

#include <cstddef>
#include <string_view>

#include "platform/core/ascii_text.h"

namespace {

// Whether the header fields of a mailto: address ("to?name=value&...") name an
// attachment, which some mail programs add from the user's files. Names are compared
// as mail programs read them: percent-decoded, in any case, and without what they trim
// around a name. As that differs between them (blanks, controls, Unicode spaces, in
// UTF-8 or not), everything but letters and digits is trimmed here.
bool NamesAnAttachment(std::u16string_view mailto)
{
    const std::size_t query = mailto.find(u'?');
    if (query == std::u16string_view::npos)
        return false;
    std::u16string_view fields = mailto.substr(query + 1);
    while (!fields.empty()) {
        const std::size_t end = fields.find_first_of(u"&;?");
        const std::u16string_view field = fields.substr(0, end);
        fields = end == std::u16string_view::npos ? std::u16string_view() : fields.substr(end + 1);

        WString name;
        for (std::size_t i = 0; i < field.size() && field[i] != u'='; ++i) {
            char16_t c = field[i];
            if (c == u'%' && i + 2 < field.size() && HexValue(field[i + 1]) >= 0 && HexValue(field[i + 2]) >= 0) {
                c = static_cast<char16_t>(HexValue(field[i + 1]) * 16 + HexValue(field[i + 2]));
                i += 2;
            }
            name.push_back(AsciiLower(c));
        }
        std::u16string_view trimmed(name);
        while (!trimmed.empty() && !IsAsciiAlnum(trimmed.front()))
            trimmed.remove_prefix(1);
        while (!trimmed.empty() && !IsAsciiAlnum(trimmed.back()))
            trimmed.remove_suffix(1);
        if (trimmed == u"attach" || trimmed == u"attachment")
            return true;
    }
    return false;
}

}  // namespace

bool IsAddressForDefaultHandler(const WString& address)
{
    if (address.size() > kMaxDefaultHandlerAddress)
        return false;
    // Controls, and the characters that reorder or break the text where an address is
    // shown (in a browser's address bar, a mail program, a dialog of the desktop's).
    for (char16_t c : address)
        if (c < 0x20 || c == 0x7F || c == 0x85 || (c >= 0x2028 && c <= 0x2029) || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069))
            return false;

    if (StartsWithNoCase(address, u"mailto:"))
        return !NamesAnAttachment(std::u16string_view(address).substr(7));

    std::u16string_view rest;
    if (StartsWithNoCase(address, u"https://"))
        rest = std::u16string_view(address).substr(8);
    else if (StartsWithNoCase(address, u"http://"))
        rest = std::u16string_view(address).substr(7);
    else
        return false;

    // The authority names a host and nothing else: no user information, which would
    // make "https://shop.example@evil.example/" look like the shop's address. Browsers
    // end it at a backslash, other parsers don't: "https://shop.example\\@evil.example/"
    // names a different host for each, so it has none.
    const std::u16string_view authority = rest.substr(0, rest.find_first_of(u"/?#"));
    return !authority.empty() && authority.front() != u':' && authority.front() != u' ' &&
           authority.find_first_of(u"@\\") == std::u16string_view::npos;
}

bool IsWebAddressForDefaultHandler(const WString& address)
{
    return !StartsWithNoCase(address, u"mailto:") && IsAddressForDefaultHandler(address);
}
