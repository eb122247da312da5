// The platform's command-line driver: what it hands to ParseParam.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/command_line.h"
#include "platform/core/wide_string.h"
#include "tests/platform/arg_vector.h"

namespace {

// Runs the driver over "prog" followed by args, as the process would receive them.
void RunDriver(const std::vector<std::string>& argStrings, CCommandLineInfo& info)
{
    ArgVector args(argStrings);
    ParseCommandLine(args.argc(), args.argv(), info);
}

struct Call {
    std::u16string param;
    bool flag;
    bool last;
    bool operator==(const Call&) const = default;
};

void PrintTo(const Call& c, std::ostream* os)
{
    *os << "{\"" << Utf8FromWide(c.param) << "\", " << c.flag << ", " << c.last << "}";
}

struct Recorder : CCommandLineInfo {
    std::vector<Call> calls;
    void ParseParam(const char16_t* p, bool flag, bool last) override { calls.push_back({p, flag, last}); }
};

TEST(ParseCommandLineTest, StripsOneLeadingDashOrSlashAndMarksTheLast)
{
    Recorder r;
    RunDriver({"-a", "/b", "c", "--d", "//e", "", "-", "x-/"}, r);
    const std::vector<Call> expected{{u"a", true, false},  {u"b", true, false},  {u"c", false, false},
                                     {u"-d", true, false}, {u"/e", true, false}, {u"", false, false},
                                     {u"", true, false},   {u"x-/", false, true}};
    EXPECT_EQ(r.calls, expected);
}

TEST(ParseCommandLineTest, CallsNothingWithoutArguments)
{
    Recorder r;
    RunDriver({}, r);
    EXPECT_TRUE(r.calls.empty());
}

TEST(ParseCommandLineTest, DecodesArgumentBytesAsUtf8)
{
    Recorder r;
    RunDriver({"/\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80",
               "a\xFF"
               "b\xE2\x82",
               "\xC0/"},
              r);
    const std::vector<Call> expected{{u"\u00E9t\u00E9", true, false},
                                     {u"\xD83D\xDE00", false, false},
                                     {u"a\uFFFDb\uFFFD", false, false},
                                     {u"\uFFFD/", false, true}};
    EXPECT_EQ(r.calls, expected);
}

}  // namespace
