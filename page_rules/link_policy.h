#pragma once
// Which addresses a page of the campaign window may have the desktop open.

#include <cstddef>

#include "platform/core/wide_string.h"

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
