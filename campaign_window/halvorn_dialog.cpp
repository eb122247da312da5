#include "campaign_window/halvorn_dialog.h"

#include <chrono>
#include <string>

#include "browser_host/control_site.h"
#include "campaign_window/page_request.h"
#include "halvorn_config.h"
#include "page_rules/link_policy.h"
#include "platform/core/shell_open.h"
#include "reporting/reports.h"
#include "resources/resource.h"

namespace {

// The run ends if the browser completes no navigation at all: some failures end a
// navigation without the notification the window waits for.
constexpr unsigned kNavigationTimer = 1;

// How long the reports still on their way when the window has closed may take in all.
constexpr std::chrono::seconds kReportsAfterCloseLimit{30};

const DispatchEntry kDispatchEntries[] = {
    {u"OpenLink",
     [](CCmdTarget& target, const WString& address) { static_cast<CHalvornDialog&>(target).OpenLink(address); }},
};

const DispatchMap kDispatchMap = {nullptr, kDispatchEntries};

}  // namespace

WString LanguageTextFor(std::int32_t language)
{
    return language == 1031 ? u"de" : u"en";
}

WString CampaignPageAddress()
{
    return WString(u"https://") + HALVORN_WEB_HOST + u"/data/regwiz/halvorn.php";
}

CHalvornDialog::CHalvornDialog(const WString& machineGuid, const WString& adCampaignId, std::int32_t language,
                               CCampaignExchanges& exchanges)
    : CHalvornDialog(machineGuid, adCampaignId, language, exchanges, CampaignPageAddress(), kNavigationLimit)
{
}

CHalvornDialog::CHalvornDialog(const WString& machineGuid, const WString& adCampaignId, std::int32_t language,
                               CCampaignExchanges& exchanges, const WString& pageUrl,
                               std::chrono::milliseconds navigationLimit)
    : CDHtmlDialog(IDD_HALVORN_DIALOG, 0, nullptr), m_navigationLimitMs(static_cast<unsigned>(navigationLimit.count())),
      m_pageRules(pageUrl, TrustedPrefix()), m_exchanges(exchanges)
{
    EnableAutomation();
    m_hIcon = LoadIconW(IDR_MAINFRAME);
    m_bShowAllowed = false;
    m_strUrl = pageUrl;
    m_strAdCampaignId = adCampaignId;
    m_strMachineGuid = machineGuid;
    m_strLanguage = LanguageTextFor(language);
}

CHalvornDialog::~CHalvornDialog()
{
    m_exchangeQueue.Close(kReportsAfterCloseLimit);
}

const DispatchMap* CHalvornDialog::GetDispatchMap() const
{
    return &kDispatchMap;
}

bool CHalvornDialog::CreateControlSite(COleControlContainer* pContainer, COleControlSite** ppSite, unsigned,
                                       const GUID&)
{
    // Without its site the page would have no window.external, and its press would be lost
    // unseen; a failed allocation ends the run here instead (std::bad_alloc, as at any other).
    *ppSite = new CCustomControlSite(pContainer);
    return true;
}

bool CHalvornDialog::OnInitDialog()
{
    // The check goes out first and runs while the browser engine starts; the browser is
    // navigated once the check has passed.
    CheckCampaignPage();
    if (!CDHtmlDialog::OnInitDialog()) {
        // Without a browser there is nothing to show: end as after a failed check.
        EndDialog(IDCANCEL);
        return false;
    }

    // If the check is still out when the event loop comes round, the browser's connection
    // to the campaign host is made meanwhile; no request goes over it before the check has
    // passed.
    Preconnect(m_strUrl);

    SetWindowPos(nullptr, 0, 0, kHalvornWindowWidth, kHalvornWindowHeight, SWP_SHOWWINDOW | SWP_NOREDRAW | SWP_NOMOVE);

    m_external.Publish(GetIDispatch(true));

    SetIcon(m_hIcon, true);
    SetIcon(m_hIcon, false);

    return true;
}

void CHalvornDialog::OnWindowPosChanging(WINDOWPOS* pos)
{
    if (!m_bShowAllowed)
        pos->flags &= ~SWP_SHOWWINDOW;
}

void CHalvornDialog::CheckCampaignPage()
{
    // The exchange works on copies; the dialog's address only rides back to the window thread.
    m_exchangeQueue.Queue([&exchanges = m_exchanges, url = m_strUrl, machineGuid = m_strMachineGuid,
                           adCampaignId = m_strAdCampaignId, language = m_strLanguage, reply = m_mailbox.GetSender(),
                           this] {
        const std::int32_t error = exchanges.CheckCampaignPage(url, machineGuid, adCampaignId, language);
        reply.Post([this, error] { OnCampaignPageChecked(error); });
    });
}

