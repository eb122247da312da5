#pragma once
// The code by which a failed navigation reaches the dialog's host: as a browser host on
// Windows learns it, the WinINet error of a network failure, or the HTTP status of an
// answer that is an HTTP error.

#include <QWebEngineLoadingInfo>

#include <cstdint>

namespace html_dialog_detail {

// The engine's error of a failed load (its domain, and its network error number, or the
// HTTP status for an HTTP error) as that code; 0 for a load that was stopped rather than
// failed (the page went elsewhere, the answer was a download or had no content).
std::int32_t NavigateErrorCode(QWebEngineLoadingInfo::ErrorDomain domain, int errorCode);

}  // namespace html_dialog_detail
