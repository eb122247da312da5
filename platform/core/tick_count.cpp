#include "platform/core/tick_count.h"

#include <time.h>

DWORD GetTickCount()
{
    // CLOCK_BOOTTIME keeps counting while the system sleeps, as the original counter does.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const auto ms =
        static_cast<unsigned long long>(ts.tv_sec) * 1000ULL + static_cast<unsigned long long>(ts.tv_nsec) / 1000000ULL;
    return static_cast<DWORD>(ms);
}
