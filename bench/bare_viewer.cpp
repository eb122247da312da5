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
// own world that gives it an object to call. With --check it first posts the form once
// more with libcurl (OpenSSL, the system's hashed certificate folder, the proxy libproxy
// gives), on a thread started before QApplication, and loads the page only once that
// answered 200: what a program that checks its page before showing it cannot leave out.
//
//   bare_viewer URL FORM_BODY [--show-when-loaded] [--bridge] [--check] [--load-on-thread] [--load LIBRARY]...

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

#include <curl/curl.h>
#include <dlfcn.h>
#include <proxy.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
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

template <typename Function>
Function* Symbol(void* library, const char* name, Function*)
{
    void* symbol = library != nullptr ? dlsym(library, name) : nullptr;
    if (symbol == nullptr) {
        std::fprintf(stderr, "bare_viewer: %s: %s\n", name, dlerror());
        std::_Exit(2);
    }
    return reinterpret_cast<Function*>(symbol);
}
#define BARE_SYMBOL(library, name) Symbol(library, #name, &name)

size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// The check, with the libraries opened here: the bare viewer itself links neither.
bool CheckPage(const std::string& url, const std::string& body)
{
    void* curl = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_GLOBAL);
    void* proxy = dlopen("libproxy.so.1", RTLD_LAZY | RTLD_GLOBAL);
    BARE_SYMBOL(curl, curl_global_init)(CURL_GLOBAL_DEFAULT);
    pxProxyFactory* factory = BARE_SYMBOL(proxy, px_proxy_factory_new)();
    char** proxies = BARE_SYMBOL(proxy, px_proxy_factory_get_proxies)(factory, url.c_str());
    const std::string chosen =
        proxies != nullptr && proxies[0] != nullptr && std::strncmp(proxies[0], "direct://", 9) != 0 ? proxies[0] : "";
    BARE_SYMBOL(proxy, px_proxy_factory_free_proxies)(proxies);
    BARE_SYMBOL(proxy, px_proxy_factory_free)(factory);

    const auto setopt = BARE_SYMBOL(curl, curl_easy_setopt);
    CURL* easy = BARE_SYMBOL(curl, curl_easy_init)();
    setopt(easy, CURLOPT_URL, url.c_str());
    setopt(easy, CURLOPT_PROXY, chosen.c_str());
    setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    setopt(easy, CURLOPT_CAINFO, nullptr);
    setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
    setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    long status = 0;
    const bool ok = BARE_SYMBOL(curl, curl_easy_perform)(easy) == CURLE_OK &&
                    BARE_SYMBOL(curl, curl_easy_getinfo)(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                    status == 200;
    BARE_SYMBOL(curl, curl_easy_cleanup)(easy);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    bool showWhenLoaded = false;
    bool loadOnThread = false;
    bool bridge = false;
    bool check = false;
    std::vector<const char*> libraries;
    bool usage = argc < 3;
    for (int i = 3; i < argc && !usage; ++i) {
        if (std::strcmp(argv[i], "--show-when-loaded") == 0) {
            showWhenLoaded = true;
        } else if (std::strcmp(argv[i], "--bridge") == 0) {
            bridge = true;
        } else if (std::strcmp(argv[i], "--check") == 0) {
            check = true;
        } else if (std::strcmp(argv[i], "--load-on-thread") == 0) {
            loadOnThread = true;
        } else if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
            libraries.push_back(argv[++i]);
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr,
                     "usage: bare_viewer URL FORM_BODY [--show-when-loaded] [--bridge] [--check] [--load-on-thread]"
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
    std::future<bool> checked;
    if (check)
        checked = std::async(std::launch::async, CheckPage, std::string(argv[1]), std::string(argv[2]));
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
    if (checked.valid() && !checked.get()) {
        std::fprintf(stderr, "bare_viewer: the check failed\n");
        return 1;
    }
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
