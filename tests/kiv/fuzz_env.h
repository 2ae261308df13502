// What the pipeline stack's fuzz targets share: the host's OS table, registered once.
#ifndef ULKA_TESTS_KIV_FUZZ_ENV_H
#define ULKA_TESTS_KIV_FUZZ_ENV_H

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "link/platform_tables.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

namespace kiv_test {

inline void Setup() {
    static const bool registered = [] {
        return UlkaPlatform_RegOsalHandler(UlkaLinux_Tables().osal) == ULKA_STAT_OK;
    }();
    if (!registered) abort();
}

// Semaphores whose timed wait only takes what is there: a target that drives the layers on
// its own thread never has anything to wait for, so every time-out would be dead time.
namespace instant {

struct Sem {
    std::mutex lock;
    std::condition_variable posted;
    uint32_t count;
};

inline E_UlkaStat Create(T_UlkaSemHandle *sem, uint32_t initial) {
    if (sem == nullptr) return ULKA_STAT_ERR_PARAM;
    Sem *s = new (std::nothrow) Sem();
    if (s == nullptr) return ULKA_STAT_ERR_ALLOC;
    s->count = initial;
    *sem = s;
    return ULKA_STAT_OK;
}
inline E_UlkaStat Destroy(T_UlkaSemHandle sem) {
    delete static_cast<Sem *>(sem);
    return ULKA_STAT_OK;
}
inline E_UlkaStat Wait(T_UlkaSemHandle sem) {
    Sem *s = static_cast<Sem *>(sem);
    std::unique_lock<std::mutex> g(s->lock);
    s->posted.wait(g, [s] { return s->count > 0; });
    --s->count;
    return ULKA_STAT_OK;
}
inline E_UlkaStat TryWait(T_UlkaSemHandle sem, uint32_t) {
    Sem *s = static_cast<Sem *>(sem);
    std::lock_guard<std::mutex> g(s->lock);
    if (s->count == 0) return ULKA_STAT_ERR;
    --s->count;
    return ULKA_STAT_OK;
}
inline E_UlkaStat Post(T_UlkaSemHandle sem) {
    Sem *s = static_cast<Sem *>(sem);
    {
        std::lock_guard<std::mutex> g(s->lock);
        ++s->count;
    }
    s->posted.notify_one();
    return ULKA_STAT_OK;
}

inline E_UlkaStat NoSleep(uint32_t) { return ULKA_STAT_OK; }

}  // namespace instant

// Timed waits take only what is there; with noSleep, sleeps (the polls of a receive operation
// that waits for a transfer) return at once too.
inline void SetupInstantWaits(bool noSleep = false) {
    static const bool registered = [noSleep] {
        T_UlkaOsalHandler osal = *UlkaLinux_Tables().osal;
        osal.TaskSleepMs = noSleep ? instant::NoSleep : UlkaLinux_TaskSleepMs;
        osal.SemaphoreCreate = instant::Create;
        osal.SemaphoreDestroy = instant::Destroy;
        osal.SemaphoreWait = instant::Wait;
        osal.SemaphoreTimedWait = instant::TryWait;
        osal.SemaphorePost = instant::Post;
        return UlkaPlatform_RegOsalHandler(&osal) == ULKA_STAT_OK;
    }();
    if (!registered) abort();
}

}  // namespace kiv_test

#endif
