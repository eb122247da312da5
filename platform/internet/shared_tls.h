#pragma once
// Inside the HTTP layer: what every exchange of the process shares, its TLS sessions
// and its CA store.

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

namespace internet_detail {

// Sets easy up to use what is shared; false when libcurl refuses.
bool AttachSharedTls(CURL* easy);

// A CA store that trusts the certificates of file (a bundle of PEM certificates) and of
// folder (OpenSSL's hashed folder), either of which may be null, and reads them only as a
// chain asks for them. Null when neither is given or one cannot be read.
X509_STORE* LoadCaStore(const char* file, const char* folder);

}  // namespace internet_detail
