#pragma once
#include "platform/core/wide_string.h"

// Hands the address, exactly as given, to the desktop's default handler for its
// scheme (xdg-open, which inside a Flatpak or Snap sandbox forwards it to the
// desktop's OpenURI portal). Returns at once, with whether the handler could be
// started; an empty address or one the opener would read as an option opens nothing.
//
// The handler starts as the user would have started it: in a session of its own, with
// the environment the program was started with (see KeepStartEnvironment), default
// signal handling, /dev/null for its standard files and none of the program's others.
bool OpenWithDefaultHandler(const WString& address);

// Keeps the environment that the program was started with, for the handlers it starts:
// what the program sets for its own browser engine is none of the user's browser's
// business. Called first in main, before anything is set.
void KeepStartEnvironment();
