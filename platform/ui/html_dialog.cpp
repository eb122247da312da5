// The HTML dialog and its modal run: the window from its template, the browser in it,
// and the hooks through which the host learns what happens there.

#include "platform/ui/browser/html_dialog_p.h"
#include "platform/ui/qt_features.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QImageReader>
#include <QLayout>
#include <QLocale>
#include <QMenu>
#include <QMetaObject>
#include <QNetworkProxyFactory>
#include <QPixmap>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/core/resources.h"
#include "platform/ui/browser/navigate_error.h"
#include "platform/ui/browser/web_origin.h"
#include "platform/ui/browser/wide_qt.h"

using html_dialog_detail::BrowserPage;
using html_dialog_detail::DialogGeometry;
using html_dialog_detail::GateDialog;
using html_dialog_detail::InputFilter;
using html_dialog_detail::ModalRun;
using html_dialog_detail::PageBox;
using html_dialog_detail::PageBridge;

namespace {

// Dialog units of the font that dialog templates are laid out in ("MS Shell Dlg", 8 points)
// at 96 dots per inch.
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;

constexpr unsigned kBrowserControlId = 102;
constexpr DWORD kContextMenuDefault = 0;

// The origin of the document that a press goes to, looked for from the top frame through
// the frames whose documents it may see; empty for one of another origin than its parent's.
// %1: the document at a point x, y of the top frame's viewport; or the one with the focus.
const QString kPressedOriginScript = QStringLiteral(
    "(function (point) {\n"
    "  const frames = ['iframe', 'frame', 'object', 'embed'];\n"
    "  let doc = document;\n"
    "  for (;;) {\n"
    "    const target = point ? doc.elementFromPoint(point.x, point.y) : doc.activeElement;\n"
    "    if (!target || !frames.includes(target.localName))\n"
    "      return doc.location ? doc.location.origin : '';\n"
    "    let inner = null;\n"
    "    try { inner = target.contentDocument; } catch (e) { inner = null; }\n"
    "    if (!inner)\n"
    "      return '';\n"
    "    if (point) {\n"
    "      const box = target.getBoundingClientRect();\n"
    "      point = {x: point.x - box.left - target.clientLeft, y: point.y - box.top - target.clientTop};\n"
    "    }\n"
    "    doc = inner;\n"
    "  }\n"
    "})(%1)");

void KeepFileDialogsFromWriting()
{
    // The toolkit's file dialog keeps its last folder and view in the user's configuration
    // folder: its settings go where no file can be made.
    static const bool redirected = [] {
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
        return true;
    }();
    (void)redirected;
}

}  // namespace

// --- CDHtmlDialogPrivate: window ---

CDHtmlDialogPrivate::CDHtmlDialogPrivate(CDHtmlDialog& owner, unsigned templateId) : q(owner), m_templateId(templateId)
{
}

void CDHtmlDialogPrivate::CreateWindowFromTemplate()
{
    const DialogTemplate* tmpl = FindDialogTemplate(m_templateId);
    const std::uint32_t style = tmpl ? tmpl->style : (WS_POPUP | WS_CAPTION | WS_SYSMENU);

    // A window of its own (not a transient dialog), so that it has a taskbar entry.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (style & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (style & WS_MINIMIZEBOX)
        flags |= Qt::WindowMinimizeButtonHint;
    if (style & WS_MAXIMIZEBOX)
        flags |= Qt::WindowMaximizeButtonHint;

    m_run = std::make_unique<ModalRun>();
    m_run->window = std::make_unique<GateDialog>(*this, flags);
    GateDialog* window = m_run->window.get();
    m_run->geometry = std::make_unique<DialogGeometry>(*window, (style & WS_THICKFRAME) != 0);
    window->setWindowModality(Qt::ApplicationModal);
    if (tmpl && tmpl->caption)
        window->setWindowTitle(QString::fromUtf16(tmpl->caption));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (m_icon)
        QueueIcon();

    window->winId();  // the platform window, still unmapped

    const int cx = tmpl ? tmpl->cx * kBaseUnitX / 4 : 400;
    const int cy = tmpl ? tmpl->cy * kBaseUnitY / 8 : 300;
    m_run->geometry->Apply(QRect(0, 0, cx, cy));
}

bool CDHtmlDialogPrivate::IsVisible() const
{
    return m_run && m_run->window->isVisible();
}

