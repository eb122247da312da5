// The HTML dialog's browser component over Qt WebEngine, and the host policy that
// its control site decides.

#include "platform/html_dialog_p.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QNetworkProxyFactory>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHttpRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <cstring>
#include <optional>

using html_dialog_detail::BrowserPage;
using html_dialog_detail::KeyFilter;
using html_dialog_detail::ModalRun;
using html_dialog_detail::PageBridge;

namespace {

constexpr unsigned kBrowserControlId = 102;
constexpr DWORD kContextMenuDefault = 0;
const QString kBridgeScriptName = QStringLiteral("quarrin-halvorn-page-bridge");

WString ToWide(const QString& text)
{
    return text.toStdU16String();
}

QString FromWide(const WString& text)
{
    return QString::fromStdU16String(text);
}

VARIANT DecodeArgument(const QVariant& encoded)
{
    const QVariantList pair = encoded.toList();
    if (pair.isEmpty())
        return {};
    const QString tag = pair.at(0).toString();
    const QVariant value = pair.size() > 1 ? pair.at(1) : QVariant();
    if (tag == u"s" && value.typeId() == QMetaType::QString)
        return ToWide(value.toString());
    if (tag == u"n" && value.canConvert<double>() && !value.isNull())
        return value.toDouble();
    if (tag == u"b" && value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (tag == u"z")
        return nullptr;
    // undefined, objects, functions and anything malformed: no value a method can take
    return {};
}

}  // namespace

// --- KeyFilter ---

KeyFilter::KeyFilter(CDHtmlDialogPrivate& owner) : m_owner(owner)
{
    qApp->installEventFilter(this);
}

KeyFilter::~KeyFilter()
{
    qApp->removeEventFilter(this);
}

bool KeyFilter::eventFilter(QObject* receiver, QEvent* event)
{
    return m_owner.TranslateKey(receiver, event);
}

// --- BrowserPage ---

BrowserPage::BrowserPage(QWebEngineProfile* profile, CDHtmlDialogPrivate& owner, bool isComponent, QObject* parent)
    : QWebEnginePage(profile, parent), m_owner(owner), m_isComponent(isComponent)
{
    // Devices stay closed to pages, and a certificate the network rejects stays rejected.
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError& error) {
        QWebEngineCertificateError rejected = error;
        rejected.rejectCertificate();
    });
    settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, true);
    settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    // The window keeps its own icon, so a page's icon is never fetched.
    settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
}

QWebEnginePage* BrowserPage::createWindow(WebWindowType)
{
    return m_owner.OpenPopup();
}

bool BrowserPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame)
{
    if (m_isComponent && isMainFrame)
        m_owner.ApplyUrlPolicy(url);
    return true;
}

// --- PageBridge ---

void PageBridge::frameLoaded(const QString& url)
{
    m_owner.FrameCompleted(url);
}

void PageBridge::externalCalls(const QVariantList& calls)
{
    std::vector<std::pair<WString, std::vector<VARIANT>>> decoded;
    for (const QVariant& call : calls) {
        const QVariantList parts = call.toList();
        if (parts.size() != 2 || parts.at(0).typeId() != QMetaType::QString)
            continue;
        std::vector<VARIANT> args;
        for (const QVariant& arg : parts.at(1).toList())
            args.push_back(DecodeArgument(arg));
        decoded.emplace_back(ToWide(parts.at(0).toString()), std::move(args));
    }
    m_owner.RunExternalCalls(decoded);
}

// --- CDHtmlDialogPrivate: browser ---

