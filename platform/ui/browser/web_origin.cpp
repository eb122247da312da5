/*
 * Builds the origin from the lower-cased scheme, the encoded host, and a port only when one is set
 * and differs from the scheme's default.
 */
#include "platform/ui/browser/web_origin.h"

QString OriginOf(const QUrl& url)
{
    const QString host = url.host(QUrl::FullyEncoded);
    if (!url.isValid() || host.isEmpty())
        return {};
    const QString scheme = url.scheme().toLower();
    // A host containing a colon is an IPv6 address, so it is wrapped in brackets.
    QString origin = scheme + QStringLiteral("://") + (host.contains(u':') ? u'[' + host + u']' : host);
    const int defaultPort = scheme == u"https" ? 443 : scheme == u"http" ? 80 : -1;
    if (url.port() != -1 && url.port() != defaultPort)
        origin += u':' + QString::number(url.port());
    return origin;
}
