#pragma once
// What the pages of an HTML dialog may do. The dialog's browser asks its host's rules
// before it lets a page act, and does what the answer says; it decides nothing of its
// own. Questions and answers are plain data, so that a host's rules are tested
// without a browser.

#include <chrono>
#include <vector>

#include "platform/core/wide_string.h"

// Why the window's page (the top frame) is to go to an address.
enum class PageNavigationCause {
    Host,       // the host's own Navigate
    UserPress,  // a link after the user's press of a key or button in the window
    UserForm,   // a form after the user's press
    Page,       // a script, a refresh, a redirect, or a link or form nobody pressed
    Reload,
    History,  // back or forward
};

// An address a page asks for, with its origin as the browser has it (scheme, host, and
// the port unless it is the scheme's own; empty where there is no host).
struct PageAddress {
    WString url;
    WString origin;
};

// Where an address that a page asks for goes.
enum class PageDestination {
    Window,   // the window's page goes there
    Desktop,  // the dialog hands it to its host (OnNavigateElsewhere, OnNewWindow, OnFileDownload)
    Nowhere,  // the page stays where it is, and nothing else happens
};

class IPageRules {
public:
    // The origins (scheme, host and port, as location.origin writes them) whose
    // documents may call the page's external object.
    virtual std::vector<WString> CallerOrigins() const = 0;
    // The origins whose documents may write the clipboard, in the user's click or key press.
    virtual std::vector<WString> ClipboardOrigins() const = 0;
    // Whether the user's press of a key or button in the window, age ago and taken by no
    // hand-over yet, still lets a page act on the user's behalf. A navigation that a press
    // started keeps it across its redirects, however long they take.
    virtual bool PressHolds(std::chrono::milliseconds age) const = 0;
    // The window's page is asked to go to an address. A redirect comes with the cause of
    // the navigation it continues.
    virtual PageDestination TopFrameNavigation(const PageAddress& to, PageNavigationCause cause) const = 0;
    // A frame of the page is asked to go to an address: whether it may.
    virtual bool FrameNavigation(const PageAddress& to) const = 0;
    // A page asks for a new window; pressed: after the user's click or key.
    virtual PageDestination NewWindow(const PageAddress& to, bool pressed) const = 0;
    // A navigation turned out to be a download; pressed: as above.
    virtual PageDestination Download(const PageAddress& from, bool pressed) const = 0;
    // A document asks for an alert, confirm or prompt box; shown: how many of them the
    // window has shown so far. Refused, the call returns at once as if the user had
    // dismissed the box.
    virtual bool JavaScriptDialog(const PageAddress& of, int shown) const = 0;
    // A document asks the user to choose files for it to read (a file input); of: the
    // document the user's last press went to, with an empty origin where the browser does
    // not tell; pressed: after the user's click or key.
    virtual bool FileChooser(const PageAddress& of, bool pressed) const = 0;
    // The window's page asks to close the window: window.close() in the top document, or
    // top.close() in a frame's at the user's press there (the browser does not tell which);
    // of: the document the user's last press went to, or without one the top document.
    // Whether the run ends as by the close box.
    virtual bool PageClose(const PageAddress& of) const = 0;

protected:
    ~IPageRules() = default;
};
