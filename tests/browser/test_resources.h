#pragma once
// The HTML dialog tests' own resources: a dialog template and an icon, which main hands
// to the platform as a program does at start-up.

#include "platform/resources.h"

namespace dialog_harness {

inline constexpr unsigned kTestDialogId = 7;
inline constexpr unsigned kTestIconId = 7;
inline constexpr char16_t kTestCaption[] = u"HTML dialog test";
// The outer size that TestDialog gives its window, in device pixels, frame included.
inline constexpr int kTestWindowWidth = 646;
inline constexpr int kTestWindowHeight = 509;

const ResourceTable& TestResources();

}  // namespace dialog_harness
