// The form encodings of the values the program sends: the HTTP client's (every report
// and the page's check) and the browser's POST body for the campaign page.

#include <cstdint>
#include <string>
#include <vector>

#include "campaign_window/page_request.h"
#include "fuzz/fuzz_text.h"
#include "platform/core/ascii_text.h"
#include "reporting/http_wrapper.h"

namespace {

// Decodes "%" and its hex digits, all of them, as one unit: the encoding of a single unit.
char16_t DecodeOneUnit(const WString& encoded)
{
    if (encoded.size() == 1) {
        FUZZ_CHECK(IsAsciiAlnum(encoded[0]) || encoded[0] == u'+');
        return encoded[0] == u'+' ? u' ' : encoded[0];
    }
    FUZZ_CHECK(encoded.size() >= 3 && encoded.size() <= 5 && encoded[0] == u'%');
    unsigned value = 0;
    for (std::size_t i = 1; i < encoded.size(); ++i) {
        FUZZ_CHECK(HexValue(encoded[i]) >= 0 && !(encoded[i] >= u'A' && encoded[i] <= u'F'));
        value = value * 16 + static_cast<unsigned>(HexValue(encoded[i]));
    }
    // The shortest form: two digits at least, no leading zero beyond them.
    FUZZ_CHECK(encoded.size() == 3 || encoded[1] != u'0');
    return static_cast<char16_t>(value);
}

// Form decoding of text whose units are all below U+0100: "+" a space, "%" two hex digits.
WString DecodeLatin1Form(std::u16string_view encoded)
{
    WString text;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == u'+') {
            text.push_back(u' ');
        } else if (encoded[i] == u'%') {
            FUZZ_CHECK(i + 2 < encoded.size());
            FUZZ_CHECK(HexValue(encoded[i + 1]) >= 0 && HexValue(encoded[i + 2]) >= 0);
            text.push_back(static_cast<char16_t>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2])));
            i += 2;
        } else {
            text.push_back(encoded[i]);
        }
    }
    return text;
}

bool AllBelow(const WString& text, char16_t limit)
{
    for (char16_t c : text)
        if (c >= limit)
            return false;
    return true;
}

void CheckUrlEncode(const WString& text)
{
    const WString encoded = UrlEncode(text);
    // Unit by unit: each unit's encoding decodes to it, and they make up the whole.
    WString joined;
    for (char16_t unit : text) {
        const WString one = UrlEncode(WString(1, unit));
        FUZZ_CHECK(DecodeOneUnit(one) == unit);
        joined += one;
    }
    FUZZ_CHECK(joined == encoded);
    if (AllBelow(text, 0x100))
        FUZZ_CHECK(DecodeLatin1Form(encoded) == text);
}

// The browser's body as its values: split at "&" and "=", each value's bytes decoded.
void CheckBrowserBody(const WString& machine, const WString& campaign, const WString& language)
{
    const std::string body = BuildBrowserFormBody(machine, campaign, language);
    FUZZ_CHECK(body.find('+') == std::string::npos);
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = body.find('&', start);
        fields.push_back(body.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    FUZZ_CHECK(fields.size() == 3);
    const char* const names[] = {"machine_guid=", "ad_campaign_id=", "language="};
    const WString* const values[] = {&machine, &campaign, &language};
    for (int i = 0; i < 3; ++i) {
        const std::string& field = fields[static_cast<std::size_t>(i)];
        FUZZ_CHECK(field.starts_with(names[i]));
        const std::string value = field.substr(std::string(names[i]).size());
        FUZZ_CHECK(value.find('=') == std::string::npos);
        // One byte a unit; what is encoded is encoded as the client encodes it.
        std::string expected;
        for (char16_t unit : *values[i]) {
            if (unit == u'&' || unit == u'=' || unit == u'+' || unit == u'%' || unit > 0xFF)
                for (char16_t c : UrlEncode(WString(1, unit)))
                    expected.push_back(static_cast<char>(c));
            else
                expected.push_back(static_cast<char>(unit));
        }
        FUZZ_CHECK(value == expected);
        if (AllBelow(*values[i], 0x100)) {
            WString units;
            for (char c : value)
                units.push_back(static_cast<unsigned char>(c));
            FUZZ_CHECK(DecodeLatin1Form(units) == *values[i]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const WString machine = TextFrom(input);
    const WString campaign = TextFrom(input);
    const WString language = TextFrom(input);
    CheckUrlEncode(machine);
    CheckUrlEncode(campaign);
    CheckUrlEncode(language);
    CheckBrowserBody(machine, campaign, language);
    return 0;
}
