#include "platform/internet/internet_error.h"

#include <algorithm>

#include "platform/core/last_error.h"

namespace {

// OpenSSL's verification results that tell certificate failures apart.
constexpr long kX509Ok = 0;
constexpr long kX509Unspecified = 1;
constexpr long kX509UnableToGetIssuerCert = 2;
constexpr long kX509CertNotYetValid = 9;
constexpr long kX509CertHasExpired = 10;
constexpr long kX509DepthZeroSelfSigned = 18;
constexpr long kX509SelfSignedInChain = 19;
constexpr long kX509UnableToGetIssuerLocally = 20;
constexpr long kX509UnableToVerifyLeafSignature = 21;
constexpr long kX509HostnameMismatch = 62;

DWORD CertificateError(long verifyResult)
{
    switch (verifyResult) {
    case kX509CertNotYetValid:
    case kX509CertHasExpired: return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
    case kX509HostnameMismatch:
    // The chain passed the handshake; libcurl's own host name check failed, before
    // the chain's result was stored.
    case kX509Ok:
    case kX509Unspecified: return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    case kX509UnableToGetIssuerCert:
    case kX509DepthZeroSelfSigned:
    case kX509SelfSignedInChain:
    case kX509UnableToGetIssuerLocally:
    case kX509UnableToVerifyLeafSignature: return ERROR_INTERNET_INVALID_CA;
    default: return ERROR_INTERNET_SEC_CERT_ERRORS;
    }
}

}  // namespace

void internet_detail::Fail(DWORD error, const std::string& detail)
{
    SetLastError(error);
    throw CInternetException(error, detail);
}

DWORD internet_detail::InternetErrorFor(CURLcode code, long verifyResult)
{
    switch (code) {
    case CURLE_OK: return 0;
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT: return ERROR_INTERNET_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY: return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_RECV_ERROR: return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_PEER_FAILED_VERIFICATION: return CertificateError(verifyResult);
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE: return ERROR_INTERNET_SEC_CERT_ERRORS;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return ERROR_INTERNET_SECURE_CHANNEL_ERROR;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_UNRECOVERABLE_POLL: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS: return ERROR_HTTP_REDIRECT_FAILED;
    default:  // out of memory, bad options, callbacks: failures of this layer itself
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

// --- the exception ------------------------------------------------------------------------

std::string InternetErrorDescription(DWORD error)
{
    switch (error) {
    case ERROR_INTERNET_TIMEOUT: return "The operation timed out";
    case ERROR_INTERNET_INTERNAL_ERROR: return "An internal error occurred in the internet layer";
    case ERROR_INTERNET_INVALID_URL: return "The URL is invalid";
    case ERROR_INTERNET_UNRECOGNIZED_SCHEME: return "The URL scheme could not be recognized or is not supported";
    case ERROR_INTERNET_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_INTERNET_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_INTERNET_CONNECTION_ABORTED: return "The connection with the server was terminated abnormally";
    case ERROR_INTERNET_CONNECTION_RESET: return "The connection with the server was reset";
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID: return "The server's certificate has expired or is not yet valid";
    case ERROR_INTERNET_SEC_CERT_CN_INVALID: return "The server's certificate is for another name";
    case ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR:
        return "A redirect would have left the secure connection for an insecure one";
    case ERROR_INTERNET_INVALID_CA: return "The server's certificate was issued by an unknown authority";
    case ERROR_INTERNET_SEC_CERT_ERRORS: return "The server's certificate is not valid";
    case ERROR_HTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
    case ERROR_HTTP_REDIRECT_FAILED: return "The redirection failed";
    case ERROR_INTERNET_SECURE_CHANNEL_ERROR: return "An error occurred in the secure channel";
    default: return "Internet error " + std::to_string(error);
    }
}

CInternetException::CInternetException(DWORD error, const std::string& detail)
    : m_dwError(error), m_strMessage(InternetErrorDescription(error))
{
    if (!detail.empty())
        m_strMessage += " (" + detail + ")";
}

bool CInternetException::GetErrorMessage(char16_t* buffer, unsigned maxChars) const
{
    if (buffer == nullptr || maxChars == 0)
        return false;
    const WString text = WideFromUtf8(m_strMessage);
    size_t length = std::min<size_t>(text.size(), maxChars - 1);
    if (length > 0 && length < text.size() && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF)
        --length;  // never half a pair
    std::copy_n(text.begin(), length, buffer);
    buffer[length] = 0;
    return length > 0;
}