bool CDHtmlDialogPrivate::SetWindowPos(int x, int y, int cx, int cy, unsigned flags)
{
    if (!m_run)
        return false;
    GateDialog* window = m_run->window.get();
    DialogGeometry& geometry = *m_run->geometry;
    const QRect current = geometry.Outer();
    WINDOWPOS pos = {x, y, cx, cy, flags};
    if (flags & SWP_NOMOVE) {
        pos.x = current.x();
        pos.y = current.y();
    }
    if (flags & SWP_NOSIZE) {
        pos.cx = current.width();
        pos.cy = current.height();
    }
    if (m_running)
        q.OnWindowPosChanging(&pos);

    QRect target = current;
    if (!(pos.flags & SWP_NOSIZE))
        target.setSize(QSize(std::max(pos.cx, 0), std::max(pos.cy, 0)));
    if (!(pos.flags & SWP_NOMOVE)) {
        target.moveTopLeft(QPoint(pos.x, pos.y));
        geometry.NoteMoved();
    }
    if (target != current)
        geometry.Apply(target);

    if (pos.flags & SWP_HIDEWINDOW) {
        window->applyVisible(false);
    } else if (pos.flags & SWP_SHOWWINDOW) {
        ApplyIcon();
        window->applyVisible(true);
        geometry.RestoreSizeHints();
        if (!(pos.flags & SWP_NOACTIVATE))
            window->activateWindow();
    }
    if (!(pos.flags & SWP_NOZORDER) && window->isVisible())
        window->raise();
    return true;
}

void CDHtmlDialogPrivate::CentreOnPrimaryScreen()
{
    DialogGeometry& geometry = *m_run->geometry;
    const std::optional<QPoint> centre = geometry.CentredPosition();
    if (!centre)
        return;
    const bool moved = geometry.Moved();
    SetWindowPos(centre->x(), centre->y(), 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    geometry.SetMoved(moved);
}

void CDHtmlDialogPrivate::RequestVisible(bool visible)
{
    const unsigned change = visible ? SWP_SHOWWINDOW : SWP_HIDEWINDOW | SWP_NOACTIVATE;
    SetWindowPos(0, 0, 0, 0, change | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER);
}

void CDHtmlDialogPrivate::QueueIcon()
{
    m_iconApplied = false;
    if (m_run)
        QMetaObject::invokeMethod(
            m_run->window.get(), [this] { ApplyIcon(); }, Qt::QueuedConnection);
}

void CDHtmlDialogPrivate::ApplyIcon()
{
    if (m_iconApplied || !m_run)
        return;
    m_iconApplied = true;
    m_run->window->setWindowIcon(m_icon ? m_icon->Decoded() : QIcon());
}

#if HALVORN_QT_WEBENGINE_PRECONNECTS
void CDHtmlDialogPrivate::StartWarmer(const QString& origin)
{
    if (!m_run || !m_run->profile || !m_run->navigatedAddresses.empty())
        return;
    // A page of the origin itself, so that the connection is the one a navigation there
    // takes; it loads nothing but its own text (not even an icon) and runs no script.
    auto warmer = std::make_unique<QWebEnginePage>(m_run->profile.get());
    QWebEngineSettings* settings = warmer->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadImages, false);
    warmer->setHtml(QStringLiteral("<link rel=preconnect href=\"%1\">").arg(origin.toHtmlEscaped()),
                    QUrl(origin + u'/'));
    m_run->warmer = std::move(warmer);
}
#endif

void CDHtmlDialogPrivate::UserClose()
{
    q.EndDialog(IDCANCEL);
}

// --- CDHtmlDialogPrivate: browser ---

bool CDHtmlDialogPrivate::CreateBrowser()
{
    if (!m_run)
        return false;
    if (m_run->view)
        return true;
    ConsultSite();
    ChooseProxyAndLanguage();
    CreateProfile();
    CreatePage();
    PlaceView();
    ApplyHostInfo();
    m_run->inputFilter = std::make_unique<InputFilter>(*m_run->window, *m_run->view, m_run->uiHandler.get());
    m_run->inputFilter->SetInputWatcher([this](QEvent::Type type, std::optional<QPoint> at) { OnUserInput(type, at); });
    m_run->page->ApplyUrlPolicy(QUrl());
    return true;
}

