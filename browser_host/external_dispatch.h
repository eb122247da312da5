#pragma once
// The page's external object: the campaign window publishes its automation object
// here once, and the control site hands it to every page that asks.

#include "platform/com.h"

extern IDispatch* g_pExternalDispatch;
