/*
 * Turns the engine's failed-load report into the host's code. HTTP statuses in an HTTP domain pass
 * through unchanged, and a clean or aborted load gives 0. Named network errors map to WinINet
 * errors, with the remaining certificate range and the SSL errors grouped. Everything else becomes
 * an internal error.
 */
#include "platform/ui/browser/navigate_error.h"

#include "platform/internet/internet_session.h"

namespace {

// The engine's network error numbers (negative) that tell failures apart.
constexpr int kAborted = -3;
constexpr int kTimedOut = -7;
constexpr int kConnectionClosed = -100;
constexpr int kConnectionReset = -101;
constexpr int kConnectionRefused = -102;
constexpr int kConnectionAborted = -103;
constexpr int kConnectionFailed = -104;
constexpr int kNameNotResolved = -105;
constexpr int kInternetDisconnected = -106;
constexpr int kSslProtocolError = -107;
constexpr int kAddressUnreachable = -109;
constexpr int kSslVersionOrCipherMismatch = -113;
constexpr int kConnectionTimedOut = -118;
constexpr int kNameResolutionFailed = -137;
constexpr int kCertCommonNameInvalid = -200;
constexpr int kCertDateInvalid = -201;
constexpr int kCertAuthorityInvalid = -202;
constexpr int kCertErrorsLast = -299;
constexpr int kTooManyRedirects = -310;
constexpr int kInvalidResponse = -320;
constexpr int kEmptyResponse = -324;
constexpr int kInvalidHttpResponse = -370;

// Status lines an HTTP answer may carry.
constexpr int kFirstHttpStatus = 100;
constexpr int kLastHttpStatus = 999;

// Casts the DWORD WinINet constants to the signed 32-bit code that NavigateErrorCode returns.
constexpr std::int32_t Code(DWORD error)
{
    return static_cast<std::int32_t>(error);
}

bool IsSslError(int error)
{
    switch (error) {
    case kSslProtocolError:
    case kSslVersionOrCipherMismatch:
    case -110:  // client certificate needed
    case -117:  // bad client certificate
    case -123:  // renegotiation refused
    case -125:  // decompression failure alert
    case -126:  // bad record MAC alert
    case -148:  // handshake not completed
    case -149:  // bad peer public key
    case -153:  // decrypt error alert
    case -159:  // unrecognised name alert
    case -172:  // server certificate in a bad format
        return true;
    default: return false;
    }
}

}  // namespace

std::int32_t html_dialog_detail::NavigateErrorCode(QWebEngineLoadingInfo::ErrorDomain domain, int errorCode)
{
    const bool httpDomain =
        domain == QWebEngineLoadingInfo::HttpStatusCodeDomain || domain == QWebEngineLoadingInfo::HttpErrorDomain;
    // For example, HttpStatusCodeDomain with 404 returns 404. An HTTP-domain 42 falls through,
    // becomes -42 and ends as an internal error.
    if (httpDomain && errorCode >= kFirstHttpStatus && errorCode <= kLastHttpStatus)
        return errorCode;
    // A 0 in any other domain is not treated as success: it matches no case below and ends as an
    // internal error.
    if (domain == QWebEngineLoadingInfo::NoErrorDomain && errorCode == 0)
        return 0;
    // Network errors are negative; some engines hand over their magnitude.
    const int error = errorCode > 0 ? -errorCode : errorCode;
    switch (error) {
    // An aborted load counts as stopped, not failed, so the caller reports no error for it.
    case kAborted: return 0;
    case kNameNotResolved:
    case kNameResolutionFailed: return Code(ERROR_INTERNET_NAME_NOT_RESOLVED);
    case kInternetDisconnected: return Code(ERROR_INTERNET_DISCONNECTED);
    case kConnectionRefused:
    case kConnectionFailed:
    case kAddressUnreachable: return Code(ERROR_INTERNET_CANNOT_CONNECT);
    case kConnectionReset: return Code(ERROR_INTERNET_CONNECTION_RESET);
    case kConnectionClosed:
    case kConnectionAborted: return Code(ERROR_INTERNET_CONNECTION_ABORTED);
    case kEmptyResponse:
    case kInvalidResponse:
    case kInvalidHttpResponse: return Code(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    case kTimedOut:
    case kConnectionTimedOut: return Code(ERROR_INTERNET_TIMEOUT);
    case kCertCommonNameInvalid: return Code(ERROR_INTERNET_SEC_CERT_CN_INVALID);
    case kCertDateInvalid: return Code(ERROR_INTERNET_SEC_CERT_DATE_INVALID);
    case kCertAuthorityInvalid: return Code(ERROR_INTERNET_INVALID_CA);
    case kTooManyRedirects: return Code(ERROR_HTTP_REDIRECT_FAILED);
    default: break;
    }
    // The range runs from -200 down to -299 inclusive. The three certificate errors above are
    // caught first, so -203 lands here as the general certificate error.
    if (error <= kCertCommonNameInvalid && error >= kCertErrorsLast)
        return Code(ERROR_INTERNET_SEC_CERT_ERRORS);
    // Checked after the certificate range; none of the listed SSL numbers falls inside it.
    if (IsSslError(error))
        return Code(ERROR_INTERNET_SECURE_CHANNEL_ERROR);
    return Code(ERROR_INTERNET_INTERNAL_ERROR);
}
