#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "page_rules/link_policy.h"

namespace {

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

TEST(DefaultHandlerPolicy, FindsAnAttachmentWhereverMailProgramsTrimItsName)
{
    // Mail programs decode a field's name and drop the blanks and controls around it, so
    // each of the refused ones names an attachment to one of them.
    const std::pair<std::u16string, bool> cases[] = {
        {u"mailto:a@b.example?%0Aattach=/home/u/.ssh/id_rsa", false},
        {u"mailto:a@b.example?%0Dattach=x", false},
        {u"mailto:a@b.example?%0Battach=x", false},
        {u"mailto:a@b.example?%0Cattach=x", false},
        {u"mailto:a@b.example?%00attach=x", false},
        {u"mailto:a@b.example?%09attach=x", false},
        {u"mailto:a@b.example?%7Fattach=x", false},
        {u"mailto:a@b.example?%85attach=x", false},
        {u"mailto:a@b.example?attach%0A=x", false},
        {u"mailto:a@b.example?subject=Hi&attach%0D%0A=x", false},
        {u"mailto:a@b.example?%20%0A%09Attachment%20=x", false},
        {u"mailto:a@b.example?%C2%A0attach=x", false},     // no-break space, as UTF-8
        {u"mailto:a@b.example?%E3%80%80attach=x", false},  // ideographic space, as UTF-8
        {u"mailto:a@b.example?\u00A0attach=x", false},
        {u"mailto:a@b.example?\u3000attach=x", false},
        {u"mailto:a@b.example?\u2003attach\uFEFF=x", false},
        // what only looks alike stays a field of its own
        {u"mailto:a@b.example?attached=x", true},
        {u"mailto:a@b.example?x-attach=x", true},
        {u"mailto:a@b.example?subject=%0Aattach%3Dx", true},
        {u"mailto:a@b.example?body=attach%0A", true},
    };
    for (const auto& [address, allowed] : cases) {
        SCOPED_TRACE(std::string(address.begin(), address.end()));
        EXPECT_EQ(IsAddressForDefaultHandler(address), allowed);
    }
}

}  // namespace
