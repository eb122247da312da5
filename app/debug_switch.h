#pragma once
#include "platform/core/win_types.h"

// The per-user debug switch: "Debug" (REG_DWORD) under HKEY_CURRENT_USER
// "Software\Quarrin\Quarrin Corvane". Read afresh on every call; 0 when off or
// unreadable, including when the key cannot be opened for writing too.
DWORD ReadDebugSwitch();
