#pragma once
// Inner workings of CDHtmlDialog: the window with its show gate, the browser page
// with the host's policy, and the bridge that carries page events to the host.

#include <QDialog>
#include <QIcon>
#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "platform/host_interfaces.h"
#include "platform/html_dialog.h"

class QEventLoop;

struct HICON__ {  // NOLINT(bugprone-reserved-identifier): the handle type as the Windows API spells it
    QIcon icon;
};

class COleControlContainer {
public:
    std::unique_ptr<COleControlSite> site;
};

namespace html_dialog_detail {

class BrowserPage;
class PageBridge;

// The dialog's window. Showing and hiding, whoever asks for it, goes through the
// owner's position gate first.
class GateDialog final : public QDialog {
    Q_OBJECT
public:
    GateDialog(CDHtmlDialogPrivate& owner, Qt::WindowFlags flags);

    void setVisible(bool visible) override;
    // Carries out a change that has passed the gate.
    void applyVisible(bool visible);

public Q_SLOTS:
    void reject() override;

private:
    CDHtmlDialogPrivate& m_owner;
    bool m_applying = false;
};

// The dialog's page. It never opens a window of its own: requests for new windows
// and downloads go to the dialog.
class BrowserPage final : public QWebEnginePage {
    Q_OBJECT
public:
    BrowserPage(QWebEngineProfile* profile, CDHtmlDialogPrivate& owner, QObject* parent);

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceID) override;

private:
    CDHtmlDialogPrivate& m_owner;
};

// The one object on the page's web channel, which only the bridge script in the top
// frame's application world reaches (page_bridge.js says how the rest arrive there):
// the documents that arrived, and calls made on window.external in any frame, with
// the origin of the document that made them.
class PageBridge final : public QObject {
    Q_OBJECT
public:
    explicit PageBridge(CDHtmlDialogPrivate& owner) : m_owner(owner) {}

    Q_INVOKABLE void documentArrived(bool isTop, const QString& url);
    Q_INVOKABLE void externalCalls(const QString& origin, const QVariantList& calls);

private:
    CDHtmlDialogPrivate& m_owner;
};

// Asks the host's keyboard hook about every keystroke that reaches the dialog's window,
// before the browser sees it; the keys the page does not use come back to the window,
// Escape among them. Notes the user's presses of keys and buttons in the window. From
// its creation until it goes.
class InputFilter final : public QObject {
public:
    explicit InputFilter(CDHtmlDialogPrivate& owner);
    ~InputFilter() override;
    bool eventFilter(QObject* receiver, QEvent* event) override;

private:
    CDHtmlDialogPrivate& m_owner;
};

// What one modal run creates. The run ends by destroying it, and its members go
// in the reverse of their order here: each before the things it uses.
struct ModalRun {
    // The browser's control site and the host policy taken from it, which pages
    // consult until the last of them has gone.
    std::unique_ptr<COleControlContainer> container;
    ComPtr<IDocHostUIHandler> uiHandler;
    ComPtr<IInternetSecurityManager> securityManager;
    // Off the record; every page is made of it, so it goes after the window.
    std::unique_ptr<QWebEngineProfile> profile;
    // A document-less page of the profile that opens a connection ahead of the first
    // navigation, and goes when that starts.
    std::unique_ptr<QWebEnginePage> warmer;
    // Published on the page's web channel, which goes with the page.
    std::unique_ptr<PageBridge> bridge;
    // Parent of the browser view (which owns its page) and the timers; they go with it.
    std::unique_ptr<GateDialog> window;
    // Goes first, so no key reaches the host while the rest is torn down.
    std::unique_ptr<InputFilter> inputFilter;

    // Children of the window.
    QWebEngineView* view = nullptr;
    BrowserPage* page = nullptr;
    std::map<unsigned, QTimer*> timers;

    // The pages that drive the host
    std::vector<WString> navigatedAddresses;  // what Navigate was asked for
    QStringList callerOrigins;                // whose documents may call window.external
    bool secureTop = false;                   // the top frame has gone to https
    // A page hands the desktop a download or an address of elsewhere only after the
    // user's press of a key or button in the window, one for each press.
    bool userAsked = false;

    // Geometry: the outer rectangle in device pixels, the frame in the platform window's units.
    bool moved = false;       // moved since creation
    bool positioned = false;  // a position was ever set, so the window manager must keep it
    bool resizable = false;
    QRect outer;
    QMargins margins;
    QPointer<QWindow> watchedWindow;
};

}  // namespace html_dialog_detail

class CDHtmlDialogPrivate {
public:
    CDHtmlDialogPrivate(CDHtmlDialog& q, unsigned templateId);

    // window
    void CreateWindowFromTemplate();
    bool SetWindowPos(int x, int y, int cx, int cy, unsigned flags);
    bool IsVisible() const;
    QRect OuterGeometry() const;
    void ApplyOuterGeometry(const QRect& outer);
    void OnFrameMarginsMaybeKnown();
    void CentreOnPrimaryScreen();
    void WriteFixedSizeHints(const QRect& client);
    void UserClose();

    // browser
    bool CreateBrowser();
    void ConsultSite();
    // window.external and the keys, which know whose documents drive the host.
    void InstallPageScripts();
    // Whether the window shows documents from url: of a caller origin.
    bool ShowsOrigin(const QUrl& url) const;
    bool AcceptMainFrameNavigation(const QUrl& url, QWebEnginePage::NavigationType type);
    void ApplyUrlPolicy(const QUrl& url);
    // The host's answer for one URL action at url: allowed, refused, or left to the browser.
    std::optional<bool> UrlActionPolicy(const QUrl& url, DWORD action) const;
    void DocumentArrived(bool isTop, const QString& url);
    void OnNewWindowRequested(const QUrl& url, bool userInitiated);
    void OnDownloadRequested(const QUrl& url);
    void RunExternalCalls(const QString& origin,
                          const std::vector<std::pair<WString, std::vector<VARIANT>>>& calls);
    bool TranslateKey(QObject* receiver, QEvent* event);
    void NoteUserInput(QObject* receiver, const QEvent* event);
    // The receiver, if it is a widget of the run's window.
    QWidget* WidgetInWindow(QObject* receiver) const;
    void ShowContextMenu(const QPoint& pos);

    CDHtmlDialog& q;
    unsigned m_templateId;
    HICON m_icon = nullptr;

    // The run
    QEventLoop* m_loop = nullptr;
    bool m_running = false;
    bool m_ended = false;
    int m_result = IDCANCEL;
    // Present from the window's creation until the run has ended.
    std::unique_ptr<html_dialog_detail::ModalRun> m_run;
};
