#pragma once
#include "platform/wide_string.h"

// Hands the address, exactly as given, to the desktop's default handler for its
// scheme (xdg-open, which inside a Flatpak or Snap sandbox forwards it to the
// desktop's OpenURI portal). Returns at once, with whether the handler could be
// started; an empty address or one the opener would read as an option opens nothing.
bool OpenWithDefaultHandler(const WString& address);
