#pragma once
// A program's resources as the platform finds them at run time: its dialog templates and
// its icons. The program hands its table over at start-up, before any window is made.

#include <cstddef>
#include <cstdint>

#include "platform/core/wide_string.h"

inline constexpr std::uint32_t WS_POPUP = 0x80000000;
inline constexpr std::uint32_t WS_CAPTION = 0x00C00000;
inline constexpr std::uint32_t WS_SYSMENU = 0x00080000;
inline constexpr std::uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr std::uint32_t WS_MAXIMIZEBOX = 0x00010000;
inline constexpr std::uint32_t WS_THICKFRAME = 0x00040000;

struct DialogTemplate {
    unsigned id;
    const char16_t* caption;
    std::uint32_t style;
    int cx, cy;  // dialog units of "MS Shell Dlg", 8 points
};

struct ResourceTable {
    const DialogTemplate* dialogs;
    std::size_t dialogCount;
    // Where the icons live in Qt's resource system: "<iconRoot><id>/<id>-<size>.png", sizes
    // 16, 32, 48 and 256 (e.g. ":/icons/").
    const char* iconRoot;
};

// The table that FindDialogTemplate and LoadIconW read from now on; it must outlive their
// use. Null: none.
void SetResourceTable(const ResourceTable* table);

// The template with that id in the table, or null.
const DialogTemplate* FindDialogTemplate(unsigned id);
// The table's icon root, or null.
const char* IconResourceRoot();
