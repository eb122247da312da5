#pragma once
// The program as assistive technology (a screen reader on the desktop's AT-SPI bus)
// finds it: the application and its windows, without the off-screen windows in which
// Qt Quick widgets (the browser's view) draw. Called once, before any event loop runs.
void InstallApplicationAccessible();
