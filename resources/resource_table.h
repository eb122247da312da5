#pragma once
// The program's dialog template and icon, which start-up hands to the platform
// (SetResourceTable) before any window is made.

#include "platform/core/resources.h"

const ResourceTable& ProgramResources();
