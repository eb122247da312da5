#pragma once
// Inner workings of CDHtmlDialog: the window with its show gate, the browser page
// with the host's policy, and the bridge that carries page events to the host.

#include <QDialog>
#include <QIcon>
#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QVariantList>
#include <QWebEnginePage>
#include <QWindow>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/host_interfaces.h"
#include "platform/html_dialog.h"

class QEventLoop;
class QTimer;
class QWebChannel;
class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWebEngineView;

struct HICON__ {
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

// A page of the dialog's profile. Popup windows that it opens become plain
// browser windows of the same profile, which close with the dialog.
class BrowserPage final : public QWebEnginePage {
    Q_OBJECT
public:
    BrowserPage(QWebEngineProfile* profile, CDHtmlDialogPrivate& owner, bool isComponent, QObject* parent);

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    CDHtmlDialogPrivate& m_owner;
    bool m_isComponent;
};

// The one object the page's web channel reaches: sub-frame documents and calls
// made on window.external, from every frame.
class PageBridge final : public QObject {
    Q_OBJECT
public:
    explicit PageBridge(CDHtmlDialogPrivate& owner) : m_owner(owner) {}

    Q_INVOKABLE void frameLoaded(const QString& url);
    Q_INVOKABLE void externalCalls(const QVariantList& calls);

private:
    CDHtmlDialogPrivate& m_owner;
};

}  // namespace html_dialog_detail

class CDHtmlDialogPrivate {
public:
    CDHtmlDialogPrivate(CDHtmlDialog& q, unsigned templateId);
    ~CDHtmlDialogPrivate();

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
    void ApplyUrlPolicy(const QUrl& url);
    QString BridgeScriptSource() const;
    void OnLoadingChanged(const QWebEngineLoadingInfo& info);
    void FrameCompleted(const QString& url);
    void RunExternalCalls(const std::vector<std::pair<WString, std::vector<VARIANT>>>& calls);
    bool TranslateKey(QObject* receiver, QEvent* event);
    void ShowContextMenu(const QPoint& pos);
    QWebEnginePage* OpenPopup();

    void DestroyAll();

    CDHtmlDialog& q;
    unsigned m_templateId;

    // The run
    QEventLoop* m_loop = nullptr;
    bool m_running = false;
    bool m_ended = false;
    int m_result = IDCANCEL;

    // The window; sizes are outer sizes in device pixels.
    html_dialog_detail::GateDialog* m_window = nullptr;
    bool m_moved = false;       // moved since creation
    bool m_positioned = false;  // a position was ever set, so the window manager must keep it
    bool m_resizable = false;
    QRect m_outer;
    QMargins m_margins;
    QPointer<QWindow> m_watchedWindow;
    HICON m_icon = nullptr;
    std::map<unsigned, QTimer*> m_timers;

    // The browser component and its site
    std::unique_ptr<COleControlContainer> m_container;
    IDocHostUIHandler* m_uiHandler = nullptr;
    IInternetSecurityManager* m_securityManager = nullptr;
    QWebEngineProfile* m_profile = nullptr;
    html_dialog_detail::BrowserPage* m_page = nullptr;
    QWebEngineView* m_view = nullptr;
    QWebChannel* m_channel = nullptr;
    html_dialog_detail::PageBridge* m_bridge = nullptr;
    QObject* m_keyFilter = nullptr;
    std::vector<QPointer<QWebEngineView>> m_popups;
    bool m_mainNavigationPending = false;
};
