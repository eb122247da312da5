#pragma once
// The campaign window: shows the campaign page in the embedded browser, hidden
// until the page has arrived, and reports to the update web service what became of it.
// Its network exchanges run off the window's thread, so the window never waits for them.

#include <chrono>
#include <cstdint>

#include "browser_host/external_dispatch.h"
#include "campaign_window/campaign_exchanges.h"
#include "page_rules/campaign_page_rules.h"
#include "platform/ui/html_dialog.h"
#include "platform/ui/window_thread.h"
#include "reporting/exchange_queue.h"

// The window's outer size in device pixels, frame included, whatever its template says.
inline constexpr int kHalvornWindowWidth = 646;
inline constexpr int kHalvornWindowHeight = 509;

// How long the run waits for the browser's first document once it has been navigated.
inline constexpr std::chrono::milliseconds kNavigationLimit{60'000};

// The error reports of a run that ends without its page, by what happened.
// No document within kNavigationLimit (ERROR_INTERNET_TIMEOUT).
inline constexpr std::int32_t kErrorNoPageInTime = 12002;
// The browser's process for the page ended, before or after the page arrived (ERROR_PROCESS_ABORTED).
inline constexpr std::int32_t kErrorPageProcessEnded = 1067;

class CHalvornDialog : public CDHtmlDialog {
public:
    // The check and the reports go through exchanges, which must outlive the dialog.
    CHalvornDialog(const WString& machineGuid, const WString& adCampaignId, std::int32_t language,
                   CCampaignExchanges& exchanges = NetworkExchanges());
    // Waits for the reports still on their way, for a limited time.
    ~CHalvornDialog() override;

    // The script bridge: hands a web address to the user's default handler,
    // reports status 1 and ends the run with IDOK. A run hands over a few addresses at
    // most; later calls do nothing. A link or form the user pressed that leads elsewhere
    // is opened the same way.
    void OpenLink(const WString& address);

    // Reports to the update web service. Each is composed at once and sent in its turn
    // (m_exchangeQueue says which); a report that fails is dropped.
    void SendStatusReport(std::int32_t status, CExchangeQueue::Turn turn = CExchangeQueue::Turn::InOrder);
    void SendErrorReport(std::int32_t error);

protected:
    // The same for the campaign page at pageUrl, whose first document the run waits for at
    // most navigationLimit.
    CHalvornDialog(const WString& machineGuid, const WString& adCampaignId, std::int32_t language,
                   CCampaignExchanges& exchanges, const WString& pageUrl, std::chrono::milliseconds navigationLimit);

    bool OnInitDialog() override;
    void OnWindowPosChanging(WINDOWPOS* pos) override;
    void OnNavigateComplete(void* pDisp, const WString& url) override;
    void OnNavigateError(void* pDisp, const WString& url, std::int32_t statusCode) override;
    void OnPageGone() override;
    void OnTimer(unsigned id) override;
    void OnNewWindow(const WString& url, bool userInitiated) override;
    void OnNavigateElsewhere(const WString& url, bool userInitiated) override;
    void OnFileDownload(const WString& url) override;
    const IPageRules& GetPageRules() const override;
    WString GetBrowserLanguage() const override;
    bool CreateControlSite(COleControlContainer* pContainer, COleControlSite** ppSite, unsigned nID,
                           const GUID& clsid) override;
    const DispatchMap* GetDispatchMap() const override;

    // Starts the check; its outcome comes back to OnCampaignPageChecked.
    void CheckCampaignPage();
    void OnCampaignPageChecked(std::int32_t error);
    void NavigateToCampaignPage();

    // Raised at the first document, never lowered: until then the window stays hidden.
    bool m_bShowAllowed;

private:
    // One error report with the code, and the run ends as after a failed check: the
    // window never shows, or goes.
    void EndWithoutPage(std::int32_t error);

    HICON m_hIcon;
    WString m_strUrl;
    WString m_strMachineGuid;
    WString m_strAdCampaignId;
    WString m_strLanguage;
    unsigned m_navigationLimitMs;
    int m_documentReports = 0;
    int m_openedLinks = 0;
    CCampaignPageRules m_pageRules;
    CCampaignExchanges& m_exchanges;
    // The queue outlives the mailbox, which drops outcomes that come back too late;
    // the automation object is published no longer than the dialog lives.
    //
    // Reports go out in the order they were raised, with one exception: the status 1 of
    // the user's press goes ahead of the status 0s of later documents (frames, an ad that
    // rotates) still waiting, though never ahead of the page's first 0, nor of anything
    // else raised before it. Once the window has closed, the reports still waiting get a
    // limited time, and a slow service would otherwise spend it on frames' 0s and drop
    // the 1 that matters; the 0s left follow within that time. When the service answers
    // in time, as it does, nothing waits and the order is the order raised.
    CExchangeQueue m_exchangeQueue;
    CWindowThreadMailbox m_mailbox;
    CExternalPublication m_external;
};

// The language text for a language number: "de" for 1031, "en" for any other.
WString LanguageTextFor(std::int32_t language);
// The campaign page on the maker's web server.
WString CampaignPageAddress();
