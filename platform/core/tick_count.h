#pragma once
#include "platform/core/win_types.h"

// Milliseconds since the system started, in 32 bits (wraps after about 49.7 days).
DWORD GetTickCount();
