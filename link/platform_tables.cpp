/*
 * Keeps the host's UART, USB bulk and OS function tables and its log consoles, and gives the link
 * core one checked wrapper for each operation. A wrapper reports "not ready" if its operation is
 * missing, otherwise calls the host, and logs a status other than OK. The logger in turn takes its
 * consoles, clock and memory from here, so the clock and allocation wrappers must not log the way
 * the others do. Until the OS table is registered the logger gets no buffer and drops its lines.
 */
#include "link/platform_tables.h"

#include <cstring>

#include "link/logger.h"

namespace {

// Written once at start-up, before any link-core task exists; read without locks afterwards.
struct PlatformStores {
    T_UlkaHalUartHandler uart;
    T_UlkaHalUSBBulkHandler usbBulk;
    T_UlkaOsalHandler osal;
    // Filled from the front and never emptied, so the slots in use have no gaps.
    T_UlkaLoggerConsole consoles[ULKA_LOGGER_CONSOLE_MAX];
    uint8_t mostVerbose;  // the highest level any console takes, 0 before the first
};

// Static storage starts zeroed: the operations are null and every console slot reads as free until
// registration.
PlatformStores s_platform;

// The rows point to the wrappers, not to the host's functions, so a row can be handed out before
// registration and its calls are still checked and logged. Init is left out because the two kinds
// take different parameters.
const T_HalOps s_halOps[] = {
    {"UART", UlkaHal_UartSendData, UlkaHal_UartReadData, UlkaHal_UartClose},
    {"USB_BULK", UlkaHal_USBBulkSendData, UlkaHal_USBBulkReadData, UlkaHal_USBBulkClose},
};

// Serves both to vet a new console and to tell used slots from free ones; a zeroed slot fails on
// its null callback.
bool ConsoleInUse(const T_UlkaLoggerConsole &c) {
    return c.consoleLevel >= ULKA_LOGGER_CONSOLE_LOG_LEVEL_ERROR &&
           c.consoleLevel <= ULKA_LOGGER_CONSOLE_LOG_LEVEL_DEBUG && c.func != nullptr;
}

// Hands stat back unchanged so that a wrapper can return it directly. func and line come from the
// caller, since taken here they would name this helper in every line.
E_UlkaStat Checked(E_UlkaStat stat, const char *what, const char *func, int line) {
    if (stat != ULKA_STAT_OK) {
        UlkaLogger_Log("platform", ULKA_LOGGER_CONSOLE_LOG_LEVEL_ERROR, "[Error]-[%s:%d]%s%d", func, line, what,
                       static_cast<int>(stat));
    }
    return stat;
}

}  // namespace

// Every wrapper logs a failure with its own name; an unregistered operation is not a jump
// through null but a plain "not ready".
#define ULKA_CALL(table, op, what, ...)                                                \
    ((table).op == nullptr ? Checked(ULKA_STAT_NOT_READY, what, __FUNCTION__, __LINE__) \
                           : Checked((table).op(__VA_ARGS__), what, __FUNCTION__, __LINE__))

// All or nothing: a table with a missing operation is refused and the earlier one stays. The table
// is copied, so the host's struct need not outlive the call.
E_UlkaStat UlkaPlatform_RegHalUartHandler(const T_UlkaHalUartHandler *h) {
    if (h == nullptr || !h->UartInit || !h->UartWriteData || !h->UartReadData || !h->UartClose) {
        return ULKA_STAT_ERR_PARAM;
    }
    s_platform.uart = *h;
    return ULKA_STAT_OK;
}

