#pragma once
// What the Qt this program is built with can do, or gets wrong, by name: Debian 12 has
// Qt 6.4, Debian 13 Qt 6.8. Code asks these, never the version itself.

#include <QtGlobal>

// Permissions through QWebEnginePage::permissionRequested and QWebEnginePermission;
// before, featurePermissionRequested and setFeaturePermission.
#define HALVORN_QT_WEBENGINE_PERMISSIONS (QT_VERSION >= QT_VERSION_CHECK(6, 8, 0))

// The engine opens a connection for a page's <link rel=preconnect>.
#define HALVORN_QT_WEBENGINE_PRECONNECTS (QT_VERSION >= QT_VERSION_CHECK(6, 8, 0))

// The engine tells a document the HTTP status of the answer that brought it
// (PerformanceNavigationTiming.responseStatus, Chromium 109 on: Qt 6.6 on).
#define HALVORN_QT_WEBENGINE_TELLS_ANSWER_STATUS (QT_VERSION >= QT_VERSION_CHECK(6, 6, 0))

// The engine describes its pages to assistive technology on Linux only when
// QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY is set.
#define HALVORN_QT_WEBENGINE_ACCESSIBILITY_NEEDS_SWITCH (QT_VERSION < QT_VERSION_CHECK(6, 8, 0))

// Qt's own Wayland input context crashes on a compositor without a seat.
#define HALVORN_QT_WAYLAND_INPUT_NEEDS_SEAT (QT_VERSION < QT_VERSION_CHECK(6, 8, 0))
