// The HTML dialog's browser component over Qt WebEngine, and the host policy that
// its control site decides.

#include "platform/html_dialog_p.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLayout>
#include <QLocale>
#include <QMenu>
#include <QNetworkProxyFactory>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHttpRequest>
#include <QWebEngineNewWindowRequest>
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
#include <QWebEnginePermission>
#endif
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

using html_dialog_detail::BrowserPage;
using html_dialog_detail::InputFilter;
using html_dialog_detail::ModalRun;
using html_dialog_detail::PageBridge;

namespace {

constexpr unsigned kBrowserControlId = 102;
constexpr DWORD kContextMenuDefault = 0;
const QString kBridgeScriptName = QStringLiteral("quarrin-halvorn-page-bridge");
const QString kExternalScriptName = QStringLiteral("quarrin-halvorn-page-external");
const QString kKeysScriptName = QStringLiteral("quarrin-halvorn-page-keys");
const QString kClipboardScriptName = QStringLiteral("quarrin-halvorn-page-clipboard");
// Set to anything but empty, it lets a page's console messages through to stderr.
constexpr char kPageConsoleVariable[] = "QUARRIN_HALVORN_PAGE_CONSOLE";
const char* const kConsoleLevels[] = {"info", "warning", "error"};
// The event by which window.external hands a call to the bridge; page script may send
// it as well, and gains nothing by it.
const QString kCallEvent = QStringLiteral("quarrin-halvorn-external-call");

WString ToWide(const QString& text)
{
    return text.toStdU16String();
}

QString FromWide(const WString& text)
{
    return QString::fromStdU16String(text);
}

QString ReadResource(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A script that every frame runs when its document is created, before the page's own:
// prelude (definitions it expects) and then the resource, inside one function, so that
// none of its names is left in the world's global scope.
//
// These are the profile's scripts, not the page's: a page's scripts reach a frame that
// renders in a process of its own (another site's, with the trusted origins isolated)
// only by way of its page's top frame in that process, which it does not have there,
// and Qt 6.8's engine then runs none of them in it. The profile's reach every renderer
// the profile starts, and the profile is this run's and its page's alone.
QWebEngineScript FrameScript(const QString& name, QWebEngineScript::ScriptWorldId world, const QString& prelude,
                             const QString& resource)
{
    QWebEngineScript script;
    script.setName(name);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(QStringLiteral("(function () {\n") + prelude + ReadResource(resource) +
                         QStringLiteral("\n})();\n"));
    return script;
}

// A JavaScript literal of the text.
QString ScriptString(const QString& text)
{
    const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

QString ScriptStrings(const QStringList& texts)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(texts)).toJson(QJsonDocument::Compact));
}

// An address's origin as the browser writes it (location.origin): scheme, host,
// and the port unless it is the scheme's own; empty without a host.
QString OriginOf(const QUrl& url)
{
    const QString host = url.host(QUrl::FullyEncoded);
    if (!url.isValid() || host.isEmpty())
        return {};
    const QString scheme = url.scheme().toLower();
    QString origin = scheme + QStringLiteral("://") + (host.contains(u':') ? u'[' + host + u']' : host);
    const int defaultPort = scheme == u"https" ? 443 : scheme == u"http" ? 80 : -1;
    if (url.port() != -1 && url.port() != defaultPort)
        origin += u':' + QString::number(url.port());
    return origin;
}

// The names of the external object's methods, as it lists them.
QStringList MethodNames(IDispatch* external)
{
    QStringList names;
    void* listed = nullptr;
    if (external->QueryInterface(IID_IDispatchEx, &listed) != S_OK || listed == nullptr)
        return names;
    const ComPtr members(static_cast<IDispatchEx*>(listed));
    DISPID id = DISPID_STARTENUM;
    while (members->GetNextDispID(fdexEnumAll, id, &id) == S_OK) {
        WString name;
        if (members->GetMemberName(id, &name) == S_OK)
            names << FromWide(name);
    }
    return names;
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

// --- InputFilter ---

InputFilter::InputFilter(CDHtmlDialogPrivate& owner) : m_owner(owner)
{
    qApp->installEventFilter(this);
}

InputFilter::~InputFilter()
{
    qApp->removeEventFilter(this);
}

bool InputFilter::eventFilter(QObject* receiver, QEvent* event)
{
    m_owner.NoteUserInput(receiver, event);
    return m_owner.TranslateKey(receiver, event);
}

// --- BrowserPage ---

BrowserPage::BrowserPage(QWebEngineProfile* profile, CDHtmlDialogPrivate& owner, QObject* parent)
    : QWebEnginePage(profile, parent), m_owner(owner)
{
    // Devices and the clipboard stay closed to pages, and a certificate the network
    // rejects stays rejected.
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    connect(this, &QWebEnginePage::permissionRequested, this,
            [](const QWebEnginePermission& permission) { permission.deny(); });
#else
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
            });
