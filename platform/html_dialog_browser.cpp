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

// Asks the host's keyboard hook about every key that reaches the dialog's window.
class KeyFilter final : public QObject {
public:
    explicit KeyFilter(CDHtmlDialogPrivate& owner) : m_owner(owner) {}
    bool eventFilter(QObject* receiver, QEvent* event) override { return m_owner.TranslateKey(receiver, event); }

private:
    CDHtmlDialogPrivate& m_owner;
};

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
    if (m_view)
        return true;
    if (!m_window)
        return false;

    m_container = std::make_unique<COleControlContainer>();
    COleControlSite* site = nullptr;
    if (!q.CreateControlSite(m_container.get(), &site, kBrowserControlId, CLSID_WebBrowser))
        site = nullptr;
    m_container->site.reset(site);
    ConsultSite();

    // The browser follows the user's proxy configuration, as the program's HTTP client does.
    static const bool proxyConfigured = [] {
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        return true;
    }();
    (void)proxyConfigured;

    // Off the record: nothing of the session is written anywhere.
    m_profile = new QWebEngineProfile();
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    m_profile->setSpellCheckEnabled(false);
    QObject::connect(m_profile, &QWebEngineProfile::downloadRequested, m_profile,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });

    m_page = new BrowserPage(m_profile, *this, true, nullptr);
    QObject::connect(m_page, &QWebEnginePage::loadingChanged, m_page,
                     [this](const QWebEngineLoadingInfo& info) { OnLoadingChanged(info); });

    QWebEngineScript script;
    script.setName(kBridgeScriptName);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(BridgeScriptSource());
    m_page->scripts().insert(script);

    m_bridge = new PageBridge(*this);
    m_channel = new QWebChannel(m_page);
    m_channel->registerObject(QStringLiteral("host"), m_bridge);
    m_page->setWebChannel(m_channel, QWebEngineScript::MainWorld);

    m_view = new QWebEngineView(m_window);
    m_view->setPage(m_page);
    m_window->layout()->addWidget(m_view);
    // The browser's surface gave the window a new platform window: size it again.
    m_window->winId();
    ApplyOuterGeometry(m_outer);
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(m_view, &QWidget::customContextMenuRequested, m_view,
                     [this](const QPoint& pos) { ShowContextMenu(pos); });

    if (m_uiHandler) {
        DOCHOSTUIINFO info = {sizeof(DOCHOSTUIINFO), 0, DOCHOSTUIDBLCLK_DEFAULT};
        if (m_uiHandler->GetHostInfo(&info) == S_OK && (info.dwFlags & DOCHOSTUIFLAG_SCROLL_NO))
            m_page->settings()->setAttribute(QWebEngineSettings::ShowScrollBars, false);
        m_keyFilter = new KeyFilter(*this);
        qApp->installEventFilter(m_keyFilter);
    }
    ApplyUrlPolicy(QUrl());
    return true;
}

