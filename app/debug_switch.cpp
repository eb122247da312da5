#include "app/debug_switch.h"

#include "platform/core/settings_store.h"

DWORD ReadDebugSwitch()
{
    DWORD result = 0;
    CRegKey key;
    if (key.Open(HKEY_CURRENT_USER, u"Software\\Quarrin\\Quarrin Corvane", KEY_READ | KEY_WRITE) != ERROR_SUCCESS)
        return result;
    DWORD value = 0;
    DWORD type = REG_NONE;
    ULONG size = sizeof value;
    // A shorter REG_DWORD leaves the rest of the zeroed buffer as it was.
    if (key.QueryValue(u"Debug", &type, &value, &size) == ERROR_SUCCESS && type == REG_DWORD)
        result = value;
    key.Close();
    return result;
}
