#pragma once
#include "platform/wide_string.h"

// Hands the address to the desktop's default handler for its scheme. Returns
// whether the handler could be started.
bool OpenWithDefaultHandler(const WString& address);