bool CDHtmlDialogPrivate::CreateBrowser()
{
    if (!m_run)
        return false;
    ModalRun& run = *m_run;
    if (run.view)
        return true;

    run.container = std::make_unique<COleControlContainer>();
    COleControlSite* site = nullptr;
    if (!q.CreateControlSite(run.container.get(), &site, kBrowserControlId, CLSID_WebBrowser))
        site = nullptr;
    run.container->site.reset(site);
    ConsultSite();

    // The browser follows the user's proxy configuration, as the program's HTTP client does.
    static const bool proxyConfigured = [] {
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        return true;
    }();
    (void)proxyConfigured;

    // Off the record: nothing of the session is written anywhere.
    run.profile = std::make_unique<QWebEngineProfile>();
    QWebEngineProfile* profile = run.profile.get();
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });

    run.view = new QWebEngineView(run.window.get());
    run.page = new BrowserPage(profile, *this, true, run.view);
    QObject::connect(run.page, &QWebEnginePage::loadingChanged, run.page,
                     [this](const QWebEngineLoadingInfo& info) { OnLoadingChanged(info); });

    QWebEngineScript script;
    script.setName(kBridgeScriptName);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(BridgeScriptSource());
    run.page->scripts().insert(script);

    run.bridge = std::make_unique<PageBridge>(*this);
    auto* channel = new QWebChannel(run.page);
    channel->registerObject(QStringLiteral("host"), run.bridge.get());
    run.page->setWebChannel(channel, QWebEngineScript::MainWorld);

    run.view->setPage(run.page);
    run.window->layout()->addWidget(run.view);
    // The browser's surface gave the window a new platform window: size it again.
    run.window->winId();
    ApplyOuterGeometry(run.outer);
    run.view->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(run.view, &QWidget::customContextMenuRequested, run.view,
                     [this](const QPoint& pos) { ShowContextMenu(pos); });

    if (run.uiHandler) {
        DOCHOSTUIINFO info = {sizeof(DOCHOSTUIINFO), 0, DOCHOSTUIDBLCLK_DEFAULT};
        if (run.uiHandler->GetHostInfo(&info) == S_OK && (info.dwFlags & DOCHOSTUIFLAG_SCROLL_NO))
            run.page->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    }
    run.keyFilter = std::make_unique<KeyFilter>(*this);
    ApplyUrlPolicy(QUrl());
    return true;
}

void CDHtmlDialogPrivate::ConsultSite()
{
    COleControlSite* site = m_run->container->site.get();
    if (!site)
        return;
    void* ui = nullptr;
    if (site->QueryInterface(IID_IDocHostUIHandler, &ui) == S_OK)
        m_run->uiHandler = ComPtr(static_cast<IDocHostUIHandler*>(ui));
    void* provider = nullptr;
    if (site->QueryInterface(IID_IServiceProvider, &provider) == S_OK && provider) {
        const ComPtr services(static_cast<IServiceProvider*>(provider));
        void* manager = nullptr;
        if (services->QueryService(SID_SInternetSecurityManager, IID_IInternetSecurityManager, &manager) == S_OK)
            m_run->securityManager = ComPtr(static_cast<IInternetSecurityManager*>(manager));
    }
}

