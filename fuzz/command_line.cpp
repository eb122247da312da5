// The program's command line: any arguments, in any bytes, through the platform's walk
// and the program's switches; and the UTF-8 decoding they pass through.

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "app/cmd_line_info.h"
#include "fuzz/fuzz_text.h"
#include "platform/core/command_line.h"

namespace {

// What the walk hands on, argument by argument.
class Recorder : public CCommandLineInfo {
public:
    struct Call {
        WString param;
        bool flag;
        bool last;
    };
    std::vector<Call> calls;

    void ParseParam(const char16_t* pszParam, bool bFlag, bool bLast) override
    {
        calls.push_back({pszParam, bFlag, bLast});
    }
};

// The code units of Unicode's White_Space property, all in the basic plane.
constexpr char16_t kWhiteSpace[] = u"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
                                   u"\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";

// The language number by other means: the digits after white space and a sign, read whole
// with from_chars, then clamped to 32 bits.
std::int32_t ExpectedLanguage(std::u16string_view token)
{
    const std::u16string_view white(kWhiteSpace);
    std::size_t i = 0;
    while (i < token.size() && white.find(token[i]) != std::u16string_view::npos)
        ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == u'+' || token[i] == u'-'))
        negative = token[i++] == u'-';
    std::string digits;
    while (i < token.size() && token[i] >= u'0' && token[i] <= u'9')
        digits.push_back(static_cast<char>(token[i++]));
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return 0;
    digits.erase(0, first);
    if (digits.size() > 12)
        return negative ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

bool HasReplacement(const WString& text)
{
    return text.find(u'\uFFFD') != WString::npos;
}

void CheckUtf8(std::string_view bytes)
{
    const WString text = WideFromUtf8(bytes);
    FUZZ_CHECK(text.size() <= bytes.size());
    // What is decoded is valid UTF-16, and goes back and forth unchanged.
    const std::string again = Utf8FromWide(text);
    FUZZ_CHECK(WideFromUtf8(again) == text);
    // Valid UTF-8 comes back byte for byte.
    if (!HasReplacement(text))
        FUZZ_CHECK(again == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The arguments: the input split at each zero byte, after the program's name.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args{"quarrin-halvorn"};
    for (std::size_t start = 0;;) {
        const std::size_t end = bytes.find('\0', start);
        args.push_back(bytes.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    Recorder recorder;
    ParseCommandLine(argc, argv.data(), recorder);
    FUZZ_CHECK(recorder.calls.size() == args.size() - 1);
    for (std::size_t i = 1; i < args.size(); ++i) {
        CheckUtf8(args[i]);
        const WString text = WideFromUtf8(args[i]);
        const Recorder::Call& call = recorder.calls[i - 1];
        const bool flag = !text.empty() && (text[0] == u'-' || text[0] == u'/');
        FUZZ_CHECK(call.flag == flag);
        FUZZ_CHECK(call.param == text.substr(flag ? 1 : 0));
        FUZZ_CHECK(call.last == (i + 1 == args.size()));
    }

    // The program's switches: each value is the argument after its switch, whole.
    CmdLineInfo info;
    ParseCommandLine(argc, argv.data(), info);
    FUZZ_CHECK(info.m_nExpect >= CmdLineInfo::ExpectSwitch && info.m_nExpect <= CmdLineInfo::ExpectLanguage);
    WString campaign, machine;
    std::int32_t language = 0;
    int expect = CmdLineInfo::ExpectSwitch;
    for (const auto& call : recorder.calls) {
        switch (expect) {
        case CmdLineInfo::ExpectAdCampaignId: campaign = call.param; break;
        case CmdLineInfo::ExpectMachineGuid: machine = call.param; break;
        case CmdLineInfo::ExpectLanguage: language = ExpectedLanguage(call.param); break;
        default: break;
        }
        if (expect != CmdLineInfo::ExpectSwitch)
            expect = CmdLineInfo::ExpectSwitch;
        else if (call.param == u"AdCampaignId")
            expect = CmdLineInfo::ExpectAdCampaignId;
        else if (call.param == u"MachineGuid")
            expect = CmdLineInfo::ExpectMachineGuid;
        else if (call.param == u"Language")
            expect = CmdLineInfo::ExpectLanguage;
    }
    FUZZ_CHECK(info.m_strAdCampaignId == campaign);
    FUZZ_CHECK(info.m_strMachineGuid == machine);
    FUZZ_CHECK(info.m_nLanguage == language);
    FUZZ_CHECK(info.m_nExpect == expect);
    for (const auto& call : recorder.calls)
        FUZZ_CHECK(LanguageNumberFrom(call.param) == ExpectedLanguage(call.param));
    return 0;
}
