#pragma once
#include "platform/core/wide_string.h"
#include "platform/core/win_types.h"

// A modal message box with one OK button and no icon; owner is a QWidget* or null.
// Runs its own event loop until the user closes the box and returns IDOK.
int MessageBoxW(void* owner, const WString& text, const WString& caption, unsigned type);
