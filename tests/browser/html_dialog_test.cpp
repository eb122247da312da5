// The HTML dialog against a real X server and a real page server: the show gate,
// the window's device geometry, navigation, page events and window.external.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "dialog_harness.h"
#include "platform/ui/qt_features.h"

namespace {

using namespace dialog_harness;

// --- the window ---

// One run, looked at from inside and outside: the gate opens at the first page, and
// the run ends once the window stands where it belongs. Tests look at parts of it.
class HtmlDialogShownWindow : public ::testing::Test {
protected:
    struct Run {
        INT_PTR result = 0;
        bool dialogLeft = true;
        bool shownBeforeAllowed = true;
        int left = 0, top = 0;  // where the centred window belongs
        OuterGeometry beforeShow, afterShow;
        QString properties;  // xprop's report once shown
        std::vector<WINDOWPOS> positions;
        size_t gateCallsBeforeAllowed = 0;
        WId wid = 0;
        QStringList events;        // the X server's, from outside
        QStringList imagePlugins;  // the image format plugins the process has loaded
    };

    static void SetUpTestSuite()
    {
        s_run = std::make_unique<Run>();
        Run& run = *s_run;
        X11Watcher watcher;
        TestDialog dlg;
        const QString root = Command(QStringLiteral("xwininfo"), {QStringLiteral("-root")});
        run.left = Field(root, QStringLiteral("Width")) / 2 - kHalvornWindowWidth / 2;
        run.top = Field(root, QStringLiteral("Height")) / 2 - kHalvornWindowHeight / 2;

        dlg.OpenOnInit(g_server->Url(QStringLiteral("titled.html")));
        dlg.onComplete = [&](bool isMainFrame, const QString&) {
            if (!isMainFrame || dlg.showAllowed)
                return;
            QWidget* window = dlg.Window();
            run.wid = window->winId();
            run.shownBeforeAllowed = window->isVisible() || window->windowHandle()->isExposed();
            run.beforeShow = MeasureOuter(run.wid);
            run.gateCallsBeforeAllowed = dlg.positions.size();
            Mark("allow");
            dlg.showAllowed = true;
            dlg.ShowWindow(SW_SHOWNORMAL);
            // A window manager frames the window after it is mapped; wait for the outcome.
            When(
                window, [&] { return Settled(run.afterShow = MeasureOuter(run.wid)); },
                [&] {
                    run.properties =
                        Command(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(run.wid)});
                    dlg.EndDialog(IDOK);
                });
        };
        run.result = dlg.DoModal();
        run.dialogLeft = !NoDialogLeft();
        run.positions = dlg.positions;
        run.events = watcher.Events();
        QFile maps(QStringLiteral("/proc/self/maps"));
        if (maps.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : maps.readAll().split('\n')) {
                const QString path = QString::fromUtf8(line.mid(line.indexOf('/')));
                if (path.contains(QStringLiteral("/imageformats/")) && !run.imagePlugins.contains(path))
                    run.imagePlugins.append(path);
            }
        }
    }

    static void TearDownTestSuite() { s_run.reset(); }

    // Mapped at its outer size, centred on the screen.
    static bool Settled(const OuterGeometry& g)
    {
        return g.mapped && g.width == kHalvornWindowWidth && g.height == kHalvornWindowHeight && g.x == s_run->left &&
               g.y == s_run->top;
    }

    void SetUp() override
    {
        ASSERT_EQ(s_run->result, IDOK) << s_run->afterShow.client.toStdString();
        EXPECT_FALSE(s_run->dialogLeft);
    }

    static std::unique_ptr<Run> s_run;
};

std::unique_ptr<HtmlDialogShownWindow::Run> HtmlDialogShownWindow::s_run;

