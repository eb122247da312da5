#include "dialog_harness.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "browser_host/control_site.h"
#include "resources/resource_table.h"

namespace dialog_harness {

namespace {

const QString kTestDir = QStringLiteral(HALVORN_BROWSER_TEST_DIR);

xcb_connection_t* Xcb()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t Atom(const char* name)
{
    xcb_connection_t* c = Xcb();
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

void RoundTrip()
{
    xcb_connection_t* c = Xcb();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace

void Mark(const QByteArray& name)
{
    xcb_connection_t* c = Xcb();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The mark is the property's name, which the watcher learns from the event itself: a
    // value read back afterwards may already be a later mark's.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, Atom(("HALVORN_TEST_MARK_" + name).constData()),
                        XCB_ATOM_STRING, 8, 0, nullptr);
    RoundTrip();
}

WId InputFocus()
{
    xcb_connection_t* c = Xcb();
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const WId focus = reply ? reply->focus : 0;
    std::free(reply);
    return focus;
}

void SendDeleteWindow(WId window)
{
    xcb_connection_t* c = Xcb();
    xcb_client_message_event_t event = {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window);
    event.type = Atom("WM_PROTOCOLS");
    event.data.data32[0] = Atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

QString Command(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    process.waitForFinished(kWaitMs);
    return QString::fromUtf8(process.readAllStandardOutput());
}

int Field(const QString& text, const QString& label)
{
    const QRegularExpression re(QRegularExpression::escape(label) + QStringLiteral(":\\s*(-?\\d+)"));
    const auto match = re.match(text);
    return match.hasMatch() ? match.captured(1).toInt() : -99999;
}

// --- the page server ---

PageServer* g_server = nullptr;

int RunAllTestsWithPageServer(int argc, char** argv)
{
    QApplication app(argc, argv);
    SetResourceTable(&ProgramResources());
    PageServer server;
    g_server = &server;
    const int status = RUN_ALL_TESTS();
    g_server = nullptr;
    return status;
}

PageServer::PageServer(const QString& pemFile)
{
    m_log = m_dir.filePath(QStringLiteral("requests.jsonl"));
    QStringList args = {kTestDir + QStringLiteral("/pages"), m_log};
    if (!pemFile.isEmpty())
        args << pemFile;
    m_process.start(kTestDir + QStringLiteral("/page_server.py"), args);
    if (m_process.waitForReadyRead(kWaitMs))
        m_port = m_process.readLine().trimmed().toInt();
}

PageServer::~PageServer()
{
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
}

WString PageServer::Url(const QString& page, const QString& host, const QString& scheme) const
{
    return QStringLiteral("%1://%2:%3/%4").arg(scheme, host).arg(m_port).arg(page).toStdU16String();
}

std::vector<QJsonObject> PageServer::Requests() const
{
    std::vector<QJsonObject> requests;
    QFile file(m_log);
    if (file.open(QIODevice::ReadOnly))
        while (!file.atEnd())
            requests.push_back(QJsonDocument::fromJson(file.readLine()).object());
    return requests;
}

void PageServer::ClearLog()
{
    QFile::remove(m_log);
}

// --- the X server from outside ---

X11Watcher::X11Watcher()
{
    m_process.start(kTestDir + QStringLiteral("/x11_watch.py"), {});
    ReadUntil(QStringLiteral("ready"));
}

X11Watcher::~X11Watcher()
{
    m_process.kill();
    m_process.waitForFinished(5000);
}

QStringList X11Watcher::Events()
{
    Mark("end");
    return ReadUntil(QStringLiteral("mark end"));
}

QStringList X11Watcher::ReadUntil(const QString& last)
{
    QStringList lines;
    while (true) {
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
            if (line == last)
                return lines;
            lines << line;
        }
        if (!m_process.waitForReadyRead(kWaitMs))
            return lines << QStringLiteral("timeout");
    }
}

void When(QObject* context, const std::function<bool()>& condition, const std::function<void()>& then)
{
    auto* timer = new QTimer(context);
    QObject::connect(timer, &QTimer::timeout, context, [timer, condition, then] {
        if (!condition())
            return;
        timer->stop();
        timer->deleteLater();
        then();
    });
    timer->start(10);
}

// --- the exchanges, played ---

std::int32_t TestExchanges::CheckCampaignPage(const WString& url, const WString& machineGuid,
                                              const WString& adCampaignId, const WString& language)
{
    std::unique_lock lock(m_mutex);
    for (const WString* field : {&url, &machineGuid, &adCampaignId, &language})
        m_checkedWith << QString::fromStdU16String(*field);
    if (check) {
        lock.unlock();
        return check();
    }
    m_changed.wait(lock, [this] { return m_released; });
    return 1;
}

void TestExchanges::DeliverReport(const Report& report)
{
    if (delivering)
        delivering();
    {
        std::lock_guard lock(m_mutex);
        m_reports << QUrl(QString::fromStdU16String(report.url)).path() + u' ' + QString::fromStdU16String(report.json);
    }
    m_changed.notify_all();
}

void TestExchanges::Release()
{
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
}

QStringList TestExchanges::CheckedWith() const
{
    std::lock_guard lock(m_mutex);
    return m_checkedWith;
}

QStringList TestExchanges::Reports(qsizetype count) const
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_reports.size() >= count; });
    return m_reports;
}

