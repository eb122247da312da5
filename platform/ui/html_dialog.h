#pragma once
// A modal dialog whose whole client area is an embedded browser (Qt WebEngine on
// an off-the-record profile). A subclass overrides the hooks below; the dialog
// asks the control site that CreateControlSite supplies for its host policy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/core/cmd_target.h"
#include "platform/core/page_rules.h"
#include "platform/core/win_types.h"

struct WINDOWPOS {
    int x;
    int y;
    int cx;          // outer width in device pixels, frame included
    int cy;          // outer height in device pixels, frame included
    unsigned flags;  // SWP_*
};

using HICON = struct HICON__*;  // NOLINT(bugprone-reserved-identifier): the handle type as the Windows API spells it

class COleControlContainer;
class COleControlSite;
class CDHtmlDialogPrivate;

class CDHtmlDialog : public CCmdTarget {
public:
    // templateId names a dialog template of the program's resources. htmlResId and
    // parent are kept for the constructor's shape: the browser shows no page of the
    // program's resources, and the window is a top-level window of its own.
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

    // Opens a connection to the origin of url ahead of a navigation there, where the
    // browser engine can do so without a request (Qt 6.8 and later): nothing is sent
    // over it until the next navigation takes it. Not if a navigation has started by the
    // time the event loop comes round. Elsewhere it does nothing.
    void Preconnect(const WString& url);
    // How long a main frame's document whose answer's status is not known waits for its
    // load to end before it counts as arrived (see OnNavigateComplete): 2 s unless set.
    void SetArrivalHold(std::chrono::milliseconds hold);

    // Starts a navigation of the browser: a POST of exactly the body bytes when
    // bodyLength > 0 or headers are given, a GET otherwise. Returns at once. flags and
    // targetFrame are kept for the shape: the navigation always goes to the top frame,
    // as it would with neither.
    void Navigate(const WString& url, unsigned flags, const char16_t* targetFrame, const WString& headers,
                  const char* body, std::size_t bodyLength);

protected:
    // Creates the browser over the whole client area through CreateControlSite.
    virtual bool OnInitDialog();
    // Called before every change of position, size, z-order or visibility.
    virtual void OnWindowPosChanging(WINDOWPOS* pos);
    // Called once for every document that a navigation brought: the main frame's and each
    // sub-frame's, in the order they arrived. The main frame's comes once it has been parsed
    // if the browser tells the document that its answer succeeded (a 2xx status: Qt 6.8's
    // engine does, Qt 6.4's does not), or once its load has ended (the engine tells an HTTP
    // error only then), or SetArrivalHold's time after it arrived once its page answers a
    // script (one that never does, never arrives), whichever is first; its frames' wait
    // behind it. A navigation that brings no document of its
    // server's (an answer without content, a download, one stopped before any answer, one
    // that failed, whose place the browser's own error page takes) does not count. pDisp is
    // the browser for the main frame's documents and null for a frame's.
    virtual void OnNavigateComplete(void* pDisp, const WString& url);
    // The main frame's navigation to url failed: statusCode is the WinINet error of a
    // network failure (12007 name not resolved, 12029 cannot connect, ...), or the HTTP
    // status of an answer that is an HTTP error, whose document then does not count as
    // arrived either. pDisp is the browser.
    virtual void OnNavigateError(void* pDisp, const WString& url, std::int32_t statusCode);
    // The browser's process that ran the window's page (its top frame) has ended, killed
    // or crashed: the page is gone, and the window shows nothing of it. A frame's own
    // process does not count. By default nothing else happens.
    virtual void OnPageGone();
    // What the dialog's pages may do: the browser asks these rules before a page acts.
    // By default a plain browser's: the window shows the origins of the addresses the
    // dialog was navigated to, and their documents may call the page's external object
    // and write the clipboard; everything else of the pages' goes to the hooks below.
    virtual const IPageRules& GetPageRules() const;
    // A page asks for a new window at url (a link with a target of its own, window.open),
    // and the rules send it to the host; userInitiated: the user's click or key led to it.
    // The browser itself opens no window; by default nothing opens.
    virtual void OnNewWindow(const WString& url, bool userInitiated);
    // The window's page was asked to go to url, and the rules send it to the host: the
    // page stays where it is, and no document arrives. userInitiated: a link or form that
    // the user's press of a key or button in the window started, while the rules let the
    // press hold, and which took it; or a redirect of such a navigation. By default nothing
    // else happens.
    virtual void OnNavigateElsewhere(const WString& url, bool userInitiated);
    // A navigation turned out to be a download from url, and the rules send it to the
    // host; it takes the user's press. The browser saves nothing; by default nothing else
    // happens.
    virtual void OnFileDownload(const WString& url);
    // The language of the browser's own texts (form validation messages, date pickers,
    // media controls) as a language tag, "de" or "en". The browser engine takes it once,
    // when the first dialog's browser starts it. By default (empty) the engine follows
    // the user's locale.
    virtual WString GetBrowserLanguage() const;
    virtual void OnTimer(unsigned id);
    // Supplies the browser's control site; the container owns it from then on.
    virtual bool CreateControlSite(COleControlContainer* pContainer, COleControlSite** ppSite, unsigned nID,
                                   const GUID& clsid);

private:
    friend class CDHtmlDialogPrivate;
    std::unique_ptr<CDHtmlDialogPrivate> d;
};

// The program's icon resource at the large-icon size.
HICON LoadIconW(unsigned resourceId);
