#include "app/halvorn_app.h"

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

}  // namespace

CHalvornApp::CHalvornApp() = default;

CHalvornApp::~CHalvornApp() = default;

void CHalvornApp::UseCommandLine(const CmdLineInfo& cmdInfo)
{
    m_cmdInfo = cmdInfo;
}

void CHalvornApp::UseExchanges(CCampaignExchanges& exchanges)
{
    m_exchanges = &exchanges;
}

bool CHalvornApp::InitInstance()
{
    CWinApp::InitInstance();

    ShowDebugMessage(u"QuarrinHalvorn start");

    if (m_cmdInfo.OpensCampaignWindow()) {
        CHalvornDialog dlg(m_cmdInfo.m_strMachineGuid, m_cmdInfo.m_strAdCampaignId, m_cmdInfo.m_nLanguage,
                           m_exchanges ? *m_exchanges : NetworkExchanges());
        dlg.DoModal();
        ShowDebugMessage(u"QuarrinHalvorn end");
    } else {
        ShowDebugMessage(u"QuarrinHalvorn end");
    }
    return false;
}

std::unique_ptr<CCampaignExchanges> StartCampaignCheckAhead(const CmdLineInfo& cmdInfo)
{
    if (ReadDebugSwitch() != 0 || !cmdInfo.OpensCampaignWindow())
        return nullptr;
    return std::make_unique<CCheckStartedAhead>(cmdInfo.m_strMachineGuid, cmdInfo.m_strAdCampaignId,
                                                cmdInfo.m_nLanguage);
}
