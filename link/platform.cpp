/*
 * Forwards registrations and OS operations to the C-style platform functions and reduces their
 * status codes to true for OK and false for everything else. The only state here is the three
 * ready flags; the tables themselves live behind the functions called. An OS operation does not
 * consult the flags: before registration it simply reports false or null.
 */
#include "link/platform.h"

namespace KRO {
namespace ULKA {

// The flag follows this call alone: a rejected table sets it to false, though a table accepted
// earlier stays in use.
bool Platform::registerHalUartHandler(const T_UlkaHalUartHandler *halUartHandler) {
    halUartRegFlag = UlkaPlatform_RegHalUartHandler(halUartHandler) == ULKA_STAT_OK;
    return halUartRegFlag;
}

// Keeps no flag, so the return value is the only record of the outcome.
bool Platform::registerHalUSBBulkHandler(const T_UlkaHalUSBBulkHandler *halUSBBulkHandler) {
    return UlkaPlatform_RegHalUSBBulkHandler(halUSBBulkHandler) == ULKA_STAT_OK;
}

bool Platform::registerOsalHandler(const T_UlkaOsalHandler *osalHandler) {
    osalRegFlag = UlkaPlatform_RegOsalHandler(osalHandler) == ULKA_STAT_OK;
    return osalRegFlag;
}

// Consoles add up rather than replace each other; the flag tells only how the latest one fared.
bool Platform::registerLoggerConsole(const T_UlkaLoggerConsole *console) {
    loggerConsoleRegFlag = UlkaLogger_AddConsole(console) == ULKA_STAT_OK;
    return loggerConsoleRegFlag;
}

bool Platform::taskCreate(T_UlkaTaskHandle *task, T_UlkaTaskFunc taskFunc, uint32_t stackSize, void *arg) {
    return UlkaOsal_TaskCreate(task, taskFunc, stackSize, arg) == ULKA_STAT_OK;
}

bool Platform::taskDestroy(T_UlkaTaskHandle task) { return UlkaOsal_TaskDestroy(task) == ULKA_STAT_OK; }

bool Platform::taskSleepMs(uint32_t timeMs) { return UlkaOsal_TaskSleepMs(timeMs) == ULKA_STAT_OK; }

bool Platform::mutexCreate(T_UlkaMutexHandle *mutex) { return UlkaOsal_MutexCreate(mutex) == ULKA_STAT_OK; }

bool Platform::mutexDestroy(T_UlkaMutexHandle mutex) { return UlkaOsal_MutexDestroy(mutex) == ULKA_STAT_OK; }

bool Platform::mutexLock(T_UlkaMutexHandle mutex) { return UlkaOsal_MutexLock(mutex) == ULKA_STAT_OK; }

bool Platform::mutexUnlock(T_UlkaMutexHandle mutex) { return UlkaOsal_MutexUnlock(mutex) == ULKA_STAT_OK; }

bool Platform::semaphoreCreate(T_UlkaSemHandle *semaphore, uint32_t initValue) {
    return UlkaOsal_SemaphoreCreate(semaphore, initValue) == ULKA_STAT_OK;
}

bool Platform::semaphoreDestroy(T_UlkaSemHandle semaphore) {
    return UlkaOsal_SemaphoreDestroy(semaphore) == ULKA_STAT_OK;
}

bool Platform::semaphoreWait(T_UlkaSemHandle semaphore) { return UlkaOsal_SemaphoreWait(semaphore) == ULKA_STAT_OK; }

// False covers both an expired wait and a failed one.
bool Platform::semaphoreTimedWait(T_UlkaSemHandle semaphore, uint32_t waitTimeMs) {
    return UlkaOsal_SemaphoreTimedWait(semaphore, waitTimeMs) == ULKA_STAT_OK;
}

bool Platform::semaphorePost(T_UlkaSemHandle semaphore) { return UlkaOsal_SemaphorePost(semaphore) == ULKA_STAT_OK; }

bool Platform::getTimeMs(uint32_t *ms) { return UlkaOsal_GetTimeMs(ms) == ULKA_STAT_OK; }

// Null also when no OS table is registered. The block goes back through free, which uses the same
// table.
void *Platform::malloc(uint32_t size) { return UlkaOsal_Malloc(size); }

void Platform::free(void *ptr) { UlkaOsal_Free(ptr); }

}  // namespace ULKA
}  // namespace KRO
