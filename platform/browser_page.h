#pragma once
// The dialog's page, with the host's policy for where it goes and what it runs. It never
// opens a window of its own: requests for new windows go to the dialog.

#include <QUrl>
#include <QWebEnginePage>

#include <optional>

#include "platform/host_interfaces.h"

class QWebEngineProfile;

namespace html_dialog_detail {

class PageBridge;

class BrowserPage final : public QWebEnginePage {
    Q_OBJECT
public:
    // callers: whose documents the page shows. securityManager: the host's, or null.
    BrowserPage(QWebEngineProfile* profile, const PageBridge& callers, IInternetSecurityManager* securityManager,
                QObject* parent);

    // The host's answer for one URL action at url: allowed, refused, or left to the browser.
    std::optional<bool> UrlActionPolicy(const QUrl& url, DWORD action) const;
    // The host's answers for the document at url, in the page's settings.
    void ApplyUrlPolicy(const QUrl& url);

Q_SIGNALS:
    // The top frame was asked to go to url, which it does not show; it stays where it
    // is. linkOrForm: a link or a form led there, not a redirect or a reload.
    void navigationElsewhere(const QUrl& url, bool linkOrForm);

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceID) override;

private:
    bool AcceptMainFrameNavigation(const QUrl& url, NavigationType type);

    const PageBridge& m_callers;
    IInternetSecurityManager* m_securityManager;
    bool m_secureTop = false;  // the top frame has gone to https
};

}  // namespace html_dialog_detail
