#include <gtest/gtest.h>

#include "campaign_window/halvorn_dialog.h"
#include "campaign_window/page_request.h"
#include "page_rules/link_policy.h"

namespace {

TEST(BrowserFormBody, KeepsPlainValuesByteForByte)
{
    const std::string body = BuildBrowserFormBody(u"1b4e28ba-2fa1-11d2-883f-0016d3cca427", u"42", u"de");
    EXPECT_EQ(body, "machine_guid=1b4e28ba-2fa1-11d2-883f-0016d3cca427&ad_campaign_id=42&language=de");
    EXPECT_EQ(body.size(), 79u);
}

TEST(BrowserFormBody, EncodesOnlyWhatWouldBreakTheForm)
{
    struct Case {
        std::u16string value;
        std::string expected;
    };
    const Case cases[] = {
        {u"a&b=c", "a%26b%3dc"},
        {u"1+1%", "1%2b1%25"},
        {u"caf\u00e9", "caf\xe9"},            // Latin-1 units stay single bytes
        {u"\u20ac5", "%20ac5"},               // above U+00FF: no longer empties the body
        {u"\U0001F600", "%d83d%de00"},        // each surrogate half on its own
        {u"a b\"c\\d-_.~", "a b\"c\\d-_.~"},  // everything else untouched
        {u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(BuildBrowserFormBody(c.value, u"7", u"en"),
                  "machine_guid=" + c.expected + "&ad_campaign_id=7&language=en");
    }
}

TEST(DefaultHandlerPolicy, OpensOnlyAbsoluteWebAndMailAddresses)
{
    const std::pair<std::u16string, bool> cases[] = {
        {u"https://www.example.org/offer?a=1", true},
        {u"http://example.org", true},
        {u"HTTPS://EXAMPLE.ORG/", true},
        {u"mailto:sales@example.org", true},
        {u"", false},
        {u"offer.html", false},
        {u"/etc/passwd", false},
        {u"file:///etc/passwd", false},
        {u"javascript:alert(1)", false},
        {u"data:text/html,hi", false},
        {u"ftp://example.org/", false},
        {u"vbscript:x", false},
        {u"smb://host/share", false},
        {u"https:///etc/passwd", false},
        {u"http:example.org", false},
        {u"https://example.org/\nfile:///x", false},
        {u" https://example.org/", false},
        // a host, and nothing but a host, before the path
        {u"https://www.example.org:8443/a@b?to=x@y", true},
        {u"https://user:pass@www.example.org/", false},
        {u"https://www.example.org@evil.example/", false},
        {u"https://@evil.example/", false},
        {u"https://:443/", false},
        {u"https://?q=1", false},
        {u"http://#top", false},
        {u"https://\\evil.example/", false},
        {u"https://good.example\\@evil.example/", false},
        {u"https://good.example\\evil.example/", false},
        {u"http://good.example:443\\@evil.example/", false},
        {u"https://good.example/a\\b", true},  // in the path it names no host
        // no text that reorders or breaks where the address is shown
        {u"https://example.org/\u202Egpj.exe", false},
        {u"https://example.org/\u202A", false},
        {u"https://example.org/\u202D", false},
        {u"https://example.org/\u2066x\u2069", false},
        {u"https://example.org/\u2067", false},
        {u"https://example.org/\u2068", false},
        {u"https://example.org/a\u0085b", false},
        {u"https://example.org/a\u2028b", false},
        {u"https://example.org/a\u2029b", false},
        {u"mailto:sales@example.org?subject=\u202Etxt", false},
        {u"https://example.org/\u200Fa\u2030", true},  // neighbours that do neither
        // mail, but no attachment from the user's files
        {u"mailto:sales@example.org?subject=Offer&body=Please%20attach%20nothing", true},
        {u"mailto:sales@example.org?attach=/etc/passwd", false},
        {u"mailto:sales@example.org?subject=Hi&Attachment=~/.ssh/id_rsa", false},
        {u"mailto:?ATTACH=x", false},
        {u"mailto:sales@example.org?%61ttach%6dent=x", false},
        {u"mailto:sales@example.org?body=x;%20attach=y", false},
    };
    for (const auto& [address, allowed] : cases) {
        SCOPED_TRACE(std::string(address.begin(), address.end()));
        EXPECT_EQ(IsAddressForDefaultHandler(address), allowed);
    }
}

TEST(DefaultHandlerPolicy, RefusesAddressesLongerThanOneArgumentTakesSafely)
{
    // Lengths around the limit, and the 2 MB one that no desktop opener could be started with.
    const std::pair<std::size_t, bool> cases[] = {
        {kMaxDefaultHandlerAddress, true},
        {kMaxDefaultHandlerAddress + 1, false},
        {2 * 1024 * 1024, false},
    };
    static_assert(kMaxDefaultHandlerAddress * 3 < std::size_t{128} * 1024);  // in UTF-8 as well
    for (const auto& [length, allowed] : cases) {
        SCOPED_TRACE(length);
        for (const WString start : {u"https://example.org/?q=", u"mailto:sales@example.org?body="}) {
            WString address = start;
            address.resize(length, u'a');
            EXPECT_EQ(IsAddressForDefaultHandler(address), allowed);
        }
    }
}

TEST(LanguageText, GermanOnlyFor1031)
{
    const std::pair<std::int32_t, std::u16string> cases[] = {
        {1031, u"de"}, {1033, u"en"}, {2055, u"en"}, {3079, u"en"}, {0, u"en"}, {-1031, u"en"},
    };
    for (const auto& [number, text] : cases)
        EXPECT_EQ(LanguageTextFor(number), text) << number;
}

}  // namespace
