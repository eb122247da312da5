// The client's form encoding, URL splitting and form body, and the report texts.

#include <gtest/gtest.h>

#include <string>

#include "platform/internet/internet_session.h"
#include "reporting/http_wrapper.h"
#include "reporting/reports.h"

namespace {

std::string Narrow(const WString& text)
{
    std::string out;
    for (char16_t c : text) {
        EXPECT_LT(c, 0x80) << "not ASCII";
        out.push_back(static_cast<char>(c));
    }
    return out;
}

TEST(UrlEncode, EncodesEveryUnitButLettersDigitsAndSpace)
{
    const struct {
        WString text;
        const char* encoded;
    } cases[] = {
        {u"", ""},
        {u"azAZ09", "azAZ09"},
        {u"x y", "x+y"},
        {u"{\"k\":1}", "%7b%22k%22%3a1%7d"},
        {u"-._~*", "%2d%2e%5f%7e%2a"},
        {u"\n\t", "%0a%09"},
        {WString(1, u'\0'), "%00"},
        {u"\u00e9", "%e9"},
        {u"\u0100\u20ac", "%100%20ac"},
        {u"\U0001F600", "%d83d%de00"},  // each half of the pair on its own
        {u"+%&=", "%2b%25%26%3d"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Narrow(UrlEncode(c.text)), c.encoded) << c.encoded;
}

TEST(SplitUrl, TakesSchemeOffByCaseAndSplitsAtFirstSlash)
{
    const struct {
        WString url;
        WString host;
        WString path;
        bool secure;
    } cases[] = {
        {u"https://h.example/a/b", u"h.example", u"a/b", true},
        {u"http://h.example", u"h.example", u"", false},
        {u"http://h.example/", u"h.example", u"", false},
        {u"host/x", u"host", u"x", false},
        {u"HTTPS://h.example/x", u"HTTPS:", u"/h.example/x", false},
        {u"https://h.example:8080/p?q=1&r=/s", u"h.example:8080", u"p?q=1&r=/s", true},
        {u"https://user@h.example/", u"user@h.example", u"", true},
        {u"https://h.example//x", u"h.example", u"/x", true},
        {u"http:h.example/x", u"example", u"x", false},  // seven characters go, whatever they are
        {u"", u"", u"", false},
    };
    for (const auto& c : cases) {
        const UrlParts parts = SplitUrl(c.url);
        EXPECT_EQ(parts.host, c.host) << Utf8FromWide(c.url);
        EXPECT_EQ(parts.path, c.path) << Utf8FromWide(c.url);
        EXPECT_EQ(parts.secure, c.secure) << Utf8FromWide(c.url);
    }
}

TEST(HttpWrapper, FormBodyJoinsFieldsWithEncodedValuesAndNamesAsGiven)
{
    CHttpWrapper client;
    EXPECT_TRUE(client.AddFormField(u"a", u""));
    EXPECT_TRUE(client.AddFormField(u"b", u"x y"));
    EXPECT_TRUE(client.AddFormField(u"n-m", u"1-2"));
    EXPECT_EQ(client.FormBody(), u"a=&b=x+y&n-m=1%2d2");
}

TEST(Reports, BodiesOfTheReferenceExample)
{
    CHttpWrapper status;
    status.AddFormField(kReportField, ComposeStatusReport(u"ab-1", u"x7", 1, 987));
    EXPECT_EQ(Narrow(status.FormBody()),
              "dataJSON=%7b%22MachineGuid%22%3a%22ab%2d1%22%2c%22AdCampaignId%22%3a%22x7%22%2c%22Status%22%3a1%2c"
              "%22TickCount%22%3a987%2c%22Version%22%3a%229%2e4%2e4%22%7d");

    CHttpWrapper error;
    error.AddFormField(kReportField, ComposeErrorReport(u"ab-1", u"x7", u"en", 404));
    EXPECT_EQ(Narrow(error.FormBody()),
              "dataJSON=%7b%22MachineGuid%22%3a%22ab%2d1%22%2c%22AdCampaignId%22%3a%22x7%22%2c%22Language%22%3a"
              "%22en%22%2c%22Error%22%3a404%2c%22Version%22%3a%229%2e4%2e4%22%7d");
}

TEST(Reports, NumbersAreSigned32Bit)
{
    EXPECT_EQ(ComposeStatusReport(u"", u"", -5, 0x80000000u),
              u"{\"MachineGuid\":\"\",\"AdCampaignId\":\"\",\"Status\":-5,\"TickCount\":-2147483648,"
              u"\"Version\":\"9.4.4\"}");
    EXPECT_EQ(ComposeStatusReport(u"m", u"c", 0, 0xFFFFFFFFu),
              u"{\"MachineGuid\":\"m\",\"AdCampaignId\":\"c\",\"Status\":0,\"TickCount\":-1,\"Version\":\"9.4.4\"}");
    EXPECT_EQ(ComposeErrorReport(u"m", u"c", u"de", INT32_MIN),
              u"{\"MachineGuid\":\"m\",\"AdCampaignId\":\"c\",\"Language\":\"de\",\"Error\":-2147483648,"
              u"\"Version\":\"9.4.4\"}");
}

TEST(Reports, IdentifiersAreEscapedAsJsonStrings)
{
    const struct {
        WString text;
        WString escaped;
    } cases[] = {
        {u"plain-1 {x}", u"plain-1 {x}"},
        {u"a\"b\\c", u"a\\\"b\\\\c"},
        {u"\b\f\n\r\t", u"\\b\\f\\n\\r\\t"},
        {WString(u"\0\x01\x1f", 3), u"\\u0000\\u0001\\u001f"},
        {u"\x7f\u00e9\u2028\U0001F600/", u"\x7f\u00e9\u2028\U0001F600/"},
        {WString(1, char16_t(0xD800)), WString(1, char16_t(0xD800))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonEscape(c.text), c.escaped) << Utf8FromWide(c.text);

    EXPECT_EQ(ComposeErrorReport(u"m\"1", u"c\\", u"e\nn", 7),
              u"{\"MachineGuid\":\"m\\\"1\",\"AdCampaignId\":\"c\\\\\",\"Language\":\"e\\nn\",\"Error\":7,"
              u"\"Version\":\"9.4.4\"}");
}

TEST(InternetException, DescriptionIsCutToTheBuffer)
{
    const CInternetException error(ERROR_INTERNET_NAME_NOT_RESOLVED, std::string(3000, 'x'));
    EXPECT_EQ(error.m_dwError, 12007u);

    char16_t buffer[1024];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    ASSERT_TRUE(error.GetErrorMessage(buffer, 1023));
    const WString text(buffer);
    EXPECT_EQ(text.size(), 1022u);
    EXPECT_EQ(buffer[1023], u'#');
    EXPECT_EQ(Utf8FromWide(text.substr(0, 50)), "The server name or address could not be resolved (");

    char16_t small[4];
    ASSERT_TRUE(CInternetException(ERROR_INTERNET_TIMEOUT).GetErrorMessage(small, 4));
    EXPECT_EQ(WString(small), u"The");
}

}  // namespace
