#include "browser_host/external_dispatch.h"

IDispatch* g_pExternalDispatch = nullptr;
