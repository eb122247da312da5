#include <gtest/gtest.h>

#include "campaign_window/halvorn_dialog.h"
#include "campaign_window/page_request.h"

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

TEST(LanguageText, GermanOnlyFor1031)
{
    const std::pair<std::int32_t, std::u16string> cases[] = {
        {1031, u"de"}, {1033, u"en"}, {2055, u"en"}, {3079, u"en"}, {0, u"en"}, {-1031, u"en"},
    };
    for (const auto& [number, text] : cases)
        EXPECT_EQ(LanguageTextFor(number), text) << number;
}

}  // namespace
