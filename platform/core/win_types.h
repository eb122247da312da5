#pragma once
// Numeric values that the program shares with the platform it came from.

#include <cstdint>

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using INT_PTR = std::intptr_t;

// Dialog results
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Message box styles
inline constexpr unsigned MB_OK = 0x0;

// Show commands
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;

// Window position flags
inline constexpr unsigned SWP_NOSIZE = 0x0001;
inline constexpr unsigned SWP_NOMOVE = 0x0002;
inline constexpr unsigned SWP_NOZORDER = 0x0004;
inline constexpr unsigned SWP_NOREDRAW = 0x0008;
inline constexpr unsigned SWP_NOACTIVATE = 0x0010;
inline constexpr unsigned SWP_SHOWWINDOW = 0x0040;
inline constexpr unsigned SWP_HIDEWINDOW = 0x0080;
