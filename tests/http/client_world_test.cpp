// The HTTP client against real servers in the private test world (run-in-world):
// the bytes on the wire, the result codes, redirects, failures, the proxy.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/last_error.h"
#include "platform/internet/internet_session.h"
#include "platform/internet/shared_tls.h"
#include "reporting/http_wrapper.h"
#include "tests/world/world_client.h"

namespace {

constexpr DWORD kUntouched = 4242;
const std::string kBody = "a=1+2&b=%e9";

std::string HostFromEnvironment(const char* variable)
{
    const char* host = std::getenv(variable);
    if (host == nullptr || *host == '\0')
        throw std::runtime_error(std::string(variable) + " is not set: run inside tests/world/run-in-world");
    return host;
}

std::string WebHost()
{
    return HostFromEnvironment("HALVORN_WEB_HOST");
}

// One character per byte (Latin-1).
WString Wide(const std::string& text)
{
    WString wide;
    for (unsigned char c : text)
        wide.push_back(c);
    return wide;
}

std::string Bytes(const WString& text)
{
    std::string out;
    for (char16_t c : text)
        out.push_back(static_cast<char>(c));
    return out;
}

std::string PostHead(const std::string& target, const std::string& host, size_t length)
{
    return "POST " + target + " HTTP/1.0\r\nHost: " + host +
           "\r\nUser-Agent: QuarrinHalvorn\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

struct Outcome {
    int result;
    WString reply;
    DWORD lastError;
};

// One Post of the fields a="1 2" and b="é", as every caller does it.
Outcome PostForm(const std::string& url, WString reply = u"keep")
{
    SetLastError(kUntouched);
    CHttpWrapper client;
    client.AddFormField(u"a", u"1 2");
    client.AddFormField(u"b", u"\u00e9");
    const int result = client.Post(Wide(url), reply);
    return {result, reply, GetLastError()};
}

class ClientInWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "no_proxy"})
            unsetenv(name);
        world::Reset();
    }
    void TearDown() override
    {
        unsetenv("http_proxy");
        unsetenv("https_proxy");
    }
};

TEST_F(ClientInWorld, SendsExactlyTheRequestLineFourHeadersAndTheBody)
{
    const std::string host = WebHost();
    const struct {
        std::string url;
        std::string target;
        int port;
    } cases[] = {
        {"https://" + host + "/data/regwiz/halvorn.php", "/data/regwiz/halvorn.php", 443},
        {"https://" + host + "/a/b?x=1&y=/z", "/a/b?x=1&y=/z", 443},
        {"http://" + host, "/", 80},
        {host + "/x", "/x", 80},
        {"https://" + host + "//x/../y", "//x/../y", 443},
        {"https://" + host + "/a b/\xe9#f", "/a%20b/%C3%A9%23f", 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        world::Reset();
        const Outcome outcome = PostForm(c.url);
        EXPECT_EQ(outcome.result, 404);  // unscripted
        const auto requests = world::Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].raw, PostHead(c.target, host, kBody.size()) + kBody);
        EXPECT_EQ(requests[0].port, c.port);
        EXPECT_EQ(requests[0].tls, c.port == 443);
        EXPECT_EQ(requests[0].sni, c.port == 443 ? host : "");
    }
}

TEST_F(ClientInWorld, ResultsFromTheAnswer)
{
    const std::string host = WebHost();
    const struct {
        const char* name;
        std::string answer;
        int result;
        WString reply;
    } cases[] = {
        {"200 with a body", R"({"status": 200, "body": "hello"})", 0, u"hello"},
        {"200 empty", R"({"status": 200})", 0, u""},
        {"200 one character per byte", R"({"body_b64": "AP9hgA=="})", 0,
         WString(u"\0\xff"
                 u"a\x80",
                 4)},
        {"200 without length, ended by close", R"({"body": "to the end", "content_length": false})", 0, u"to the end"},
        {"204", R"({"status": 204})", 204, u"keep"},
        {"404 with a body", R"({"status": 404, "body": "gone"})", 404, u"keep"},
        {"500", R"({"status": 500, "body": "oops"})", 500, u"keep"},
        {"redirect to 200", R"({"redirect": "/final"})", 0, u"final page"},
        {"redirect to 404", R"({"redirect": "/missing"})", 404, u"keep"},
        {"an answer without status line", R"({"raw": "garbage"})", 2, u"keep"},
    };
    world::Script(host, "/final", R"([{"body": "final page"}])");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world::Script(host, "/r", "[" + c.answer + "]");
        const Outcome outcome = PostForm("https://" + host + "/r");
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.reply, c.reply);
        EXPECT_EQ(outcome.lastError, kUntouched);
    }
}

