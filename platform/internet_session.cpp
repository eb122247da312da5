#include "platform/internet_session.h"

#include <curl/curl.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <proxy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/last_error.h"

namespace {

constexpr int kMaxRedirects = 10;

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

[[noreturn]] void Fail(DWORD error, const std::string& detail = {})
{
    SetLastError(error);
    throw CInternetException(error, detail);
}

// CutOffInternetExchangesAt's time, on the steady clock; none until it is called.
std::atomic<std::chrono::steady_clock::rep> g_cutOff{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

std::chrono::steady_clock::time_point CutOff()
{
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_cutOff.load()));
}

DWORD CertificateError(long verifyResult)
{
    switch (verifyResult) {
    case kX509CertNotYetValid:
    case kX509CertHasExpired:
        return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
    case kX509HostnameMismatch:
    // The chain passed the handshake; libcurl's own host name check failed, before
    // the chain's result was stored.
    case kX509Ok:
    case kX509Unspecified:
        return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    case kX509UnableToGetIssuerCert:
    case kX509DepthZeroSelfSigned:
    case kX509SelfSignedInChain:
    case kX509UnableToGetIssuerLocally:
    case kX509UnableToVerifyLeafSignature:
        return ERROR_INTERNET_INVALID_CA;
    default:
        return ERROR_INTERNET_SEC_CERT_ERRORS;
    }
}

// Every libcurl failure as an internet error code.
DWORD InternetErrorFor(CURLcode code, long verifyResult)
{
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT:
        return ERROR_INTERNET_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_RECV_ERROR:
        return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_PEER_FAILED_VERIFICATION:
        return CertificateError(verifyResult);
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
        return ERROR_INTERNET_SEC_CERT_ERRORS;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return ERROR_INTERNET_SECURE_CHANNEL_ERROR;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_UNRECOVERABLE_POLL:
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS:
        return ERROR_HTTP_REDIRECT_FAILED;
    default:  // out of memory, bad options, callbacks: failures of this layer itself
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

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

std::string Trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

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

// --- what every exchange of the process shares ---------------------------------------------

namespace {

// TLS sessions, so that a second exchange with a host resumes the first one's session,
// and the CA store, read once from libcurl's default locations rather than at every
// handshake (over OpenSSL, libcurl's TLS library here; over any other, each exchange
// keeps loading libcurl's own). Every full handshake verifies the server's chain and name
// against that store, and only a server that completed such a handshake can resume.
// Exchanges may run on any number of threads at once.
class SharedTls {
public:
    static SharedTls& Instance()
    {
        static SharedTls shared;
        return shared;
    }

    // Sets easy up to use what is shared; false when libcurl refuses.
    bool Attach(CURL* easy)
    {
        if (m_share != nullptr && curl_easy_setopt(easy, CURLOPT_SHARE, m_share) != CURLE_OK)
            return false;
        if (!m_openssl)
            return true;
        // Without a file or folder of its own, libcurl loads nothing: the store comes from here.
        return curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &SharedTls::OnSslContext) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }

    SharedTls(const SharedTls&) = delete;
    SharedTls& operator=(const SharedTls&) = delete;

private:
    SharedTls()
    {
        // The store is handed to libcurl's OpenSSL, so it must be the one built against here.
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        m_openssl = info != nullptr && info->ssl_version != nullptr &&
                    std::string_view(info->ssl_version)
                        .starts_with("OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".");
        m_share = curl_share_init();
        const bool shared =
            m_share != nullptr && curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &SharedTls::Lock) == CURLSHE_OK &&
            curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &SharedTls::Unlock) == CURLSHE_OK &&
            curl_share_setopt(m_share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
            curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!shared && m_share != nullptr) {
            curl_share_cleanup(m_share);  // every exchange starts afresh instead
            m_share = nullptr;
        }
    }

    ~SharedTls()
    {
        if (m_share != nullptr)
            curl_share_cleanup(m_share);
        X509_STORE_free(m_store);
    }

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<SharedTls*>(self)->m_locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }

    static void Unlock(CURL*, curl_lock_data data, void* self)
    {
        static_cast<SharedTls*>(self)->m_locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    static CURLcode OnSslContext(CURL* easy, void* sslContext, void* self)
    {
        X509_STORE* store = static_cast<SharedTls*>(self)->Store(easy);
        if (store == nullptr)
            return CURLE_SSL_CACERT_BADFILE;
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store);
        // A server that closes the connection without TLS's close_notify has ended its
        // reply there, as browsers take it and as libcurl over OpenSSL 3.0 did: many
        // servers close that way, and a reply without Content-Length ends at the close
        // as over plain HTTP/1.0. OpenSSL 3.2 and later call such a close an error, which
        // libcurl passes on; with this, every release reads it as the end. A reply cut
        // short of its Content-Length still fails.
        SSL_CTX_set_options(static_cast<SSL_CTX*>(sslContext), SSL_OP_IGNORE_UNEXPECTED_EOF);
        return CURLE_OK;
    }

    // The store, loaded at the first handshake; a failed load is tried again at the next.
    X509_STORE* Store(CURL* easy)
    {
        const std::lock_guard<std::mutex> hold(m_storeMutex);
        if (m_store == nullptr)
            m_store = LoadStore(easy);
        return m_store;
    }

    // libcurl's default CA file and folder, loaded as libcurl loads them: both must load,
    // trusted certificates are preferred when building the chain, and a trusted
    // intermediate may end it.
    static X509_STORE* LoadStore(CURL* easy)
    {
        char* file = nullptr;
        char* folder = nullptr;
        curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
        X509_STORE* store = X509_STORE_new();
        const bool loaded = store != nullptr && (file != nullptr || folder != nullptr) &&
                            (file == nullptr || X509_STORE_load_file(store, file) == 1) &&
                            (folder == nullptr || X509_STORE_load_path(store, folder) == 1) &&
                            X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
        if (!loaded) {
            X509_STORE_free(store);
            return nullptr;
        }
        return store;
    }

    bool m_openssl = false;
    CURLSH* m_share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
    std::mutex m_storeMutex;
    X509_STORE* m_store = nullptr;
};

