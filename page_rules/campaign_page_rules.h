#pragma once
// The campaign window's rules for its pages: what the campaign's own documents, the
// sister application's and everybody else's (an advertiser's frame, an analytics tag, a
// page a link led to) may do, and what the user's press lets them do. The HTML dialog
// asks; these answer. Every answer is plain data.

#include <chrono>
#include <vector>

#include "platform/core/page_rules.h"
#include "platform/core/wide_string.h"

class CCampaignPageRules final : public IPageRules {
public:
    // A real campaign page is a handful of documents and opens one link. A page that
    // reloads a frame again and again, or calls OpenLink in a loop, gets no more than these.
    static constexpr int kMaxArrivalReports = 32;
    static constexpr int kMaxOpenedLinks = 5;
    // How long the user's press lets a page act for the user, as a browser's own user
    // activation does: a link or form it starts, a download, a new window.
    static constexpr std::chrono::milliseconds kPressLifetime{5'000};
    // A page that opens alert after alert gets no more boxes than these, as browsers offer.
    static constexpr int kMaxJavaScriptDialogs = 3;

    // campaignPage: the campaign page's address; trustedPrefix: the sister application's
    // root. Their origins are the window's own: only their documents show in the window
    // and drive the desktop.
    CCampaignPageRules(const WString& campaignPage, const WString& trustedPrefix);

    std::vector<WString> CallerOrigins() const override;
    std::vector<WString> ClipboardOrigins() const override;
    bool PressHolds(std::chrono::milliseconds age) const override;
    PageDestination TopFrameNavigation(const PageAddress& to, PageNavigationCause cause) const override;
    bool FrameNavigation(const PageAddress& to) const override;
    PageDestination NewWindow(const PageAddress& to, bool pressed) const override;
    PageDestination Download(const PageAddress& from, bool pressed) const override;
    bool JavaScriptDialog(const PageAddress& of, int shown) const override;
    bool FileChooser(const PageAddress& of, bool pressed) const override;
    bool PageClose(const PageAddress& of) const override;

private:
    bool IsOwnOrigin(const WString& origin) const;

    std::vector<WString> m_ownOrigins;
};

// The origin of one of the program's own well-formed addresses ("https://host/path"):
// the scheme and host in small letters, the port unless it is the scheme's own.
WString OriginOfAddress(const WString& address);
