// The least a Qt WebEngine program can do to show a page that it gets by form POST:
// an off-the-record profile, one view of 646 x 509 pixels, shown at once, or with
// --show-when-loaded only once the page has loaded (as the program shows its window).
// With --load LIBRARY (any number) it first loads those libraries, as a program linked
// with them would, without calling them: the floor for a program that needs them. With
// --load-on-thread as well it loads them on a thread of their own while QApplication
// starts, each in a scope of its own: the floor for a program whose HTTP client is a
// module opened where it is first needed, off the window's thread, and whose libraries
// therefore stay out of the symbol lookups of the toolkit's. With --bridge every frame
// gets what a page bridge needs at the least: a script in an isolated world that tells a
// host object over a web channel when its document is parsed, and a script in the page's
// own world that gives it an object to call.
//
//   bare_viewer URL FORM_BODY [--show-when-loaded] [--bridge] [--load-on-thread] [--load LIBRARY]...

#include <QApplication>
#include <QByteArray>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineHttpRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class BridgeHost : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void documentParsed(const QString& url) { m_last = url; }

private:
    QString m_last;
};

QWebEngineScript FrameScript(QWebEngineScript::ScriptWorldId world, const char* source)
{
    QWebEngineScript script;
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(QString::fromLatin1(source));
    return script;
}

// In the isolated world: once parsed, the document tells the host, as soon as the
// browser has handed the world its transport.
constexpr char kBridgeScript[] = R"(
(function () {
    const send = () => {
        const transport = typeof qt === 'object' && qt !== null ? qt.webChannelTransport : undefined;
        if (!transport) {
            setTimeout(send, 10);
            return;
        }
        transport.onmessage = () => {};
        transport.send(JSON.stringify({type: 6, object: 'host', method: 'documentParsed',
                                       args: [location.href], id: 0}));
    };
    if (window === window.top)
        document.addEventListener('DOMContentLoaded', send);
})();
)";

// In the page's world: an object to call, whose calls go to the isolated world as events.
constexpr char kPageScript[] = R"(
(function () {
    const external = {Call: (...args) => document.dispatchEvent(new CustomEvent('bridge-call', {detail: args}))};
    Object.defineProperty(window, 'external', {value: external, configurable: false});
})();
)";

}  // namespace

int main(int argc, char** argv)
{
    bool showWhenLoaded = false;
    bool loadOnThread = false;
    bool bridge = false;
    std::vector<const char*> libraries;
    bool usage = argc < 3;
    for (int i = 3; i < argc && !usage; ++i) {
        if (std::strcmp(argv[i], "--show-when-loaded") == 0) {
            showWhenLoaded = true;
        } else if (std::strcmp(argv[i], "--bridge") == 0) {
            bridge = true;
        } else if (std::strcmp(argv[i], "--load-on-thread") == 0) {
            loadOnThread = true;
        } else if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
            libraries.push_back(argv[++i]);
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr, "usage: bare_viewer URL FORM_BODY [--show-when-loaded] [--bridge] [--load-on-thread]"
                             " [--load LIBRARY]...\n");
        return 2;
    }
    const auto load = [libraries, scope = loadOnThread ? RTLD_LOCAL : RTLD_GLOBAL] {
        for (const char* library : libraries) {
            if (!dlopen(library, RTLD_LAZY | scope)) {
                std::fprintf(stderr, "bare_viewer: %s\n", dlerror());
                std::_Exit(2);
            }
        }
    };
    std::thread loader;
    if (loadOnThread)
        loader = std::thread(load);
    else
        load();
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    BridgeHost host;
    QWebEngineProfile profile;  // no storage name: off the record
    QWebEnginePage page(&profile);
    QWebEngineView view;
    view.setPage(&page);
    view.resize(646, 509);
    if (bridge) {
        profile.scripts()->insert(FrameScript(QWebEngineScript::ApplicationWorld, kBridgeScript));
        profile.scripts()->insert(FrameScript(QWebEngineScript::MainWorld, kPageScript));
        auto* channel = new QWebChannel(&page);
        channel->registerObject(QStringLiteral("host"), &host);
        page.setWebChannel(channel, QWebEngineScript::ApplicationWorld);
    }

    QWebEngineHttpRequest request(QUrl(QString::fromLocal8Bit(argv[1])));
    request.setMethod(QWebEngineHttpRequest::Post);
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.setPostData(QByteArray(argv[2]));
    page.load(request);
    if (showWhenLoaded)
        QObject::connect(&page, &QWebEnginePage::loadFinished, &view, &QWidget::show);
    else
        view.show();

    const int status = app.exec();
    view.setPage(nullptr);  // the page goes before its profile
    if (loader.joinable())
        loader.join();
    return status;
}

#include "bare_viewer.moc"
