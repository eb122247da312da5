#pragma once
// Resource ids of the program.

inline constexpr unsigned IDD_HALVORN_DIALOG = 102;
inline constexpr unsigned IDR_MAINFRAME = 128;
