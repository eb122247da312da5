#include "page_rules/campaign_page_rules.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "page_rules/link_policy.h"
#include "platform/core/ascii_text.h"

namespace {

// The schemes a frame's navigation may have: those the browser loads itself. Any other
// (another program's) would have the browser hand the address to the desktop, past
// these rules.
constexpr std::array<std::u16string_view, 6> kFrameSchemes = {u"http", u"https", u"about",
                                                              u"data", u"blob",  u"javascript"};

WString Lower(std::u16string_view text)
{
    WString lower;
    lower.reserve(text.size());
    for (char16_t c : text)
        lower.push_back(AsciiLower(c));
    return lower;
}

WString SchemeOf(const WString& url)
{
    const std::size_t colon = url.find(u':');
    return colon == WString::npos ? WString() : Lower(std::u16string_view(url).substr(0, colon));
}

}  // namespace

WString OriginOfAddress(const WString& address)
{
    const std::size_t separator = address.find(u"://");
    if (separator == WString::npos)
        return {};
    const WString scheme = Lower(std::u16string_view(address).substr(0, separator));
    const std::u16string_view rest = std::u16string_view(address).substr(separator + 3);
    WString authority = Lower(rest.substr(0, rest.find_first_of(u"/?#")));
    if (authority.empty())
        return {};
    const std::u16string_view defaultPort = scheme == u"https" ? u":443" : scheme == u"http" ? u":80" : u"";
    // The default port goes, unless nothing would be left of the host or the host would end
    // in it again (neither is a host's name): an origin read again is the same origin.
    if (!defaultPort.empty() && authority.ends_with(defaultPort)) {
        const std::u16string_view host =
            std::u16string_view(authority).substr(0, authority.size() - defaultPort.size());
        if (!host.empty() && !host.ends_with(defaultPort))
            authority.resize(host.size());
    }
    return scheme + u"://" + authority;
}

CCampaignPageRules::CCampaignPageRules(const WString& campaignPage, const WString& trustedPrefix)
{
    for (const WString& address : {campaignPage, trustedPrefix}) {
        const WString origin = OriginOfAddress(address);
        if (!origin.empty() && std::find(m_ownOrigins.begin(), m_ownOrigins.end(), origin) == m_ownOrigins.end())
            m_ownOrigins.push_back(origin);
    }
}

bool CCampaignPageRules::IsOwnOrigin(const WString& origin) const
{
    return !origin.empty() && std::find(m_ownOrigins.begin(), m_ownOrigins.end(), origin) != m_ownOrigins.end();
}

std::vector<WString> CCampaignPageRules::CallerOrigins() const
{
    // Only the campaign's own pages and the sister application's drive the desktop.
    return m_ownOrigins;
}

std::vector<WString> CCampaignPageRules::ClipboardOrigins() const
{
    return m_ownOrigins;
}

bool CCampaignPageRules::PressHolds(std::chrono::milliseconds age) const
{
    return age >= std::chrono::milliseconds::zero() && age <= kPressLifetime;
}

PageDestination CCampaignPageRules::TopFrameNavigation(const PageAddress& to, PageNavigationCause cause) const
{
    // The campaign page's address goes where its server sends it.
    if (cause == PageNavigationCause::Host)
        return PageDestination::Window;
    // The window has no back button, and the entries behind the page are the campaign's
    // form POST: going back would fetch it again, or show the browser's error page.
    if (cause == PageNavigationCause::History)
        return PageDestination::Nowhere;
    // The window is the campaign's: it shows the pages that may drive it, and otherwise
    // only what the user sent there with a form, whose fields only the window can send on.
    if (IsOwnOrigin(to.origin))
        return PageDestination::Window;
    if (cause == PageNavigationCause::UserForm && SchemeOf(to.url) == u"https")
        return PageDestination::Window;
    // Where the user asked to go, the user's own browser goes, under OpenLink's rules. A
    // page's or a redirect's own way elsewhere ends here.
    if ((cause == PageNavigationCause::UserPress || cause == PageNavigationCause::UserForm) &&
        IsAddressForDefaultHandler(to.url))
        return PageDestination::Desktop;
    return PageDestination::Nowhere;
}

bool CCampaignPageRules::FrameNavigation(const PageAddress& to) const
{
    const WString scheme = SchemeOf(to.url);
    return std::find(kFrameSchemes.begin(), kFrameSchemes.end(), scheme) != kFrameSchemes.end();
}

PageDestination CCampaignPageRules::NewWindow(const PageAddress& to, bool pressed) const
{
    // The user's click on a link to a new window opens it in the user's own browser;
    // windows nobody asked for stay shut.
    return pressed && IsWebAddressForDefaultHandler(to.url) ? PageDestination::Desktop : PageDestination::Nowhere;
}

PageDestination CCampaignPageRules::Download(const PageAddress& from, bool pressed) const
{
    // The user's browser fetches it; this program saves nothing. Without the user's press
    // any frame, an advertiser's as well, could open the user's browser unasked.
    return pressed && IsWebAddressForDefaultHandler(from.url) ? PageDestination::Desktop : PageDestination::Nowhere;
}

bool CCampaignPageRules::JavaScriptDialog(const PageAddress& of, int shown) const
{
    // An advertiser's box would pass for the campaign's, and a loop of them would keep the
    // user from the window.
    return IsOwnOrigin(of.origin) && shown < kMaxJavaScriptDialogs;
}

bool CCampaignPageRules::FileChooser(const PageAddress& of, bool pressed) const
{
    // The file the user picks is read by the document that asked: never an advertiser's,
    // and never without the user's own press.
    return pressed && IsOwnOrigin(of.origin);
}

bool CCampaignPageRules::PageClose(const PageAddress& of) const
{
    // Only the campaign's own documents close the window: an advertiser's frame gets no
    // top.close(), not even at the user's press in it.
    return IsOwnOrigin(of.origin);
}