// --- the dialog under test ---

namespace {

const WString kTestMachineGuid = u"1b4e28ba-2fa1-11d2-883f-0016d3cca427";
const WString kTestCampaignId = u"42";
constexpr std::int32_t kTestLanguage = 1031;

}  // namespace

TestDialog::TestDialog(bool withSite)
    : TestDialog(g_server->Url(QStringLiteral("titled.html")), kNavigationLimit, false, withSite)
{
}

TestDialog::TestDialog(const WString& pageUrl, std::chrono::milliseconds navigationLimit)
    : TestDialog(pageUrl, navigationLimit, true, true)
{
}

TestDialog::TestDialog(const WString& pageUrl, std::chrono::milliseconds navigationLimit, bool campaign, bool withSite)
    : CHalvornDialog(kTestMachineGuid, kTestCampaignId, kTestLanguage, exchanges, pageUrl, navigationLimit),
      showAllowed(m_bShowAllowed), m_campaign(campaign), m_withSite(withSite)
{
    QTimer::singleShot(kWaitMs, &m_guard, [this] { EndDialog(-1); });
}

TestDialog::~TestDialog()
{
    exchanges.Release();
}

QWidget* TestDialog::Window() const
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->inherits("QDialog"))
            return widget;
    return nullptr;
}

void TestDialog::OpenLink(const WString& address)
{
    calls << QStringLiteral("OpenLink:") + QString::fromStdU16String(address);
    if (m_campaign)
        CHalvornDialog::OpenLink(address);
    else
        EndDialog(IDOK);
}

void TestDialog::Note(const WString& text)
{
    calls << QStringLiteral("Note:") + QString::fromStdU16String(text);
    if (onNote)
        onNote(QString::fromStdU16String(text));
}

void TestDialog::OpenOnInit(const WString& url)
{
    onInit = [this, url] { Navigate(url, 0, nullptr, u"", nullptr, 0); };
}

void TestDialog::ShowAtFirstPage(const std::function<void(QWidget*)>& shown, bool waitForActive)
{
    onComplete = [this, shown, waitForActive](bool isMainFrame, const QString&) {
        if (!isMainFrame || showAllowed)
            return;
        showAllowed = true;
        ShowWindow(SW_SHOWNORMAL);
        QWidget* window = Window();
        When(
            window,
            [window, waitForActive] {
                return window->windowHandle()->isExposed() && (!waitForActive || window->isActiveWindow());
            },
            [window, shown] { shown(window); });
    };
}

void TestDialog::EndAtFirstPage()
{
    onComplete = [this](bool isMainFrame, const QString&) {
        if (isMainFrame)
            EndDialog(IDOK);
    };
}

bool TestDialog::OnInitDialog()
{
    const bool initialised = CHalvornDialog::OnInitDialog();
    if (onInit)
        onInit();
    return initialised;
}

void TestDialog::OnWindowPosChanging(WINDOWPOS* pos)
{
    positions.push_back(*pos);
    CHalvornDialog::OnWindowPosChanging(pos);
}

void TestDialog::OnNavigateComplete(void* pDisp, const WString& url)
{
    completions.emplace_back(pDisp != nullptr, QString::fromStdU16String(url));
    if (onComplete)
        onComplete(pDisp != nullptr, QString::fromStdU16String(url));
    if (m_campaign)
        CHalvornDialog::OnNavigateComplete(pDisp, url);
}

