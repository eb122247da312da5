#pragma once
// Inside the HTTP layer: the transfer, one libcurl handle driven step by step through
// the hops of one exchange after another.

#include <curl/curl.h>
#include <proxy.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace internet_detail {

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

// Whether status sends the client elsewhere.
bool IsRedirect(long status);

// The request that a redirect from hop with status to location leads to. Throws when
// it can't be followed: not to a web address, or from https down to plain http.
Hop NextHop(const Hop& hop, long status, const std::string& location);

}  // namespace internet_detail

struct InternetTransfer {
    using Hop = internet_detail::Hop;
    using HopAnswer = internet_detail::HopAnswer;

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
    ~InternetTransfer();

    // Takes the handle out of the current hop, if it is in one.
    void Detach();

    // libcurl's callbacks for the answer's head lines and its body; self is the transfer.
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);

    // Runs the transfer until done() holds or it has finished.
    void Pump(const std::function<bool()>& done);

    // Throws the hop's libcurl failure as an internet error.
    [[noreturn]] void FailWithResult();

    // The proxy for url as the user's configuration says: "" for none.
    std::string ProxyFor(const std::string& url);

    // Starts an exchange: its overall limit runs from here.
    void BeginExchange();

    // Starts one hop of the exchange, with what is left of the exchange's limit.
    void Start(const Hop& hop, const std::vector<std::string>& headers);

    // Runs the current hop until its answer's head has arrived.
    void AwaitHead();
};
