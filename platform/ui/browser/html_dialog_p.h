#pragma once
// Inner workings of CDHtmlDialog: what one modal run creates, and the run's sequence.
// Each of the browser's events goes to the piece that receives it: the window's to the
// gate dialog and its geometry, the navigations to the page, the page's calls to the
// bridge, the keys to the input filter.

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/core/com.h"
#include "platform/core/host_interfaces.h"
#include "platform/ui/browser/browser_page.h"
#include "platform/ui/browser/dialog_geometry.h"
#include "platform/ui/browser/gate_dialog.h"
#include "platform/ui/browser/input_filter.h"
#include "platform/ui/browser/page_bridge.h"
#include "platform/ui/html_dialog.h"

class QEventLoop;

struct HICON__ {  // NOLINT(bugprone-reserved-identifier): the handle type as the Windows API spells it
    // Each size's PNG file, decoded at the first use: a window applies its icon only
    // once its start-up work is done.
    std::vector<QString> files;

    const QIcon& Decoded();

private:
    QIcon m_icon;
};

class COleControlContainer {
public:
    std::unique_ptr<COleControlSite> site;
};

namespace html_dialog_detail {

// What the page said of a point of its view (or of its keyboard focus): the origin of the
// document there, empty for one of another origin than its parent's; none until it answers.
struct PageSpot {
    std::optional<QPoint> at;
    std::optional<QString> origin;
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
    std::unique_ptr<DialogGeometry> geometry;
    // Goes first, so no key reaches the host while the rest is torn down.
    std::unique_ptr<InputFilter> inputFilter;

    // Children of the window.
    QWebEngineView* view = nullptr;
    BrowserPage* page = nullptr;
    std::map<unsigned, QTimer*> timers;
    // The box the page's question is in, while the user has it (RunBox).
    QPointer<QDialog> box;
    int boxesShown = 0;
    // Which document is under the pointer, and which has the keyboard focus, as the page
    // last said (PageSpot); and which of the two the user's last press went to.
    std::shared_ptr<PageSpot> pointerSpot;
    std::shared_ptr<PageSpot> focusSpot;
    std::optional<QPoint> pointerAt;  // where the pointer is now
    std::optional<QPoint> pressedAt;  // none for a key

    // What Navigate was asked for.
    std::vector<WString> navigatedAddresses;
    // Why the top frame's latest navigation started: its redirects keep it.
    PageNavigationCause topCause = PageNavigationCause::Page;
    // Where that navigation is, after its redirects so far. The engine tells the end of a
    // load it has left behind (stopped, failed, its error page) after the next has begun:
    // that news is of no concern to the navigation under way.
    QUrl topUrl;
    // The top frame's latest navigation failed: its document (the engine's error page, or
    // the server's answer to an HTTP error) is not an arrival.
    bool topFailed = false;
    // The top frame's latest document has loaded, or failed: only then does the engine
    // tell an HTTP error status. Until then, or the arrival hold's time, or the document
    // has been parsed and says that its answer succeeded, its arrival and those of its
    // frames wait here.
    bool topLoaded = true;
    std::vector<std::pair<void*, WString>> heldArrivals;
    QTimer* arrivalHold = nullptr;
};

// A plain browser's rules, for a dialog that has none of its own: see GetPageRules.
class NavigatedPageRules final : public IPageRules {
public:
    explicit NavigatedPageRules(const CDHtmlDialogPrivate& dialog) : m_dialog(dialog) {}

    std::vector<WString> CallerOrigins() const override;
    std::vector<WString> ClipboardOrigins() const override { return CallerOrigins(); }
    bool PressHolds(std::chrono::milliseconds) const override { return true; }
    PageDestination TopFrameNavigation(const PageAddress& to, PageNavigationCause cause) const override;
    bool FrameNavigation(const PageAddress& to) const override;
    PageDestination NewWindow(const PageAddress&, bool) const override { return PageDestination::Desktop; }
    PageDestination Download(const PageAddress&, bool pressed) const override;
    bool JavaScriptDialog(const PageAddress&, int) const override { return true; }
    bool FileChooser(const PageAddress&, bool pressed) const override { return pressed; }
    bool PageClose(const PageAddress&) const override { return true; }

private:
    const CDHtmlDialogPrivate& m_dialog;
};

}  // namespace html_dialog_detail

