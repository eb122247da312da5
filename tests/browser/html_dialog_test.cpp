// The HTML dialog against a real X server and a real page server: the show gate,
// the window's device geometry, navigation, page events and window.external.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "browser_host/control_site.h"
#include "browser_host/external_dispatch.h"
#include "platform/html_dialog.h"
#include "resources/resource.h"

namespace {

const QString kTestDir = QStringLiteral(HALVORN_BROWSER_TEST_DIR);
constexpr int kWaitMs = 60'000;  // a bound against hanging, not a measurement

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

class PageServer {
public:
    explicit PageServer(const QString& pemFile = {})
    {
        m_log = m_dir.filePath(QStringLiteral("requests.jsonl"));
        QStringList args = {kTestDir + QStringLiteral("/pages"), m_log};
        if (!pemFile.isEmpty())
            args << pemFile;
        m_process.start(kTestDir + QStringLiteral("/page_server.py"), args);
        if (m_process.waitForReadyRead(kWaitMs))
            m_port = m_process.readLine().trimmed().toInt();
    }
    ~PageServer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }

    int Port() const { return m_port; }
    WString Url(const QString& page, const QString& host = QStringLiteral("127.0.0.1"),
                const QString& scheme = QStringLiteral("http")) const
    {
        return QStringLiteral("%1://%2:%3/%4").arg(scheme, host).arg(m_port).arg(page).toStdU16String();
    }
    std::vector<QJsonObject> Requests() const
    {
        std::vector<QJsonObject> requests;
        QFile file(m_log);
        if (file.open(QIODevice::ReadOnly))
            while (!file.atEnd())
                requests.push_back(QJsonDocument::fromJson(file.readLine()).object());
        return requests;
    }
    void ClearLog() { QFile::remove(m_log); }

private:
    QTemporaryDir m_dir;
    QString m_log;
    QProcess m_process;
    int m_port = 0;
};

PageServer* g_server = nullptr;

// --- the X server, seen from inside and from outside ---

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

// A marker in the X server's event stream, after everything this process asked before it.
void Mark(const QByteArray& name)
{
    xcb_connection_t* c = Xcb();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, Atom("HALVORN_TEST_MARK"), XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(name.size()), name.constData());
    RoundTrip();
}

// What the close box sends.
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

class X11Watcher {
public:
    X11Watcher()
    {
        m_process.start(kTestDir + QStringLiteral("/x11_watch.py"), {});
        ReadUntil(QStringLiteral("ready"));
    }
    ~X11Watcher()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // Every event up to now, in the X server's order.
    QStringList Events()
    {
        Mark("end");
        return ReadUntil(QStringLiteral("mark end"));
    }

private:
    QStringList ReadUntil(const QString& last)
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

    QProcess m_process;
};

// Runs `then` once `condition` holds, checking whenever the event loop comes round.
void When(QObject* context, std::function<bool()> condition, std::function<void()> then)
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

// --- the dialog under test ---

class TestDialog : public CDHtmlDialog {
public:
    explicit TestDialog(bool withSite = true) : CDHtmlDialog(IDD_HALVORN_DIALOG, 0, nullptr), m_withSite(withSite)
    {
        EnableAutomation();
        QTimer::singleShot(kWaitMs, &m_guard, [this] { EndDialog(-1); });
    }

