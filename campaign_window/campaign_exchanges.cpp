#include "campaign_window/campaign_exchanges.h"

#include "campaign_window/page_request.h"

namespace {

class CNetworkExchanges final : public CCampaignExchanges {
public:
    std::int32_t CheckCampaignPage(const WString& url, const WString& machineGuid, const WString& adCampaignId,
                                   const WString& language) override
    {
        return RunCampaignPageCheck(url, machineGuid, adCampaignId, language);
    }

    void DeliverReport(const Report& report) override { ::DeliverReport(report); }
};

}  // namespace

CCampaignExchanges& NetworkExchanges()
{
    static CNetworkExchanges exchanges;
    return exchanges;
}
