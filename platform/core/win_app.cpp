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
