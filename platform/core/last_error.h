#pragma once
// Per-thread last-error value: what the last failing platform operation left behind.

#include "platform/core/win_types.h"

DWORD GetLastError();
void SetLastError(DWORD code);
