#include "app/halvorn_app.h"

#include "app/cmd_line_info.h"
#include "app/debug_switch.h"
#include "campaign_window/check_ahead.h"
#include "campaign_window/halvorn_dialog.h"
#include "platform/ui/message_box.h"

namespace {

void ShowDebugMessage(const char16_t* text)
{
    if (ReadDebugSwitch() != 0)
        MessageBoxW(nullptr, text, u"Debug", MB_OK);
}

bool OpensCampaignWindow(const CmdLineInfo& cmdInfo)
{
    return !cmdInfo.m_strMachineGuid.empty() && !cmdInfo.m_strAdCampaignId.empty();
}

}  // namespace

CHalvornApp::CHalvornApp() = default;

CHalvornApp::~CHalvornApp() = default;

void CHalvornApp::UseExchanges(CCampaignExchanges& exchanges)
{
    m_exchanges = &exchanges;
}

bool CHalvornApp::InitInstance()
{
    CWinApp::InitInstance();

    ShowDebugMessage(u"QuarrinHalvorn start");

    CmdLineInfo cmdInfo;
    ParseCommandLine(cmdInfo);

    if (OpensCampaignWindow(cmdInfo)) {
        CHalvornDialog dlg(cmdInfo.m_strMachineGuid, cmdInfo.m_strAdCampaignId, cmdInfo.m_nLanguage,
                           m_exchanges ? *m_exchanges : NetworkExchanges());
        m_pMainWnd = &dlg;
        dlg.DoModal();
        ShowDebugMessage(u"QuarrinHalvorn end");
        m_pMainWnd = nullptr;
    } else {
        ShowDebugMessage(u"QuarrinHalvorn end");
    }
    return false;
}

std::unique_ptr<CCampaignExchanges> StartCampaignCheckAhead(int argc, char** argv)
{
    if (ReadDebugSwitch() != 0)
        return nullptr;
    CmdLineInfo cmdInfo;
    ParseCommandLine(argc, argv, cmdInfo);
    if (!OpensCampaignWindow(cmdInfo))
        return nullptr;
    return std::make_unique<CCheckStartedAhead>(cmdInfo.m_strMachineGuid, cmdInfo.m_strAdCampaignId,
                                                cmdInfo.m_nLanguage);
}