#endif
    connect(this, &QWebEnginePage::certificateError, this, [](const QWebEngineCertificateError& error) {
        QWebEngineCertificateError rejected = error;
        rejected.rejectCertificate();
    });
    // Not adopted here, so no window opens; the dialog decides what becomes of it.
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        m_owner.OnNewWindowRequested(request.requestedUrl(), request.isUserInitiated());
    });
    settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, true);
    settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    // The window keeps its own icon, so a page's icon is never fetched.
    settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    // No window without the user's click or key.
    settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    // No script reads the clipboard, and it writes it only in the user's click or key
    // press; page_clipboard.js keeps every other origin's documents from it altogether.
    settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings()->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    // Scripts, frames and the like over plain http never run in an https page, whatever
    // the host allows. Images and other passive content are the browser's own affair:
    // it asks for them over https.
    settings()->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
}

QWebEnginePage* BrowserPage::createWindow(WebWindowType)
{
    return nullptr;
}

bool BrowserPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (isMainFrame)
        return m_owner.AcceptMainFrameNavigation(url, type);
    // A frame's navigation to another program's scheme would have the browser hand the
    // address to the desktop itself, past the host.
    static const QStringList browserSchemes = {QStringLiteral("http"), QStringLiteral("https"),
                                               QStringLiteral("about"), QStringLiteral("data"),
                                               QStringLiteral("blob"), QStringLiteral("javascript")};
    return browserSchemes.contains(url.scheme().toLower());
}

void BrowserPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                           int lineNumber, const QString& sourceID)
{
    // What a page writes there is the page's affair: not the user's session log, unless
    // the user asks for it.
    static const bool wanted = !qEnvironmentVariableIsEmpty(kPageConsoleVariable);
    if (wanted)
        std::fprintf(stderr, "js: %s (%s:%d, %s)\n", message.toLocal8Bit().constData(),
                     sourceID.toLocal8Bit().constData(), lineNumber, kConsoleLevels[std::min<int>(level, 2)]);
}

// --- PageBridge ---

void PageBridge::documentArrived(bool isTop, const QString& url)
{
    m_owner.DocumentArrived(isTop, url);
}

void PageBridge::externalCalls(const QString& origin, const QVariantList& calls)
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
    m_owner.RunExternalCalls(origin, decoded);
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

    // Off the record: nothing of the session is written anywhere.
    run.profile = std::make_unique<QWebEngineProfile>();
    QWebEngineProfile* profile = run.profile.get();
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [this](QWebEngineDownloadRequest* download) {
                         download->cancel();
                         OnDownloadRequested(download->url());
                     });

    run.view = new QWebEngineView(run.window.get());
    run.page = new BrowserPage(profile, *this, run.view);

    // The bridge, in the application world of every frame, with a secret of this run's
    // own. window.external and the keys follow once the host's object is known (Navigate).
    const quint64 secret[2] = {QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64()};
    profile->scripts()->insert(FrameScript(
        kBridgeScriptName, QWebEngineScript::ApplicationWorld,
        ReadResource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QStringLiteral("\nconst bridgeSecret = ") +
            ScriptString(QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(secret), sizeof secret).toHex())) +
            QStringLiteral(";\nconst callEvent = ") + ScriptString(kCallEvent) + QStringLiteral(";\n"),
        QStringLiteral(":/halvorn/page_bridge.js")));

    run.bridge = std::make_unique<PageBridge>(*this);
    auto* channel = new QWebChannel(run.page);
    channel->registerObject(QStringLiteral("host"), run.bridge.get());
    run.page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);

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
    run.inputFilter = std::make_unique<InputFilter>(*this);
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