void TestDialog::OnNavigateError(void* pDisp, const WString& url, std::int32_t statusCode)
{
    errors.emplace_back(QString::fromStdU16String(url), statusCode);
    if (onError)
        onError();
    if (m_campaign)
        CHalvornDialog::OnNavigateError(pDisp, url, statusCode);
}

void TestDialog::OnTimer(unsigned id)
{
    if (onTimer)
        onTimer(id);
    if (m_campaign)
        CHalvornDialog::OnTimer(id);
}

void TestDialog::OnNewWindow(const WString& url, bool userInitiated)
{
    newWindows << QString::fromStdU16String(url) + (userInitiated ? QStringLiteral(" by the user") : QString());
    if (m_campaign)
        CHalvornDialog::OnNewWindow(url, userInitiated);
}

void TestDialog::OnNavigateElsewhere(const WString& url, bool userInitiated)
{
    if (m_campaign)
        CHalvornDialog::OnNavigateElsewhere(url, userInitiated);
}

void TestDialog::OnFileDownload(const WString& url)
{
    if (m_campaign)
        CHalvornDialog::OnFileDownload(url);
}

const IPageRules& TestDialog::GetPageRules() const
{
    // Outside a campaign run the harness is a plain HTML dialog: the platform's own rules.
    // NOLINTNEXTLINE(bugprone-parent-virtual-call): the grandparent's answer is the one wanted
    return m_campaign ? CHalvornDialog::GetPageRules() : CDHtmlDialog::GetPageRules();
}

WString TestDialog::GetBrowserLanguage() const
{
    // NOLINTNEXTLINE(bugprone-parent-virtual-call): as above, the platform's own answer
    return m_campaign ? CHalvornDialog::GetBrowserLanguage() : CDHtmlDialog::GetBrowserLanguage();
}

bool TestDialog::CreateControlSite(COleControlContainer* pContainer, COleControlSite** ppSite, unsigned nID,
                                   const GUID& clsid)
{
    if (m_withSite)
        return CHalvornDialog::CreateControlSite(pContainer, ppSite, nID, clsid);
    *ppSite = nullptr;
    return true;
}

namespace {

const DispatchEntry kTestEntries[] = {
    {u"OpenLink", [](CCmdTarget& t, const WString& a) { static_cast<TestDialog&>(t).OpenLink(a); }},
    {u"Note", [](CCmdTarget& t, const WString& a) { static_cast<TestDialog&>(t).Note(a); }},
};
const DispatchMap kTestMap = {nullptr, kTestEntries};

}  // namespace

const DispatchMap* TestDialog::GetDispatchMap() const
{
    return &kTestMap;
}

bool NoDialogLeft()
{
    return QApplication::topLevelWidgets().isEmpty();
}

void EndAfterOneMorePage(TestDialog& dlg)
{
    dlg.onComplete = [&dlg](bool isMainFrame, const QString& url) {
        if (isMainFrame && url.endsWith(QStringLiteral("/end.html")))
            dlg.EndDialog(IDOK);
    };
    dlg.Navigate(g_server->Url(QStringLiteral("end.html")), 0, nullptr, u"", nullptr, 0);
}

// --- the window from outside ---

OuterGeometry MeasureOuter(WId window)
{
    OuterGeometry outer;
    const QString id = QString::number(window);
    outer.client = Command(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    const QString extents =
        Command(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")});
    int left = 0, right = 0, top = 0, bottom = 0;
    const auto match = QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(extents);
    if (match.hasMatch()) {
        left = match.captured(1).toInt();
        right = match.captured(2).toInt();
        top = match.captured(3).toInt();
        bottom = match.captured(4).toInt();
    }
    outer.x = Field(outer.client, QStringLiteral("Absolute upper-left X")) - left;
    outer.y = Field(outer.client, QStringLiteral("Absolute upper-left Y")) - top;
    outer.width = Field(outer.client, QStringLiteral("Width")) + left + right;
    outer.height = Field(outer.client, QStringLiteral("Height")) + top + bottom;
    outer.mapped = outer.client.contains(QStringLiteral("Map State: IsViewable"));
    return outer;
}

}  // namespace dialog_harness