class CDHtmlDialogPrivate final : public html_dialog_detail::GateDialog::Gate,
                                  public html_dialog_detail::PageBridge::Run,
                                  public html_dialog_detail::BrowserPage::Navigations,
                                  public html_dialog_detail::BrowserPage::UserQuestions {
public:
    CDHtmlDialogPrivate(CDHtmlDialog& q, unsigned templateId);

    // window
    void CreateWindowFromTemplate();
    bool SetWindowPos(int x, int y, int cx, int cy, unsigned flags);
    bool IsVisible() const;
    void CentreOnPrimaryScreen();

    // browser
    bool CreateBrowser();
    // window.external and the keys, which know whose documents drive the host.
    void InstallPageScripts();
    // The icon goes to the window when the event loop next comes round, or before the
    // window shows, whichever is first.
    void QueueIcon();
    void ApplyIcon();
    // A page that opens a connection to origin for the navigation to come, unless that
    // navigation has started. Defined where the engine opens one for the hint (Qt 6.8).
    void StartWarmer(const QString& origin);

    // GateDialog::Gate
    bool Gating() const override { return m_running; }
    void RequestVisible(bool visible) override;
    void UserClose() override;
    // PageBridge::Run
    bool TakesPageEvents() const override { return m_running && !m_ended; }
    void DocumentArrived(void* browser, const WString& url) override;
    void TopDocumentParsed(const WString& url, int answerStatus) override;
    void BeforePageCalls() override { ReleaseArrivals(); }
    // BrowserPage::Navigations
    PageDestination TopFrameNavigation(const QUrl& url, QWebEnginePage::NavigationType type) override;
    bool FrameNavigation(const QUrl& url) override;
    // BrowserPage::UserQuestions
    bool JavaScriptDialog(html_dialog_detail::PageBox::Kind kind, const QUrl& securityOrigin, const QString& text,
                          QString* value) override;
    QStringList ChooseFiles(QWebEnginePage::FileSelectionMode mode) override;

    // Ends the box the user has, if any: it answers as dismissed.
    void EndBox();

    CDHtmlDialog& q;
    unsigned m_templateId;
    HICON m_icon = nullptr;
    bool m_iconApplied = true;

    // The run
    QEventLoop* m_loop = nullptr;
    // How long a top document that arrived waits for its load's end before it arrives anyway.
    static constexpr std::chrono::milliseconds kDefaultArrivalHold{2'000};
    std::chrono::milliseconds m_arrivalHold = kDefaultArrivalHold;
    bool m_running = false;
    bool m_ended = false;
    int m_result = IDCANCEL;
    // Present from the window's creation until the run has ended.
    std::unique_ptr<html_dialog_detail::ModalRun> m_run;
    html_dialog_detail::NavigatedPageRules m_navigatedRules{*this};

private:
    // The steps of CreateBrowser.
    void ConsultSite();
    void ChooseProxyAndLanguage();
    void CreateProfile();
    void CreatePage();
    void PlaceView();
    void ApplyHostInfo();

    void OnNewWindowRequested(const QUrl& url, bool userInitiated);
    void OnDownloadRequested(const QUrl& url);
    void OnLoadingChanged(const QWebEngineLoadingInfo& info);
    // The arrivals held for the top document's status go to the host, in order.
    void ReleaseArrivals();
    // The same, once the top document's page answers a script: at the hold's end.
    void ReleaseArrivalsOnceResponsive();
    // Whether the first arrival held is the top document at url.
    bool HoldsTopDocument(const WString& url) const;
    // Whether the user's latest press, taken by no hand-over, still lets a page act.
    bool UserPressed() const;
    void ShowContextMenu(const QPoint& pos);
    // Shows box over the window until the user answers it or the run ends; the page behind
    // it takes no input meanwhile. Returns the box's result.
    int RunBox(QDialog& box);
    // Keeps up with which document is under the pointer and which has the focus, so that
    // a press is known to go there at once: the page answers only after it has had the press.
    void OnUserInput(QEvent::Type type, std::optional<QPoint> at);
    // Asks the page which document is at a point of its view (none: which has the focus);
    // slot holds the question and, once the page has answered, its answer.
    void AskPageSpot(std::shared_ptr<html_dialog_detail::PageSpot>& slot, std::optional<QPoint> at);
    // The origin of the document the user's last press went to; empty where not known.
    QString PressedOrigin() const;
    void OnPageGone();
    void OnPageClose();
};
