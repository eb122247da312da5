#pragma once
// The campaign window's two network exchanges: the check of the campaign page and the
// delivery of a report. The window runs them off its own thread, one at a time, in the
// order it raised them.

#include <cstdint>

#include "platform/core/wide_string.h"
#include "reporting/reports.h"

class CCampaignExchanges {
public:
    virtual ~CCampaignExchanges() = default;

    // The check of the campaign page at url with the three form fields: 0 when the page
    // answered with status 200 and no error was seen; otherwise the code that the error
    // report carries.
    virtual std::int32_t CheckCampaignPage(const WString& url, const WString& machineGuid, const WString& adCampaignId,
                                           const WString& language) = 0;
    // Posts the report; one that can't be delivered is lost.
    virtual void DeliverReport(const Report& report) = 0;
};

// The exchanges over the network, each with a fresh client on the calling thread.
CCampaignExchanges& NetworkExchanges();