    QWidget* Window() const
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->inherits("QDialog"))
                return widget;
        return nullptr;
    }

    void OpenLink(const WString& address)
    {
        calls << QStringLiteral("OpenLink:") + QString::fromStdU16String(address);
        EndDialog(IDOK);
    }
    void Note(const WString& text)
    {
        calls << QStringLiteral("Note:") + QString::fromStdU16String(text);
        if (onNote)
            onNote(QString::fromStdU16String(text));
    }

    // Navigates to `url` (a GET) once the window is initialised.
    void OpenOnInit(const WString& url)
    {
        onInit = [this, url] { Navigate(url, 0, nullptr, u"", nullptr, 0); };
    }
    // At the first page: opens the gate, shows the window, and once it is on
    // screen (and, if asked, active) calls `shown` with it.
    void ShowAtFirstPage(std::function<void(QWidget*)> shown, bool waitForActive = false)
    {
        onComplete = [this, shown, waitForActive](bool isMainFrame, const QString&) {
            if (!isMainFrame || showAllowed)
                return;
            showAllowed = true;
            ShowWindow(SW_SHOWNORMAL);
            QWidget* window = Window();
            When(window, [window, waitForActive] {
                return window->windowHandle()->isExposed() && (!waitForActive || window->isActiveWindow());
            }, [window, shown] { shown(window); });
        };
    }
    void EndAtFirstPage()
    {
        onComplete = [this](bool isMainFrame, const QString&) {
            if (isMainFrame)
                EndDialog(IDOK);
        };
    }

    std::function<void()> onInit;
    std::function<void(bool isMainFrame, const QString& url)> onComplete;
    std::function<void(const QString&)> onNote;
    std::function<void(unsigned)> onTimer;
    bool showAllowed = false;
    std::vector<std::pair<bool, QString>> completions;  // (main frame, address)
    QStringList calls;
    std::vector<WINDOWPOS> positions;

protected:
    bool OnInitDialog() override
    {
        const bool created = CDHtmlDialog::OnInitDialog();
        SetWindowPos(nullptr, 0, 0, 646, 509, SWP_SHOWWINDOW | SWP_NOREDRAW | SWP_NOMOVE);
        m_external.Publish(GetIDispatch(true));
        SetIcon(LoadIconW(IDR_MAINFRAME), true);
        SetIcon(LoadIconW(IDR_MAINFRAME), false);
        if (onInit)
            onInit();
        return created;
    }
    void OnWindowPosChanging(WINDOWPOS* pos) override
    {
        positions.push_back(*pos);
        if (!showAllowed)
            pos->flags &= ~SWP_SHOWWINDOW;
    }
    void OnNavigateComplete(void* pDisp, const WString& url) override
    {
        completions.emplace_back(pDisp != nullptr, QString::fromStdU16String(url));
        if (onComplete)
            onComplete(pDisp != nullptr, QString::fromStdU16String(url));
    }
    void OnTimer(unsigned id) override
    {
        if (onTimer)
            onTimer(id);
    }
    bool CreateControlSite(COleControlContainer* pContainer, COleControlSite** ppSite, unsigned,
                           const GUID&) override
    {
        *ppSite = m_withSite ? new CCustomControlSite(pContainer) : nullptr;
        return true;
    }
    const DispatchMap* GetDispatchMap() const override;

private:
    bool m_withSite;
    QObject m_guard;
    CExternalPublication m_external;
};

const DispatchEntry kTestEntries[] = {
    {u"OpenLink", [](CCmdTarget& t, const WString& a) { static_cast<TestDialog&>(t).OpenLink(a); }},
    {u"Note", [](CCmdTarget& t, const WString& a) { static_cast<TestDialog&>(t).Note(a); }},
};
const DispatchMap kTestMap = {nullptr, kTestEntries};

const DispatchMap* TestDialog::GetDispatchMap() const
{
    return &kTestMap;
}

// After a run nothing of the window or its browser is left.
bool NoDialogLeft()
{
    return QApplication::topLevelWidgets().isEmpty();
}

// Navigates to a last page and ends the run once it has arrived: every event the
// earlier pages caused has been delivered by then.
void EndAfterOneMorePage(TestDialog& dlg)
{
    dlg.onComplete = [&dlg](bool isMainFrame, const QString& url) {
        if (isMainFrame && url.endsWith(QStringLiteral("/end.html")))
            dlg.EndDialog(IDOK);
    };
    dlg.Navigate(g_server->Url(QStringLiteral("end.html")), 0, nullptr, u"", nullptr, 0);
}

// --- the window ---

// The window's outer geometry in device pixels, as the X server has it: the client
// window plus the frame a window manager put around it, if any.
struct OuterGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
    QString client;  // xwininfo's report, for messages
};

