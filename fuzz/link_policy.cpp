// Which addresses a page may have the desktop open, and where the campaign window's page
// rules send a page that asks for one, for any address a page can give.

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_text.h"
#include "halvorn_config.h"
#include "page_rules/campaign_page_rules.h"
#include "page_rules/link_policy.h"
#include "platform/core/ascii_text.h"

namespace {

bool IsMailto(const WString& address)
{
    return StartsWithNoCase(address, u"mailto:");
}

bool IsWeb(const WString& address)
{
    return StartsWithNoCase(address, u"http://") || StartsWithNoCase(address, u"https://");
}

// Whether a URL parser of the desktop's kind finds user information in a web address.
bool ParserFindsUser(const WString& address)
{
    CURLU* url = curl_url();
    FUZZ_CHECK(url != nullptr);
    bool user = false;
    if (curl_url_set(url, CURLUPART_URL, Utf8FromWide(address).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* part = nullptr;
        user = curl_url_get(url, CURLUPART_USER, &part, 0) == CURLUE_OK;
        curl_free(part);
        part = nullptr;
        user = user || curl_url_get(url, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK;
        curl_free(part);
    }
    curl_url_cleanup(url);
    return user;
}

bool HasUpperCase(const WString& text)
{
    for (char16_t c : text)
        if (c >= u'A' && c <= u'Z')
            return true;
    return false;
}

// The rules answer by the link policy and the window's own origins, and nothing else.
void CheckPageRules(const WString& address, FuzzedDataProvider& input)
{
    static const CCampaignPageRules rules(u"https://" HALVORN_WEB_HOST u"/data/regwiz/halvorn.php",
                                          u"https://" HALVORN_TRUSTED_HOST u"/");
    const std::vector<WString> own = rules.CallerOrigins();
    FUZZ_CHECK(rules.ClipboardOrigins() == own);

    const WString origin = OriginOfAddress(address);
    FUZZ_CHECK(OriginOfAddress(origin) == origin);
    FUZZ_CHECK(!HasUpperCase(origin));
    const PageAddress to{address, input.ConsumeBool() ? origin : TextFrom(input, 64)};
    const bool isOwn = !to.origin.empty() && std::find(own.begin(), own.end(), to.origin) != own.end();
    const auto cause = static_cast<PageNavigationCause>(input.ConsumeIntegralInRange(0, 5));
    const bool pressed = input.ConsumeBool();

    const PageDestination top = rules.TopFrameNavigation(to, cause);
    FUZZ_CHECK(rules.TopFrameNavigation(to, cause) == top);
    const bool byUser = cause == PageNavigationCause::UserPress || cause == PageNavigationCause::UserForm;
    if (cause == PageNavigationCause::Host || isOwn)
        FUZZ_CHECK(top == PageDestination::Window);
    else if (top == PageDestination::Window)
        FUZZ_CHECK(cause == PageNavigationCause::UserForm && StartsWithNoCase(address, u"https:"));
    else if (top == PageDestination::Desktop)
        FUZZ_CHECK(byUser && IsAddressForDefaultHandler(address));
    else
        FUZZ_CHECK(top == PageDestination::Nowhere);

    for (const PageDestination elsewhere : {rules.NewWindow(to, pressed), rules.Download(to, pressed)})
        FUZZ_CHECK(elsewhere == (pressed && IsWebAddressForDefaultHandler(address) ? PageDestination::Desktop
                                                                                   : PageDestination::Nowhere));
    if (rules.FrameNavigation(to)) {
        const WString scheme = address.substr(0, address.find(u':'));
        bool known = false;
        for (const char16_t* s : {u"http", u"https", u"about", u"data", u"blob", u"javascript"})
            known = known || (scheme.size() == std::char_traits<char16_t>::length(s) && StartsWithNoCase(scheme, s));
        FUZZ_CHECK(known);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const WString address = TextFrom(input, kMaxDefaultHandlerAddress);

    const bool allowed = IsAddressForDefaultHandler(address);
    const bool web = IsWebAddressForDefaultHandler(address);
    // The same answer every time.
    FUZZ_CHECK(IsAddressForDefaultHandler(address) == allowed);
    FUZZ_CHECK(IsWebAddressForDefaultHandler(address) == web);
    FUZZ_CHECK(web == (allowed && !IsMailto(address)));
    // The scheme's letter case does not matter.
    WString upper = address;
    for (std::size_t i = 0; i < upper.size() && i < 8 && upper[i] != u':'; ++i)
        if (upper[i] >= u'a' && upper[i] <= u'z')
            upper[i] = static_cast<char16_t>(upper[i] - u'a' + u'A');
    FUZZ_CHECK(IsAddressForDefaultHandler(upper) == allowed);
    CheckPageRules(address, input);
    if (!allowed)
        return 0;

    FUZZ_CHECK(address.size() <= kMaxDefaultHandlerAddress);
    FUZZ_CHECK(IsMailto(address) || IsWeb(address));
    for (char16_t c : address)
        FUZZ_CHECK(c >= 0x20 && c != 0x7F && c != 0x85 && !(c >= 0x2028 && c <= 0x202E) &&
                   !(c >= 0x2066 && c <= 0x2069));

    if (IsMailto(address)) {
        // An attachment added to an allowed address makes it one that is refused.
        const WString attach = address + (address.find(u'?') == WString::npos ? u"?" : u"&") + u"%41ttach=/etc/passwd";
        FUZZ_CHECK(!IsAddressForDefaultHandler(attach));
        return 0;
    }
    // No user information, as a URL parser reads it, and none can be put in front.
    FUZZ_CHECK(!ParserFindsUser(address));
    const std::size_t authority = address.find(u"//") + 2;
    FUZZ_CHECK(!IsAddressForDefaultHandler(address.substr(0, authority) + u"user@" + address.substr(authority)));
    return 0;
}