// Same rule as for the UART table: four operations present, then a copy.
E_UlkaStat UlkaPlatform_RegHalUSBBulkHandler(const T_UlkaHalUSBBulkHandler *h) {
    if (h == nullptr || !h->USBBulkInit || !h->USBBulkWriteData || !h->USBBulkReadData || !h->USBBulkClose) {
        return ULKA_STAT_ERR_PARAM;
    }
    s_platform.usbBulk = *h;
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaPlatform_RegOsalHandler(const T_UlkaOsalHandler *h) {
    // All fifteen operations are required, so once a table is accepted no OS wrapper meets a null
    // entry.
    if (h == nullptr || !h->TaskCreate || !h->TaskDestroy || !h->TaskSleepMs || !h->MutexCreate ||
        !h->MutexDestroy || !h->MutexLock || !h->MutexUnlock || !h->SemaphoreCreate || !h->SemaphoreDestroy ||
        !h->SemaphoreWait || !h->SemaphoreTimedWait || !h->SemaphorePost || !h->GetTimeMs || !h->Malloc ||
        !h->Free) {
        return ULKA_STAT_ERR_PARAM;
    }
    s_platform.osal = *h;
    return ULKA_STAT_OK;
}

// Takes the first free slot and does not look for duplicates: a console added twice gets each line
// twice.
E_UlkaStat UlkaLogger_AddConsole(const T_UlkaLoggerConsole *console) {
    if (console == nullptr || !ConsoleInUse(*console)) {
        return ULKA_STAT_ERR_PARAM;
    }
    for (T_UlkaLoggerConsole &slot : s_platform.consoles) {
        if (!ConsoleInUse(slot)) {
            slot = *console;
            // Keeps the maximum, whatever the order of adding. With consoles at WARNING and INFO
            // it is INFO, and ULKA_LOG_DEBUG then skips its call.
            if (console->consoleLevel > s_platform.mostVerbose) {
                s_platform.mostVerbose = console->consoleLevel;
            }
            return ULKA_STAT_OK;
        }
    }
    // Every slot is taken; the consoles already there are unaffected.
    return ULKA_STAT_ERR_OUT_OF_RANGE;
}

uint8_t UlkaLogger_MostVerboseLevel(void) { return s_platform.mostVerbose; }

// Returns a pointer into the store itself, not a copy. Counting may stop at the first free slot
// because AddConsole leaves no gaps.
uint8_t UlkaLogger_GetConsoles(const T_UlkaLoggerConsole **consoles) {
    uint8_t n = 0;
    while (n < ULKA_LOGGER_CONSOLE_MAX && ConsoleInUse(s_platform.consoles[n])) {
        ++n;
    }
    *consoles = s_platform.consoles;
    return n;
}

E_UlkaStat UlkaHal_UartInit(const char *port, const int32_t baudRate, T_HalObj *obj) {
    return ULKA_CALL(s_platform.uart, UartInit, "uart init error, stat:", port, baudRate, obj);
}

E_UlkaStat UlkaHal_UartSendData(const T_HalObj *obj, const uint8_t *buf, uint32_t bufLen) {
    return ULKA_CALL(s_platform.uart, UartWriteData, "uart write data error, stat:", obj, buf, bufLen);
}

E_UlkaStat UlkaHal_UartReadData(const T_HalObj *obj, uint8_t *buf, uint32_t *len) {
    return ULKA_CALL(s_platform.uart, UartReadData, "uart read data error, stat:", obj, buf, len);
}

E_UlkaStat UlkaHal_UartClose(T_HalObj *obj) {
    return ULKA_CALL(s_platform.uart, UartClose, "uart close error, stat:", obj);
}

E_UlkaStat UlkaHal_USBBulkInit(uint16_t pid, uint16_t vid, uint16_t num, uint16_t epIn, uint16_t epOut,
                               T_HalObj *obj) {
    return ULKA_CALL(s_platform.usbBulk, USBBulkInit, "USBBulk init error, stat:", pid, vid, num, epIn, epOut, obj);
}

E_UlkaStat UlkaHal_USBBulkSendData(const T_HalObj *obj, const uint8_t *buf, uint32_t bufLen) {
    // The bulk write reports with the serial write's text; log readers match on it.
    return ULKA_CALL(s_platform.usbBulk, USBBulkWriteData, "uart write data error, stat:", obj, buf, bufLen);
}

E_UlkaStat UlkaHal_USBBulkReadData(const T_HalObj *obj, uint8_t *buf, uint32_t *len) {
    return ULKA_CALL(s_platform.usbBulk, USBBulkReadData, "USBBulk read data error, stat:", obj, buf, len);
}

E_UlkaStat UlkaHal_USBBulkClose(T_HalObj *obj) {
    return ULKA_CALL(s_platform.usbBulk, USBBulkClose, "USBBulk close error, stat:", obj);
}

// The name must match a row exactly, including case. On success the caller gets its own copy of
// the row; otherwise *halOps is untouched. Null arguments end in the same logged error as an
// unknown name.
E_UlkaStat UlkaHal_GetHalOps(const char *name, T_HalOps *halOps) {
    if (name != nullptr && halOps != nullptr) {
        for (const T_HalOps &row : s_halOps) {
            if (std::strcmp(row.name, name) == 0) {
                *halOps = row;
                return ULKA_STAT_OK;
            }
        }
    }
    ULKA_LOG_ERROR("platform", "can't find related HAL interface");
    return ULKA_STAT_ERR;
}

E_UlkaStat UlkaOsal_TaskCreate(T_UlkaTaskHandle *task, T_UlkaTaskFunc taskFunc, uint32_t stackSize, void *arg) {
    return ULKA_CALL(s_platform.osal, TaskCreate, "task create error, stat:", task, taskFunc, stackSize, arg);
}

E_UlkaStat UlkaOsal_TaskDestroy(T_UlkaTaskHandle task) {
    return ULKA_CALL(s_platform.osal, TaskDestroy, "task destroy error, stat:", task);
}

E_UlkaStat UlkaOsal_TaskSleepMs(uint32_t timeMs) {
    return ULKA_CALL(s_platform.osal, TaskSleepMs, "task sleep ms error, stat:", timeMs);
}

E_UlkaStat UlkaOsal_MutexCreate(T_UlkaMutexHandle *mutex) {
    return ULKA_CALL(s_platform.osal, MutexCreate, "mutex create error, stat:", mutex);
}

E_UlkaStat UlkaOsal_MutexDestroy(T_UlkaMutexHandle mutex) {
    return ULKA_CALL(s_platform.osal, MutexDestroy, "mutex destroy error, stat:", mutex);
}

E_UlkaStat UlkaOsal_MutexLock(T_UlkaMutexHandle mutex) {
    return ULKA_CALL(s_platform.osal, MutexLock, "mutex lock error, stat:", mutex);
}

E_UlkaStat UlkaOsal_MutexUnlock(T_UlkaMutexHandle mutex) {
    return ULKA_CALL(s_platform.osal, MutexUnlock, "mutex unlock error, stat:", mutex);
}

E_UlkaStat UlkaOsal_SemaphoreCreate(T_UlkaSemHandle *semaphore, uint32_t initValue) {
    return ULKA_CALL(s_platform.osal, SemaphoreCreate, "semaphore create error, stat:", semaphore, initValue);
}

E_UlkaStat UlkaOsal_SemaphoreDestroy(T_UlkaSemHandle semaphore) {
    return ULKA_CALL(s_platform.osal, SemaphoreDestroy, "semaphore destroy error, stat:", semaphore);
}

E_UlkaStat UlkaOsal_SemaphoreWait(T_UlkaSemHandle semaphore) {
    return ULKA_CALL(s_platform.osal, SemaphoreWait, "semaphore wait error, stat:", semaphore);
}

// An expired wait that the host reports as anything but OK is logged as an error here too, so
// frequent short timeouts fill the log.
E_UlkaStat UlkaOsal_SemaphoreTimedWait(T_UlkaSemHandle semaphore, uint32_t waitTimeMs) {
    return ULKA_CALL(s_platform.osal, SemaphoreTimedWait, "semaphore wait time error, stat:", semaphore, waitTimeMs);
}

E_UlkaStat UlkaOsal_SemaphorePost(T_UlkaSemHandle semaphore) {
    return ULKA_CALL(s_platform.osal, SemaphorePost, "semaphore post error, stat:", semaphore);
}

E_UlkaStat UlkaOsal_GetTimeMs(uint32_t *ms) {
    // The logger reads this clock for every line: a failing clock logs once per failure and the
    // logger's own read inside that line stays silent instead of recursing.
    static thread_local bool s_reportingClockFailure = false;
    // Calls the table directly instead of through ULKA_CALL, which would log before the guard
    // below could act.
    E_UlkaStat stat = s_platform.osal.GetTimeMs ? s_platform.osal.GetTimeMs(ms) : ULKA_STAT_NOT_READY;
    // The guard is per thread, so a failure in one thread does not silence another's. The error
    // line itself carries the time 0.000, because the logger falls back to 0 when its nested read
    // fails.
    if (stat != ULKA_STAT_OK && !s_reportingClockFailure) {
        s_reportingClockFailure = true;
        Checked(stat, "get time ms error, stat:", __FUNCTION__, __LINE__);
        s_reportingClockFailure = false;
    }
    return stat;
}

// A failure is not logged here: the logger allocates its buffers through this function, so
// reporting would fail and report again without end. Callers must test for null.
void *UlkaOsal_Malloc(uint32_t size) {
    return s_platform.osal.Malloc ? s_platform.osal.Malloc(size) : nullptr;
}

// Null is passed on to the host's Free, which must accept it: the logger frees both its buffers
// even when one was not allocated.
void UlkaOsal_Free(void *ptr) {
    if (s_platform.osal.Free) {
        s_platform.osal.Free(ptr);
    }
}
