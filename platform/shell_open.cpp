#include "platform/shell_open.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

bool OpenWithDefaultHandler(const WString& address)
{
    const QUrl url(QString::fromStdU16String(address), QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    return QDesktopServices::openUrl(url);
}
