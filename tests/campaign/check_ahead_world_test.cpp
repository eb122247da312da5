// The check started ahead of the window, against the world's campaign page: it goes out
// at once, its outcome is taken once, and nothing is left running when nobody takes it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "campaign_window/check_ahead.h"
#include "campaign_window/halvorn_dialog.h"
#include "tests/world/world_client.h"

namespace {

const std::string kPage = "/data/regwiz/halvorn.php";

std::string WebHost()
{
    const char* host = std::getenv("HALVORN_WEB_HOST");
    return host != nullptr ? host : "";
}

TEST(CheckStartedAhead, GoesOutAtOnceAndItsOutcomeIsTakenOnce)
{
    world::Reset();
    world::Script(WebHost(), kPage, R"([{"status": 404, "body": "gone"}, {"status": 200, "body": "ok"},
                                        {"status": 200, "body": "ok"}])");
    CCheckStartedAhead check(u"G1", u"42", 1031);
    ASSERT_EQ(world::WaitForRequests(1).size(), 1u);
    EXPECT_EQ(world::Requests()[0].body, "machine_guid=G1&ad_campaign_id=42&language=de");

    const WString url = CampaignPageAddress();
    struct Call {
        const char* name;
        WString adCampaignId;
        std::int32_t outcome;
        size_t requests;
    };
    const Call calls[] = {
        {"the window's check takes the outcome", u"42", 404, 1},
        {"asked again, it goes out afresh", u"42", 0, 2},
        {"other fields go out afresh", u"43", 0, 3},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check.CheckCampaignPage(url, u"G1", c.adCampaignId, u"de"), c.outcome);
        EXPECT_EQ(world::Requests().size(), c.requests);
    }
}

TEST(CheckStartedAhead, NobodyTakesItAndItEndsWithItsObject)
{
    world::Reset();
    world::Script(WebHost(), kPage, R"([{"status": 200, "body": "ok", "delay": 1}])");
    {
        CCheckStartedAhead check(u"G1", u"42", 0);
    }
    const auto requests = world::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].complete);
}

}  // namespace
