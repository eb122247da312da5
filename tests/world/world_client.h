#pragma once
// Client of the test world's control API for GoogleTest tests that run inside
// tests/world/run-in-world (link halvorn_test_world). Header-only, libcurl.
//
//   world::Reset();
//   world::Script(std::getenv("HALVORN_WEB_HOST"), "/page", R"([{"status": 200, "body": "ok"}])");
//   ... run the code under test ...
//   auto requests = world::WaitForRequests(1);
//   EXPECT_EQ(requests[0].raw, "POST /page HTTP/1.0\r\n...");

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace world {

struct Request {
    std::string host;  // Host header without port, else the SNI
    int port = 0;
    bool tls = false;
    bool tlsResumed = false;  // the client resumed an earlier TLS session
    std::string sni;
    std::string method;
    std::string path;  // the request target as sent
    bool complete = false;
    std::string raw;  // every byte as received: request line, headers, body
    std::string body;
};

inline std::string ControlAddress()
{
    const char* address = std::getenv("HALVORN_WORLD_CONTROL");
    return address != nullptr && *address != '\0' ? address : "http://127.0.0.1:81";
}

// One exchange with the control API; throws when it does not answer 200.
inline std::string Control(const std::string& method, const std::string& path, const std::string& body = {})
{
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        throw std::runtime_error("world: curl_easy_init failed");
    std::string reply;
    const std::string url = ControlAddress() + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the control API is never proxied
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK || status != 200)
        throw std::runtime_error("world: " + method + " " + path + " failed: " + curl_easy_strerror(result) +
                                 ", status " + std::to_string(status) + ", " + reply);
    return reply;
}

// A JSON string literal of text, for building scripts.
inline std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Scripts the answers for (host, path): responses is a JSON array of answers, one per
// request, the last one repeating (formats in README.md).
inline void Script(const std::string& host, const std::string& path, const std::string& responses)
{
    Control("POST", "/script",
            "{\"host\":" + Quote(host) + ",\"path\":" + Quote(path) + ",\"responses\":" + responses + "}");
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Resolves name to address (in place of any earlier entry for it) until Reset().
inline void MapHost(const std::string& name, const std::string& address)
{
    Control("POST", "/map-host", "{\"name\":" + Quote(name) + ",\"address\":" + Quote(address) + "}");
}

// Forgets scripts and requests, and puts the hosts file back as it was at the start.
inline void Reset()
{
    Control("POST", "/reset");
}

inline std::vector<Request> Requests()
{
    const int count = std::stoi(Control("GET", "/requests/count"));
    std::vector<Request> requests;
    for (int i = 0; i < count; ++i) {
        const std::string prefix = "/requests/" + std::to_string(i);
        Request request;
        std::istringstream meta(Control("GET", prefix + "/meta"));
        for (std::string line; std::getline(meta, line);) {
            const auto colon = line.find(": ");
            const std::string key = line.substr(0, colon);
            const std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 2);
            if (key == "host")
                request.host = value;
            else if (key == "port")
                request.port = std::stoi(value);
            else if (key == "tls")
                request.tls = value == "1";
            else if (key == "tls_resumed")
                request.tlsResumed = value == "1";
            else if (key == "sni")
                request.sni = value;
            else if (key == "method")
                request.method = value;
            else if (key == "path")
                request.path = value;
            else if (key == "complete")
                request.complete = value == "1";
        }
        request.raw = Control("GET", prefix + "/raw");
        request.body = Control("GET", prefix + "/body");
        requests.push_back(std::move(request));
    }
    return requests;
}

// The requests once there are at least count of them, or what there is after the timeout.
inline std::vector<Request> WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto requests = Requests();
        if (requests.size() >= count || std::chrono::steady_clock::now() >= deadline)
            return requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// What tinyproxy has logged so far.
inline std::string ProxyLog()
{
    const char* path = std::getenv("HALVORN_WORLD_PROXY_LOG");
    if (path == nullptr)
        throw std::runtime_error("world: HALVORN_WORLD_PROXY_LOG is not set (not inside run-in-world?)");
    return ReadFile(path);
}

// The address of the world's tinyproxy, for the proxy environment variables.
inline std::string ProxyAddress()
{
    const char* address = std::getenv("HALVORN_WORLD_PROXY");
    return address != nullptr ? address : "http://127.0.0.1:3128";
}

}  // namespace world
