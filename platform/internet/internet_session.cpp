#include "platform/internet/internet_session.h"

#include <curl/curl.h>
#include <proxy.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/ascii_text.h"
#include "platform/internet/internet_error.h"
#include "platform/internet/internet_transfer.h"
#include "platform/internet/shared_tls.h"

using internet_detail::Fail;
using internet_detail::Hop;
using internet_detail::HopAnswer;
using internet_detail::IsRedirect;
using internet_detail::NextHop;

namespace {

constexpr int kMaxRedirects = 10;

void InitCurlOnce()
{
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        Fail(ERROR_INTERNET_INTERNAL_ERROR, curl_easy_strerror(result));
}

// A host text as one name: letters, digits, ".", "-" and "_", or an IPv6 literal in
// brackets. Anything else would let libcurl read a port, user or path out of it.
bool IsPlainHostName(std::string_view host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return std::all_of(host.begin() + 1, host.end() - 1,
                           [](char c) { return HexValue(c) >= 0 || c == ':' || c == '.'; });
    return !host.empty() && host.size() <= 253 && std::all_of(host.begin(), host.end(), [](char c) {
        return IsAsciiAlnum(c) || c == '.' || c == '-' || c == '_';
    });
}

// The request target as bytes: UTF-8, with what may not stand in a request line
// (controls, space, "#", bytes above 0x7E) percent-encoded.
std::string RequestTarget(const WString& objectName)
{
    std::string utf8 = Utf8FromWide(objectName);
    if (utf8.empty() || utf8.front() != '/')
        utf8.insert(utf8.begin(), '/');
    std::string target;
    for (unsigned char c : utf8) {
        if (c <= 0x20 || c >= 0x7F || c == '#') {
            target += '%';
            target += HexDigitUpper(c >> 4);
            target += HexDigitUpper(c);
        } else {
            target += static_cast<char>(c);
        }
    }
    return target;
}

}  // namespace

// --- the session --------------------------------------------------------------------------

CInternetSession::CInternetSession(const WString& agent, DWORD context, DWORD accessType, InternetTimeouts timeouts)
    : m_dwContext(context)
{
    InitCurlOnce();
    auto transfer = std::make_unique<InternetTransfer>();
    transfer->preconfigProxy = accessType != INTERNET_OPEN_TYPE_DIRECT;
    transfer->totalLimit = timeouts.total;
    transfer->multi = curl_multi_init();
    transfer->easy = curl_easy_init();
    if (transfer->multi == nullptr || transfer->easy == nullptr)
        Fail(ERROR_INTERNET_INTERNAL_ERROR, "libcurl could not be set up");
    if (transfer->preconfigProxy) {
        transfer->proxies = px_proxy_factory_new();
        if (transfer->proxies == nullptr)
            Fail(ERROR_INTERNET_INTERNAL_ERROR, "the proxy configuration could not be read");
    }

    transfer->proxyHeaderList = curl_slist_append(nullptr, "Proxy-Connection:");
    CURL* easy = transfer->easy;
    const long stallSeconds = std::max<long>(1, static_cast<long>((timeouts.stall.count() + 999) / 1000));
    const bool ok =
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->answer.errorText) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &InternetTransfer::OnHeader) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &InternetTransfer::OnBody) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_USERAGENT, Utf8FromWide(agent).c_str()) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0)) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "") == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PROXYHEADER, transfer->proxyHeaderList) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "") == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count())) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stallSeconds) == CURLE_OK &&
        internet_detail::AttachSharedTls(easy);
    if (!ok)
        Fail(ERROR_INTERNET_INTERNAL_ERROR, "libcurl could not be set up");
    m_transfer = std::move(transfer);
}

CInternetSession::~CInternetSession()
{
    CInternetSession::Close();
}

void CInternetSession::Close()
{
    if (m_transfer)
        m_transfer->Detach();
    m_connections.clear();
    m_transfer.reset();
}

CHttpConnection* CInternetSession::GetHttpConnection(const WString& server, DWORD flags, INTERNET_PORT port,
                                                     const char16_t*, const char16_t*)
{
    if (!m_transfer)
        Fail(ERROR_INTERNET_INTERNAL_ERROR, "the session is closed");
    const bool secure = (flags & INTERNET_FLAG_SECURE) != 0;
    m_connections.push_back(std::unique_ptr<CHttpConnection>(new CHttpConnection(*this, server, port, secure)));
    return m_connections.back().get();
}

// --- connections and requests -------------------------------------------------------------