void CDHtmlDialogPrivate::InstallPageScripts()
{
    ModalRun& run = *m_run;
    QStringList names;
    IDispatch* reference = nullptr;
    if (run.uiHandler && run.uiHandler->GetExternal(&reference) == S_OK && reference != nullptr)
        names = MethodNames(ComPtr(reference).get());
    run.callerOrigins.clear();
    for (const WString& address : q.GetExternalCallerAddresses()) {
        const QString origin = OriginOf(QUrl(FromWide(address)));
        if (!origin.isEmpty() && !run.callerOrigins.contains(origin))
            run.callerOrigins << origin;
    }

    QWebEngineScriptCollection* scripts = run.profile->scripts();
    for (const QString& name : {kExternalScriptName, kKeysScriptName, kClipboardScriptName}) {
        for (const QWebEngineScript& old : scripts->find(name))
            scripts->remove(old);
    }
    const QString origins = QStringLiteral("const callerOrigins = ") + ScriptStrings(run.callerOrigins) +
                            QStringLiteral(";\n");
    // The clipboard is for the callers' documents only, unless the host keeps it from every page.
    const QUrl navigated(FromWide(run.navigatedAddresses.empty() ? WString() : run.navigatedAddresses.back()));
    const QStringList clipboardOrigins =
        UrlActionPolicy(navigated, URLACTION_SCRIPT_PASTE) == false ? QStringList() : run.callerOrigins;
    scripts->insert(FrameScript(kClipboardScriptName, QWebEngineScript::ApplicationWorld,
                                QStringLiteral("const clipboardOrigins = ") + ScriptStrings(clipboardOrigins) +
                                    QStringLiteral(";\n"),
                                QStringLiteral(":/halvorn/page_clipboard.js")));
    scripts->insert(FrameScript(
        kExternalScriptName, QWebEngineScript::MainWorld,
        QStringLiteral("const methodNames = ") + ScriptStrings(names) + QStringLiteral(";\n") + origins +
            QStringLiteral("const callEvent = ") + ScriptString(kCallEvent) + QStringLiteral(";\n"),
        QStringLiteral(":/halvorn/page_external.js")));
    scripts->insert(
        FrameScript(kKeysScriptName, QWebEngineScript::ApplicationWorld, origins, QStringLiteral(":/halvorn/page_keys.js")));
}

bool CDHtmlDialogPrivate::ShowsOrigin(const QUrl& url) const
{
    const QString origin = OriginOf(url);
    return m_run && !origin.isEmpty() && m_run->callerOrigins.contains(origin);
}

bool CDHtmlDialogPrivate::AcceptMainFrameNavigation(const QUrl& url, QWebEnginePage::NavigationType type)
{
    if (!m_run)
        return false;
    const bool hostNavigation = type == QWebEnginePage::NavigationTypeTyped;
    // The window is the host's: it shows the pages that may drive it and no other. Where
    // the user asked to go instead is the host's to decide; a page's or a redirect's
    // own way elsewhere ends here.
    if (!hostNavigation && !ShowsOrigin(url)) {
        const bool asked = (type == QWebEnginePage::NavigationTypeLinkClicked ||
                            type == QWebEnginePage::NavigationTypeFormSubmitted) &&
                           m_run->userAsked;
        if (asked)
            m_run->userAsked = false;
        if (m_running && !m_ended)
            q.OnNavigateElsewhere(ToWide(url.toString(QUrl::FullyEncoded)), asked);
        return false;
    }
    // Once the top frame has gone to https, neither a page nor a redirect takes it down
    // to plain http; only the host's own navigation may.
    const bool plain = url.scheme().compare(u"http", Qt::CaseInsensitive) == 0;
    if (plain && m_run->secureTop && !hostNavigation)
        return false;
    // The host's own navigation starts afresh.
    m_run->secureTop =
        (m_run->secureTop && !hostNavigation) || url.scheme().compare(u"https", Qt::CaseInsensitive) == 0;
    ApplyUrlPolicy(url);
    return true;
}

std::optional<bool> CDHtmlDialogPrivate::UrlActionPolicy(const QUrl& url, DWORD action) const
{
    IInternetSecurityManager* securityManager = m_run ? m_run->securityManager.get() : nullptr;
    if (!securityManager)
        return std::nullopt;
    BYTE policy[sizeof(DWORD)] = {0xFF, 0xFF, 0xFF, 0xFF};
    const HRESULT hr = securityManager->ProcessUrlAction(ToWide(url.toString(QUrl::FullyEncoded)), action, policy,
                                                         sizeof policy, nullptr, 0, 0, 0);
    if (hr == S_OK) {
        DWORD value = 0;
        std::memcpy(&value, policy, sizeof value);
        return value == URLPOLICY_ALLOW;
    }
    if (hr == S_FALSE)
        return false;
    return std::nullopt;
}

void CDHtmlDialogPrivate::ApplyUrlPolicy(const QUrl& url)
{
    if (!m_run || !m_run->page)
        return;
    // The manager's answer for one action: allowed, refused, or left to the browser.
    auto decide = [&](DWORD action) { return UrlActionPolicy(url, action); };
    QWebEngineSettings* settings = m_run->page->settings();
    auto apply = [settings](QWebEngineSettings::WebAttribute attribute, std::optional<bool> allowed) {
        if (allowed)
            settings->setAttribute(attribute, *allowed);
        else
            settings->resetAttribute(attribute);
    };
    apply(QWebEngineSettings::JavascriptEnabled, decide(URLACTION_SCRIPT_RUN));
}

