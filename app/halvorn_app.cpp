#include "app/halvorn_app.h"

#include "app/cmd_line_info.h"
#include "app/debug_switch.h"
#include "campaign_window/halvorn_dialog.h"
#include "platform/message_box.h"

namespace {

void ShowDebugMessage(const char16_t* text)
{
    if (ReadDebugSwitch() != 0)
        MessageBoxW(nullptr, text, u"Debug", MB_OK);
}

}  // namespace

CHalvornApp::CHalvornApp() = default;

CHalvornApp::~CHalvornApp() = default;

bool CHalvornApp::InitInstance()
{
    CWinApp::InitInstance();

    ShowDebugMessage(u"QuarrinHalvorn start");

    CmdLineInfo cmdInfo;
    ParseCommandLine(cmdInfo);

    if (!cmdInfo.m_strMachineGuid.empty() && !cmdInfo.m_strAdCampaignId.empty()) {
        CHalvornDialog dlg(cmdInfo.m_strMachineGuid, cmdInfo.m_strAdCampaignId, cmdInfo.m_nLanguage);
        m_pMainWnd = &dlg;
        dlg.DoModal();
        ShowDebugMessage(u"QuarrinHalvorn end");
        m_pMainWnd = nullptr;
    } else {
        ShowDebugMessage(u"QuarrinHalvorn end");
    }
    return false;
}
