// What the pipeline stack's fuzz targets share: the host's OS table, registered once.
#ifndef ULKA_TESTS_KIV_FUZZ_ENV_H
#define ULKA_TESTS_KIV_FUZZ_ENV_H

#include <cstdlib>

#include "link/platform_tables.h"
#include "platform/linux/osal_linux.h"

namespace kivfuzz {

inline void Setup() {
    static const bool registered = [] {
        const T_UlkaOsalHandler osal{UlkaLinux_TaskCreate,    UlkaLinux_TaskDestroy,        UlkaLinux_TaskSleepMs,
                                     UlkaLinux_MutexCreate,   UlkaLinux_MutexDestroy,       UlkaLinux_MutexLock,
                                     UlkaLinux_MutexUnlock,   UlkaLinux_SemaphoreCreate,    UlkaLinux_SemaphoreDestroy,
                                     UlkaLinux_SemaphoreWait, UlkaLinux_SemaphoreTimedWait, UlkaLinux_SemaphorePost,
                                     UlkaLinux_GetTimeMs,     UlkaLinux_Malloc,             UlkaLinux_Free};
        return UlkaPlatform_RegOsalHandler(&osal) == ULKA_STAT_OK;
    }();
    if (!registered) abort();
}

}  // namespace kivfuzz

#endif
