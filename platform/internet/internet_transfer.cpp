#include "platform/internet/internet_transfer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/core/ascii_text.h"
#include "platform/internet/internet_error.h"

using internet_detail::Fail;
using internet_detail::InternetErrorFor;

namespace {

// CutOffInternetExchangesAt's time, on the steady clock; none until it is called.
std::atomic<std::chrono::steady_clock::rep> g_cutOff{
    std::chrono::steady_clock::time_point::max().time_since_epoch().count()};

std::chrono::steady_clock::time_point CutOff()
{
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_cutOff.load()));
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

bool internet_detail::IsRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

internet_detail::Hop internet_detail::NextHop(const Hop& hop, long status, const std::string& location)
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

// --- the transfer: one libcurl handle, driven step by step --------------------------------

InternetTransfer::~InternetTransfer()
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

void InternetTransfer::Detach()
{
    if (attached)
        curl_multi_remove_handle(multi, easy);
    attached = false;
}

size_t InternetTransfer::OnHeader(char* data, size_t size, size_t count, void* self)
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

size_t InternetTransfer::OnBody(char* data, size_t size, size_t count, void* self)
{
    HopAnswer& answer = static_cast<InternetTransfer*>(self)->answer;
    if (!answer.sawStatusLine)
        answer.headDone = true;  // an answer without head
    answer.received.append(data, size * count);
    return size * count;
}

void InternetTransfer::Pump(const std::function<bool()>& done)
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
            const auto untilCutOff =
                std::chrono::ceil<std::chrono::milliseconds>(CutOff() - std::chrono::steady_clock::now());
            if (untilCutOff.count() <= 0)
                Fail(ERROR_INTERNET_TIMEOUT, "the exchange was cut off");
            code = curl_multi_poll(multi, nullptr, 0,
                                   static_cast<int>(std::min<std::int64_t>(untilCutOff.count(), 1000)), nullptr);
        }
        if (code != CURLM_OK)
            Fail(ERROR_INTERNET_INTERNAL_ERROR, curl_multi_strerror(code));
    }
}

void InternetTransfer::FailWithResult()
{
    long verifyResult = 0;
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    Fail(InternetErrorFor(answer.result, verifyResult),
         answer.errorText[0] != '\0' ? answer.errorText : curl_easy_strerror(answer.result));
}

std::string InternetTransfer::ProxyFor(const std::string& url)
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

void InternetTransfer::BeginExchange()
{
    deadline = std::chrono::steady_clock::now() + totalLimit;
}

void InternetTransfer::Start(const Hop& hop, const std::vector<std::string>& headers)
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
    const bool ok = curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str()) == CURLE_OK &&
                    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
                    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList) == CURLE_OK &&
                    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())) == CURLE_OK &&
                    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                                     verb == "GET" || verb == "POST" ? nullptr : verb.c_str()) == CURLE_OK &&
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

void InternetTransfer::AwaitHead()
{
    Pump([&] { return answer.headDone; });
    if (!answer.headDone) {
        if (answer.result != CURLE_OK)
            FailWithResult();
        answer.headDone = true;  // finished without a byte of answer head
    }
}

void CutOffInternetExchangesAt(std::chrono::steady_clock::time_point at)
{
    g_cutOff = at.time_since_epoch().count();
}
