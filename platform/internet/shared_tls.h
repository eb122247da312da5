#pragma once
// Inside the HTTP layer: what every exchange of the process shares, its TLS sessions
// and its CA store.

#include <curl/curl.h>

namespace internet_detail {

// Sets easy up to use what is shared; false when libcurl refuses.
bool AttachSharedTls(CURL* easy);

}  // namespace internet_detail
