#include "platform/shell_open.h"

#include <QProcess>
#include <QString>

bool OpenWithDefaultHandler(const WString& address)
{
    const QString text = QString::fromStdU16String(address);
    if (text.isEmpty() || text.startsWith(u'-'))
        return false;
    // Not through a URL class: the desktop gets the page's own text, unnormalised.
    QProcess opener;
    opener.setProgram(QStringLiteral("xdg-open"));
    opener.setArguments({text});
    // The handler may be a browser that runs for hours: it holds none of our pipes.
    opener.setStandardInputFile(QProcess::nullDevice());
    opener.setStandardOutputFile(QProcess::nullDevice());
    opener.setStandardErrorFile(QProcess::nullDevice());
    return opener.startDetached();
}
