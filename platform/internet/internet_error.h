#pragma once
// Inside the HTTP layer: raising an internet error, and libcurl's failures as internet
// error codes.

#include <curl/curl.h>

#include <string>

#include "platform/internet/internet_session.h"

namespace internet_detail {

// Leaves error as the thread's last error and throws it as a CInternetException.
[[noreturn]] void Fail(DWORD error, const std::string& detail = {});

// Every libcurl failure as an internet error code; verifyResult is OpenSSL's result of
// the certificate check.
DWORD InternetErrorFor(CURLcode code, long verifyResult);

}  // namespace internet_detail
