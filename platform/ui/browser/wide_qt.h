#pragma once
// The program's wide text as Qt's and back: both are UTF-16 code units.

#include <QString>

#include "platform/core/wide_string.h"

inline WString ToWide(const QString& text)
{
    return text.toStdU16String();
}

inline QString FromWide(const WString& text)
{
    return QString::fromStdU16String(text);
}
