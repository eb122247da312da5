// The reports' JSON for any values the command line can carry: read back by a strict
// JSON reader, each member where it belongs with exactly the value it was given.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_text.h"
#include "platform/core/ascii_text.h"
#include "reporting/reports.h"

namespace {

// One member of a flat JSON object: a string, or an integer's digits as written.
struct Member {
    WString name;
    bool isString = false;
    WString value;
};

// A strict reader (RFC 8259) of an object of string and integer members, in UTF-16.
class JsonReader {
public:
    explicit JsonReader(const WString& text) : m_text(text) {}

    std::optional<std::vector<Member>> Object()
    {
        std::vector<Member> members;
        SkipBlanks();
        if (!Take(u'{'))
            return std::nullopt;
        SkipBlanks();
        if (Take(u'}'))
            return End(members);
        for (;;) {
            Member member;
            SkipBlanks();
            auto name = String();
            if (!name)
                return std::nullopt;
            member.name = *name;
            SkipBlanks();
            if (!Take(u':'))
                return std::nullopt;
            SkipBlanks();
            if (Peek() == u'"') {
                auto value = String();
                if (!value)
                    return std::nullopt;
                member.isString = true;
                member.value = *value;
            } else {
                auto value = Integer();
                if (!value)
                    return std::nullopt;
                member.value = *value;
            }
            members.push_back(std::move(member));
            SkipBlanks();
            if (Take(u'}'))
                return End(members);
            if (!Take(u','))
                return std::nullopt;
        }
    }

private:
    std::optional<std::vector<Member>> End(std::vector<Member>& members)
    {
        SkipBlanks();
        if (m_pos != m_text.size())
            return std::nullopt;
        return std::move(members);
    }

    char16_t Peek() const { return m_pos < m_text.size() ? m_text[m_pos] : u'\0'; }

    bool Take(char16_t c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    void SkipBlanks()
    {
        while (m_pos < m_text.size() &&
               (m_text[m_pos] == u' ' || m_text[m_pos] == u'\t' || m_text[m_pos] == u'\n' || m_text[m_pos] == u'\r'))
            ++m_pos;
    }

    std::optional<WString> String()
    {
        if (!Take(u'"'))
            return std::nullopt;
        WString out;
        while (m_pos < m_text.size()) {
            const char16_t c = m_text[m_pos++];
            if (c == u'"')
                return out;
            if (c < 0x20)
                return std::nullopt;
            // Text must be well-formed UTF-16: surrogates in pairs.
            if (c >= 0xD800 && c <= 0xDBFF) {
                if (m_pos >= m_text.size() || m_text[m_pos] < 0xDC00 || m_text[m_pos] > 0xDFFF)
                    return std::nullopt;
                out.push_back(c);
                out.push_back(m_text[m_pos++]);
                continue;
            }
            if (c >= 0xDC00 && c <= 0xDFFF)
                return std::nullopt;
            if (c != u'\\') {
                out.push_back(c);
                continue;
            }
            if (m_pos >= m_text.size())
                return std::nullopt;
            switch (const char16_t e = m_text[m_pos++]) {
            case u'"':
            case u'\\':
            case u'/': out.push_back(e); break;
            case u'b': out.push_back(u'\b'); break;
            case u'f': out.push_back(u'\f'); break;
            case u'n': out.push_back(u'\n'); break;
            case u'r': out.push_back(u'\r'); break;
            case u't': out.push_back(u'\t'); break;
            case u'u': {
                if (m_pos + 4 > m_text.size())
                    return std::nullopt;
                unsigned value = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = HexValue(m_text[m_pos++]);
                    if (digit < 0)
                        return std::nullopt;
                    value = value * 16 + static_cast<unsigned>(digit);
                }
                out.push_back(static_cast<char16_t>(value));
                break;
            }
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // -?(0|[1-9][0-9]*): the integers of the reports.
    std::optional<WString> Integer()
    {
        const std::size_t start = m_pos;
        Take(u'-');
        if (Take(u'0')) {
            if (IsAsciiDigit(Peek()))
                return std::nullopt;
        } else {
            if (!IsAsciiDigit(Peek()) || Peek() == u'0')
                return std::nullopt;
            while (IsAsciiDigit(Peek()))
                ++m_pos;
        }
        return m_text.substr(start, m_pos - start);
    }

    const WString& m_text;
    std::size_t m_pos = 0;
};

WString Number(std::int64_t value)
{
    const std::string digits = std::to_string(value);
    return {digits.begin(), digits.end()};
}

void CheckReport(const WString& json, const std::vector<Member>& expected)
{
    const auto members = JsonReader(json).Object();
    FUZZ_CHECK(members.has_value());
    FUZZ_CHECK(members->size() == expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        FUZZ_CHECK((*members)[i].name == expected[i].name);
        FUZZ_CHECK((*members)[i].isString == expected[i].isString);
        FUZZ_CHECK((*members)[i].value == expected[i].value);
    }
    // Escaped only where JSON needs it: every unit outside '"', '\' and the controls is
    // written as it is, so the text is no longer than the values and the frame.
    std::size_t plain = 0;
    for (const Member& member : expected)
        plain += member.name.size() + member.value.size();
    FUZZ_CHECK(json.size() >= plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const WString machine = ValidTextFrom(input);
    const WString campaign = ValidTextFrom(input);
    const WString language = ValidTextFrom(input);
    const auto status = input.ConsumeIntegral<std::int32_t>();
    const auto ticks = input.ConsumeIntegral<std::uint32_t>();
    const auto error = input.ConsumeIntegral<std::int32_t>();

    CheckReport(ComposeStatusReport(machine, campaign, status, ticks),
                {{u"MachineGuid", true, machine},
                 {u"AdCampaignId", true, campaign},
                 {u"Status", false, Number(status)},
                 {u"TickCount", false, Number(static_cast<std::int32_t>(ticks))},
                 {u"Version", true, kReportVersion}});
    CheckReport(ComposeErrorReport(machine, campaign, language, error), {{u"MachineGuid", true, machine},
                                                                         {u"AdCampaignId", true, campaign},
                                                                         {u"Language", true, language},
                                                                         {u"Error", false, Number(error)},
                                                                         {u"Version", true, kReportVersion}});

    // Escaping alone: what is not '"', '\' or a control stays as it is.
    const WString any = TextFrom(input);
    const WString escaped = JsonEscape(any);
    WString kept;
    for (char16_t c : any)
        if (c >= 0x20 && c != u'"' && c != u'\\')
            kept.push_back(c);
    WString unescapedPart;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == u'\\') {
            i += escaped[i + 1] == u'u' ? 5 : 1;
            continue;
        }
        FUZZ_CHECK(escaped[i] >= 0x20 && escaped[i] != u'"');
        unescapedPart.push_back(escaped[i]);
    }
    FUZZ_CHECK(unescapedPart == kept);
    return 0;
}
