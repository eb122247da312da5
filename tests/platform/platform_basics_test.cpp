#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "platform/core/last_error.h"
#include "platform/core/tick_count.h"
#include "platform/core/wide_string.h"
#include "tests/case_name.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::u16string expected;
};

class WideFromUtf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(WideFromUtf8Test, DecodesWithOneReplacementPerMaximalSubpart)
{
    EXPECT_EQ(WideFromUtf8(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, WideFromUtf8Test,
    testing::Values(Utf8Case{"Empty", "", u""}, Utf8Case{"Ascii", "abc", u"abc"},
                    Utf8Case{"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
                    Utf8Case{"TwoAndThreeBytes", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
                    Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
                    Utf8Case{"Highest", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
                    Utf8Case{"LoneContinuation", "\x80", u"\uFFFD"},
                    Utf8Case{"NeverUsedBytes", "\xFF\xFE", u"\uFFFD\uFFFD"},
                    Utf8Case{"OverlongTwoBytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
                    Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"AboveLastCodePoint", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"TruncatedAtEnd", "\xE2\x82", u"\uFFFD"},
                    Utf8Case{"TruncatedBeforeAscii",
                             "\xE2\x82"
                             "A",
                             u"\uFFFD"
                             "A"},
                    Utf8Case{"TruncatedFourBytes",
                             "\xF0\x9F\x98"
                             "x",
                             u"\uFFFDx"},
                    // The standard's own example of maximal subparts.
                    Utf8Case{"MaximalSubparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                             u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"}),
    CaseName());

TEST(Utf8FromWideTest, EncodesPairsAndReplacesUnpairedSurrogates)
{
    EXPECT_EQ(Utf8FromWide(u"a\u00E9\u20AC\xD83D\xDE00"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(Utf8FromWide(u"\xD800"), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf8FromWide(u"\xDC00\xD800x"), "\xEF\xBF\xBD\xEF\xBF\xBDx");
    EXPECT_EQ(Utf8FromWide(std::u16string(u"\0", 1)), std::string("\0", 1));
}

double UptimeSeconds()
{
    std::ifstream in("/proc/uptime");
    double seconds = -1;
    in >> seconds;
    return seconds;
}

TEST(TickCountTest, AgreesWithSystemUptime)
{
    const double before = UptimeSeconds();
    const DWORD ticks = GetTickCount();
    const double after = UptimeSeconds();
    ASSERT_GT(before, 0);
    // /proc/uptime has 10 ms steps; the tick count wraps at 2^32 ms.
    const auto lower = static_cast<DWORD>(static_cast<std::uint64_t>(before * 1000.0) - 20);
    const auto upper = static_cast<DWORD>(static_cast<std::uint64_t>(after * 1000.0) + 20);
    EXPECT_LE(static_cast<DWORD>(ticks - lower), static_cast<DWORD>(upper - lower))
        << "ticks " << ticks << " uptime " << before << ".." << after;
}

TEST(LastErrorTest, IsKeptPerThread)
{
    SetLastError(5);
    DWORD seenAtStart = 99;
    DWORD seenAfterSet = 99;
    std::thread other([&] {
        seenAtStart = GetLastError();
        SetLastError(12029);
        seenAfterSet = GetLastError();
    });
    other.join();
    EXPECT_EQ(seenAtStart, 0u);
    EXPECT_EQ(seenAfterSet, 12029u);
    EXPECT_EQ(GetLastError(), 5u);
    SetLastError(0);
    EXPECT_EQ(GetLastError(), 0u);
}

}  // namespace