// --- the transfer: one libcurl handle, driven step by step --------------------------------

// One request of an exchange: the first, or one a redirect leads to.
struct Hop {
    std::string url;
    std::string verb;
    bool withBody = false;
};

// The answer to the current hop.
struct HopAnswer {
    long status = 0;
    bool sawStatusLine = false;
    bool headDone = false;
    std::string location;
    std::string received;
    size_t readPos = 0;
    bool finished = false;
    CURLcode result = CURLE_OK;
    char errorText[CURL_ERROR_SIZE] = {};  // libcurl writes here while the hop runs
};

bool IsRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request that a redirect from hop with status to location leads to. Throws when
// it can't be followed: not to a web address, or from https down to plain http.
Hop NextHop(const Hop& hop, long status, const std::string& location)
{
    CURLU* next = curl_url();
    char* nextUrl = nullptr;
    char* scheme = nullptr;
    const bool resolved = next != nullptr && curl_url_set(next, CURLUPART_URL, hop.url.c_str(), 0) == CURLUE_OK &&
                          curl_url_set(next, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
                          curl_url_get(next, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                          curl_url_get(next, CURLUPART_URL, &nextUrl, 0) == CURLUE_OK;
    const std::string nextScheme = resolved ? scheme : "";
    Hop result = hop;
    if (resolved)
        result.url = nextUrl;
    curl_free(scheme);
    curl_free(nextUrl);
    curl_url_cleanup(next);

    if (nextScheme != "http" && nextScheme != "https")
        Fail(ERROR_HTTP_REDIRECT_FAILED, "unusable redirect to " + location);
    if (nextScheme == "http" && hop.url.starts_with("https:"))
        Fail(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR, "redirect to " + location);
    if ((status == 301 || status == 302 || status == 303) && hop.verb != "GET" && hop.verb != "HEAD") {
        result.verb = "GET";
        result.withBody = false;
    }
    return result;
}

}  // namespace

struct InternetTransfer {
    bool preconfigProxy = true;
    std::chrono::milliseconds totalLimit{};
    std::chrono::steady_clock::time_point deadline;  // of the exchange under way

    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    pxProxyFactory* proxies = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* proxyHeaderList = nullptr;  // for CONNECT
    bool attached = false;
    std::string requestBody;  // libcurl reads it while the transfer runs
    HopAnswer answer;

    InternetTransfer() = default;
    InternetTransfer(const InternetTransfer&) = delete;
    InternetTransfer& operator=(const InternetTransfer&) = delete;

    ~InternetTransfer()
    {
        Detach();
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        curl_slist_free_all(headerList);
        curl_slist_free_all(proxyHeaderList);
        if (proxies != nullptr)
            px_proxy_factory_free(proxies);
    }

    void Detach()
    {
        if (attached)
            curl_multi_remove_handle(multi, easy);
        attached = false;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self)
    {
        HopAnswer& answer = static_cast<InternetTransfer*>(self)->answer;
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            answer.sawStatusLine = true;
            answer.headDone = false;
            answer.location.clear();
            const auto space = line.find(' ');
            answer.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        } else if (line == "\r\n" || line == "\n") {
            if (answer.status < 100 || answer.status >= 200)
                answer.headDone = true;
        } else if (StartsWithNoCase(line, "location:")) {
            answer.location = Trim(line.substr(9));
        }
        return size * count;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* self)
    {
        HopAnswer& answer = static_cast<InternetTransfer*>(self)->answer;
        if (!answer.sawStatusLine)
            answer.headDone = true;  // an answer without head
        answer.received.append(data, size * count);
        return size * count;
    }

    // Runs the transfer until done() holds or it has finished.
    template <typename Done>
    void Pump(Done done)
    {
        while (!done() && !answer.finished) {
            int running = 0;
            CURLMcode code = curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    answer.finished = true;
                    answer.result = message->data.result;
                }
            }
            if (code == CURLM_OK && !done() && !answer.finished) {
                const auto untilCutOff = std::chrono::ceil<std::chrono::milliseconds>(CutOff() - std::chrono::steady_clock::now());
                if (untilCutOff.count() <= 0)
                    Fail(ERROR_INTERNET_TIMEOUT, "the exchange was cut off");
                code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(untilCutOff.count(), 1000)), nullptr);
            }
            if (code != CURLM_OK)
                Fail(ERROR_INTERNET_INTERNAL_ERROR, curl_multi_strerror(code));
        }
    }

    [[noreturn]] void FailWithResult()
    {
        long verifyResult = 0;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        Fail(InternetErrorFor(answer.result, verifyResult),
             answer.errorText[0] != '\0' ? answer.errorText : curl_easy_strerror(answer.result));
    }

    // The proxy for url as the user's configuration says: "" for none.
    std::string ProxyFor(const std::string& url)
    {
        if (!preconfigProxy)
            return {};
        std::string chosen;
        char** list = px_proxy_factory_get_proxies(proxies, url.c_str());
        for (char** entry = list; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string_view proxy(*entry);
            if (proxy.starts_with("direct://"))
                break;
            if (proxy.starts_with("http://") || proxy.starts_with("https://") || proxy.starts_with("socks4://") ||
                proxy.starts_with("socks4a://") || proxy.starts_with("socks5://") || proxy.starts_with("socks5h://")) {
                chosen = proxy;
                break;
            }
            if (proxy.starts_with("socks://")) {
                chosen = "socks5://" + std::string(proxy.substr(8));
                break;
            }
            // Any other kind this layer can't speak: the next entry decides.
        }
        px_proxy_factory_free_proxies(list);
        return chosen;
    }

    // Starts an exchange: its overall limit runs from here.
    void BeginExchange() { deadline = std::chrono::steady_clock::now() + totalLimit; }

    // Starts one hop of the exchange, with what is left of the exchange's limit.
    void Start(const Hop& hop, const std::vector<std::string>& headers)
    {
        Detach();
        answer = {};

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(deadline, CutOff()) -
                                                                               std::chrono::steady_clock::now());
        if (left.count() <= 0)
            Fail(ERROR_INTERNET_TIMEOUT, "the exchange took longer than its limit");

        curl_slist_free_all(headerList);
        headerList = nullptr;
        // libcurl's own Accept, Expect and Proxy-Connection are not ours to send.
        for (const std::string& line : {std::string("Accept:"), std::string("Expect:"), std::string("Proxy-Connection:")})
            headerList = curl_slist_append(headerList, line.c_str());
        for (const std::string& line : headers)
            if (hop.withBody || !StartsWithNoCase(line, "content-type:"))
                headerList = curl_slist_append(headerList, line.c_str());

        const std::string proxy = ProxyFor(hop.url);
        const std::string& verb = hop.verb;
        const bool ok =
            curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb == "GET" || verb == "POST" ? nullptr : verb.c_str()) == CURLE_OK &&
            (!hop.withBody ? curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK
                           : curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
                                 curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                                  static_cast<curl_off_t>(requestBody.size())) == CURLE_OK &&
                                 curl_easy_setopt(easy, CURLOPT_POSTFIELDS, requestBody.data()) == CURLE_OK);
        if (!ok)
            Fail(ERROR_INTERNET_INTERNAL_ERROR, "the request could not be set up");
        const CURLMcode added = curl_multi_add_handle(multi, easy);
        if (added != CURLM_OK)
            Fail(ERROR_INTERNET_INTERNAL_ERROR, curl_multi_strerror(added));
        attached = true;
    }

    // Runs the current hop until its answer's head has arrived.
    void AwaitHead()
    {
        Pump([&] { return answer.headDone; });
        if (!answer.headDone) {
            if (answer.result != CURLE_OK)
                FailWithResult();
            answer.headDone = true;  // finished without a byte of answer head
        }
    }
};

void CutOffInternetExchangesAt(std::chrono::steady_clock::time_point at)
{
    g_cutOff = at.time_since_epoch().count();
}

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
        SharedTls::Instance().Attach(easy);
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
    m_connections.push_back(
        std::unique_ptr<CHttpConnection>(new CHttpConnection(*this, server, port, secure)));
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
    const DWORD urlError = host.empty()              ? ERROR_INTERNET_INVALID_URL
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