OuterGeometry MeasureOuter(WId window)
{
    OuterGeometry outer;
    const QString id = QString::number(window);
    outer.client = Command(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    const QString extents = Command(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")});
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

TEST(HtmlDialogWindow, HiddenUntilAllowedThenShownCentredAtItsOuterDeviceSize)
{
    X11Watcher watcher;
    TestDialog dlg;
    WId wid = 0;
    bool shownBeforeAllowed = true;
    OuterGeometry beforeShow, afterShow;
    QString properties;
    size_t gateCallsBeforeAllowed = 0;

    const QString root = Command(QStringLiteral("xwininfo"), {QStringLiteral("-root")});
    const int left = Field(root, QStringLiteral("Width")) / 2 - 646 / 2;
    const int top = Field(root, QStringLiteral("Height")) / 2 - 509 / 2;
    auto settled = [&](const OuterGeometry& g) {
        return g.mapped && g.width == 646 && g.height == 509 && g.x == left && g.y == top;
    };

    dlg.OpenOnInit(g_server->Url(QStringLiteral("titled.html")));
    dlg.onComplete = [&](bool isMainFrame, const QString&) {
        if (!isMainFrame || dlg.showAllowed)
            return;
        QWidget* window = dlg.Window();
        wid = window->winId();
        shownBeforeAllowed = window->isVisible() || window->windowHandle()->isExposed();
        beforeShow = MeasureOuter(wid);
        gateCallsBeforeAllowed = dlg.positions.size();
        Mark("allow");
        dlg.showAllowed = true;
        dlg.ShowWindow(SW_SHOWNORMAL);
        // A window manager frames the window after it is mapped; wait for the outcome.
        When(window, [&] { return settled(afterShow = MeasureOuter(wid)); }, [&] {
            properties = Command(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(wid)});
            dlg.EndDialog(IDOK);
        });
    };
    ASSERT_EQ(dlg.DoModal(), IDOK) << afterShow.client.toStdString();
    EXPECT_TRUE(NoDialogLeft());
    EXPECT_FALSE(shownBeforeAllowed);

    // Sized and centred while still hidden; the same once shown.
    EXPECT_FALSE(beforeShow.mapped) << beforeShow.client.toStdString();
    EXPECT_EQ(beforeShow.width, 646) << beforeShow.client.toStdString();
    EXPECT_EQ(beforeShow.height, 509) << beforeShow.client.toStdString();
    EXPECT_EQ(beforeShow.x, left) << beforeShow.client.toStdString();
    EXPECT_EQ(beforeShow.y, top) << beforeShow.client.toStdString();
    EXPECT_TRUE(settled(afterShow)) << afterShow.client.toStdString();

    // The template's caption whatever the page's title; a window of its own; fixed size.
    EXPECT_TRUE(properties.contains(QStringLiteral("_NET_WM_NAME(UTF8_STRING) = \"Quarrin Software\"")))
        << properties.toStdString();
    EXPECT_FALSE(properties.contains(QStringLiteral("WM_TRANSIENT_FOR"))) << properties.toStdString();
    const QString clientSize = QStringLiteral("%1 by %2")
                                   .arg(Field(afterShow.client, QStringLiteral("Width")))
                                   .arg(Field(afterShow.client, QStringLiteral("Height")));
    EXPECT_TRUE(properties.contains(QStringLiteral("program specified minimum size: ") + clientSize))
        << properties.toStdString();
    EXPECT_TRUE(properties.contains(QStringLiteral("program specified maximum size: ") + clientSize))
        << properties.toStdString();
    EXPECT_TRUE(properties.contains(QStringLiteral("_NET_WM_ICON"))) << properties.toStdString();

    // The size request with its show flag, and the run's own show request, both met the gate.
    ASSERT_GE(gateCallsBeforeAllowed, 2u);
    EXPECT_EQ(dlg.positions[0].flags, SWP_SHOWWINDOW | SWP_NOREDRAW | SWP_NOMOVE);
    EXPECT_EQ(dlg.positions[0].cx, 646);
    EXPECT_EQ(dlg.positions[0].cy, 509);
    bool idleShowGated = false;
    for (size_t i = 1; i < gateCallsBeforeAllowed; ++i)
        idleShowGated |= (dlg.positions[i].flags & SWP_SHOWWINDOW) != 0;
    EXPECT_TRUE(idleShowGated);

    // Seen from outside: never mapped before the gate opened, mapped after.
    const QStringList events = watcher.Events();
    const QString mapped = QStringLiteral("map %1").arg(wid);
    const qsizetype allowAt = events.indexOf(QStringLiteral("mark allow"));
    ASSERT_GE(allowAt, 0) << events.join(u' ').toStdString();
    EXPECT_EQ(events.indexOf(mapped), events.indexOf(mapped, allowAt)) << events.join(u' ').toStdString();
    EXPECT_GT(events.indexOf(mapped, allowAt), allowAt) << events.join(u' ').toStdString();
}

TEST(HtmlDialogWindow, ClosingTheWindowEndsTheRunWithCancel)
{
    enum class How { CloseBox, Escape };
    for (How how : {How::CloseBox, How::Escape}) {
        SCOPED_TRACE(how == How::CloseBox ? "close box" : "Escape");
        TestDialog dlg;
        dlg.OpenOnInit(g_server->Url(QStringLiteral("titled.html")));
        dlg.ShowAtFirstPage([how](QWidget* window) {
            if (how == How::CloseBox)
                SendDeleteWindow(window->winId());
            else
                QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
        }, true);
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
        EXPECT_TRUE(NoDialogLeft());
    }
}

TEST(HtmlDialogWindow, RightClickOpensNoContextMenu)
{
    // With the program's site the host claims the menu; without a site the
    // browser's own menu opens, which shows that a menu would be seen.
    for (bool withSite : {true, false}) {
        SCOPED_TRACE(withSite ? "site" : "no site");
        X11Watcher watcher;
        TestDialog dlg(withSite);
        WId wid = 0;
        dlg.OpenOnInit(g_server->Url(QStringLiteral("menu.html")));
        auto menuOpen = [] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (widget->inherits("QMenu") && widget->isVisible())
                    return true;
            return false;
        };
        dlg.ShowAtFirstPage([&](QWidget* window) {
            wid = window->winId();
            Mark("click");
            // The browser drops input until its first frame is on screen: click
            // until a click has reached the page (or, without a site, its menu opened).
            auto* clicker = new QTimer(window);
            QObject::connect(clicker, &QTimer::timeout, clicker, [&wid] {
                QProcess::execute(QStringLiteral("xdotool"),
                                  {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(wid),
                                   QStringLiteral("200"), QStringLiteral("200"), QStringLiteral("click"),
                                   QStringLiteral("3")});
            });
            clicker->start(250);
            if (!withSite)
                When(window, menuOpen, [&dlg, clicker] {
                    clicker->stop();
                    dlg.EndDialog(IDCANCEL);
                });
        });
        // The page reports its contextmenu event; a menu would have opened by the time
        // the page's next round trip to the host is done.
        dlg.onNote = [&](const QString& note) {
            if (note != u"contextmenu" || dlg.calls.count(QStringLiteral("Note:contextmenu")) > 1)
                return;
            for (QTimer* clicker : dlg.Window()->findChildren<QTimer*>())
                clicker->stop();
            EndAfterOneMorePage(dlg);
        };
        const INT_PTR result = dlg.DoModal();
        const QStringList events = watcher.Events();
        const qsizetype clickAt = events.indexOf(QStringLiteral("mark click"));
        ASSERT_GE(clickAt, 0) << events.join(u' ').toStdString();
        QStringList newWindows;
        for (qsizetype i = clickAt; i < events.size(); ++i)
            if (events[i].startsWith(QStringLiteral("map ")))
                newWindows << events[i];
        if (withSite) {
            EXPECT_EQ(result, IDOK);
            EXPECT_TRUE(newWindows.isEmpty()) << events.join(u' ').toStdString();
            EXPECT_TRUE(dlg.calls.contains(QStringLiteral("Note:contextmenu")));
        } else {
            EXPECT_EQ(result, IDCANCEL);
            EXPECT_FALSE(newWindows.isEmpty()) << events.join(u' ').toStdString();
        }
        EXPECT_TRUE(NoDialogLeft());
    }
}

// --- navigation ---

TEST(HtmlDialogNavigate, SendsExactlyTheBodyBytesAndHeaderLines)
{
    struct Case {
        const char* name;
        WString headers;
        QByteArray body;
        QString method;
    };
    const Case cases[] = {
        {"form post", u"Content-Type: application/x-www-form-urlencoded\r\n",
         QByteArray("machine_guid=1b4e28ba-2fa1&ad_campaign_id=a=b&c&language=d\xE9", 59), QStringLiteral("POST")},
        {"two header lines, empty body", u"Content-Type: text/plain\r\nX-Campaign:  42 \r\n", QByteArray(),
         QStringLiteral("POST")},
        {"no header, no body", u"", QByteArray(), QStringLiteral("GET")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_server->ClearLog();
        TestDialog dlg;
        dlg.onInit = [&] {
            dlg.Navigate(g_server->Url(QStringLiteral("post?x=1")), 0, nullptr, c.headers, c.body.constData(),
                         static_cast<std::size_t>(c.body.size()));
        };
        dlg.EndAtFirstPage();
        ASSERT_EQ(dlg.DoModal(), IDOK);

        QJsonObject request;
        for (const QJsonObject& r : g_server->Requests())
            if (r[QStringLiteral("target")].toString() == u"/post?x=1")
                request = r;
        ASSERT_FALSE(request.isEmpty());
        EXPECT_EQ(request[QStringLiteral("method")].toString(), c.method);
        EXPECT_EQ(QByteArray::fromHex(request[QStringLiteral("body")].toString().toLatin1()), c.body);
        const QJsonObject headers = request[QStringLiteral("headers")].toObject();
        if (c.method == u"POST") {
            EXPECT_EQ(headers[QStringLiteral("content-length")].toString(), QString::number(c.body.size()));
        }
        if (c.headers.find(u"Content-Type: application") != WString::npos) {
            EXPECT_EQ(headers[QStringLiteral("content-type")].toString(), u"application/x-www-form-urlencoded");
        }
        if (c.headers.find(u"X-Campaign") != WString::npos) {
            EXPECT_EQ(headers[QStringLiteral("content-type")].toString(), u"text/plain");
            EXPECT_EQ(headers[QStringLiteral("x-campaign")].toString(), u"42");
        }
    }
}

TEST(HtmlDialogEvents, PageWithTwoFramesCompletesThreeTimes)
{
    TestDialog dlg;
    const WString page = g_server->Url(QStringLiteral("frames.html"));
    dlg.OpenOnInit(page);
    bool pageDone = false, pageLoaded = false;
    auto maybeEnd = [&] {
        if (pageDone && pageLoaded)
            EndAfterOneMorePage(dlg);
    };
    dlg.onComplete = [&](bool isMainFrame, const QString&) {
        pageDone |= isMainFrame;
        maybeEnd();
    };
    dlg.onNote = [&](const QString& note) {
        pageLoaded |= note == u"loaded";
        maybeEnd();
    };
    ASSERT_EQ(dlg.DoModal(), IDOK);

    const QString port = QString::number(g_server->Port());
    std::vector<std::pair<bool, QString>> frames;
    std::vector<std::pair<bool, QString>> main;
    for (const auto& c : dlg.completions)
        (c.first ? main : frames).push_back(c);
    ASSERT_EQ(main.size(), 2u);
    EXPECT_EQ(main[0].second, QString::fromStdU16String(page));
    std::sort(frames.begin(), frames.end());
    const std::vector<std::pair<bool, QString>> wantFrames = {
        {false, QStringLiteral("http://127.0.0.1:%1/a.html").arg(port)},
        {false, QStringLiteral("http://localhost:%1/b.html").arg(port)},
    };
    EXPECT_EQ(frames, wantFrames);
    EXPECT_EQ(dlg.completions.size(), 4u);  // the page, its two frames, and the closing page
}

TEST(HtmlDialogEvents, FailedLoadCompletesOnce)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const WString closed = QStringLiteral("http://127.0.0.1:%1/gone").arg(probe.serverPort()).toStdU16String();
    probe.close();

    TestDialog dlg;
    dlg.OpenOnInit(closed);
    dlg.onComplete = [&](bool isMainFrame, const QString&) {
        if (isMainFrame)
            EndAfterOneMorePage(dlg);
    };
    ASSERT_EQ(dlg.DoModal(), IDOK);
    ASSERT_EQ(dlg.completions.size(), 2u);
    EXPECT_EQ(dlg.completions[0], std::make_pair(true, QString::fromStdU16String(closed)));
    EXPECT_EQ(dlg.completions[1], std::make_pair(true, QString::fromStdU16String(g_server->Url(QStringLiteral("end.html")))));
}

TEST(HtmlDialogEvents, CertificateErrorIsNeverAccepted)
{
    // A server whose certificate nobody vouches for.
    QTemporaryDir dir;
    const QString pem = dir.filePath(QStringLiteral("server.pem"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("openssl"),
                                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                 QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                                 QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                                 QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                                 QStringLiteral("-keyout"), pem, QStringLiteral("-out"), pem + QStringLiteral(".crt")}),
              0);
    QFile key(pem), crt(pem + QStringLiteral(".crt"));
    ASSERT_TRUE(key.open(QIODevice::Append) && crt.open(QIODevice::ReadOnly));
    key.write(crt.readAll());
    key.close();
    PageServer tls(pem);
    ASSERT_NE(tls.Port(), 0);

    TestDialog dlg;
    const WString page = tls.Url(QStringLiteral("titled.html"), QStringLiteral("127.0.0.1"), QStringLiteral("https"));
    dlg.OpenOnInit(page);
    dlg.onComplete = [&](bool isMainFrame, const QString&) {
        if (isMainFrame && dlg.completions.size() == 1)
            EndAfterOneMorePage(dlg);
    };
    ASSERT_EQ(dlg.DoModal(), IDOK);
    // The load failed (the error page counts once) and no request got through.
    ASSERT_EQ(dlg.completions.size(), 2u);
    EXPECT_EQ(dlg.completions[0], std::make_pair(true, QString::fromStdU16String(page)));
    EXPECT_TRUE(tls.Requests().empty());
}

