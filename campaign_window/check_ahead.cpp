#include "campaign_window/check_ahead.h"

#include <utility>

#include "campaign_window/halvorn_dialog.h"
#include "campaign_window/page_request.h"

CCheckStartedAhead::CCheckStartedAhead(WString machineGuid, WString adCampaignId, std::int32_t language)
    : m_url(CampaignPageAddress()), m_machineGuid(std::move(machineGuid)), m_adCampaignId(std::move(adCampaignId)),
      m_language(LanguageTextFor(language)),
      m_thread([this] { m_outcome = RunCampaignPageCheck(m_url, m_machineGuid, m_adCampaignId, m_language); })
{
}

CCheckStartedAhead::~CCheckStartedAhead()
{
    if (m_thread.joinable())
        m_thread.join();
}

std::int32_t CCheckStartedAhead::CheckCampaignPage(const WString& url, const WString& machineGuid,
                                                   const WString& adCampaignId, const WString& language)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_taken && url == m_url && machineGuid == m_machineGuid && adCampaignId == m_adCampaignId &&
            language == m_language) {
            m_taken = true;
            m_thread.join();
            return m_outcome;
        }
    }
    return NetworkExchanges().CheckCampaignPage(url, machineGuid, adCampaignId, language);
}

void CCheckStartedAhead::DeliverReport(const Report& report)
{
    NetworkExchanges().DeliverReport(report);
}