// A TLS reply ends where the server closes, with close_notify or without it (a bare
// close, which many servers make), as browsers take it and whatever the TLS library's
// release; a reply short of its Content-Length fails, as over plain HTTP. The session
// is kept for the host's next exchange however the reply ended.
TEST_F(ClientInWorld, TlsReplyEndsAtTheCloseWithOrWithoutCloseNotify)
{
    // A host of its own for each case: the first exchange with it is the only one whose
    // session the next can resume.
    std::vector<std::string> hosts;
    std::stringstream names(HostFromEnvironment("HALVORN_TEST_FRESH_HOSTS"));
    for (std::string name; std::getline(names, name, ',');)
        hosts.push_back(name);
    const std::string shortOfItsLength = R"("raw": "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123")";
    const struct {
        const char* name;
        std::string answer;
        DWORD error;  // thrown while the body is read; 0 for none
        WString reply;
        bool nextResumed;  // whether the host's next exchange resumed the session
    } cases[] = {
        {"close_notify, Content-Length", R"({"body": "0123456789"})", 0, u"0123456789", true},
        {"close_notify, no length", R"({"body": "0123456789", "content_length": false})", 0, u"0123456789", true},
        {"bare close, Content-Length", R"({"body": "0123456789", "bare_close": true})", 0, u"0123456789", true},
        {"bare close, no length", R"({"body": "0123456789", "content_length": false, "bare_close": true})", 0,
         u"0123456789", true},
        {"close_notify, short of its Content-Length", "{" + shortOfItsLength + "}", 12030, u"0123", true},
        {"bare close, short of its Content-Length", "{" + shortOfItsLength + R"(, "bare_close": true})", 12030, u"0123",
         true},
    };
    ASSERT_GE(hosts.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const std::string& host = hosts[i];
        SCOPED_TRACE(c.name);
        world::Reset();
        world::Script(host, "/end", "[" + c.answer + "]");
        world::Script(host, "/next", R"([{"body": "ok"}])");
        CHttpWrapper client;
        client.AddFormField(u"a", u"1");
        WString reply = u"keep";
        DWORD error = 0;
        try {
            EXPECT_EQ(client.Post(Wide("https://" + host + "/end"), reply), 0);
        } catch (const CInternetException& thrown) {
            error = thrown.m_dwError;
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(PostForm("https://" + host + "/next").result, 0);
        const auto requests = world::Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_FALSE(requests[0].tlsResumed);
        EXPECT_EQ(requests[1].tlsResumed, c.nextResumed);
    }
}

TEST_F(ClientInWorld, RedirectsChangeThePostAsABrowserDoes)
{
    const std::string host = WebHost();
    const std::string get = "GET /final HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: QuarrinHalvorn\r\n\r\n";
    const std::string post = PostHead("/final", host, kBody.size()) + kBody;
    const struct {
        int status;
        std::string second;
    } cases[] = {{301, get}, {302, get}, {303, get}, {307, post}, {308, post}};
    world::Script(host, "/final", R"([{"body": "here"}])");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        world::Reset();
        world::Script(host, "/final", R"([{"body": "here"}])");
        world::Script(host, "/moved", R"([{"status": )" + std::to_string(c.status) + R"(, "redirect": "/final"}])");
        const Outcome outcome = PostForm("https://" + host + "/moved");
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.reply, u"here");
        const auto requests = world::Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].raw, PostHead("/moved", host, kBody.size()) + kBody);
        EXPECT_EQ(requests[1].raw, c.second);
    }
}

