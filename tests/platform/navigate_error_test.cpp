#include <gtest/gtest.h>

#include "platform/ui/browser/navigate_error.h"

namespace {

using html_dialog_detail::NavigateErrorCode;
using Domain = QWebEngineLoadingInfo::ErrorDomain;

TEST(NavigateErrorCode, TheEnginesErrorsAsAWindowsBrowserReportsThem)
{
    struct Case {
        const char* name;
        Domain domain;
        int error;
        std::int32_t code;
    };
    const Case cases[] = {
        {"aborted: the page went elsewhere, a download, no content", Domain::InternalErrorDomain, -3, 0},
        {"no error", Domain::NoErrorDomain, 0, 0},
        {"timed out", Domain::InternalErrorDomain, -7, 12002},
        {"connection timed out", Domain::ConnectionErrorDomain, -118, 12002},
        {"name not resolved", Domain::DnsErrorDomain, -105, 12007},
        {"name resolution failed", Domain::ConnectionErrorDomain, -137, 12007},
        {"connection refused", Domain::ConnectionErrorDomain, -102, 12029},
        {"connection failed", Domain::ConnectionErrorDomain, -104, 12029},
        {"address unreachable", Domain::ConnectionErrorDomain, -109, 12029},
        {"connection closed", Domain::ConnectionErrorDomain, -100, 12030},
        {"connection aborted", Domain::ConnectionErrorDomain, -103, 12030},
        {"connection reset", Domain::ConnectionErrorDomain, -101, 12031},
        {"empty response", Domain::HttpErrorDomain, -324, 12152},
        {"invalid response", Domain::HttpErrorDomain, -320, 12152},
        {"invalid HTTP response", Domain::HttpErrorDomain, -370, 12152},
        {"too many redirects", Domain::HttpErrorDomain, -310, 12156},
        {"certificate of another name", Domain::CertificateErrorDomain, -200, 12038},
        {"certificate out of date", Domain::CertificateErrorDomain, -201, 12037},
        {"certificate of an unknown authority", Domain::CertificateErrorDomain, -202, 12045},
        {"certificate revoked", Domain::CertificateErrorDomain, -206, 12055},
        {"certificate invalid", Domain::CertificateErrorDomain, -207, 12055},
        {"TLS protocol error", Domain::ConnectionErrorDomain, -107, 12157},
        {"TLS version or cipher mismatch", Domain::ConnectionErrorDomain, -113, 12157},
        {"no network", Domain::ConnectionErrorDomain, -106, 12163},
        {"HTTP 404", Domain::HttpStatusCodeDomain, 404, 404},
        {"HTTP 500", Domain::HttpStatusCodeDomain, 500, 500},
        {"HTTP 503 in the HTTP error domain", Domain::HttpErrorDomain, 503, 503},
        {"an error given as its magnitude", Domain::ConnectionErrorDomain, 102, 12029},
        {"blocked by the client", Domain::InternalErrorDomain, -20, 12004},
        {"anything else", Domain::InternalErrorDomain, -2, 12004},
        {"an FTP error", Domain::FtpErrorDomain, -600, 12004},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NavigateErrorCode(c.domain, c.error), c.code) << c.name;
}

}  // namespace
