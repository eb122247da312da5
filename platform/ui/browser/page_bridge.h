#pragma once
// The one object on the page's web channel, which only the bridge script in the top
// frame's application world reaches (page_bridge.js says how the rest arrive there):
// the documents that arrived, and calls made on window.external in any frame, with
// the origin of the document that made them. It lets the documents of the origins the
// host's rules name call the host's external object, and gives every frame the scripts
// that say so.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <vector>

#include "platform/core/host_interfaces.h"

class QWebEnginePage;

namespace html_dialog_detail {

class PageBridge final : public QObject {
    Q_OBJECT
public:
    // What the bridge hands to the run it serves.
    class Run {
    public:
        // Whether the run still takes the page's documents and calls.
        virtual bool TakesPageEvents() const = 0;
        // A document arrived: browser is the page for the top frame's and null for a frame's.
        virtual void DocumentArrived(void* browser, const WString& url) = 0;
        // The top frame's document at url has been parsed; answerStatus: the HTTP status of
        // the answer that brought it, where the browser tells it, otherwise -1.
        virtual void TopDocumentParsed(const WString& url, int answerStatus) = 0;
        // The page calls the host: the documents that arrived before come first.
        virtual void BeforePageCalls() = 0;

    protected:
        ~Run() = default;
    };

    // uiHandler: the host's, or null; it serves window.external.
    PageBridge(Run& run, IDocHostUIHandler* uiHandler);

    // Gives every frame of page the bridge script, with a secret of this run's own, and
    // publishes this object on the page's web channel.
    void Attach(QWebEnginePage& page);
    // The documents of these origins may call window.external, and those of
    // clipboardOrigins write the clipboard; for the documents that come next.
    void InstallCallerScripts(const std::vector<WString>& callerOrigins, const std::vector<WString>& clipboardOrigins);

    Q_INVOKABLE void documentArrived(bool isTop, const QString& url);
    Q_INVOKABLE void topDocumentParsed(const QString& url, int answerStatus);
    Q_INVOKABLE void externalCalls(const QString& origin, const QVariantList& calls);

private:
    Run& m_run;
    IDocHostUIHandler* m_uiHandler;
    QWebEnginePage* m_page = nullptr;
    QStringList m_methodNames;    // of the external object
    QStringList m_callerOrigins;  // whose documents may call window.external
};

}  // namespace html_dialog_detail
