#pragma once
// What the campaign window sends for the campaign page, and which addresses a page may
// open, kept apart from the window: none of it needs a browser, and the check runs
// off the window's thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wide_string.h"

// The check of the campaign page at url, on the calling thread and with a fresh client:
// posts machine_guid, ad_campaign_id and language, each value encoded by the client.
// 0 when the page answered with status 200 and no error was seen; otherwise the code
// that the error report carries.
std::int32_t RunCampaignPageCheck(const WString& url, const WString& machineGuid, const WString& adCampaignId,
                                  const WString& language);

// The browser's POST body: machine_guid=...&ad_campaign_id=...&language=..., one byte
// per UTF-16 unit. "&", "=", "+", "%" and units above U+00FF are percent-encoded as
// the HTTP client encodes them, so that no value can break the form or empty the body.
std::string BuildBrowserFormBody(const WString& machineGuid, const WString& adCampaignId,
                                 const WString& language);

// The longest address a page may have opened, in UTF-16 units: well within what the
// kernel passes on in one argument (128 KiB), in UTF-8 as well.
inline constexpr std::size_t kMaxDefaultHandlerAddress = std::size_t{32} * 1024;

// Whether a page may have this address opened by the user's default handler:
// absolute http: and https: addresses whose authority is a host (no user information,
// no backslash), and mailto: addresses that name no attachment; none longer than
// kMaxDefaultHandlerAddress, none with controls, line or paragraph separators, or
// bidirectional-text controls.
bool IsAddressForDefaultHandler(const WString& address);

// The same for what a page's new window or download may open: web addresses only.
bool IsWebAddressForDefaultHandler(const WString& address);
