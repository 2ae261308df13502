// The process-wide front through which the host registers its platform tables, and through
// which the interface layer calls the OS operations with bool results.
#ifndef ULKA_PLATFORM_H
#define ULKA_PLATFORM_H

#include "link/platform_tables.h"
#include "link/singleton.h"

namespace KRO {
namespace ULKA {

class Platform : public Singleton<Platform> {
public:
    Platform() = default;
    ~Platform() override {}

    // Each flag keeps the result of the last registration of its table.
    bool registerHalUartHandler(const T_UlkaHalUartHandler *halUartHandler);
    bool registerHalUSBBulkHandler(const T_UlkaHalUSBBulkHandler *halUSBBulkHandler);
    bool registerOsalHandler(const T_UlkaOsalHandler *osalHandler);
    bool registerLoggerConsole(const T_UlkaLoggerConsole *console);

    bool isOsalReady() const { return osalRegFlag; }
    bool isHalUartReady() const { return halUartRegFlag; }
    bool isLoggerReady() const { return loggerConsoleRegFlag; }

    bool taskCreate(T_UlkaTaskHandle *task, T_UlkaTaskFunc taskFunc, uint32_t stackSize, void *arg);
    bool taskDestroy(T_UlkaTaskHandle task);
    bool taskSleepMs(uint32_t timeMs);
    bool mutexCreate(T_UlkaMutexHandle *mutex);
    bool mutexDestroy(T_UlkaMutexHandle mutex);
    bool mutexLock(T_UlkaMutexHandle mutex);
    bool mutexUnlock(T_UlkaMutexHandle mutex);
    bool semaphoreCreate(T_UlkaSemHandle *semaphore, uint32_t initValue);
    bool semaphoreDestroy(T_UlkaSemHandle semaphore);
    bool semaphoreWait(T_UlkaSemHandle semaphore);
    bool semaphoreTimedWait(T_UlkaSemHandle semaphore, uint32_t waitTimeMs);
    bool semaphorePost(T_UlkaSemHandle semaphore);
    bool getTimeMs(uint32_t *ms);
    void *malloc(uint32_t size);
    void free(void *ptr);

private:
    // Written by the start-up thread during registration, before any other thread exists.
    bool osalRegFlag = false;
    bool halUartRegFlag = false;
    bool loggerConsoleRegFlag = false;
};

}  // namespace ULKA
}  // namespace KRO

namespace {
// Every unit that uses Platform creates it before the entry point runs; the first one acts.
struct UlkaPlatformUnitInit {
    UlkaPlatformUnitInit() { KRO::ULKA::Singleton<KRO::ULKA::Platform>::createInstance(); }
};
const UlkaPlatformUnitInit s_ulkaPlatformUnitInit;
}  // namespace

#endif  // ULKA_PLATFORM_H