TEST_F(ClientInWorld, RedirectLoopFailsAfterTenRedirects)
{
    const std::string host = WebHost();
    world::Script(host, "/loop", R"([{"redirect": "https://)" + host + R"(/loop"}])");
    const Outcome outcome = PostForm("https://" + host + "/loop");
    EXPECT_EQ(outcome.result, 12156);
    EXPECT_EQ(outcome.lastError, 12156u);
    EXPECT_EQ(Bytes(outcome.reply).rfind("The redirection failed", 0), 0u) << Bytes(outcome.reply);
    EXPECT_EQ(world::Requests().size(), 11u);
}

TEST_F(ClientInWorld, FailuresGiveTheErrorCodeAndItsDescription)
{
    const std::string host = WebHost();
    const struct {
        std::string url;
        int code;
    } cases[] = {
        {"https://nohost.quarrin.example/x", 12007},
        {"http://refused.quarrin.example/x", 12029},
        {"https://untrusted.quarrin.example/x", 12045},
        {"https://expired.quarrin.example/x", 12037},
        {"https://wrongname.quarrin.example/x", 12038},
        // The host text is handed on whole: no port, user or scheme is read out of it.
        {"https://" + host + ":443/x", 12007},
        {"http://" + host + ":80/x", 12007},
        {"https://user@" + host + "/x", 12007},
        {"HTTPS://" + host + "/x", 12007},
        {"https://" + host + "?x/y", 12007},
        {"https://" + host + " /x", 12007},
        {"https:///x", 12005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const Outcome outcome = PostForm(c.url);
        EXPECT_EQ(outcome.result, c.code);
        EXPECT_EQ(outcome.lastError, static_cast<DWORD>(c.code));
        EXPECT_EQ(Utf8FromWide(outcome.reply).rfind(InternetErrorDescription(c.code), 0), 0u)
            << Utf8FromWide(outcome.reply);
        EXPECT_LE(outcome.reply.size(), 1022u);
    }
    EXPECT_EQ(world::Requests().size(), 0u);
}

TEST_F(ClientInWorld, ResetInTheMiddleOfTheBodyThrowsWithWhatWasRead)
{
    const std::string host = WebHost();
    world::Script(host, "/cut", R"([{"body": "0123456789", "reset_after": 4}])");
    SetLastError(kUntouched);
    CHttpWrapper client;
    client.AddFormField(u"a", u"1");
    WString reply = u"keep";
    try {
        client.Post(Wide("https://" + host + "/cut"), reply);
        FAIL() << "no exception";
    } catch (const CInternetException& error) {
        EXPECT_EQ(error.m_dwError, 12031u);
        EXPECT_EQ(GetLastError(), 12031u);
    }
    EXPECT_EQ(reply, u"0123");
}

TEST_F(ClientInWorld, ReplyIsKeptUpToItsCapAndNotReadBeyond)
{
    const std::string host = WebHost();
    const std::string pattern = "0123456789abcdef";
    const size_t patterns = kMaxReplyChars / pattern.size();
    // Exactly the cap arrives whole. Past it the server stalls: a client that read on
    // would wait for the stall limit and fail instead of answering at once.
    world::Script(host, "/cap", R"([{"body": ")" + pattern + R"(", "repeat": )" + std::to_string(patterns) + "}]");
    world::Script(host, "/beyond",
                  R"([{"body": ")" + pattern + R"(", "repeat": )" + std::to_string(patterns * 64) +
                      R"(, "stall_after": )" + std::to_string(kMaxReplyChars + 1) + "}]");
    for (const char* path : {"/cap", "/beyond"}) {
        SCOPED_TRACE(path);
        const Outcome outcome = PostForm("https://" + host + path);
        ASSERT_EQ(outcome.result, 0);
        ASSERT_EQ(outcome.reply.size(), kMaxReplyChars);
        size_t wrong = 0;
        for (size_t i = 0; i < outcome.reply.size(); ++i)
            wrong += outcome.reply[i] != static_cast<char16_t>(pattern[i % pattern.size()]);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(ClientInWorld, RedirectFromHttpsToPlainHttpIsRefused)
{
    const std::string host = WebHost();
    const struct {
        int status;
        std::string location;
    } cases[] = {
        {301, "http://" + host + "/final"},
        {307, "http://" + host + "/final"},
        {308, "HTTP://" + host + ":80/final"},
        {302, "http://" + host + ":443/final"},  // plain http, whatever the port
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        world::Reset();
        world::Script(host, "/final", R"([{"body": "in clear"}])");
        world::Script(host, "/moved",
                      R"([{"status": )" + std::to_string(c.status) + R"(, "redirect": )" + world::Quote(c.location) +
                          "}]");
        const Outcome outcome = PostForm("https://" + host + "/moved");
        EXPECT_EQ(outcome.result, 12040);
        EXPECT_EQ(outcome.lastError, 12040u);
        EXPECT_EQ(Utf8FromWide(outcome.reply).rfind(InternetErrorDescription(12040), 0), 0u)
            << Utf8FromWide(outcome.reply);
        const auto requests = world::Requests();
        ASSERT_EQ(requests.size(), 1u);  // nothing went out in clear
        EXPECT_EQ(requests[0].path, "/moved");
        EXPECT_TRUE(requests[0].tls);
    }
}

TEST_F(ClientInWorld, StalledServerTimesOut)
{
    const std::string host = WebHost();
    world::Script(host, "/silent", R"([{"stall": true}])");
    world::Script(host, "/halfway", R"([{"body": "abcdef", "stall_after": 3}])");
    const InternetTimeouts shortened{std::chrono::seconds(2), std::chrono::seconds(2)};

    {  // no answer at all: the request fails
        SetLastError(kUntouched);
        CInternetSession session(u"QuarrinHalvorn", 1, INTERNET_OPEN_TYPE_PRECONFIG, shortened);
        CHttpFile* file = session.GetHttpConnection(Wide(host), INTERNET_FLAG_SECURE)
                              ->OpenRequest(u"POST", u"/silent", 1, INTERNET_FLAG_SECURE);
        try {
            file->SendRequest(u"Content-Type: application/x-www-form-urlencoded", "a=1", 3);
            FAIL() << "no exception";
        } catch (const CInternetException& error) {
            EXPECT_EQ(error.m_dwError, 12002u);
            EXPECT_EQ(GetLastError(), 12002u);
        }
    }
    {  // the body stops: reading fails after what arrived
        SetLastError(kUntouched);
        CInternetSession session(u"QuarrinHalvorn", 1, INTERNET_OPEN_TYPE_PRECONFIG, shortened);
        CHttpFile* file = session.GetHttpConnection(Wide(host), INTERNET_FLAG_SECURE)
                              ->OpenRequest(u"POST", u"/halfway", 1, INTERNET_FLAG_SECURE);
        ASSERT_TRUE(file->SendRequest(u"", "a=1", 3));
        DWORD status = 0;
        ASSERT_TRUE(file->QueryInfoStatusCode(status));
        EXPECT_EQ(status, 200u);
        std::string read;
        char byte;
        try {
            while (file->Read(&byte, 1) == 1)
                read.push_back(byte);
            FAIL() << "no exception";
        } catch (const CInternetException& error) {
            EXPECT_EQ(error.m_dwError, 12002u);
            EXPECT_EQ(GetLastError(), 12002u);
        }
        EXPECT_EQ(read, "abc");
    }
}

TEST_F(ClientInWorld, ExchangeEndsAtItsOverallLimitHoweverSteadyTheTrickle)
{
    const std::string host = WebHost();
    // Five bytes a second keep the stall limit quiet; only the overall limit ends these.
    world::Script(host, "/slow-head", R"([{"body": "abc", "trickle_ms": 200}])");
    world::Script(host, "/slow-body", R"([{"body": "x", "repeat": 1000, "trickle_ms": 200, "trickle_after": 3}])");
    // Each hop takes two seconds, within the limit; together they are not.
    world::Script(host, "/hop1", R"([{"status": 307, "redirect": "/hop2", "delay_ms": 2000}])");
    world::Script(host, "/hop2", R"([{"status": 307, "redirect": "/final", "delay_ms": 2000}])");
    world::Script(host, "/final", R"([{"body": "too late"}])");
    const InternetTimeouts limits{std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(3)};

    for (const char* path : {"/slow-head", "/slow-body", "/hop1"}) {
        SCOPED_TRACE(path);
        SetLastError(kUntouched);
        CInternetSession session(u"QuarrinHalvorn", 1, INTERNET_OPEN_TYPE_PRECONFIG, limits);
        CHttpFile* file = session.GetHttpConnection(Wide(host), INTERNET_FLAG_SECURE)
                              ->OpenRequest(u"POST", Wide(path), 1, INTERNET_FLAG_SECURE);
        const auto started = std::chrono::steady_clock::now();
        std::string read;
        try {
            file->SendRequest(u"", "a=1", 3);
            char block[64];
            for (unsigned count; (count = file->Read(block, sizeof block)) != 0;)
                read.append(block, count);
            FAIL() << "no exception";
        } catch (const CInternetException& error) {
            EXPECT_EQ(error.m_dwError, 12002u);
            EXPECT_EQ(GetLastError(), 12002u);
        }
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, std::chrono::milliseconds(2900));
        EXPECT_LT(took, std::chrono::seconds(25)) << "the stall limit ended it, not the overall one";
        if (std::string(path) == "/slow-body") {
            EXPECT_GT(read.size(), 3u);  // the body was on its way
        }
    }
}

TEST_F(ClientInWorld, ProxyFromTheEnvironmentCarriesThePost)
{
    const std::string host = WebHost();
    world::Script(host, "/via", R"([{"body": "proxied"}])");

    // https: a tunnel through the proxy; the server sees the client's own bytes.
    setenv("https_proxy", world::ProxyAddress().c_str(), 1);
    size_t logged = world::ProxyLog().size();
    Outcome outcome = PostForm("https://" + host + "/via");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.reply, u"proxied");
    auto requests = world::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, PostHead("/via", host, kBody.size()) + kBody);
    EXPECT_NE(world::ProxyLog().find("CONNECT " + host + ":443 HTTP/1.1", logged), std::string::npos);

    // http: the proxy forwards the request; each redirect hop asks the configuration
    // afresh, so the hop to https goes through the tunnel again.
    world::Reset();
    world::Script(host, "/via", R"([{"body": "proxied"}])");
    world::Script(host, "/plain", R"([{"status": 307, "redirect": "https://)" + host + R"(/via"}])");
    setenv("http_proxy", world::ProxyAddress().c_str(), 1);
    logged = world::ProxyLog().size();
    outcome = PostForm("http://" + host + "/plain");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.reply, u"proxied");
    requests = world::Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/plain");
    EXPECT_EQ(requests[0].body, kBody);
    EXPECT_EQ(requests[1].raw, PostHead("/via", host, kBody.size()) + kBody);
    const std::string log = world::ProxyLog().substr(logged);
    EXPECT_NE(log.find("POST http://" + host + "/plain HTTP/1.0"), std::string::npos) << log;
    EXPECT_NE(log.find("CONNECT " + host + ":443 HTTP/1.1"), std::string::npos) << log;

    // What the proxy itself receives (the web server standing in for it): the request in
    // absolute form with nothing added.
    world::Reset();
    setenv("http_proxy", "http://127.0.0.1:80", 1);
    EXPECT_EQ(PostForm("http://" + host + "/p").result, 404);
    requests = world::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, PostHead("http://" + host + "/p", host, kBody.size()) + kBody);
    world::Reset();
    setenv("https_proxy", "http://127.0.0.1:80", 1);
    EXPECT_NE(PostForm("https://" + host + "/p").result, 0);  // the stand-in refuses the tunnel
    requests = world::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw,
              "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\nUser-Agent: QuarrinHalvorn\r\n\r\n");

    // Without proxy variables the client goes direct.
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    logged = world::ProxyLog().size();
    EXPECT_EQ(PostForm("https://" + host + "/p").result, 404);
    EXPECT_EQ(world::Requests().size(), 2u);
    EXPECT_EQ(world::ProxyLog().size(), logged);
}

