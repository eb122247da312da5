#include <gtest/gtest.h>

#include <string>

#include "page_rules/campaign_page_rules.h"
#include "platform/core/wide_string.h"

namespace {

const CCampaignPageRules kRules(u"https://www.campaign.test/data/regwiz/halvorn.php", u"https://app.campaign.test/");
const WString kOwn = u"https://www.campaign.test";
const WString kSister = u"https://app.campaign.test";

std::string Text(const WString& text)
{
    return {text.begin(), text.end()};
}

TEST(CampaignPageRules, OnlyTheCampaignsAndTheSisterApplicationsOriginsDriveTheDesktop)
{
    EXPECT_EQ(kRules.CallerOrigins(), (std::vector<WString>{kOwn, kSister}));
    EXPECT_EQ(kRules.ClipboardOrigins(), kRules.CallerOrigins());
}

TEST(CampaignPageRules, TheWindowShowsItsOwnOriginsAndHandsOnlyPressesElsewhere)
{
    using enum PageNavigationCause;
    using enum PageDestination;
    struct Case {
        const char* name;
        PageAddress to;
        PageNavigationCause cause;
        PageDestination expected;
    };
    const Case cases[] = {
        {"the host's own", {u"https://elsewhere.test/", u"https://elsewhere.test"}, Host, Window},
        {"own link", {kOwn + u"/next.html", kOwn}, UserPress, Window},
        {"own by script", {kOwn + u"/next.html", kOwn}, Page, Window},
        {"sister by script", {kSister + u"/app", kSister}, Page, Window},
        {"pressed elsewhere", {u"https://shop.test/offer?id=1", u"https://shop.test"}, UserPress, Desktop},
        {"pressed form posted elsewhere", {u"https://shop.test/signup", u"https://shop.test"}, UserForm, Window},
        {"pressed form elsewhere in clear", {u"http://shop.test/signup", u"http://shop.test"}, UserForm, Desktop},
        {"pressed form to mail", {u"mailto:a@b.test", u""}, UserForm, Desktop},
        {"pressed form to a file", {u"file:///etc/passwd", u""}, UserForm, Nowhere},
        {"form nobody pressed", {u"https://shop.test/signup", u"https://shop.test"}, Page, Nowhere},
        {"pressed mail", {u"mailto:a@b.test", u""}, UserPress, Desktop},
        {"pressed attachment", {u"mailto:a@b.test?attach=/etc/passwd", u""}, UserPress, Nowhere},
        {"pressed file", {u"file:///etc/passwd", u""}, UserPress, Nowhere},
        {"script elsewhere", {u"https://shop.test/", u"https://shop.test"}, Page, Nowhere},
        {"reload elsewhere", {u"https://shop.test/", u"https://shop.test"}, Reload, Nowhere},
        {"back to the campaign page", {kOwn + u"/data/regwiz/halvorn.php", kOwn}, History, Nowhere},
        {"forward to an own page", {kOwn + u"/next.html", kOwn}, History, Nowhere},
        {"plain http of the campaign's host",
         {u"http://www.campaign.test/", u"http://www.campaign.test"},
         Page,
         Nowhere},
        {"another port of the campaign's host",
         {u"https://www.campaign.test:8443/", u"https://www.campaign.test:8443"},
         Page,
         Nowhere},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kRules.TopFrameNavigation(c.to, c.cause), c.expected) << c.name;
}

TEST(CampaignPageRules, APressLetsAPageActForAFewSecondsAsABrowsersUserActivationDoes)
{
    using std::chrono::milliseconds;
    EXPECT_EQ(CCampaignPageRules::kPressLifetime, milliseconds(5'000));
    EXPECT_TRUE(kRules.PressHolds(milliseconds(0)));
    EXPECT_TRUE(kRules.PressHolds(milliseconds(4'999)));
    EXPECT_TRUE(kRules.PressHolds(milliseconds(5'000)));
    EXPECT_FALSE(kRules.PressHolds(milliseconds(5'001)));
    EXPECT_FALSE(kRules.PressHolds(milliseconds(3'600'000)));
    // A clock that went back is no press of now.
    EXPECT_FALSE(kRules.PressHolds(milliseconds(-1)));
}

TEST(CampaignPageRules, FramesLoadOnlyWhatTheBrowserLoadsItself)
{
    for (const WString url : {u"https://ad.test/", u"HTTP://ad.test/", u"about:blank", u"data:text/html,x",
                              u"blob:https://ad.test/1", u"javascript:void(0)"})
        EXPECT_TRUE(kRules.FrameNavigation({url, u""})) << Text(url);
    for (const WString url : {u"mailto:a@b.test", u"file:///etc/passwd", u"steam://run/1", u"no-scheme"})
        EXPECT_FALSE(kRules.FrameNavigation({url, u""})) << Text(url);
}

TEST(CampaignPageRules, NewWindowsAndDownloadsReachTheDesktopOnlyAfterAPressAndOnlyOnTheWeb)
{
    const PageAddress web = {u"https://shop.test/offer.pdf", u"https://shop.test"};
    const PageAddress mail = {u"mailto:a@b.test", u""};
    EXPECT_EQ(kRules.NewWindow(web, true), PageDestination::Desktop);
    EXPECT_EQ(kRules.NewWindow(web, false), PageDestination::Nowhere);
    EXPECT_EQ(kRules.NewWindow(mail, true), PageDestination::Nowhere);
    EXPECT_EQ(kRules.Download(web, true), PageDestination::Desktop);
    EXPECT_EQ(kRules.Download(web, false), PageDestination::Nowhere);
    EXPECT_EQ(kRules.Download(mail, true), PageDestination::Nowhere);
}

TEST(CampaignPageRules, OnlyTheCampaignsOwnDocumentsGetAFewBoxesFileChoosersAndCloseTheWindow)
{
    const PageAddress own = {kOwn + u"/data/regwiz/halvorn.php", kOwn};
    const PageAddress sister = {kSister + u"/app", kSister};
    const PageAddress ad = {u"https://ads.test/", u"https://ads.test"};
    const PageAddress opaque = {u"data:text/html,x", u""};
    struct Case {
        const char* name;
        PageAddress of;
        int shown;
        bool expected;
    };
    const Case cases[] = {
        {"own, first", own, 0, true},
        {"own, last", own, CCampaignPageRules::kMaxJavaScriptDialogs - 1, true},
        {"own, beyond the limit", own, CCampaignPageRules::kMaxJavaScriptDialogs, false},
        {"sister", sister, 1, true},
        {"advertiser's frame, first", ad, 0, false},
        {"opaque origin", opaque, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kRules.JavaScriptDialog(c.of, c.shown), c.expected) << c.name;
    EXPECT_EQ(CCampaignPageRules::kMaxJavaScriptDialogs, 3);

    EXPECT_TRUE(kRules.FileChooser(own, true));
    EXPECT_TRUE(kRules.FileChooser(sister, true));
    EXPECT_FALSE(kRules.FileChooser(own, false));
    EXPECT_FALSE(kRules.FileChooser(ad, true));
    EXPECT_FALSE(kRules.FileChooser(opaque, true));

    EXPECT_TRUE(kRules.PageClose(own));
    EXPECT_TRUE(kRules.PageClose(sister));
    EXPECT_FALSE(kRules.PageClose(ad));
    EXPECT_FALSE(kRules.PageClose(opaque));
}

TEST(CampaignPageRules, OriginOfTheProgramsOwnAddresses)
{
    EXPECT_EQ(OriginOfAddress(u"https://WWW.Campaign.test/data/x.php"), u"https://www.campaign.test");
    EXPECT_EQ(OriginOfAddress(u"https://app.campaign.test:443/"), u"https://app.campaign.test");
    EXPECT_EQ(OriginOfAddress(u"https://app.campaign.test:8443?x"), u"https://app.campaign.test:8443");
    EXPECT_EQ(OriginOfAddress(u"https:///path"), u"");
    EXPECT_EQ(OriginOfAddress(u"no address"), u"");
    // No host's name: kept whole, so that the origin read again is the same.
    for (const char16_t* address : {u"HTTP://:80)", u"http://:80/", u"http://a:80:80/", u"https://:443:443"}) {
        const WString origin = OriginOfAddress(address);
        EXPECT_EQ(OriginOfAddress(origin), origin) << Utf8FromWide(address);
    }
    EXPECT_EQ(OriginOfAddress(u"http://:80/"), u"http://:80");
}

}  // namespace