void CDHtmlDialogPrivate::ConsultSite()
{
    ModalRun& run = *m_run;
    run.container = std::make_unique<COleControlContainer>();
    COleControlSite* site = nullptr;
    if (!q.CreateControlSite(run.container.get(), &site, kBrowserControlId, CLSID_WebBrowser))
        site = nullptr;
    run.container->site.reset(site);
    if (!site)
        return;
    void* ui = nullptr;
    if (site->QueryInterface(IID_IDocHostUIHandler, &ui) == S_OK)
        run.uiHandler = ComPtr(static_cast<IDocHostUIHandler*>(ui));
    void* provider = nullptr;
    if (site->QueryInterface(IID_IServiceProvider, &provider) == S_OK && provider) {
        const ComPtr services(static_cast<IServiceProvider*>(provider));
        void* manager = nullptr;
        if (services->QueryService(SID_SInternetSecurityManager, IID_IInternetSecurityManager, &manager) == S_OK)
            run.securityManager = ComPtr(static_cast<IInternetSecurityManager*>(manager));
    }
}

void CDHtmlDialogPrivate::ChooseProxyAndLanguage()
{
    // The browser follows the user's proxy configuration, as the program's HTTP client does.
    static const bool proxyConfigured = [] {
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        return true;
    }();
    (void)proxyConfigured;

    // The engine's own texts follow Qt's default locale, which the engine reads when it
    // starts (at its first profile) and again for each renderer it launches: it is set
    // once, before, and stays. Nothing else of the program reads it.
    static const bool languageChosen = [this] {
        const QString language = FromWide(q.GetBrowserLanguage());
        if (!language.isEmpty())
            QLocale::setDefault(QLocale(language));
        return true;
    }();
    (void)languageChosen;
}

void CDHtmlDialogPrivate::CreateProfile()
{
    // Off the record: nothing of the session is written anywhere.
    m_run->profile = std::make_unique<QWebEngineProfile>();
    QWebEngineProfile* profile = m_run->profile.get();
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [this](QWebEngineDownloadRequest* download) {
                         download->cancel();
                         OnDownloadRequested(download->url());
                     });
}

void CDHtmlDialogPrivate::CreatePage()
{
    ModalRun& run = *m_run;
    run.view = new QWebEngineView(run.window.get());
    run.bridge = std::make_unique<PageBridge>(*this, run.uiHandler.get());
    run.page = new BrowserPage(run.profile.get(), *this, *this, run.securityManager.get(), run.view);
    // Not adopted here, so no window opens; the rules decide what becomes of it.
    QObject::connect(run.page, &QWebEnginePage::newWindowRequested, run.page,
                     [this](QWebEngineNewWindowRequest& request) {
                         OnNewWindowRequested(request.requestedUrl(), request.isUserInitiated());
                     });
    QObject::connect(run.page, &QWebEnginePage::loadingChanged, run.page,
                     [this](const QWebEngineLoadingInfo& info) { OnLoadingChanged(info); });
    QObject::connect(run.page, &QWebEnginePage::renderProcessTerminated, run.page, [this] { OnPageGone(); });
    QObject::connect(run.page, &QWebEnginePage::windowCloseRequested, run.page, [this] { OnPageClose(); });
    run.bridge->Attach(*run.page);
    run.view->setPage(run.page);
}

void CDHtmlDialogPrivate::PlaceView()
{
    ModalRun& run = *m_run;
    run.window->layout()->addWidget(run.view);
    // The browser's surface gave the window a new platform window: size it again.
    run.window->winId();
    run.geometry->Apply(run.geometry->Outer());
    run.view->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(run.view, &QWidget::customContextMenuRequested, run.view,
                     [this](const QPoint& pos) { ShowContextMenu(pos); });
}

void CDHtmlDialogPrivate::ApplyHostInfo()
{
    if (!m_run->uiHandler)
        return;
    DOCHOSTUIINFO info = {sizeof(DOCHOSTUIINFO), 0, DOCHOSTUIDBLCLK_DEFAULT};
    if (m_run->uiHandler->GetHostInfo(&info) == S_OK && (info.dwFlags & DOCHOSTUIFLAG_SCROLL_NO))
        m_run->page->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
}

void CDHtmlDialogPrivate::InstallPageScripts()
{
    ModalRun& run = *m_run;
    const IPageRules& rules = q.GetPageRules();
    // The clipboard is for the origins the rules name, unless the host keeps it from every page.
    const QUrl navigated(FromWide(run.navigatedAddresses.empty() ? WString() : run.navigatedAddresses.back()));
    const bool clipboard = run.page->UrlActionPolicy(navigated, URLACTION_SCRIPT_PASTE) != false;
    run.bridge->InstallCallerScripts(rules.CallerOrigins(),
                                     clipboard ? rules.ClipboardOrigins() : std::vector<WString>());
}