QString CDHtmlDialogPrivate::BridgeScriptSource() const
{
    QFile channelLibrary(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QFile bridge(QStringLiteral(":/halvorn/page_bridge.js"));
    if (!channelLibrary.open(QIODevice::ReadOnly) || !bridge.open(QIODevice::ReadOnly))
        return {};
    return QStringLiteral("(function () {\n") + QString::fromUtf8(channelLibrary.readAll()) +
           QStringLiteral("\nconst externalEnabled = ") +
           (m_run->uiHandler ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(";\n") +
           QString::fromUtf8(bridge.readAll()) + QStringLiteral("\n})();\n");
}

void CDHtmlDialogPrivate::ApplyUrlPolicy(const QUrl& url)
{
    if (!m_run || !m_run->page)
        return;
    const WString address = ToWide(url.toString(QUrl::FullyEncoded));
    IInternetSecurityManager* securityManager = m_run->securityManager.get();
    // The manager's answer for one action: allowed, refused, or left to the browser.
    auto decide = [&](DWORD action) -> std::optional<bool> {
        if (!securityManager)
            return std::nullopt;
        BYTE policy[sizeof(DWORD)] = {0xFF, 0xFF, 0xFF, 0xFF};
        const HRESULT hr =
            securityManager->ProcessUrlAction(address, action, policy, sizeof policy, nullptr, 0, 0, 0);
        if (hr == S_OK) {
            DWORD value = 0;
            std::memcpy(&value, policy, sizeof value);
            return value == URLPOLICY_ALLOW;
        }
        if (hr == S_FALSE)
            return false;
        return std::nullopt;
    };
    QWebEngineSettings* settings = m_run->page->settings();
    auto apply = [settings](QWebEngineSettings::WebAttribute attribute, std::optional<bool> allowed) {
        if (allowed)
            settings->setAttribute(attribute, *allowed);
        else
            settings->resetAttribute(attribute);
    };
    const std::optional<bool> script = decide(URLACTION_SCRIPT_RUN);
    apply(QWebEngineSettings::JavascriptEnabled, script);
    // Script that may run may open windows: the embedded browser has no pop-up blocker.
    apply(QWebEngineSettings::JavascriptCanOpenWindows, script);
    const std::optional<bool> clipboard = decide(URLACTION_SCRIPT_PASTE);
    apply(QWebEngineSettings::JavascriptCanAccessClipboard, clipboard);
    apply(QWebEngineSettings::JavascriptCanPaste, clipboard);
    apply(QWebEngineSettings::AllowRunningInsecureContent, decide(URLACTION_HTML_MIXED_CONTENT));
}

void CDHtmlDialogPrivate::OnLoadingChanged(const QWebEngineLoadingInfo& info)
{
    if (!m_run)
        return;
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        m_run->mainNavigationPending = true;
        break;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
    case QWebEngineLoadingInfo::LoadFailedStatus:
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        // One navigation counts once, a failed one (showing the error page) included.
        if (m_run->mainNavigationPending && m_running && !m_ended) {
            m_run->mainNavigationPending = false;
            q.OnNavigateComplete(m_run->page, ToWide(info.url().toString(QUrl::FullyEncoded)));
        }
        break;
    }
}

void CDHtmlDialogPrivate::FrameCompleted(const QString& url)
{
    if (m_running && !m_ended)
        q.OnNavigateComplete(nullptr, ToWide(url));
}

void CDHtmlDialogPrivate::RunExternalCalls(const std::vector<std::pair<WString, std::vector<VARIANT>>>& calls)
{
    if (!m_run || !m_run->uiHandler || !m_running || m_ended)
        return;
    IDispatch* reference = nullptr;
    if (m_run->uiHandler->GetExternal(&reference) != S_OK || reference == nullptr)
        return;
    const ComPtr external(reference);
    // Every call of one script run, even after one of them has ended the dialog's run.
    for (const auto& [name, args] : calls) {
        DISPID id = DISPID_UNKNOWN;
        if (external->GetIDsOfNames(name, &id) == S_OK)
            external->Invoke(id, args);
    }
}

bool CDHtmlDialogPrivate::TranslateKey(QObject* receiver, QEvent* event)
{
    if (!m_run || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return false;
    auto* widget = qobject_cast<QWidget*>(receiver);
    if (!widget || widget->window() != m_run->window.get())
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (m_run->uiHandler) {
        const MSG msg = {event->type() == QEvent::KeyPress ? WM_KEYDOWN : WM_KEYUP, key->nativeVirtualKey(), 0};
        // S_OK: the host has handled the key, and the browser does not see it.
        if (m_run->uiHandler->TranslateAccelerator(&msg, nullptr, 0) == S_OK)
            return true;
    }
    // Then the dialog's own keys, as a dialog takes them before its controls do: the
    // browser would keep Escape (its pages have a use for it) and never pass it on.
    if (event->type() == QEvent::KeyPress && key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
        UserClose();
        return true;
    }
    return false;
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

QWebEnginePage* CDHtmlDialogPrivate::OpenPopup()
{
    if (!m_run || !m_run->profile)
        return nullptr;
    // A plain browser window of the same profile; it belongs to the dialog's window,
    // so the modal run does not block it and it closes with the dialog.
    auto* view = new QWebEngineView(m_run->window.get());
    view->setWindowFlags(Qt::Window);
    view->setAttribute(Qt::WA_DeleteOnClose);
    auto* page = new BrowserPage(m_run->profile.get(), *this, false, view);
    view->setPage(page);
    QObject::connect(page, &QWebEnginePage::titleChanged, view, &QWidget::setWindowTitle);
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, view, &QWidget::close);
    QObject::connect(page, &QWebEnginePage::geometryChangeRequested, view,
                     [view](const QRect& geometry) { view->setGeometry(geometry); });
    view->resize(800, 600);
    view->show();
    return page;
}

// --- CDHtmlDialog: navigation ---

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
    d->ApplyUrlPolicy(target);
    d->m_run->page->load(request);
}
