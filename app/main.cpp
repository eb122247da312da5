#include <QApplication>
#include <QByteArray>
#include <QLoggingCategory>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/browser_sandbox.h"
#include "app/cmd_line_info.h"
#include "app/display_check.h"
#include "app/halvorn_app.h"
#include "campaign_window/campaign_exchanges.h"
#include "platform/core/resources.h"
#include "platform/core/shell_open.h"
#include "platform/ui/accessibility.h"
#include "platform/ui/qt_features.h"
#include "resources/resource_table.h"

namespace {

void SetEnvUnlessSet(const char* name, const char* value)
{
    if (!qEnvironmentVariableIsSet(name))
        qputenv(name, value);
}

}  // namespace

int main(int argc, char** argv)
{
    CmdLineInfo cmdInfo;
    ParseCommandLine(argc, argv, cmdInfo);
    if (WouldShowPagesUnsandboxed(cmdInfo)) {
        std::fprintf(stderr, "quarrin-halvorn: will not show web pages as root, where the browser engine"
                             " has no sandbox; run it as the desktop user\n");
        return 1;
    }
    KeepStartEnvironment();
    std::string reason;
    if (!PrepareDisplay(reason)) {
        std::fprintf(stderr, "quarrin-halvorn: no display available (%s)\n", reason.c_str());
        return 1;
    }

    // The program keeps no files: no shader caches of Qt or of the GL driver.
    qputenv("QT_DISABLE_SHADER_DISK_CACHE", "1");
    SetEnvUnlessSet("MESA_SHADER_CACHE_DISABLE", "true");
    SetEnvUnlessSet("MESA_GLSL_CACHE_DISABLE", "true");
    // Without those caches every start would compile the GL compositor's shaders before
    // the first frame (a few hundred ms on a software GL); one small page needs no GPU.
    SetEnvUnlessSet("QT_QUICK_BACKEND", "software");
    IsolateTrustedOrigins();
    // The browser engine builds its pages' accessibility exactly while Qt's own is on: when
    // the desktop's AT-SPI bus says that accessibility or a screen reader is enabled, or
    // Qt's own switch says so. Otherwise it builds nothing, and start-up costs the same.
    // Qt 6.4 (Debian 12) does so on Linux only with this set; Qt 6.8 (Debian 13) by default.
#if HALVORN_QT_WEBENGINE_ACCESSIBILITY_NEEDS_SWITCH
    SetEnvUnlessSet("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1");
#endif
    // Qt WebEngine (6.4, and 6.8 still) adds this name to the environment as its engine
    // starts, while the campaign check already runs on its own thread and reads the
    // environment (libcurl, OpenSSL, libproxy, the resolver): adding a name moves glibc's
    // environment array and frees the old one under the reader, which then crashes now and
    // then. Set here, while the program has one thread, the engine only replaces the value
    // in place.
    SetEnvUnlessSet("force_s3tc_enable", "true");

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    InstallApplicationAccessible();
    // The browser engine describes its set-up on every start, and as root says that the
    // sandbox is off (the default category's only note: nothing here writes to it); users
    // have no use for either. QT_LOGGING_RULES still overrides this.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\n"
                                                    "qt.webenginecontext.debug=false\n"
                                                    "default.info=false"));

    // Nothing below changes the environment, which the check's thread reads: when the run
    // needs the check, it goes out now and overlaps the toolkit's start.
    const std::unique_ptr<CCampaignExchanges> checkAhead = StartCampaignCheckAhead(cmdInfo);

    // Qt and the browser engine read switches of their own from the arguments they
    // are given; the program's arguments are its own, so they only get its name.
    char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : const_cast<char*>("quarrin-halvorn"), nullptr};
    int qtArgc = 1;
    QApplication app(qtArgc, qtArgv);
    // The Wayland app id: compositors find the program's name and icon through the
    // desktop entry of that name.
    QGuiApplication::setDesktopFileName(QStringLiteral("quarrin-halvorn"));

    // The window's template and icon, for every window start-up makes.
    SetResourceTable(&ProgramResources());

    int status = 0;
    {
        // Destroyed before the QApplication, so that the browser's helper
        // processes end with the program.
        CHalvornApp theApp;
        theApp.UseCommandLine(cmdInfo);
        if (checkAhead)
            theApp.UseExchanges(*checkAhead);
        theApp.InitInstance();  // false: no message loop of the application's own follows
        status = theApp.ExitInstance();
    }
    return status;
}