TEST_F(HtmlDialogShownWindow, SizedAndCentredWhileHiddenThenShownSo)
{
    const Run& run = *s_run;
    EXPECT_FALSE(run.shownBeforeAllowed);
    const std::string hidden = run.beforeShow.client.toStdString();
    EXPECT_FALSE(run.beforeShow.mapped) << hidden;
    EXPECT_EQ(run.beforeShow.width, kHalvornWindowWidth) << hidden;
    EXPECT_EQ(run.beforeShow.height, kHalvornWindowHeight) << hidden;
    EXPECT_EQ(run.beforeShow.x, run.left) << hidden;
    EXPECT_EQ(run.beforeShow.y, run.top) << hidden;
    EXPECT_TRUE(Settled(run.afterShow)) << run.afterShow.client.toStdString();
}

TEST_F(HtmlDialogShownWindow, TellsTheWindowManagerItsCaptionFixedSizeAndIcon)
{
    // The template's caption whatever the page's title; a window of its own; fixed size.
    const Run& run = *s_run;
    const std::string properties = run.properties.toStdString();
    EXPECT_TRUE(run.properties.contains(QStringLiteral("_NET_WM_NAME(UTF8_STRING) = \"Quarrin Software\"")))
        << properties;
    EXPECT_FALSE(run.properties.contains(QStringLiteral("WM_TRANSIENT_FOR"))) << properties;
    const QString clientSize = QStringLiteral("%1 by %2")
                                   .arg(Field(run.afterShow.client, QStringLiteral("Width")))
                                   .arg(Field(run.afterShow.client, QStringLiteral("Height")));
    EXPECT_TRUE(run.properties.contains(QStringLiteral("program specified minimum size: ") + clientSize)) << properties;
    EXPECT_TRUE(run.properties.contains(QStringLiteral("program specified maximum size: ") + clientSize)) << properties;
    EXPECT_TRUE(run.properties.contains(QStringLiteral("_NET_WM_ICON"))) << properties;
}

TEST_F(HtmlDialogShownWindow, HasItsIconBeforeItIsMapped)
{
    // The icon is applied late, but never after the window manager has been shown the window.
    const Run& run = *s_run;
    const std::string events = run.events.join(u' ').toStdString();
    const qsizetype iconAt = run.events.indexOf(QStringLiteral("icon %1").arg(run.wid));
    ASSERT_GE(iconAt, 0) << events;
    EXPECT_LT(iconAt, run.events.indexOf(QStringLiteral("map %1").arg(run.wid))) << events;
    // Its PNGs are read as PNGs: no image format plugin, each with its libraries, is loaded to guess.
    EXPECT_EQ(run.imagePlugins.join(u' ').toStdString(), "");
}

TEST_F(HtmlDialogShownWindow, ShowRequestsMeetTheGateUntilItOpens)
{
    // The size request with its show flag, and the run's own show request, both met the gate.
    const Run& run = *s_run;
    ASSERT_GE(run.gateCallsBeforeAllowed, 2u);
    EXPECT_EQ(run.positions[0].flags, SWP_SHOWWINDOW | SWP_NOREDRAW | SWP_NOMOVE);
    EXPECT_EQ(run.positions[0].cx, kHalvornWindowWidth);
    EXPECT_EQ(run.positions[0].cy, kHalvornWindowHeight);
    bool idleShowGated = false;
    for (size_t i = 1; i < run.gateCallsBeforeAllowed; ++i)
        idleShowGated |= (run.positions[i].flags & SWP_SHOWWINDOW) != 0;
    EXPECT_TRUE(idleShowGated);
}

TEST_F(HtmlDialogShownWindow, NeverMappedBeforeTheGateOpens)
{
    // Seen from outside: never mapped before the gate opened, mapped after.
    const Run& run = *s_run;
    const std::string events = run.events.join(u' ').toStdString();
    const QString mapped = QStringLiteral("map %1").arg(run.wid);
    const qsizetype allowAt = run.events.indexOf(QStringLiteral("mark allow"));
    ASSERT_GE(allowAt, 0) << events;
    EXPECT_EQ(run.events.indexOf(mapped), run.events.indexOf(mapped, allowAt)) << events;
    EXPECT_GT(run.events.indexOf(mapped, allowAt), allowAt) << events;
}

