// The least a Qt WebEngine program can do to show a page that it gets by form POST:
// an off-the-record profile, one view of 646 x 509 pixels, shown at once, or with
// --show-when-loaded only once the page has loaded (as the program shows its window).
// With --load LIBRARY (any number) it first loads those libraries, as a program linked
// with them would, without calling them: the floor for a program that needs them. With
// --load-on-thread as well it loads them on a thread of their own while QApplication
// starts, each in a scope of its own: the floor for a program whose HTTP client is a
// module opened where it is first needed, off the window's thread, and whose libraries
// therefore stay out of the symbol lookups of the toolkit's.
//
//   bare_viewer URL FORM_BODY [--show-when-loaded] [--load-on-thread] [--load LIBRARY]...

#include <QApplication>
#include <QByteArray>
#include <QUrl>
#include <QWebEngineHttpRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    bool showWhenLoaded = false;
    bool loadOnThread = false;
    std::vector<const char*> libraries;
    bool usage = argc < 3;
    for (int i = 3; i < argc && !usage; ++i) {
        if (std::strcmp(argv[i], "--show-when-loaded") == 0) {
            showWhenLoaded = true;
        } else if (std::strcmp(argv[i], "--load-on-thread") == 0) {
            loadOnThread = true;
        } else if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
            libraries.push_back(argv[++i]);
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr, "usage: bare_viewer URL FORM_BODY [--show-when-loaded] [--load-on-thread]"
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

    QWebEngineProfile profile;  // no storage name: off the record
    QWebEnginePage page(&profile);
    QWebEngineView view;
    view.setPage(&page);
    view.resize(646, 509);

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
