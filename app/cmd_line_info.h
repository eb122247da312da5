#pragma once
// The program's command line: three switch and value pairs, "AdCampaignId",
// "MachineGuid" and "Language", in any order.

#include <cstdint>

#include "platform/core/command_line.h"

class CmdLineInfo : public CCommandLineInfo {
public:
    enum Expect {
        ExpectSwitch = 0,
        ExpectAdCampaignId = 1,
        ExpectMachineGuid = 2,
        ExpectLanguage = 3,
    };

    CmdLineInfo();
    ~CmdLineInfo() override;

    void ParseParam(const char16_t* pszParam, bool bFlag, bool bLast) override;

    // Both identifiers given: the run shows the campaign window.
    bool OpensCampaignWindow() const;

    WString m_strAdCampaignId;
    WString m_strMachineGuid;
    std::int32_t m_nLanguage = 0;
    int m_nExpect = ExpectSwitch;
};

// The language number of a token: white space skipped, an optional sign, ASCII decimal
// digits up to the first other character; 0 without digits; clamped to 32 bits.
std::int32_t LanguageNumberFrom(std::u16string_view token);
