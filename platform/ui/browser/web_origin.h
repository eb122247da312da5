#pragma once
// An address's origin as the browser writes it (location.origin): scheme, host,
// and the port unless it is the scheme's own; empty without a host.

#include <QString>
#include <QUrl>

QString OriginOf(const QUrl& url);