void CDHtmlDialogPrivate::ConsultSite()
{
    COleControlSite* site = m_container ? m_container->site.get() : nullptr;
    if (!site)
        return;
    void* ui = nullptr;
    if (site->QueryInterface(IID_IDocHostUIHandler, &ui) == S_OK)
        m_uiHandler = static_cast<IDocHostUIHandler*>(ui);
    void* provider = nullptr;
    if (site->QueryInterface(IID_IServiceProvider, &provider) == S_OK && provider) {
        auto* services = static_cast<IServiceProvider*>(provider);
        void* manager = nullptr;
        if (services->QueryService(SID_SInternetSecurityManager, IID_IInternetSecurityManager, &manager) == S_OK)
            m_securityManager = static_cast<IInternetSecurityManager*>(manager);
        services->Release();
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
           (m_uiHandler ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(";\n") +
           QString::fromUtf8(bridge.readAll()) + QStringLiteral("\n})();\n");
}

void CDHtmlDialogPrivate::ApplyUrlPolicy(const QUrl& url)
{
    if (!m_page)
        return;
    const WString address = ToWide(url.toString(QUrl::FullyEncoded));
    // The manager's answer for one action: allowed, refused, or left to the browser.
    auto decide = [&](DWORD action) -> std::optional<bool> {
        if (!m_securityManager)
            return std::nullopt;
        BYTE policy[sizeof(DWORD)] = {0xFF, 0xFF, 0xFF, 0xFF};
        const HRESULT hr =
            m_securityManager->ProcessUrlAction(address, action, policy, sizeof policy, nullptr, 0, 0, 0);
        if (hr == S_OK) {
            DWORD value = 0;
            std::memcpy(&value, policy, sizeof value);
            return value == URLPOLICY_ALLOW;
        }
        if (hr == S_FALSE)
            return false;
        return std::nullopt;
    };
    QWebEngineSettings* settings = m_page->settings();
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
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        m_mainNavigationPending = true;
        break;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
    case QWebEngineLoadingInfo::LoadFailedStatus:
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        // One navigation counts once, a failed one (showing the error page) included.
        if (m_mainNavigationPending && m_running && !m_ended) {
            m_mainNavigationPending = false;
            q.OnNavigateComplete(m_page, ToWide(info.url().toString(QUrl::FullyEncoded)));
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
    if (!m_uiHandler || !m_running || m_ended)
        return;
    IDispatch* external = nullptr;
    if (m_uiHandler->GetExternal(&external) != S_OK || external == nullptr)
        return;
    // Every call of one script run, even after one of them has ended the dialog's run.
    for (const auto& [name, args] : calls) {
        DISPID id = DISPID_UNKNOWN;
        if (external->GetIDsOfNames(name, &id) == S_OK)
            external->Invoke(id, args);
    }
    external->Release();
}

bool CDHtmlDialogPrivate::TranslateKey(QObject* receiver, QEvent* event)
{
    if (!m_uiHandler || !m_window || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return false;
    auto* widget = qobject_cast<QWidget*>(receiver);
    if (!widget || widget->window() != m_window)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const MSG msg = {event->type() == QEvent::KeyPress ? WM_KEYDOWN : WM_KEYUP, key->nativeVirtualKey(), 0};
    // S_OK: the host has handled the key, and the browser does not see it.
    return m_uiHandler->TranslateAccelerator(&msg, nullptr, 0) == S_OK;
}

void CDHtmlDialogPrivate::ShowContextMenu(const QPoint& pos)
{
    if (!m_view)
        return;
    const QPoint global = m_view->mapToGlobal(pos);
    const POINT pt = {global.x(), global.y()};
    if (m_uiHandler && m_uiHandler->ShowContextMenu(kContextMenuDefault, &pt, nullptr, nullptr) == S_OK)
        return;  // the host has claimed the menu
    QMenu* menu = m_view->createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global);
}

QWebEnginePage* CDHtmlDialogPrivate::OpenPopup()
{
    if (!m_profile || !m_window)
        return nullptr;
    // A plain browser window of the same profile; it belongs to the dialog's window,
    // so the modal run does not block it and it closes with the dialog.
    auto* view = new QWebEngineView(m_window);
    view->setWindowFlags(Qt::Window);
    view->setAttribute(Qt::WA_DeleteOnClose);
    auto* page = new BrowserPage(m_profile, *this, false, view);
    view->setPage(page);
    QObject::connect(page, &QWebEnginePage::titleChanged, view, &QWidget::setWindowTitle);
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, view, &QWidget::close);
    QObject::connect(page, &QWebEnginePage::geometryChangeRequested, view,
                     [view](const QRect& geometry) { view->setGeometry(geometry); });
    view->resize(800, 600);
    view->show();
    m_popups.emplace_back(view);
    return page;
}

void CDHtmlDialogPrivate::DestroyAll()
{
    for (auto& [id, timer] : m_timers)
        delete timer;
    m_timers.clear();
    if (m_keyFilter) {
        qApp->removeEventFilter(m_keyFilter);
        delete m_keyFilter;
        m_keyFilter = nullptr;
    }
    if (m_uiHandler) {
        m_uiHandler->Release();
        m_uiHandler = nullptr;
    }
    if (m_securityManager) {
        m_securityManager->Release();
        m_securityManager = nullptr;
    }
    // Pages before their profile, views before their pages, the site last: the
    // browser's helper processes end with their pages.
    for (auto& popup : m_popups)
        delete popup.data();
    m_popups.clear();
    delete m_view;
    m_view = nullptr;
    delete m_page;  // takes the web channel with it
    m_page = nullptr;
    m_channel = nullptr;
    delete m_bridge;
    m_bridge = nullptr;
    delete m_profile;
    m_profile = nullptr;
    delete m_window;
    m_window = nullptr;
    m_container.reset();
    m_mainNavigationPending = false;
}

// --- CDHtmlDialog: navigation ---

void CDHtmlDialog::Navigate(const WString& url, unsigned, const char16_t*, const WString& headers, const char* body,
                            std::size_t bodyLength)
{
    if (!d->m_page)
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
    d->m_page->load(request);
}
