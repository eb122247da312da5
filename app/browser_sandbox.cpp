#include "app/browser_sandbox.h"

#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cstdlib>

#include "app/cmd_line_info.h"
#include "halvorn_config.h"

bool WouldShowPagesUnsandboxed(const CmdLineInfo& cmdInfo)
{
    if (geteuid() != 0 || std::getenv("QTWEBENGINE_DISABLE_SANDBOX") != nullptr)
        return false;
    // Without both identifiers no page is shown (the debug switch's boxes are no web content).
    return cmdInfo.OpensCampaignWindow();
}

void IsolateTrustedOrigins()
{
    // Chromium's origin isolation costs a renderer only where another site's frame is
    // in the page; every site in a process of its own (--site-per-process) would cost one
    // per further site.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.isEmpty())
        flags += ' ';
    flags += "--isolate-origins=https://" + QString::fromUtf16(HALVORN_WEB_HOST).toUtf8() + ",https://" +
             QString::fromUtf16(HALVORN_TRUSTED_HOST).toUtf8();
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}