void CDHtmlDialogPrivate::DocumentArrived(void* browser, const WString& url)
{
    ModalRun& run = *m_run;
    if (browser) {
        // The top frame's navigation is over, and its press with it.
        run.topCause = PageNavigationCause::Page;
        if (run.topFailed)
            return;
        if (!run.topLoaded) {
            run.heldArrivals.emplace_back(browser, url);
            if (!run.arrivalHold) {
                run.arrivalHold = new QTimer(run.window.get());
                run.arrivalHold->setSingleShot(true);
                QObject::connect(run.arrivalHold, &QTimer::timeout, run.arrivalHold,
                                 [this] { ReleaseArrivalsOnceResponsive(); });
            }
            run.arrivalHold->start(m_arrivalHold);
            return;
        }
    } else if (!run.heldArrivals.empty()) {
        run.heldArrivals.emplace_back(browser, url);
        return;
    }
    q.OnNavigateComplete(browser, url);
}

void CDHtmlDialogPrivate::TopDocumentParsed(const WString& url, int answerStatus)
{
    // The held top document's answer succeeded: it need not wait for its images, fonts
    // and frames to load.
    if (answerStatus >= 200 && answerStatus <= 299 && HoldsTopDocument(url))
        ReleaseArrivals();
}

bool CDHtmlDialogPrivate::HoldsTopDocument(const WString& url) const
{
    return m_run && !m_run->heldArrivals.empty() && m_run->heldArrivals.front().first &&
           m_run->heldArrivals.front().second == url;
}

void CDHtmlDialogPrivate::ReleaseArrivalsOnceResponsive()
{
    // The held document has had its time, but it arrives only once its page answers: one
    // whose script never lets go (an inline script that never ends) shows nothing, and
    // never arrives.
    if (!m_run || !m_run->page || m_run->heldArrivals.empty())
        return;
    const WString held = m_run->heldArrivals.front().second;
    m_run->page->runJavaScript(QStringLiteral("0"), QWebEngineScript::ApplicationWorld, [this, held](const QVariant&) {
        if (HoldsTopDocument(held))
            ReleaseArrivals();
    });
}

void CDHtmlDialogPrivate::ReleaseArrivals()
{
    if (!m_run)
        return;
    if (m_run->arrivalHold)
        m_run->arrivalHold->stop();
    const std::vector<std::pair<void*, WString>> held = std::exchange(m_run->heldArrivals, {});
    for (const auto& [browser, url] : held) {
        if (!TakesPageEvents())
            return;
        q.OnNavigateComplete(browser, url);
    }
}

void CDHtmlDialogPrivate::OnLoadingChanged(const QWebEngineLoadingInfo& info)
{
    if (!m_run || info.status() == QWebEngineLoadingInfo::LoadStartedStatus || info.url() != m_run->topUrl)
        return;
    const std::int32_t code = info.status() == QWebEngineLoadingInfo::LoadFailedStatus
                                  ? html_dialog_detail::NavigateErrorCode(info.errorDomain(), info.errorCode())
                                  : 0;
    m_run->topLoaded = true;
    if (code == 0) {
        ReleaseArrivals();
        return;
    }
    // What the failed navigation brought is no arrival.
    m_run->topFailed = true;
    m_run->topCause = PageNavigationCause::Page;
    m_run->heldArrivals.clear();
    if (m_running && !m_ended)
        q.OnNavigateError(m_run->page, ToWide(info.url().toString(QUrl::FullyEncoded)), code);
}

namespace {

PageAddress AddressOf(const QUrl& url)
{
    return {ToWide(url.toString(QUrl::FullyEncoded)), ToWide(OriginOf(url))};
}

// A link or form that the user's press started.
bool IsPress(PageNavigationCause cause)
{
    return cause == PageNavigationCause::UserPress || cause == PageNavigationCause::UserForm;
}

}  // namespace

bool CDHtmlDialogPrivate::UserPressed() const
{
    if (!m_run || !m_run->inputFilter)
        return false;
    const std::optional<std::chrono::milliseconds> age = m_run->inputFilter->PressAge();
    return age && q.GetPageRules().PressHolds(*age);
}

