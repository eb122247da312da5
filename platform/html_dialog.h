#pragma once
// A modal dialog whose whole client area is an embedded browser (Qt WebEngine on
// an off-the-record profile). A subclass overrides the hooks below; the dialog
// asks the control site that CreateControlSite supplies for its host policy.

#include <cstddef>
#include <memory>

#include "platform/cmd_target.h"
#include "platform/win_types.h"

struct WINDOWPOS {
    int x;
    int y;
    int cx;  // outer width in device pixels, frame included
    int cy;  // outer height in device pixels, frame included
    unsigned flags;  // SWP_*
};

using HICON = struct HICON__*;

class COleControlContainer;
class COleControlSite;
class CDHtmlDialogPrivate;

class CDHtmlDialog : public CCmdTarget {
public:
    // templateId names a dialog template of the program's resources.
    CDHtmlDialog(unsigned templateId, unsigned htmlResId, void* parent);
    ~CDHtmlDialog() override;

    // Creates the window (hidden) from its template, calls OnInitDialog, centres the
    // window when it still is hidden and did not move, asks to show it once the event
    // loop first goes idle, and runs the loop until EndDialog. Returns the result.
    INT_PTR DoModal();
    // Ends the modal run with nResult; later calls keep the first result.
    void EndDialog(int nResult);

    // Outer geometry in device pixels. Every change goes through OnWindowPosChanging first.
    bool SetWindowPos(const void* insertAfter, int x, int y, int cx, int cy, unsigned flags);
    bool ShowWindow(int nCmdShow);
    void SetIcon(HICON icon, bool bBigIcon);

    // A one-shot or repeating timer of the window: OnTimer(id) every elapseMs until KillTimer.
    void SetTimer(unsigned id, unsigned elapseMs);
    void KillTimer(unsigned id);

    // Starts a navigation of the browser: a POST of exactly the body bytes when
    // bodyLength > 0 or headers are given, a GET otherwise. Returns at once.
    void Navigate(const WString& url, unsigned flags, const char16_t* targetFrame,
                  const WString& headers, const char* body, std::size_t bodyLength);

protected:
    // Creates the browser over the whole client area through CreateControlSite.
    virtual bool OnInitDialog();
    // Called before every change of position, size, z-order or visibility.
    virtual void OnWindowPosChanging(WINDOWPOS* pos);
    // Called once for every navigation that completed: the main frame's, each
    // sub-frame's, and a failed one that shows the browser's error page. pDisp is
    // the browser for the main frame's navigations and null for a frame's.
    virtual void OnNavigateComplete(void* pDisp, const WString& url);
    virtual void OnTimer(unsigned id);
    // Supplies the browser's control site; the container owns it from then on.
    virtual bool CreateControlSite(COleControlContainer* pContainer, COleControlSite** ppSite,
                                   unsigned nID, const GUID& clsid);

private:
    friend class CDHtmlDialogPrivate;
    std::unique_ptr<CDHtmlDialogPrivate> d;
};

// The program's icon resource at the large-icon size.
HICON LoadIconW(unsigned resourceId);
