// A server's answer as the HTTP client reads it: its head lines and body handed over as
// libcurl hands them (one head line a call, the body in pieces), then the redirect it
// may ask for.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_text.h"
#include "platform/internet/internet_session.h"
#include "platform/internet/internet_transfer.h"

namespace {

using internet_detail::Hop;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void CheckRedirect(const Hop& from, long status, const std::string& location)
{
    Hop next;
    try {
        next = internet_detail::NextHop(from, status, location);
    } catch (const CInternetException& e) {
        FUZZ_CHECK(e.m_dwError != 0);
        return;
    }
    // A web address, never from https down to http.
    FUZZ_CHECK(next.url.starts_with("http://") || next.url.starts_with("https://"));
    if (from.url.starts_with("https:"))
        FUZZ_CHECK(next.url.starts_with("https://"));
    // A POST turns into a GET on 301, 302 and 303 only.
    if (from.verb == "POST" && (status == 301 || status == 302 || status == 303))
        FUZZ_CHECK(next.verb == "GET" && !next.withBody);
    else
        FUZZ_CHECK(next.verb == from.verb && next.withBody == from.withBody);
    // The address reached is absolute: followed again from anywhere, it stays the same.
    const Hop elsewhere{
        next.url.starts_with("https:") ? "https://elsewhere.example/a/b?c" : "http://elsewhere.example/", "GET", false};
    FUZZ_CHECK(internet_detail::NextHop(elsewhere, 307, next.url).url == next.url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte: how large the body's pieces are.
    const std::size_t piece = data[0] % 64 + 1;
    const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

    InternetTransfer transfer;
    const auto& answer = transfer.answer;
    std::size_t pos = 0;
    // Head lines, each with its line end, until a blank line ends a final answer's head
    // (an interim 1xx answer's head is followed by another).
    while (pos < reply.size() && !answer.headDone) {
        std::size_t end = reply.find('\n', pos);
        end = end == std::string_view::npos ? reply.size() : end + 1;
        std::string line(reply.substr(pos, end - pos));
        pos = end;
        FUZZ_CHECK(InternetTransfer::OnHeader(line.data(), 1, line.size(), &transfer) == line.size());
        FUZZ_CHECK(answer.status >= -99 && answer.status <= 999);
    }
    std::string body;
    while (pos < reply.size()) {
        std::string chunk(reply.substr(pos, piece));
        pos += chunk.size();
        body += chunk;
        FUZZ_CHECK(InternetTransfer::OnBody(chunk.data(), 1, chunk.size(), &transfer) == chunk.size());
    }
    // The body is every byte after the head, in order.
    FUZZ_CHECK(answer.received == body);
    if (!body.empty())
        FUZZ_CHECK(answer.headDone);
    FUZZ_CHECK(answer.location.empty() || (!IsBlank(answer.location.front()) && !IsBlank(answer.location.back())));

    if (internet_detail::IsRedirect(answer.status) && !answer.location.empty()) {
        CheckRedirect({"https://www.example/site/page?x=1", "POST", true}, answer.status, answer.location);
        CheckRedirect({"http://www.example/", "GET", false}, answer.status, answer.location);
    }
    return 0;
}