PageDestination CDHtmlDialogPrivate::TopFrameNavigation(const QUrl& url, QWebEnginePage::NavigationType type)
{
    PageNavigationCause cause = PageNavigationCause::Page;
    switch (type) {
    case QWebEnginePage::NavigationTypeTyped: cause = PageNavigationCause::Host; break;
    case QWebEnginePage::NavigationTypeLinkClicked:
        cause = UserPressed() ? PageNavigationCause::UserPress : PageNavigationCause::Page;
        break;
    case QWebEnginePage::NavigationTypeFormSubmitted:
        cause = UserPressed() ? PageNavigationCause::UserForm : PageNavigationCause::Page;
        break;
    case QWebEnginePage::NavigationTypeReload: cause = PageNavigationCause::Reload; break;
    case QWebEnginePage::NavigationTypeBackForward: cause = PageNavigationCause::History; break;
    // The same navigation, on its server's word.
    case QWebEnginePage::NavigationTypeRedirect: cause = m_run->topCause; break;
    default: break;
    }
    const bool pressed = IsPress(cause);
    const PageDestination destination = q.GetPageRules().TopFrameNavigation(AddressOf(url), cause);
    const bool redirect = type == QWebEnginePage::NavigationTypeRedirect;
    if (pressed && !redirect && destination != PageDestination::Nowhere)
        m_run->inputFilter->TakePress();
    if (destination == PageDestination::Window && !redirect) {
        // The documents of the page before have waited long enough. The navigation holds
        // the user's press from here on, through its redirects; the document it brings
        // starts without one, as in any browser.
        ReleaseArrivals();
        m_run->topCause = cause;
        m_run->topUrl = url;
        m_run->topFailed = false;
        m_run->topLoaded = false;
    } else if (destination == PageDestination::Window) {
        m_run->topUrl = url;
    } else if (redirect) {
        // The navigation ends here.
        m_run->topCause = PageNavigationCause::Page;
    }
    if (destination == PageDestination::Desktop && m_running && !m_ended)
        q.OnNavigateElsewhere(ToWide(url.toString(QUrl::FullyEncoded)), pressed);
    return destination;
}

bool CDHtmlDialogPrivate::FrameNavigation(const QUrl& url)
{
    return q.GetPageRules().FrameNavigation(AddressOf(url));
}

void CDHtmlDialogPrivate::OnNewWindowRequested(const QUrl& url, bool userInitiated)
{
    if (!m_running || m_ended)
        return;
    if (q.GetPageRules().NewWindow(AddressOf(url), userInitiated) == PageDestination::Desktop)
        q.OnNewWindow(ToWide(url.toString(QUrl::FullyEncoded)), userInitiated);
}

void CDHtmlDialogPrivate::OnDownloadRequested(const QUrl& url)
{
    if (!m_run || !m_running || m_ended)
        return;
    // The press of the link that turned out to be a download, or the user's latest.
    const bool navigationPressed = IsPress(m_run->topCause);
    if (q.GetPageRules().Download(AddressOf(url), navigationPressed || UserPressed()) != PageDestination::Desktop)
        return;
    if (navigationPressed)
        m_run->topCause = PageNavigationCause::Page;
    else
        m_run->inputFilter->TakePress();
    q.OnFileDownload(ToWide(url.toString(QUrl::FullyEncoded)));
}

void CDHtmlDialogPrivate::OnPageGone()
{
    if (m_running && !m_ended)
        q.OnPageGone();
}

void CDHtmlDialogPrivate::OnPageClose()
{
    // The browser takes top.close() of a frame only in the user's press there: without a
    // press that holds, the page asks itself.
    if (!m_run || !m_running || m_ended)
        return;
    const QString origin = UserPressed() ? PressedOrigin() : OriginOf(m_run->page->url());
    if (q.GetPageRules().PageClose({ToWide(origin), ToWide(origin)}))
        UserClose();
}

// --- CDHtmlDialogPrivate: what the page asks of the user ---

bool CDHtmlDialogPrivate::JavaScriptDialog(PageBox::Kind kind, const QUrl& securityOrigin, const QString& text,
                                           QString* value)
{
    // Refused, the call returns as if the box had been dismissed. A box never shows without
    // its window, nor over another.
    if (!m_run || !m_running || m_ended || m_run->box || !IsVisible())
        return false;
    if (!q.GetPageRules().JavaScriptDialog(AddressOf(securityOrigin), m_run->boxesShown))
        return false;
    ++m_run->boxesShown;
    PageBox box(*m_run->window, kind, text, value ? *value : QString(), [this] { UserClose(); });
    if (RunBox(box) != QDialog::Accepted)
        return false;
    if (value)
        *value = box.Value();
    return true;
}

