#pragma once
// The campaign page's check started before the window exists, on a thread of its own, so
// that its round trips overlap the start of the toolkit and the browser engine. The
// window's check takes its outcome; reports go over the network as always.

#include <cstdint>
#include <mutex>
#include <thread>

#include "campaign_window/campaign_exchanges.h"

class CCheckStartedAhead final : public CCampaignExchanges {
public:
    // Starts the check that a campaign window made with these values would make. The
    // check reads the environment: nothing may change it from here on.
    CCheckStartedAhead(WString machineGuid, WString adCampaignId, std::int32_t language);
    // Waits for the check, if nobody took its outcome.
    ~CCheckStartedAhead() override;

    CCheckStartedAhead(const CCheckStartedAhead&) = delete;
    CCheckStartedAhead& operator=(const CCheckStartedAhead&) = delete;

    // The outcome of the check started ahead, once it is there, for the first call with its
    // page and fields; any other check goes out afresh.
    std::int32_t CheckCampaignPage(const WString& url, const WString& machineGuid, const WString& adCampaignId,
                                   const WString& language) override;
    void DeliverReport(const Report& report) override;

private:
    const WString m_url;
    const WString m_machineGuid;
    const WString m_adCampaignId;
    const WString m_language;
    std::mutex m_mutex;
    bool m_taken = false;
    std::int32_t m_outcome = 0;
    std::thread m_thread;  // last: it starts once everything it uses exists
};
