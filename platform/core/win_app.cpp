#include "platform/core/win_app.h"

CWinApp::CWinApp() = default;

CWinApp::~CWinApp() = default;

bool CWinApp::InitInstance()
{
    return true;
}

int CWinApp::ExitInstance()
{
    return 0;
}

void CWinApp::ParseCommandLine(CCommandLineInfo& rCmdInfo)
{
    ::ParseCommandLine(m_argc, m_argv, rCmdInfo);
}

void CWinApp::SetArguments(int argc, char** argv)
{
    m_argc = argv ? argc : 0;
    m_argv = argv;
}
