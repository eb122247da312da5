#include "platform/ui/browser/browser_page.h"

#include "platform/ui/qt_features.h"

#include <QMetaEnum>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>
#if HALVORN_QT_WEBENGINE_PERMISSIONS
#include <QWebEnginePermission>
#endif
#include <QWebEngineSettings>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/ui/browser/wide_qt.h"

using html_dialog_detail::BrowserPage;

namespace {

// Set to anything but empty, it lets a page's console messages through to stderr.
constexpr char kPageConsoleVariable[] = "QUARRIN_HALVORN_PAGE_CONSOLE";
const char* const kConsoleLevels[] = {"info", "warning", "error"};
// Set to anything but empty, it writes the engine's outcome of each of the top frame's
// loads to stderr: one line as it starts and one as it ends.
constexpr char kPageLoadingVariable[] = "QUARRIN_HALVORN_PAGE_LOADING";

template <typename Enum>
const char* NameOf(Enum value)
{
    const char* name = QMetaEnum::fromType<Enum>().valueToKey(value);
    return name ? name : "?";
}

void WriteLoading(const QWebEngineLoadingInfo& loading)
{
    // Qt 6.4 gives a load that succeeded the text of an error page template.
    const bool failed = loading.status() == QWebEngineLoadingInfo::LoadFailedStatus;
    std::fprintf(stderr, "loading: %s %s error-page=%d %s %d \"%s\"\n", NameOf(loading.status()),
                 loading.url().toString(QUrl::FullyEncoded).toLocal8Bit().constData(), loading.isErrorPage() ? 1 : 0,
                 NameOf(loading.errorDomain()), loading.errorCode(),
                 failed ? loading.errorString().toLocal8Bit().constData() : "");
}

}  // namespace

BrowserPage::BrowserPage(QWebEngineProfile* profile, Navigations& navigations, UserQuestions& questions,
                         IInternetSecurityManager* securityManager, QObject* parent)
    : QWebEnginePage(profile, parent), m_navigations(navigations), m_questions(questions),
      m_securityManager(securityManager)
{
    // Devices and the clipboard stay closed to pages, and a certificate the network
    // rejects stays rejected.
#if HALVORN_QT_WEBENGINE_PERMISSIONS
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
    if (!qEnvironmentVariableIsEmpty(kPageLoadingVariable))
        connect(this, &QWebEnginePage::loadingChanged, this, &WriteLoading);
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
        return AcceptMainFrameNavigation(url, type);
    return m_navigations.FrameNavigation(url);
}

void BrowserPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber,
                                           const QString& sourceID)
{
    // What a page writes there is the page's affair: not the user's session log, unless
    // the user asks for it.
    static const bool wanted = !qEnvironmentVariableIsEmpty(kPageConsoleVariable);
    if (wanted)
        std::fprintf(stderr, "js: %s (%s:%d, %s)\n", message.toLocal8Bit().constData(),
                     sourceID.toLocal8Bit().constData(), lineNumber, kConsoleLevels[std::min<int>(level, 2)]);
}

void BrowserPage::javaScriptAlert(const QUrl& securityOrigin, const QString& msg)
{
    m_questions.JavaScriptDialog(PageBox::Kind::Message, securityOrigin, msg, nullptr);
}

bool BrowserPage::javaScriptConfirm(const QUrl& securityOrigin, const QString& msg)
{
    return m_questions.JavaScriptDialog(PageBox::Kind::Question, securityOrigin, msg, nullptr);
}

bool BrowserPage::javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                                   QString* result)
{
    QString value = defaultValue;
    if (!m_questions.JavaScriptDialog(PageBox::Kind::Text, securityOrigin, msg, &value))
        return false;
    *result = value;
    return true;
}

QStringList BrowserPage::chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&)
{
    return m_questions.ChooseFiles(mode);
}

bool BrowserPage::AcceptMainFrameNavigation(const QUrl& url, NavigationType type)
{
    const bool hostNavigation = type == NavigationTypeTyped;
    if (m_navigations.TopFrameNavigation(url, type) != PageDestination::Window)
        return false;
    // Once the top frame has gone to https, neither a page nor a redirect takes it down
    // to plain http; only the host's own navigation may.
    const bool plain = url.scheme().compare(u"http", Qt::CaseInsensitive) == 0;
    if (plain && m_secureTop && !hostNavigation)
        return false;
    // The host's own navigation starts afresh.
    m_secureTop = (m_secureTop && !hostNavigation) || url.scheme().compare(u"https", Qt::CaseInsensitive) == 0;
    ApplyUrlPolicy(url);
    return true;
}

std::optional<bool> BrowserPage::UrlActionPolicy(const QUrl& url, DWORD action) const
{
    if (!m_securityManager)
        return std::nullopt;
    BYTE policy[sizeof(DWORD)] = {0xFF, 0xFF, 0xFF, 0xFF};
    const HRESULT hr = m_securityManager->ProcessUrlAction(ToWide(url.toString(QUrl::FullyEncoded)), action, policy,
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

void BrowserPage::ApplyUrlPolicy(const QUrl& url)
{
    // The manager's answer for one action: allowed, refused, or left to the browser.
    auto decide = [&](DWORD action) { return UrlActionPolicy(url, action); };
    QWebEngineSettings* pageSettings = settings();
    auto apply = [pageSettings](QWebEngineSettings::WebAttribute attribute, std::optional<bool> allowed) {
        if (allowed)
            pageSettings->setAttribute(attribute, *allowed);
        else
            pageSettings->resetAttribute(attribute);
    };
    apply(QWebEngineSettings::JavascriptEnabled, decide(URLACTION_SCRIPT_RUN));
}
