#pragma once
// What the campaign window sends for the campaign page, kept apart from the window
// so that the exact bytes can be checked without a browser.

#include <string>

#include "platform/wide_string.h"

// The browser's POST body: machine_guid=...&ad_campaign_id=...&language=..., one byte
// per UTF-16 unit. "&", "=", "+", "%" and units above U+00FF are percent-encoded as
// the HTTP client encodes them, so that no value can break the form or empty the body.
std::string BuildBrowserFormBody(const WString& machineGuid, const WString& adCampaignId,
                                 const WString& language);

// Whether a page may have this address opened by the user's default handler:
// absolute http: and https: addresses with a host, and mailto: addresses.
bool IsAddressForDefaultHandler(const WString& address);
