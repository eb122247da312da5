#pragma once
// The application object's base: the program overrides InitInstance.

#include "platform/core/command_line.h"

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // The base does nothing and returns true.
    virtual bool InitInstance();
    // The process's exit status; the base returns 0.
    virtual int ExitInstance();

    // Runs the driver over the arguments given with SetArguments (none until then).
    void ParseCommandLine(CCommandLineInfo& rCmdInfo);
    // The vector must outlive the application object.
    void SetArguments(int argc, char** argv);

    // The main window while the program runs it. Kept for the framework's shape: nothing
    // of the platform reads it; Qt knows the program's windows itself.
    void* m_pMainWnd = nullptr;

private:
    int m_argc = 0;
    char** m_argv = nullptr;
};
