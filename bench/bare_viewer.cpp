// The least a Qt WebEngine program can do to show a page that it gets by form POST:
// an off-the-record profile, one view of 646 x 509 pixels, shown at once, or with
// --show-when-loaded only once the page has loaded (as the program shows its window).
//
//   bare_viewer URL FORM_BODY [--show-when-loaded]

#include <QApplication>
#include <QByteArray>
#include <QUrl>
#include <QWebEngineHttpRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const bool showWhenLoaded = argc == 4 && std::strcmp(argv[3], "--show-when-loaded") == 0;
    if (argc != 3 && !showWhenLoaded) {
        std::fprintf(stderr, "usage: bare_viewer URL FORM_BODY [--show-when-loaded]\n");
        return 2;
    }
    QApplication app(argc, argv);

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
    return status;
}