CHttpConnection::CHttpConnection(CInternetSession& session, WString server, INTERNET_PORT port, bool secure)
    : m_session(session), m_strServer(std::move(server)), m_nPort(port), m_bSecure(secure)
{
}

CHttpConnection::~CHttpConnection() = default;

CHttpFile* CHttpConnection::OpenRequest(const WString& verb, const WString& objectName, DWORD, DWORD flags)
{
    if (!m_session.m_transfer)
        Fail(ERROR_INTERNET_INTERNAL_ERROR, "the session is closed");
    const bool secure = m_bSecure || (flags & INTERNET_FLAG_SECURE) != 0;
    const INTERNET_PORT defaultPort = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    const std::string host = Utf8FromWide(m_strServer);
    std::string url = (secure ? "https://" : "http://") + host;
    if (m_nPort != INTERNET_INVALID_PORT_NUMBER && m_nPort != defaultPort)
        url += ":" + std::to_string(m_nPort);
    url += RequestTarget(objectName);
    const DWORD urlError = host.empty()             ? ERROR_INTERNET_INVALID_URL
                           : !IsPlainHostName(host) ? ERROR_INTERNET_NAME_NOT_RESOLVED
                                                    : 0;
    m_files.push_back(std::unique_ptr<CHttpFile>(new CHttpFile(m_session, url, Utf8FromWide(verb), urlError)));
    return m_files.back().get();
}

CHttpFile::CHttpFile(CInternetSession& session, std::string url, std::string verb, DWORD urlError)
    : m_session(session), m_strUrl(std::move(url)), m_strVerb(std::move(verb)), m_dwUrlError(urlError)
{
}

CHttpFile::~CHttpFile() = default;

bool CHttpFile::SendRequest(const WString& headers, const void* optional, DWORD optionalLength)
{
    InternetTransfer* transfer = m_session.m_transfer.get();
    if (transfer == nullptr)
        Fail(ERROR_INTERNET_INTERNAL_ERROR, "the session is closed");
    if (m_dwUrlError != 0)
        Fail(m_dwUrlError, "no usable host name in " + m_strUrl);

    std::vector<std::string> headerLines;
    const std::string headerText = Utf8FromWide(headers);
    for (size_t start = 0; start < headerText.size();) {
        size_t end = headerText.find("\r\n", start);
        if (end == std::string::npos)
            end = headerText.size();
        if (end > start)
            headerLines.push_back(headerText.substr(start, end - start));
        start = end + 2;
    }
    transfer->requestBody.assign(static_cast<const char*>(optional), optional ? optionalLength : 0);

    transfer->BeginExchange();
    Hop hop{m_strUrl, m_strVerb, m_strVerb != "GET"};
    for (int redirects = 0;; ++redirects) {
        transfer->Start(hop, headerLines);
        transfer->AwaitHead();
        const HopAnswer& answer = transfer->answer;
        if (!IsRedirect(answer.status) || answer.location.empty())
            break;
        if (redirects == kMaxRedirects)
            Fail(ERROR_HTTP_REDIRECT_FAILED, "more than " + std::to_string(kMaxRedirects) + " redirects");
        hop = NextHop(hop, answer.status, answer.location);
    }
    m_bSent = true;
    return true;
}

bool CHttpFile::QueryInfoStatusCode(DWORD& statusCode) const
{
    const InternetTransfer* transfer = m_session.m_transfer.get();
    if (!m_bSent || transfer == nullptr || !transfer->answer.sawStatusLine || transfer->answer.status <= 0)
        return false;
    statusCode = static_cast<DWORD>(transfer->answer.status);
    return true;
}

unsigned CHttpFile::Read(void* buffer, unsigned count)
{
    InternetTransfer* transfer = m_session.m_transfer.get();
    if (transfer == nullptr || !m_bSent)
        Fail(ERROR_INTERNET_INTERNAL_ERROR, "no request was sent");
    if (count == 0)
        return 0;
    HopAnswer& answer = transfer->answer;
    transfer->Pump([&] { return answer.readPos < answer.received.size(); });
    const size_t available = answer.received.size() - answer.readPos;
    if (available == 0) {
        if (answer.result != CURLE_OK)
            transfer->FailWithResult();
        return 0;
    }
    const size_t taken = std::min<size_t>(available, count);
    std::memcpy(buffer, answer.received.data() + answer.readPos, taken);
    answer.readPos += taken;
    // Drop what was read once it outweighs the rest: linear time for any body size.
    if (answer.readPos >= 65536 && answer.readPos * 2 >= answer.received.size()) {
        answer.received.erase(0, answer.readPos);
        answer.readPos = 0;
    }
    return static_cast<unsigned>(taken);
}
