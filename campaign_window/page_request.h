#pragma once
// What the campaign window sends for the campaign page, kept apart from the window:
// none of it needs a browser, and the check runs off the window's thread.

#include <cstdint>
#include <string>

#include "platform/core/wide_string.h"

// The check of the campaign page at url, on the calling thread and with a fresh client:
// posts machine_guid, ad_campaign_id and language, each value encoded by the client.
// 0 when the page answered with status 200 and no error was seen; otherwise the code
// that the error report carries.
std::int32_t RunCampaignPageCheck(const WString& url, const WString& machineGuid, const WString& adCampaignId,
                                  const WString& language);

// The browser's POST body: machine_guid=...&ad_campaign_id=...&language=..., one byte
// per UTF-16 unit. "&", "=", "+", "%" and units above U+00FF are percent-encoded as
// the HTTP client encodes them, so that no value can break the form or empty the body.
std::string BuildBrowserFormBody(const WString& machineGuid, const WString& adCampaignId, const WString& language);