void CDHtmlDialogPrivate::DocumentArrived(bool isTop, const QString& url)
{
    if (!m_run || !m_running || m_ended)
        return;
    // The top frame's address as the browser has it: for its error page, the one that failed.
    if (isTop)
        q.OnNavigateComplete(m_run->page, ToWide(m_run->page->url().toString(QUrl::FullyEncoded)));
    else
        q.OnNavigateComplete(nullptr, ToWide(url));
}

void CDHtmlDialogPrivate::OnNewWindowRequested(const QUrl& url, bool userInitiated)
{
    if (m_running && !m_ended)
        q.OnNewWindow(ToWide(url.toString(QUrl::FullyEncoded)), userInitiated);
}

void CDHtmlDialogPrivate::OnDownloadRequested(const QUrl& url)
{
    // Any frame can start a download without the user, an advertiser's as well: without
    // this, a page could open the user's browser unasked, and again and again.
    if (!m_run || !m_running || m_ended || !m_run->userAsked)
        return;
    m_run->userAsked = false;
    q.OnFileDownload(ToWide(url.toString(QUrl::FullyEncoded)));
}

void CDHtmlDialogPrivate::RunExternalCalls(const QString& origin,
                                           const std::vector<std::pair<WString, std::vector<VARIANT>>>& calls)
{
    if (!m_run || !m_run->uiHandler || !m_running || m_ended || !m_run->callerOrigins.contains(origin))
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

QWidget* CDHtmlDialogPrivate::WidgetInWindow(QObject* receiver) const
{
    auto* widget = qobject_cast<QWidget*>(receiver);
    return widget && m_run && widget->window() == m_run->window.get() ? widget : nullptr;
}

void CDHtmlDialogPrivate::NoteUserInput(QObject* receiver, const QEvent* event)
{
    // From the window system only: page script can synthesise events, but not these.
    const QEvent::Type type = event->type();
    if (!m_run || !event->spontaneous() ||
        (type != QEvent::KeyPress && type != QEvent::MouseButtonPress && type != QEvent::TouchBegin))
        return;
    if (WidgetInWindow(receiver))
        m_run->userAsked = true;
}

bool CDHtmlDialogPrivate::TranslateKey(QObject* receiver, QEvent* event)
{
    if (!m_run || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return false;
    QWidget* widget = WidgetInWindow(receiver);
    if (!widget)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // Once per keystroke, as it comes from the window system: not again when the browser
    // hands a key it did not use back to the window.
    if (m_run->uiHandler && event->spontaneous()) {
        const MSG msg = {event->type() == QEvent::KeyPress ? WM_KEYDOWN : WM_KEYUP, key->nativeVirtualKey(), 0};
        // S_OK: the host has handled the key, and the browser does not see it.
        if (m_run->uiHandler->TranslateAccelerator(&msg, nullptr, 0) == S_OK)
            return true;
    }
    // The browser hands the window every key its page did not use, and the window's
    // Escape ends the run. But Qt WebEngine passes Escape's text (U+001B) on as a
    // character, which Chromium always consumes, so the press would never come back:
    // the browser gets Escape as the bare key, which comes back unless the page used it.
    QWebEngineView* view = m_run->view;
    if (event->type() == QEvent::KeyPress && key->key() == Qt::Key_Escape && !key->text().isEmpty() && view &&
        widget != view && view->isAncestorOf(widget)) {
        QKeyEvent bare(key->type(), key->key(), key->modifiers(), key->nativeScanCode(), key->nativeVirtualKey(),
                       key->nativeModifiers(), QString(), key->isAutoRepeat(), key->count(), key->device());
        QCoreApplication::sendEvent(widget, &bare);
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

// --- CDHtmlDialog: navigation ---

void CDHtmlDialog::Preconnect(const WString& url)
{
    // Qt 6.4's engine (Debian 12) opens no connection for a page's preconnect hint.
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    if (!d->m_run || !d->m_run->profile)
        return;
    const QString origin = OriginOf(QUrl(FromWide(url)));
    if (origin.isEmpty() || !origin.startsWith(u"https://"))
        return;
    // A page of the origin itself, so that the connection is the one a navigation there
    // takes; it loads nothing but its own text (not even an icon) and runs no script.
    auto warmer = std::make_unique<QWebEnginePage>(d->m_run->profile.get());
    QWebEngineSettings* settings = warmer->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadImages, false);
    warmer->setHtml(QStringLiteral("<link rel=preconnect href=\"%1\">").arg(origin.toHtmlEscaped()),
                    QUrl(origin + u'/'));
    d->m_run->warmer = std::move(warmer);
#else
    (void)url;
#endif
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

std::vector<WString> CDHtmlDialog::GetExternalCallerAddresses() const
{
    return d->m_run ? d->m_run->navigatedAddresses : std::vector<WString>();
}

WString CDHtmlDialog::GetBrowserLanguage() const
{
    return {};
}
