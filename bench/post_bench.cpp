// Times the program's HTTP client for one exchange at a time, as a report does it:
// construct, add the one form field, post, destroy.
//
//   post_bench [--check CHECK_URL] URL JSON [COUNT]
//
// Prints one line per exchange: the result of Post, the seconds it all took and the
// number of characters of the reply. libcurl's global set-up is done before the first
// exchange. With --check, the campaign page's check (the three form fields) is posted to
// CHECK_URL first, untimed, as the program has done it by the time it reports.

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "reporting/http_wrapper.h"

namespace {

int PostForm(const WString& url, std::initializer_list<std::pair<const char16_t*, WString>> fields, WString& reply)
{
    try {
        CHttpWrapper client;
        for (const auto& [name, value] : fields)
            client.AddFormField(name, value);
        return client.Post(url, reply);
    } catch (const CInternetException& error) {
        std::fprintf(stderr, "post_bench: %s\n", error.what());
        return -1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const char* checkUrl = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--check") == 0) {
        checkUrl = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: post_bench [--check CHECK_URL] URL JSON [COUNT]\n");
        return 2;
    }
    const WString url = WideFromUtf8(argv[1]);
    const WString json = WideFromUtf8(argv[2]);
    const int count = argc == 4 ? std::atoi(argv[3]) : 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    if (checkUrl != nullptr) {
        WString reply;
        const int result = PostForm(WideFromUtf8(checkUrl),
                                    {{u"machine_guid", u"8d2f4c1e-5b7a-4e0f-9c3d-2a6b1e7f9a04"},
                                     {u"ad_campaign_id", u"spring-2027"},
                                     {u"language", u"en"}},
                                    reply);
        if (result != 0) {
            std::fprintf(stderr, "post_bench: the check gave %d\n", result);
            return 1;
        }
    }
    for (int i = 0; i < count; ++i) {
        WString reply;
        const auto start = std::chrono::steady_clock::now();
        const int result = PostForm(url, {{u"dataJSON", json}}, reply);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("%d %.6f %zu\n", result, elapsed.count(), reply.size());
        std::fflush(stdout);
    }
    curl_global_cleanup();
    return 0;
}
