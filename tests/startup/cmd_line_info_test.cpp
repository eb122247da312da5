#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cmd_line_info.h"
#include "tests/case_name.h"
#include "tests/platform/arg_vector.h"

namespace {

// Runs the driver over "prog" followed by args, as the process would receive them.
template <typename Info>
void RunDriver(const std::vector<std::string>& argStrings, Info& info)
{
    ArgVector args(argStrings);
    ParseCommandLine(args.argc(), args.argv(), info);
}

struct CmdCase {
    const char* name;
    std::vector<std::string> args;
    std::u16string adCampaignId;
    std::u16string machineGuid;
    std::int32_t language;
    int expect;  // state after the last argument
};

void PrintTo(const CmdCase& c, std::ostream* os)
{
    *os << c.name;
}

class CmdLineInfoTest : public testing::TestWithParam<CmdCase> {};

TEST_P(CmdLineInfoTest, TakesTheValuesThatFollowTheSwitches)
{
    const CmdCase& c = GetParam();
    CmdLineInfo info;
    RunDriver(c.args, info);
    EXPECT_EQ(info.m_strAdCampaignId, c.adCampaignId);
    EXPECT_EQ(info.m_strMachineGuid, c.machineGuid);
    EXPECT_EQ(info.m_nLanguage, c.language);
    EXPECT_EQ(info.m_nExpect, c.expect);
}

constexpr int kSwitch = CmdLineInfo::ExpectSwitch;

INSTANTIATE_TEST_SUITE_P(
    Arguments, CmdLineInfoTest,
    testing::Values(
        CmdCase{
            "AllThree", {"AdCampaignId", "17", "MachineGuid", "G1", "Language", "1031"}, u"17", u"G1", 1031, kSwitch},
        CmdCase{
            "OtherOrder", {"Language", "1031", "MachineGuid", "G1", "AdCampaignId", "17"}, u"17", u"G1", 1031, kSwitch},
        CmdCase{"NoArguments", {}, u"", u"", 0, kSwitch},
        CmdCase{
            "SlashAndDash", {"/AdCampaignId", "17", "-MachineGuid", "G1", "/Language", "7"}, u"17", u"G1", 7, kSwitch},
        CmdCase{"TwoDashes", {"--AdCampaignId", "17", "MachineGuid", "G1"}, u"", u"G1", 0, kSwitch},
        CmdCase{"OtherCase", {"adcampaignid", "17", "MACHINEGUID", "G1", "language", "1031"}, u"", u"", 0, kSwitch},
        CmdCase{"JoinedValue", {"AdCampaignId=17", "MachineGuid:G1", "/Language=1031"}, u"", u"", 0, kSwitch},
        CmdCase{"TrailingBlankInSwitch", {"AdCampaignId ", "17"}, u"", u"", 0, kSwitch},
        CmdCase{"ValueLosesLeadingSlash", {"AdCampaignId", "/x7", "MachineGuid", "-g"}, u"x7", u"g", 0, kSwitch},
        CmdCase{"SwitchNameAsValue", {"AdCampaignId", "MachineGuid", "X"}, u"MachineGuid", u"", 0, kSwitch},
        CmdCase{"LaterPairWins", {"AdCampaignId", "1", "AdCampaignId", "2"}, u"2", u"", 0, kSwitch},
        CmdCase{
            "SwitchWithoutValue", {"MachineGuid", "G1", "MachineGuid"}, u"", u"G1", 0, CmdLineInfo::ExpectMachineGuid},
        CmdCase{"LanguageWithoutValue", {"Language", "5", "Language"}, u"", u"", 5, CmdLineInfo::ExpectLanguage},
        CmdCase{"CampaignWithoutValue", {"AdCampaignId"}, u"", u"", 0, CmdLineInfo::ExpectAdCampaignId},
        CmdCase{"EmptyValue", {"AdCampaignId", "x", "AdCampaignId", ""}, u"", u"", 0, kSwitch},
        CmdCase{"LoneDashValue", {"MachineGuid", "x", "MachineGuid", "/"}, u"", u"", 0, kSwitch},
        CmdCase{"OtherWordsIgnored",
                {"update", "AdCampaignId", "A", "/silent", "MachineGuid", "M", "x", "1031"},
                u"A",
                u"M",
                0,
                kSwitch},
        CmdCase{"WordAfterSwitchIsValue",
                {"AdCampaignId", "/silent", "MachineGuid", "update"},
                u"silent",
                u"update",
                0,
                kSwitch},
        CmdCase{"InvalidUtf8Value",
                {"AdCampaignId",
                 "\xFF"
                 "a\xC3",
                 "MachineGuid", "\xE2\x82\xAC"},
                u"\uFFFDa\uFFFD",
                u"\u20AC",
                0,
                kSwitch},
        CmdCase{"InvalidUtf8Switch", {"AdCampaignId\xFF", "17"}, u"", u"", 0, kSwitch},
        // Language tokens; the driver removes one leading '-' or '/' first.
        CmdCase{"LanguageNegative", {"Language", "--1031"}, u"", u"", -1031, kSwitch},
        CmdCase{"LanguageDashRemoved", {"Language", "-1031"}, u"", u"", 1031, kSwitch},
        CmdCase{"LanguageLetters", {"Language", "5", "Language", "abc"}, u"", u"", 0, kSwitch},
        CmdCase{"LanguageBlanksAndTail", {"Language", "  42x"}, u"", u"", 42, kSwitch},
        CmdCase{"LanguageControlBlanks", {"Language", "\t\n\v\f\r9"}, u"", u"", 9, kSwitch},
        // Every white space before the number is skipped, as in the wide conversion of
        // the platform the program comes from; other invisible characters are not.
        CmdCase{"LanguageAfterNoBreakSpace",
                {"Language", "\xC2\xA0"
                             "1031"},
                u"",
                u"",
                1031,
                kSwitch},
        CmdCase{"LanguageAfterIdeographicSpace",
                {"Language", "\xE3\x80\x80"
                             "1031"},
                u"",
                u"",
                1031,
                kSwitch},
        CmdCase{"LanguageAfterUnicodeSpaces",
                {"Language", "\xE2\x80\x83\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80\xC2\x85"
                             "7"},
                u"",
                u"",
                7,
                kSwitch},
        CmdCase{"LanguageAfterLineAndParagraphSeparators",
                {"Language", "\xE2\x80\xA8\xE2\x80\xA9"
                             "8"},
                u"",
                u"",
                8,
                kSwitch},
        CmdCase{"LanguageAfterZeroWidthSpace",
                {"Language", "\xE2\x80\x8B"
                             "1031"},
                u"",
                u"",
                0,
                kSwitch},
        CmdCase{"LanguageAfterByteOrderMark",
                {"Language", "\xEF\xBB\xBF"
                             "1031"},
                u"",
                u"",
                0,
                kSwitch},
        CmdCase{"LanguageNoBreakSpaceAfterSign",
                {"Language", "+\xC2\xA0"
                             "7"},
                u"",
                u"",
                0,
                kSwitch},
        CmdCase{"LanguagePlus", {"Language", "+7"}, u"", u"", 7, kSwitch},
        CmdCase{"LanguageTwoSigns", {"Language", "+-7"}, u"", u"", 0, kSwitch},
        CmdCase{"LanguageBlankAfterSign", {"Language", "+ 7"}, u"", u"", 0, kSwitch},
        CmdCase{"LanguageEmpty", {"Language", "9", "Language", ""}, u"", u"", 0, kSwitch},
        CmdCase{"LanguageMax", {"Language", "2147483647"}, u"", u"", 2147483647, kSwitch},
        CmdCase{"LanguageAboveMax", {"Language", "2147483648"}, u"", u"", 2147483647, kSwitch},
        CmdCase{"LanguageHuge", {"Language", "99999999999999999999999"}, u"", u"", 2147483647, kSwitch},
        CmdCase{"LanguageMin", {"Language", "--2147483648"}, u"", u"", -2147483647 - 1, kSwitch},
        CmdCase{"LanguageBelowMin", {"Language", "--2147483649"}, u"", u"", -2147483647 - 1, kSwitch},
        CmdCase{"LanguageHugeNegative", {"Language", "--000099999999999999999999"}, u"", u"", -2147483647 - 1, kSwitch},
        CmdCase{"LanguageLeadingZeros", {"Language", "0001031"}, u"", u"", 1031, kSwitch},
        CmdCase{"LanguageFullWidthDigits", {"Language", "\xEF\xBC\x91\xEF\xBC\x92"}, u"", u"", 0, kSwitch},
        CmdCase{"LanguageArabicIndicDigits", {"Language", "\xD9\xA1"}, u"", u"", 0, kSwitch}),
    CaseName());

}  // namespace
