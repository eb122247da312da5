#pragma once
// The dialog's page: asks the dialog where each navigation goes, and the host's security
// manager what the page runs. It never opens a window of its own: requests for new
// windows go to the dialog.

#include <QUrl>
#include <QWebEnginePage>

#include <optional>

#include "platform/core/host_interfaces.h"
#include "platform/core/page_rules.h"
#include "platform/ui/browser/page_box.h"

class QWebEngineProfile;

namespace html_dialog_detail {

class BrowserPage final : public QWebEnginePage {
    Q_OBJECT
public:
    // Where the page's navigations go: the dialog's answer, with its host's rules.
    class Navigations {
    public:
        // The top frame is asked to go to url; the dialog has acted on any answer but Window.
        virtual PageDestination TopFrameNavigation(const QUrl& url, NavigationType type) = 0;
        // Whether a frame may go to url.
        virtual bool FrameNavigation(const QUrl& url) = 0;

    protected:
        ~Navigations() = default;
    };

    // What the page's documents ask of the user: the dialog answers.
    class UserQuestions {
    public:
        // A document of securityOrigin asks for a box of kind with text; value: a prompt's
        // text, in and out. Whether the user answered OK.
        virtual bool JavaScriptDialog(PageBox::Kind kind, const QUrl& securityOrigin, const QString& text,
                                      QString* value) = 0;
        // The files the user chose for the page; none where the page may not ask.
        virtual QStringList ChooseFiles(FileSelectionMode mode) = 0;

    protected:
        ~UserQuestions() = default;
    };

    // securityManager: the host's, or null.
    BrowserPage(QWebEngineProfile* profile, Navigations& navigations, UserQuestions& questions,
                IInternetSecurityManager* securityManager, QObject* parent);

    // The host's answer for one URL action at url: allowed, refused, or left to the browser.
    std::optional<bool> UrlActionPolicy(const QUrl& url, DWORD action) const;
    // The host's answers for the document at url, in the page's settings.
    void ApplyUrlPolicy(const QUrl& url);

protected:
    QWebEnginePage* createWindow(WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                  const QString& sourceID) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                          QString* result) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                            const QStringList& acceptedMimeTypes) override;

private:
    bool AcceptMainFrameNavigation(const QUrl& url, NavigationType type);

    Navigations& m_navigations;
    UserQuestions& m_questions;
    IInternetSecurityManager* m_securityManager;
    bool m_secureTop = false;  // the top frame has gone to https
};

}  // namespace html_dialog_detail
