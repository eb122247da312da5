// The campaign window's reports to the update web service.

#include <exception>

#include "campaign_window/halvorn_dialog.h"
#include "halvorn_config.h"
#include "platform/tick_count.h"
#include "reporting/http_wrapper.h"
#include "reporting/reports.h"

namespace {

constexpr char16_t kStatusReportUrl[] =
    u"https://" HALVORN_SERVICE_HOST u"/Corvane/QuarrinCorvaneWebService.asmx/HalvornStatusReport";
constexpr char16_t kErrorReportUrl[] =
    u"https://" HALVORN_SERVICE_HOST u"/Corvane/QuarrinCorvaneWebService.asmx/HalvornErrorReport";

// A report that can't be delivered is lost, whatever went wrong: it never ends the run.
template <typename Compose>
void SendReport(const char16_t* url, Compose compose)
{
    try {
        CHttpWrapper client;
        const WString json = compose();
        client.AddFormField(kReportField, json);
        WString reply;
        client.Post(url, reply);
    } catch (const CInternetException&) {
    } catch (const std::exception&) {
    }
}

}  // namespace

void CHalvornDialog::SendStatusReport(std::int32_t status)
{
    SendReport(kStatusReportUrl, [&] {
        return ComposeStatusReport(m_strMachineGuid, m_strAdCampaignId, status, GetTickCount());
    });
}

void CHalvornDialog::SendErrorReport(std::int32_t error)
{
    SendReport(kErrorReportUrl, [&] {
        return ComposeErrorReport(m_strMachineGuid, m_strAdCampaignId, m_strLanguage, error);
    });
}