// --- window.external ---

TEST(HtmlDialogExternal, CallsReachTheDispatchMapByNameInOrder)
{
    TestDialog dlg;
    dlg.OpenOnInit(g_server->Url(QStringLiteral("external.html")));
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // The first call ended the run; the rest of the same script run still arrived.
    // Unknown names, missing, surplus and non-text arguments call nothing.
    const QStringList want = {QStringLiteral("Note:early"), QStringLiteral("OpenLink:x"),
                              QStringLiteral("OpenLink:y"), QStringLiteral("Note:after")};
    EXPECT_EQ(dlg.calls, want);
    EXPECT_TRUE(NoDialogLeft());
}

TEST(HtmlDialogExternal, CallsFromAFrameArrive)
{
    TestDialog dlg;
    dlg.OpenOnInit(g_server->Url(QStringLiteral("frame_parent.html")));
    EXPECT_EQ(dlg.DoModal(), IDOK);
    const QStringList want = {QStringLiteral("OpenLink:from-frame-1"), QStringLiteral("OpenLink:from-frame-2")};
    EXPECT_EQ(dlg.calls, want);
}

TEST(HtmlDialogWindow, PopupOpensAsABrowserWindowThatClosesWithTheDialog)
{
    TestDialog dlg;
    QString popupTitle;
    auto popup = [] () -> QWidget* {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->inherits("QWebEngineView") && widget->isVisible())
                return widget;
        return nullptr;
    };
    dlg.OpenOnInit(g_server->Url(QStringLiteral("popup.html")));
    dlg.onComplete = [&](bool isMainFrame, const QString&) {
        if (!isMainFrame)
            return;
        When(dlg.Window(), [&] { return popup() && popup()->windowTitle().contains(u"b.html"); }, [&] {
            popupTitle = popup()->windowTitle();
            dlg.EndDialog(IDOK);
        });
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(popupTitle, QStringLiteral("127.0.0.1:%1/b.html").arg(g_server->Port()));
    EXPECT_TRUE(NoDialogLeft());
}