QStringList CDHtmlDialogPrivate::ChooseFiles(QWebEnginePage::FileSelectionMode mode)
{
    // Files to read only: the program writes none, nor hands out a folder whole.
    if (mode != QWebEnginePage::FileSelectOpen && mode != QWebEnginePage::FileSelectOpenMultiple)
        return {};
    if (!m_run || !m_running || m_ended || m_run->box || !IsVisible())
        return {};
    // The document the user's press went to (a file input's chooser comes only with a press
    // in its document or in a frame inside it).
    const bool pressed = UserPressed();
    const QString origin = PressedOrigin();
    if (!q.GetPageRules().FileChooser({ToWide(origin), ToWide(origin)}, pressed))
        return {};
    KeepFileDialogsFromWriting();
    QFileDialog box(m_run->window.get(), m_run->window->windowTitle(), QDir::homePath());
    box.setOption(QFileDialog::DontUseNativeDialog);
    box.setAcceptMode(QFileDialog::AcceptOpen);
    box.setFileMode(mode == QWebEnginePage::FileSelectOpenMultiple ? QFileDialog::ExistingFiles
                                                                   : QFileDialog::ExistingFile);
    if (RunBox(box) != QDialog::Accepted)
        return {};
    return box.selectedFiles();
}

int CDHtmlDialogPrivate::RunBox(QDialog& box)
{
    ModalRun& run = *m_run;
    run.box = &box;
    // Not modal as the toolkit has it, which would drop the window's close box: the page
    // behind the box takes no input instead.
    run.view->setEnabled(false);
    QEventLoop answered;
    QObject::connect(&box, &QDialog::finished, &answered, &QEventLoop::quit);
    box.show();
    box.activateWindow();
    answered.exec(QEventLoop::DialogExec);
    run.box = nullptr;
    run.view->setEnabled(true);
    if (!m_ended)
        run.view->setFocus();
    return box.result();
}

void CDHtmlDialogPrivate::EndBox()
{
    if (m_run && m_run->box)
        m_run->box->done(QDialog::Rejected);
}

void CDHtmlDialogPrivate::OnUserInput(QEvent::Type type, std::optional<QPoint> at)
{
    if (!m_run || !m_run->page)
        return;
    ModalRun& run = *m_run;
    if (type == QEvent::MouseButtonPress || type == QEvent::KeyPress) {
        run.pressedAt = at;
        return;
    }
    if (type != QEvent::MouseMove) {
        // A release may have moved the focus.
        AskPageSpot(run.focusSpot, std::nullopt);
        return;
    }
    // One question about the pointer at a time: its answer asks again where the pointer
    // has moved on meanwhile.
    run.pointerAt = at;
    const std::shared_ptr<html_dialog_detail::PageSpot>& spot = run.pointerSpot;
    if (spot && (!spot->origin || spot->at == at))
        return;
    AskPageSpot(run.pointerSpot, at);
}

void CDHtmlDialogPrivate::AskPageSpot(std::shared_ptr<html_dialog_detail::PageSpot>& slot, std::optional<QPoint> at)
{
    const auto spot = std::make_shared<html_dialog_detail::PageSpot>();
    spot->at = at;
    slot = spot;
    const QString point = at ? QStringLiteral("{x: %1, y: %2}").arg(at->x()).arg(at->y()) : QStringLiteral("null");
    m_run->page->runJavaScript(
        kPressedOriginScript.arg(point), QWebEngineScript::ApplicationWorld, [this, spot](const QVariant& result) {
            spot->origin = result.toString();
            if (m_run && m_run->page && spot->at && spot == m_run->pointerSpot && m_run->pointerAt != spot->at)
                AskPageSpot(m_run->pointerSpot, m_run->pointerAt);
        });
}

QString CDHtmlDialogPrivate::PressedOrigin() const
{
    // A click counts where the page has said what is under that very point.
    const std::shared_ptr<html_dialog_detail::PageSpot>& spot =
        m_run->pressedAt ? m_run->pointerSpot : m_run->focusSpot;
    if (!spot || (m_run->pressedAt && spot->at != m_run->pressedAt))
        return {};
    return spot->origin.value_or(QString());
}

// --- NavigatedPageRules ---

std::vector<WString> html_dialog_detail::NavigatedPageRules::CallerOrigins() const
{
    std::vector<WString> origins;
    if (!m_dialog.m_run)
        return origins;
    for (const WString& address : m_dialog.m_run->navigatedAddresses) {
        const WString origin = ToWide(OriginOf(QUrl(FromWide(address))));
        if (!origin.empty() && std::find(origins.begin(), origins.end(), origin) == origins.end())
            origins.push_back(origin);
    }
    return origins;
}

PageDestination html_dialog_detail::NavigatedPageRules::TopFrameNavigation(const PageAddress& to,
                                                                           PageNavigationCause cause) const
{
    const std::vector<WString> shown = CallerOrigins();
    if (cause == PageNavigationCause::Host ||
        (!to.origin.empty() && std::find(shown.begin(), shown.end(), to.origin) != shown.end()))
        return PageDestination::Window;
    return PageDestination::Desktop;
}

