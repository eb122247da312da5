#pragma once
#include <string>

// Whether Qt's platform plugin can start here: an X server that accepts a
// connection, or a Wayland compositor when Qt has its plugin. Tries the
// connection itself, because Qt aborts the process when its plugin cannot connect.
// May pin QT_QPA_PLATFORM to the platform found, and Qt's input context on a
// Wayland compositor without a seat. On failure, why.
bool PrepareDisplay(std::string& reason);
