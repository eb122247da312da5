// Times the program's HTTP client for one exchange at a time, as a report does it:
// construct, add the one form field, post, destroy.
//
//   post_bench URL JSON [COUNT]
//
// Prints one line per exchange: the result of Post, the seconds it all took and the
// number of characters of the reply. libcurl's global set-up is done before the first
// exchange, as the program's own earlier check has done it by the time it reports.

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reporting/http_wrapper.h"

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: post_bench URL JSON [COUNT]\n");
        return 2;
    }
    const WString url = WideFromUtf8(argv[1]);
    const WString json = WideFromUtf8(argv[2]);
    const int count = argc == 4 ? std::atoi(argv[3]) : 1;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    for (int i = 0; i < count; ++i) {
        WString reply;
        int result = -1;
        const auto start = std::chrono::steady_clock::now();
        try {
            CHttpWrapper client;
            client.AddFormField(u"dataJSON", json);
            result = client.Post(url, reply);
        } catch (const CInternetException& error) {
            std::fprintf(stderr, "post_bench: %s\n", error.what());
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("%d %.6f %zu\n", result, elapsed.count(), reply.size());
        std::fflush(stdout);
    }
    curl_global_cleanup();
    return 0;
}