bool html_dialog_detail::NavigatedPageRules::FrameNavigation(const PageAddress& to) const
{
    // Another program's scheme would have the browser hand the address to the desktop itself.
    const QString scheme = QUrl(FromWide(to.url)).scheme().toLower();
    return scheme == u"http" || scheme == u"https" || scheme == u"about" || scheme == u"data" || scheme == u"blob" ||
           scheme == u"javascript";
}

PageDestination html_dialog_detail::NavigatedPageRules::Download(const PageAddress&, bool pressed) const
{
    return pressed ? PageDestination::Desktop : PageDestination::Nowhere;
}

void CDHtmlDialogPrivate::ShowContextMenu(const QPoint& pos)
{
    if (!m_run || !m_run->view)
        return;
    const QPoint global = m_run->view->mapToGlobal(pos);
    const POINT pt = {global.x(), global.y()};
    if (m_run->uiHandler && m_run->uiHandler->ShowContextMenu(kContextMenuDefault, &pt, nullptr, nullptr) == S_OK)
        return;  // the host has claimed the menu
    QMenu* menu = m_run->view->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global);
}

// --- CDHtmlDialog ---

CDHtmlDialog::CDHtmlDialog(unsigned templateId, unsigned, void*)
    : d(std::make_unique<CDHtmlDialogPrivate>(*this, templateId))
{
}

CDHtmlDialog::~CDHtmlDialog() = default;

