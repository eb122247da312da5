#pragma once
// Dialog templates of the program's resources (the program's resources/ define them).

#include <cstdint>

#include "platform/wide_string.h"

inline constexpr std::uint32_t WS_POPUP = 0x80000000;
inline constexpr std::uint32_t WS_CAPTION = 0x00C00000;
inline constexpr std::uint32_t WS_SYSMENU = 0x00080000;
inline constexpr std::uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr std::uint32_t WS_MAXIMIZEBOX = 0x00010000;
inline constexpr std::uint32_t WS_THICKFRAME = 0x00040000;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000;
inline constexpr std::uint32_t DS_SETFONT = 0x40;
inline constexpr std::uint32_t DS_MODALFRAME = 0x80;
inline constexpr std::uint32_t DS_FIXEDSYS = 0x0008;
inline constexpr std::uint32_t DS_CENTER = 0x0800;
inline constexpr std::uint32_t WS_EX_APPWINDOW = 0x00040000;

struct DialogTemplate {
    unsigned id;
    const char16_t* caption;
    std::uint32_t style;
    std::uint32_t exStyle;
    int x, y, cx, cy;  // dialog units
    const char16_t* fontName;
    int fontPoints;
};

// The template with that id, or null.
const DialogTemplate* FindDialogTemplate(unsigned id);

// Icons live at ":/icons/<id>/<id>-<size>.png", sizes 16, 32, 48 and 256.
inline constexpr const char* kIconResourceRoot = ":/icons/";