// The clients of one process share TLS sessions and the CA store: a later exchange with a
// host resumes the earlier one's session, and every handshake is still verified, also for
// a server that answers under a name already met.
TEST_F(ClientInWorld, LaterExchangesResumeTheTlsSessionAndStillVerify)
{
    const std::string host = HostFromEnvironment("HALVORN_TRUSTED_HOST");  // no other test here uses it
    const struct {
        std::string host;
        const char* address;  // where the name leads, when not where the world put it
        int result;
        std::optional<bool> resumed;  // whether the server saw a resumed session, where checked
    } steps[] = {
        {host, nullptr, 0, false},
        {host, nullptr, 0, true},
        {"untrusted.quarrin.example", nullptr, 12045, {}},
        {"untrusted.quarrin.example", nullptr, 12045, {}},
        {"expired.quarrin.example", nullptr, 12037, {}},
        {"expired.quarrin.example", nullptr, 12037, {}},
        {"wrongname.quarrin.example", nullptr, 12038, {}},
        {"wrongname.quarrin.example", nullptr, 12038, {}},
        {host, "127.0.0.3", 12045, {}},  // the impostor, under the name just resumed
        {host, nullptr, 0, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.host + (step.address != nullptr ? std::string(" at ") + step.address : std::string()));
        world::Reset();
        world::Script("*", "/s", R"([{"body": "ok"}])");
        if (step.address != nullptr)
            world::MapHost(step.host, step.address);
        const Outcome outcome = PostForm("https://" + step.host + "/s");
        EXPECT_EQ(outcome.result, step.result);
        const auto requests = world::Requests();
        EXPECT_EQ(requests.size(), step.result == 0 ? 1u : 0u);
        if (step.resumed) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].tlsResumed, *step.resumed);
        }
    }
}