TEST(HtmlDialogWindow, ClosingTheWindowEndsTheRunWithCancel)
{
    enum class How { CloseBox, Escape };
    for (How how : {How::CloseBox, How::Escape}) {
        SCOPED_TRACE(how == How::CloseBox ? "close box" : "Escape");
        TestDialog dlg;
        dlg.OpenOnInit(g_server->Url(QStringLiteral("titled.html")));
        dlg.ShowAtFirstPage(
            [how](QWidget* window) {
                if (how == How::CloseBox) {
                    SendDeleteWindow(window->winId());
                    return;
                }
                // An Escape the page does not use is the dialog's, also once the browser has the focus.
                When(
                    window,
                    [] {
                        const QWidget* focus = QApplication::focusWidget();
                        return focus && focus->inherits("QQuickWidget");
                    },
                    [] {
                        QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
                    });
            },
            true);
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
        // The server answers a GET of the address with 404, a failed navigation.
        dlg.onError = [&] { dlg.EndDialog(IDOK); };
        ASSERT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(dlg.errors.size(), c.method == u"GET" ? 1u : 0u);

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

TEST(HtmlDialogEvents, FailedLoadIsAnErrorAndNoArrival)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const WString closed = QStringLiteral("http://127.0.0.1:%1/gone").arg(probe.serverPort()).toStdU16String();
    probe.close();

    TestDialog dlg;
    dlg.OpenOnInit(closed);
    dlg.onError = [&] { EndAfterOneMorePage(dlg); };
    ASSERT_EQ(dlg.DoModal(), IDOK);
    const std::vector<std::pair<QString, std::int32_t>> refused = {{QString::fromStdU16String(closed), 12029}};
    EXPECT_EQ(dlg.errors, refused);
    // The browser's error page did not count; the next page did.
    const std::vector<std::pair<bool, QString>> arrived = {
        {true, QString::fromStdU16String(g_server->Url(QStringLiteral("end.html")))}};
    EXPECT_EQ(dlg.completions, arrived);
}

// A page whose answer succeeded arrives as it comes, before its images have loaded, where
// the engine tells the page its answer's status; an HTTP error's page never arrives.
TEST(HtmlDialogEvents, SucceededAnswerArrivesBeforeItsImagesLoad)
{
    struct Case {
        const char* name;
        const char* page;
        bool arrives;
    };
    const Case cases[] = {
        {"answered 200", "stalled_image.html", true},
        {"answered 404", "stalled_image.html?status=404", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
#if !HALVORN_QT_WEBENGINE_TELLS_ANSWER_STATUS
        if (c.arrives)
            continue;  // the engine tells nothing: the arrival waits for the load, or the hold
#endif
        g_server->ClearLog();
        QObject context;  // goes after the dialog, with the timers below
        TestDialog dlg;
        // Longer than the test: only the answer's status can let the document through.
        dlg.SetArrivalHold(std::chrono::minutes(10));
        const WString page = g_server->Url(QString::fromLatin1(c.page));
        dlg.OpenOnInit(page);
        const auto imageAskedFor = [] {
            for (const QJsonObject& r : g_server->Requests())
                if (r[QStringLiteral("target")].toString() == u"/stall")
                    return true;
            return false;
        };
        bool imagePending = false;
        dlg.onComplete = [&](bool isMainFrame, const QString&) {
            imagePending = isMainFrame && imageAskedFor();
            dlg.EndDialog(IDOK);
        };
        // The image is asked for after the document has come: a second later, a document
        // that was to arrive has.
        When(&context, imageAskedFor, [&] { QTimer::singleShot(1000, &context, [&] { dlg.EndDialog(IDCANCEL); }); });
        EXPECT_EQ(dlg.DoModal(), c.arrives ? IDOK : IDCANCEL);
        std::vector<std::pair<bool, QString>> arrived;
        if (c.arrives)
            arrived.emplace_back(true, QString::fromStdU16String(page));
        EXPECT_EQ(dlg.completions, arrived);
        EXPECT_EQ(imagePending, c.arrives);
        EXPECT_TRUE(dlg.errors.empty());
    }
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
    dlg.onError = [&] { EndAfterOneMorePage(dlg); };
    ASSERT_EQ(dlg.DoModal(), IDOK);
    // The load failed as a certificate of an unknown authority fails, its error page did not
    // count, and no request got through.
    const std::vector<std::pair<QString, std::int32_t>> rejected = {{QString::fromStdU16String(page), 12045}};
    EXPECT_EQ(dlg.errors, rejected);
    ASSERT_EQ(dlg.completions.size(), 1u);
    EXPECT_TRUE(tls.Requests().empty());
}

// Whatever device a page asks for, the browser refuses at once, and says so when the
// page asks again; the spell checker, which would load dictionaries, stays off.
TEST(HtmlDialogPolicy, PagesAskingForADeviceAreRefused)
{
    TestDialog dlg;
    dlg.showAllowed = true;  // the browser holds a hidden page's permission requests back
    QString outcome;
    bool spellChecking = true;
    dlg.OpenOnInit(g_server->Url(QStringLiteral("devices.html")));
    // The page reports by going on to end.html with its findings as the query.
    dlg.onComplete = [&](bool isMainFrame, const QString& url) {
        const QUrl address(url);
        if (isMainFrame && address.path() == u"/end.html") {
            outcome = address.query(QUrl::FullyDecoded);
            spellChecking = dlg.Window()->findChild<QWebEngineView*>()->page()->profile()->isSpellCheckEnabled();
            dlg.EndDialog(IDOK);
        }
    };
    ASSERT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(outcome.toStdString(), R"({"geolocation":"error 1","geolocationState":"denied","notifications":"denied",)"
                                     R"("notificationsAfter":"denied","notificationsState":"denied"})");
    EXPECT_FALSE(spellChecking);
}

// --- window.external ---

TEST(HtmlDialogExternal, CallsReachTheDispatchMapByNameInOrder)
{
    TestDialog dlg;
    dlg.OpenOnInit(g_server->Url(QStringLiteral("external.html")));
    EXPECT_EQ(dlg.DoModal(), IDOK);
    // The first call ended the run; the rest of the same script run still arrived.
    // An unknown name throws in the page; missing, surplus and non-text arguments call nothing.
    const QStringList want = {QStringLiteral("Note:early"), QStringLiteral("OpenLink:x"), QStringLiteral("OpenLink:y"),
                              QStringLiteral("Note:TypeError"), QStringLiteral("Note:after")};
    EXPECT_EQ(dlg.calls, want);
    EXPECT_TRUE(NoDialogLeft());
}

TEST(HtmlDialogExternal, CallsWaitForAChannelThatComesSecondsLate)
{
    // On a busy machine the browser may hand the page's world its channel long after the
    // document has arrived and called.
    TestDialog dlg;
    dlg.OpenOnInit(g_server->Url(QStringLiteral("external.html")));
    dlg.onInit = [&dlg, open = dlg.onInit] {
        QWebEnginePage* page = dlg.Window()->findChild<QWebEngineView*>()->page();
        QWebChannel* channel = page->webChannel();
        page->setWebChannel(nullptr);
        // Shown, so that the page's timers run at their pace.
        dlg.showAllowed = true;
        dlg.ShowWindow(SW_SHOWNORMAL);
        QTimer::singleShot(6'000, page,
                           [page, channel] { page->setWebChannel(channel, QWebEngineScript::ApplicationWorld); });
        open();
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    ASSERT_FALSE(dlg.completions.empty());
    EXPECT_TRUE(dlg.completions.front().first);
    const QStringList want = {QStringLiteral("Note:early"), QStringLiteral("OpenLink:x"), QStringLiteral("OpenLink:y"),
                              QStringLiteral("Note:TypeError"), QStringLiteral("Note:after")};
    EXPECT_EQ(dlg.calls, want);
}

TEST(HtmlDialogExternal, CallsFromFramesOfTheDialogsOwnOriginOnlyArrive)
{
    // One frame of the page's own origin, one of another (localhost).
    TestDialog dlg;
    dlg.OpenOnInit(g_server->Url(QStringLiteral("frame_parent.html")));
    dlg.onNote = [&](const QString& note) {
        if (note == u"done")
            EndAfterOneMorePage(dlg);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    const QStringList want = {QStringLiteral("Note:from 127.0.0.1"), QStringLiteral("Note:again from 127.0.0.1"),
                              QStringLiteral("Note:done")};
    EXPECT_EQ(dlg.calls, want);
}

TEST(HtmlDialogWindow, PagesOpenNoWindowOfTheirOwn)
{
    // A window.open and a link to a new window, neither from the user's click.
    TestDialog dlg;
    dlg.OpenOnInit(g_server->Url(QStringLiteral("popup.html")));
    QStringList topLevel;
    dlg.onNote = [&](const QString& note) {
        if (note != u"tried")
            return;
        for (QWidget* widget : QApplication::topLevelWidgets())
            topLevel << QString::fromLatin1(widget->metaObject()->className());
        EndAfterOneMorePage(dlg);
    };
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(topLevel, QStringList{QStringLiteral("html_dialog_detail::GateDialog")});
    EXPECT_EQ(dlg.newWindows, QStringList());
    for (const QJsonObject& request : g_server->Requests())
        EXPECT_NE(request[QStringLiteral("target")].toString(), u"/b.html");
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

TEST(HtmlDialogPolicy, NoPageReadsTheClipboardUnaskedAndDevicesStayClosed)
{
    struct Case {
        bool withSite;
        const char* want;
    };
    const Case cases[] = {
        // Even where the host allows every URL action.
        {true, R"({"paste":false,"geolocation":"error 1","screen":"NotAllowedError","notifications":"denied"})"},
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

// The browser's page processes: the engine's helpers that its zygotes forked. The zygotes
// are this process's children and live as long as the engine; under the browser's sandbox
// such a child is the first process of a process namespace of its own, and the zygote that
// forks the pages is its child in that namespace.
QStringList PageProcesses()
{
    std::map<qint64, qint64> parents;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...: the name may hold spaces, so read after its ')'.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parents[entry.toLongLong()] = fields[1].toLongLong();
    }
    auto pidNamespace = [](qint64 pid) {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", error).string();
    };
    auto isHelper = [](qint64 pid) {
        QFile exe(QStringLiteral("/proc/%1/cmdline").arg(pid));
        return exe.open(QIODevice::ReadOnly) && exe.readAll().contains("QtWebEngineProcess");
    };
    const qint64 self = QCoreApplication::applicationPid();
    auto isZygote = [&](qint64 pid) {
        const qint64 parent = parents[pid];
        return parent == self ||
               (parents.count(parent) && parents[parent] == self && pidNamespace(parent) != pidNamespace(self) &&
                pidNamespace(pid) == pidNamespace(parent));
    };
    QStringList pages;
    for (const auto& [pid, parent] : parents) {
        // Descendants of this process only.
        qint64 up = parent;
        while (up > 1 && up != self && parents.count(up))
            up = parents[up];
        if (up == self && !isZygote(pid) && isHelper(pid))
            pages << QString::number(pid);
    }
    return pages;
}

TEST(HtmlDialogRun, WindowAndBrowserGoBeforeTheRunReturns)
{
    TestDialog dlg;
    dlg.OpenOnInit(g_server->Url(QStringLiteral("titled.html")));
    dlg.onComplete = [&](bool isMainFrame, const QString&) {
        if (isMainFrame && !PageProcesses().isEmpty())
            dlg.EndDialog(IDOK);
    };
    ASSERT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(NoDialogLeft());
    // The page's process ends with the browser, though no event loop runs again.
    QElapsedTimer waited;
    waited.start();
    while (!PageProcesses().isEmpty() && waited.elapsed() < 10'000)
        QThread::msleep(50);
    EXPECT_EQ(PageProcesses().join(u' ').toStdString(), "");
}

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
    EXPECT_TRUE(targets.contains(QStringLiteral("http://campaign.test/titled.html")))
        << targets.join(u' ').toStdString();
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    return dialog_harness::RunAllTestsWithPageServer(argc, argv);
}
