#include "app/cmd_line_info.h"

#include <limits>
#include <string_view>

namespace {

constexpr std::u16string_view kSwitchAdCampaignId = u"AdCampaignId";
constexpr std::u16string_view kSwitchMachineGuid = u"MachineGuid";
constexpr std::u16string_view kSwitchLanguage = u"Language";

// White space as the platform's wide conversion skips it: tab to carriage return, the
// next-line control, and Unicode's space, line and paragraph separators (among them the
// no-break and the ideographic space), which a value copied from a document may begin with.
bool IsWhiteSpace(char16_t c)
{
    return (c >= u'\t' && c <= u'\r') || c == u' ' || c == u'\u0085' || c == u'\u00A0' || c == u'\u1680' ||
           (c >= u'\u2000' && c <= u'\u200A') || c == u'\u2028' || c == u'\u2029' || c == u'\u202F' || c == u'\u205F' ||
           c == u'\u3000';
}

}  // namespace

std::int32_t LanguageNumberFrom(std::u16string_view token)
{
    std::size_t i = 0;
    while (i < token.size() && IsWhiteSpace(token[i]))
        ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == u'+' || token[i] == u'-')) {
        negative = token[i] == u'-';
        ++i;
    }
    // Magnitude limit: one more for the negative side.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    for (; i < token.size() && token[i] >= u'0' && token[i] <= u'9'; ++i) {
        magnitude = magnitude * 10 + (token[i] - u'0');
        if (magnitude > limit)
            magnitude = limit + 1;  // saturates; keeps the loop free of overflow
    }
    if (magnitude > limit)
        magnitude = limit;
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

CmdLineInfo::CmdLineInfo() = default;

CmdLineInfo::~CmdLineInfo() = default;

bool CmdLineInfo::OpensCampaignWindow() const
{
    return !m_strMachineGuid.empty() && !m_strAdCampaignId.empty();
}

void CmdLineInfo::ParseParam(const char16_t* pszParam, bool /*bFlag*/, bool /*bLast*/)
{
    const std::u16string_view token = pszParam ? std::u16string_view(pszParam) : std::u16string_view();
    switch (m_nExpect) {
    case ExpectSwitch:
        if (token == kSwitchAdCampaignId)
            m_nExpect = ExpectAdCampaignId;
        else if (token == kSwitchMachineGuid)
            m_nExpect = ExpectMachineGuid;
        else if (token == kSwitchLanguage)
            m_nExpect = ExpectLanguage;
        break;
    case ExpectAdCampaignId:
        m_nExpect = ExpectSwitch;
        m_strAdCampaignId = token;
        break;
    case ExpectMachineGuid:
        m_nExpect = ExpectSwitch;
        m_strMachineGuid = token;
        break;
    case ExpectLanguage:
        m_nExpect = ExpectSwitch;
        m_nLanguage = LanguageNumberFrom(token);
        break;
    default: m_nExpect = ExpectSwitch; break;
    }
}