void CHalvornDialog::OnCampaignPageChecked(std::int32_t error)
{
    if (error != 0) {
        EndWithoutPage(error);
        return;
    }
    NavigateToCampaignPage();
}

void CHalvornDialog::EndWithoutPage(std::int32_t error)
{
    KillTimer(kNavigationTimer);
    SendErrorReport(error);
    EndDialog(IDCANCEL);
}

void CHalvornDialog::NavigateToCampaignPage()
{
    const std::string body = BuildBrowserFormBody(m_strMachineGuid, m_strAdCampaignId, m_strLanguage);
    Navigate(m_strUrl, 0, nullptr, u"Content-Type: application/x-www-form-urlencoded\r\n", body.data(), body.size());
    SetTimer(kNavigationTimer, m_navigationLimitMs);
}

void CHalvornDialog::OnNavigateComplete(void*, const WString&)
{
    // The first document shows the window and activates it. Later ones (frames, an ad
    // that rotates) leave it as the user has it: the keyboard focus stays where the user
    // is typing, in this window or another.
    if (!m_bShowAllowed) {
        KillTimer(kNavigationTimer);
        m_bShowAllowed = true;
        ShowWindow(SW_SHOWNORMAL);
    }
    // Documents beyond the limit report nothing.
    if (m_documentReports < CCampaignPageRules::kMaxArrivalReports) {
        ++m_documentReports;
        SendStatusReport(0, m_documentReports == 1 ? CExchangeQueue::Turn::InOrder : CExchangeQueue::Turn::MayYield);
    }
}

void CHalvornDialog::OnNavigateError(void*, const WString&, std::int32_t statusCode)
{
    // The campaign page failed as the check would have: the user sees no window with a
    // browser's error in it, and the maker learns why. Once the page has shown, a link of
    // its own that fails leaves the engine's note in the window, which the user closes;
    // the page's arrival has been reported, and the failure's is not an arrival.
    if (!m_bShowAllowed)
        EndWithoutPage(statusCode);
}

void CHalvornDialog::OnTimer(unsigned id)
{
    if (id != kNavigationTimer)
        return;
    KillTimer(kNavigationTimer);
    if (!m_bShowAllowed)
        EndWithoutPage(kErrorNoPageInTime);
}

void CHalvornDialog::OnPageGone()
{
    // Never a dead window: the maker learns that the page died, whether or not it had
    // arrived (its status 0 went out then).
    EndWithoutPage(kErrorPageProcessEnded);
}

// A link or form the user pressed that the page rules send to the desktop is an opened
// link, as OpenLink's. A download opens in the user's own browser, which fetches it; the
// campaign stays, and nothing is reported.
void CHalvornDialog::OnNewWindow(const WString& url, bool userInitiated)
{
    if (userInitiated)
        OpenLink(url);
}

void CHalvornDialog::OnNavigateElsewhere(const WString& url, bool userInitiated)
{
    if (userInitiated)
        OpenLink(url);
}

void CHalvornDialog::OnFileDownload(const WString& url)
{
    OpenWithDefaultHandler(url);
}

const IPageRules& CHalvornDialog::GetPageRules() const
{
    return m_pageRules;
}

WString CHalvornDialog::GetBrowserLanguage() const
{
    // The browser's own texts speak the page's language.
    return m_strLanguage;
}

void CHalvornDialog::OpenLink(const WString& address)
{
    // Pages may only hand web and mail addresses to the desktop: anything else
    // (local files, other programs' schemes) is not opened, and the run ends as usual.
    // Calls beyond the limit do nothing: the first has ended the run.
    if (m_openedLinks >= CCampaignPageRules::kMaxOpenedLinks)
        return;
    ++m_openedLinks;
    if (IsAddressForDefaultHandler(address))
        OpenWithDefaultHandler(address);
    SendStatusReport(1, CExchangeQueue::Turn::Ahead);
    EndDialog(IDOK);
}

void CHalvornDialog::SendStatusReport(std::int32_t status, CExchangeQueue::Turn turn)
{
    m_exchangeQueue.Queue(
        [&exchanges = m_exchanges, report = StatusReport(m_strMachineGuid, m_strAdCampaignId, status)] {
            exchanges.DeliverReport(report);
        },
        turn);
}

void CHalvornDialog::SendErrorReport(std::int32_t error)
{
    m_exchangeQueue.Queue(
        [&exchanges = m_exchanges, report = ErrorReport(m_strMachineGuid, m_strAdCampaignId, m_strLanguage, error)] {
            exchanges.DeliverReport(report);
        });
}