INT_PTR CDHtmlDialog::DoModal()
{
    QEventLoop loop;
    d->m_loop = &loop;
    d->m_ended = false;
    d->m_result = IDCANCEL;
    d->m_running = true;
    d->CreateWindowFromTemplate();

    const bool focusBrowser = OnInitDialog();
    if (!d->m_ended) {
        if (focusBrowser && d->m_run->view)
            d->m_run->view->setFocus();
        if (!d->IsVisible() && !d->m_run->geometry->Moved())
            d->CentreOnPrimaryScreen();
        // As a modal loop does once its queue first runs empty: ask to show the window.
        QTimer::singleShot(0, d->m_run->window.get(), [this] {
            if (!d->m_ended)
                ShowWindow(SW_SHOWNORMAL);
        });
        loop.exec();
    }

    d->SetWindowPos(0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    d->m_running = false;
    d->m_loop = nullptr;
    // The window goes, and the browser with it: its helper processes end with its pages.
    d->m_run.reset();
    // The browser's widgets leave by deferred deletion; no event loop may follow.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return d->m_result;
}

void CDHtmlDialog::EndDialog(int nResult)
{
    if (d->m_ended)
        return;
    d->m_ended = true;
    d->m_result = nResult;
    if (d->m_loop)
        d->m_loop->exit(nResult);
    // The page's question goes with the run, unanswered.
    d->EndBox();
}

bool CDHtmlDialog::SetWindowPos(const void*, int x, int y, int cx, int cy, unsigned flags)
{
    return d->SetWindowPos(x, y, cx, cy, flags);
}

bool CDHtmlDialog::ShowWindow(int nCmdShow)
{
    const bool wasVisible = d->IsVisible();
    if (nCmdShow == SW_HIDE)
        d->SetWindowPos(0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    else
        d->SetWindowPos(0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER);
    return wasVisible;
}

void CDHtmlDialog::SetIcon(HICON icon, bool)
{
    // The platform keeps one icon per window and scales it for each use. Its images are
    // decoded and converted for the window system off the way to the first navigation.
    d->m_icon = icon;
    d->QueueIcon();
}

void CDHtmlDialog::SetTimer(unsigned id, unsigned elapseMs)
{
    // A timer belongs to the window and goes with it.
    if (!d->m_run)
        return;
    QTimer*& timer = d->m_run->timers[id];
    if (!timer) {
        timer = new QTimer(d->m_run->window.get());
        QObject::connect(timer, &QTimer::timeout, timer, [this, id] { OnTimer(id); });
    }
    timer->start(static_cast<int>(std::min<unsigned>(elapseMs, 0x7FFFFFFF)));
}

void CDHtmlDialog::KillTimer(unsigned id)
{
    if (!d->m_run)
        return;
    auto it = d->m_run->timers.find(id);
    if (it == d->m_run->timers.end())
        return;
    // The timer may be the one whose signal is being delivered.
    it->second->stop();
    it->second->deleteLater();
    d->m_run->timers.erase(it);
}

bool CDHtmlDialog::OnInitDialog()
{
    return d->CreateBrowser();
}

void CDHtmlDialog::OnWindowPosChanging(WINDOWPOS*) {}

void CDHtmlDialog::OnNavigateComplete(void*, const WString&) {}

void CDHtmlDialog::OnNavigateError(void*, const WString&, std::int32_t) {}
void CDHtmlDialog::OnPageGone() {}

void CDHtmlDialog::OnTimer(unsigned) {}

bool CDHtmlDialog::CreateControlSite(COleControlContainer*, COleControlSite** ppSite, unsigned, const GUID&)
{
    if (ppSite)
        *ppSite = nullptr;
    return false;
}

// --- CDHtmlDialog: navigation ---

void CDHtmlDialog::Preconnect(const WString& url)
{
    // Qt 6.4's engine (Debian 12) opens no connection for a page's preconnect hint.
#if HALVORN_QT_WEBENGINE_PRECONNECTS
    if (!d->m_run || !d->m_run->profile)
        return;
    const QString origin = OriginOf(QUrl(FromWide(url)));
    if (origin.isEmpty() || !origin.startsWith(u"https://"))
        return;
    // Only if the navigation has not started when the event loop comes round: what the
    // host waits for before it navigates may already be over, its answer queued, and then a
    // second page would only put its renderer's start in the navigation's way.
    QMetaObject::invokeMethod(
        d->m_run->window.get(), [this, origin] { d->StartWarmer(origin); }, Qt::QueuedConnection);
#else
    (void)url;
#endif
}

void CDHtmlDialog::SetArrivalHold(std::chrono::milliseconds hold)
{
    d->m_arrivalHold = hold;
}

void CDHtmlDialog::Navigate(const WString& url, unsigned, const char16_t*, const WString& headers, const char* body,
                            std::size_t bodyLength)
{
    if (!d->m_run || !d->m_run->page)
        return;
    const QUrl target(FromWide(url));
    QWebEngineHttpRequest request(target);
    if (bodyLength > 0 || !headers.empty()) {
        request.setMethod(QWebEngineHttpRequest::Post);
        request.setPostData(body ? QByteArray(body, static_cast<qsizetype>(bodyLength)) : QByteArray());
    }
    // Header lines "Name: value", each ended by CR LF (a bare LF is taken as well).
    const QString text = FromWide(headers);
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(u':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLatin1();
        const QByteArray value = line.mid(colon + 1).trimmed().toLatin1();
        if (!name.isEmpty())
            request.setHeader(name, value);
    }
    d->m_run->navigatedAddresses.push_back(url);
    // The navigation takes the warmed connection; the warming page has done its part.
    d->m_run->warmer.reset();
    // Before the load, so that the documents it brings have window.external as it now is.
    d->InstallPageScripts();
    d->m_run->page->load(request);
}

// --- CDHtmlDialog: the pages' requests ---

void CDHtmlDialog::OnNewWindow(const WString&, bool) {}

void CDHtmlDialog::OnNavigateElsewhere(const WString&, bool) {}

void CDHtmlDialog::OnFileDownload(const WString&) {}

const IPageRules& CDHtmlDialog::GetPageRules() const
{
    return d->m_navigatedRules;
}

WString CDHtmlDialog::GetBrowserLanguage() const
{
    return {};
}

HICON LoadIconW(unsigned resourceId)
{
    // Loaded icons live as long as the process, as the platform's shared icons do.
    static auto* icons = new std::map<unsigned, HICON>();
    HICON& slot = (*icons)[resourceId];
    const char* root = IconResourceRoot();
    if (!slot && root) {
        auto icon = std::make_unique<HICON__>();
        const QString base =
            QString::fromLatin1(root) + QString::number(resourceId) + u'/' + QString::number(resourceId) + u'-';
        for (int size : {16, 32, 48, 256}) {
            const QString path = base + QString::number(size) + QStringLiteral(".png");
            if (QFile::exists(path))
                icon->files.push_back(path);
        }
        if (icon->files.empty())
            return nullptr;
        slot = icon.release();
    }
    return slot;
}

const QIcon& HICON__::Decoded()
{
    if (m_icon.isNull()) {
        for (const QString& path : files) {
            // Read as PNG, named: a reader left to guess asks every image format plugin
            // installed first, and loads each with its libraries.
            QImageReader reader(path, "png");
            reader.setAutoDetectImageFormat(false);
            const QImage image = reader.read();
            if (!image.isNull())
                m_icon.addPixmap(QPixmap::fromImage(image));
        }
    }
    return m_icon;
}
