#pragma once
// The application object's base: the program overrides InitInstance.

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
};