TEST(HtmlDialogRun, BrowserWritesNothingToDisk)
{
    // The run's home is a directory of its own (see run_with_display.sh).
    const QString home = QDir::homePath();
    auto filesUnderHome = [&home] {
        QStringList files;
        QDirIterator it(home, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    };
    const QStringList before = filesUnderHome();
    TestDialog dlg;
    dlg.OpenOnInit(g_server->Url(QStringLiteral("storage.html")));
    dlg.onNote = [&](const QString& note) {
        if (note == u"stored")
            dlg.EndDialog(IDOK);
    };
    ASSERT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(filesUnderHome(), before) << home.toStdString();
}

TEST(HtmlDialogPolicy, ClipboardFollowsTheSiteAndDevicesStayClosed)
{
    struct Case {
        bool withSite;
        const char* want;
    };
    const Case cases[] = {
        {true, R"({"paste":true,"geolocation":"error 1","screen":"NotAllowedError","notifications":"denied"})"},
        {false, R"({"paste":false,"geolocation":"error 1","screen":"NotAllowedError","notifications":"denied"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.withSite ? "site" : "no site");
        TestDialog dlg(c.withSite);
        dlg.showAllowed = true;  // the browser holds a hidden page's permission requests back
        QString outcome;
        dlg.OpenOnInit(g_server->Url(QStringLiteral("policy.html")));
        // The page reports by going on to end.html with its findings as the query.
        dlg.onComplete = [&](bool isMainFrame, const QString& url) {
            const QUrl address(url);
            if (isMainFrame && address.path() == u"/end.html") {
                outcome = address.query(QUrl::FullyDecoded);
                dlg.EndDialog(IDOK);
            }
        };
        ASSERT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(outcome.toStdString(), c.want);
    }
}

// --- the run ---

TEST(HtmlDialogRun, EndingDuringInitialisationNeverShowsTheWindow)
{
    X11Watcher watcher;
    TestDialog dlg;
    WId wid = 0;
    dlg.onInit = [&] {
        wid = dlg.Window()->winId();
        dlg.EndDialog(5);
        dlg.EndDialog(IDOK);
        dlg.showAllowed = true;  // from here only the run's own show request could show it
        dlg.Navigate(g_server->Url(QStringLiteral("titled.html")), 0, nullptr, u"", nullptr, 0);
    };
    EXPECT_EQ(dlg.DoModal(), 5);
    EXPECT_TRUE(dlg.completions.empty());
    EXPECT_TRUE(NoDialogLeft());
    ASSERT_NE(wid, 0u);
    const QStringList events = watcher.Events();
    EXPECT_FALSE(events.contains(QStringLiteral("map %1").arg(wid))) << events.join(u' ').toStdString();
}

TEST(HtmlDialogRun, TimersRepeatUntilKilled)
{
    TestDialog dlg;
    std::vector<unsigned> fired;
    dlg.onInit = [&] { dlg.SetTimer(7, 1); };
    dlg.onTimer = [&](unsigned id) {
        fired.push_back(id);
        if (id == 7 && std::count(fired.begin(), fired.end(), 7u) == 3) {
            dlg.KillTimer(7);
            dlg.SetTimer(8, 20);
        } else if (id == 8) {
            dlg.KillTimer(8);
            dlg.SetTimer(9, 1);
        } else if (id == 9) {
            dlg.EndDialog(IDOK);
        }
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    const std::vector<unsigned> want = {7, 7, 7, 8, 9};
    EXPECT_EQ(fired, want);
}

// --- the proxy (its own process: the browser reads the configuration once) ---

TEST(SystemProxy, BrowserFollowsTheHttpProxyEnvironment)
{
    qputenv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(g_server->Port()).toLatin1());
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
    g_server->ClearLog();
    TestDialog dlg;
    dlg.OpenOnInit(u"http://campaign.test/titled.html");
    dlg.EndAtFirstPage();
    ASSERT_EQ(dlg.DoModal(), IDOK);
    QStringList targets;
    for (const QJsonObject& r : g_server->Requests())
        targets << r[QStringLiteral("target")].toString();
    EXPECT_TRUE(targets.contains(QStringLiteral("http://campaign.test/titled.html"))) << targets.join(u' ').toStdString();
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    PageServer server;
    g_server = &server;
    const int status = RUN_ALL_TESTS();
    g_server = nullptr;
    return status;
}