TEST_F(ClientInWorld, ClientsOnSeveralThreadsAtOnce)
{
    const std::string host = WebHost();
    world::Script(host, "/t", R"([{"body": "ok", "delay_ms": 50}])");
    constexpr int kThreads = 4;
    constexpr int kEach = 3;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    const Outcome outcome = PostForm("https://" + host + "/t");
                    failures += outcome.result != 0 || outcome.reply != u"ok";
                }
            });
    }
    EXPECT_EQ(failures, 0);
    const auto requests = world::Requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& request : requests)
        EXPECT_EQ(request.raw, PostHead("/t", host, kBody.size()) + kBody);
}

}  // namespace

// --- the CA store, read only as far as a chain needs it ---

namespace {

std::string WorldFile(const std::string& name)
{
    return HostFromEnvironment("HALVORN_WORLD_DIR") + "/certs/" + name;
}

// The certificate's verification against store: X509_V_OK or the error.
int VerifyWith(X509_STORE* store, const std::string& pem)
{
    BIO* file = BIO_new_file(pem.c_str(), "r");
    X509* certificate = file ? PEM_read_bio_X509(file, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(file);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    int error = -1;
    if (certificate && context && X509_STORE_CTX_init(context, store, certificate, nullptr) == 1)
        error = X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
    X509_STORE_CTX_free(context);
    X509_free(certificate);
    return error;
}

struct StoreCase {
    const char* name;
    bool file;    // the world's CA in the file
    bool folder;  // the system's hashed folder (with the world's CA), or an empty one
};

}  // namespace

TEST(CaStoreInWorld, VerifiesAsStrictlyFromTheFolderAsFromTheFileItReadsOnlyWhenAsked)
{
    char empty[] = "/tmp/halvorn-empty-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    const std::string ca = HostFromEnvironment("HALVORN_WORLD_CA");
    for (const StoreCase& c :
         {StoreCase{"file only", true, false}, StoreCase{"folder only", false, true}, StoreCase{"both", true, true}}) {
        X509_STORE* store =
            internet_detail::LoadCaStore(c.file ? ca.c_str() : nullptr, c.folder ? "/etc/ssl/certs" : empty);
        ASSERT_NE(store, nullptr) << c.name;
        EXPECT_EQ(VerifyWith(store, WorldFile("good.pem")), X509_V_OK) << c.name;
        EXPECT_EQ(VerifyWith(store, WorldFile("expired.pem")), X509_V_ERR_CERT_HAS_EXPIRED) << c.name;
        EXPECT_EQ(VerifyWith(store, WorldFile("untrusted.pem")), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
            << c.name;
        X509_STORE_free(store);
    }
    // Neither has the world's CA: nothing of it is trusted.
    X509_STORE* store = internet_detail::LoadCaStore(nullptr, empty);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(VerifyWith(store, WorldFile("good.pem")), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    X509_STORE_free(store);
    // A file that cannot be read, or nothing at all, makes no store.
    EXPECT_EQ(internet_detail::LoadCaStore((std::string(empty) + "/missing.pem").c_str(), nullptr), nullptr);
    EXPECT_EQ(internet_detail::LoadCaStore(nullptr, nullptr), nullptr);
    rmdir(empty);
}
