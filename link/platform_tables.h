// Host operations the link core reaches through registered tables: serial ports, USB bulk
// interfaces, tasks, locks, semaphores, the millisecond clock, memory and log consoles.
#ifndef ULKA_PLATFORM_TABLES_H
#define ULKA_PLATFORM_TABLES_H

#include "link/ulka_types.h"

typedef void *T_UlkaTaskHandle;
typedef void *T_UlkaMutexHandle;
typedef void *T_UlkaSemHandle;

typedef struct {
    int32_t fd;        // -1 when the port failed to open
    int32_t baudRate;  // as opened; bounds how long a write may wait
} T_UartObj;

typedef struct {
    void *handle;  // the open USB device; null when not open
    uint16_t epIn;
    uint16_t epOut;
} T_UsbBulkObj;

typedef union {
    T_UartObj uartObject;
    T_UsbBulkObj bulkObject;
} T_HalObj;

// Serial reads hand over at most this many bytes per call.
#define ULKA_UART_READ_BUF_SIZE 1024

typedef struct {
    E_UlkaStat (*UartInit)(const char *port, const int32_t baudRate, T_HalObj *obj);
    E_UlkaStat (*UartWriteData)(const T_HalObj *obj, const uint8_t *buf, uint32_t bufLen);
    E_UlkaStat (*UartReadData)(const T_HalObj *obj, uint8_t *buf, uint32_t *len);
    E_UlkaStat (*UartClose)(T_HalObj *obj);
} T_UlkaHalUartHandler;

typedef struct {
    E_UlkaStat (*USBBulkInit)(uint16_t pid, uint16_t vid, uint16_t num, uint16_t epIn, uint16_t epOut,
                              T_HalObj *obj);
    E_UlkaStat (*USBBulkWriteData)(const T_HalObj *obj, const uint8_t *buf, uint32_t bufLen);
    E_UlkaStat (*USBBulkReadData)(const T_HalObj *obj, uint8_t *buf, uint32_t *len);
    E_UlkaStat (*USBBulkClose)(T_HalObj *obj);
} T_UlkaHalUSBBulkHandler;

typedef void *(*T_UlkaTaskFunc)(void *arg);

typedef struct {
    E_UlkaStat (*TaskCreate)(T_UlkaTaskHandle *task, T_UlkaTaskFunc taskFunc, uint32_t stackSize, void *arg);
    E_UlkaStat (*TaskDestroy)(T_UlkaTaskHandle task);
    E_UlkaStat (*TaskSleepMs)(uint32_t timeMs);
    E_UlkaStat (*MutexCreate)(T_UlkaMutexHandle *mutex);
    E_UlkaStat (*MutexDestroy)(T_UlkaMutexHandle mutex);
    E_UlkaStat (*MutexLock)(T_UlkaMutexHandle mutex);
    E_UlkaStat (*MutexUnlock)(T_UlkaMutexHandle mutex);
    E_UlkaStat (*SemaphoreCreate)(T_UlkaSemHandle *semaphore, uint32_t initValue);
    E_UlkaStat (*SemaphoreDestroy)(T_UlkaSemHandle semaphore);
    E_UlkaStat (*SemaphoreWait)(T_UlkaSemHandle semaphore);
    E_UlkaStat (*SemaphoreTimedWait)(T_UlkaSemHandle semaphore, uint32_t waitTimeMs);
    E_UlkaStat (*SemaphorePost)(T_UlkaSemHandle semaphore);
    E_UlkaStat (*GetTimeMs)(uint32_t *ms);
    void *(*Malloc)(uint32_t size);
    void (*Free)(void *ptr);
} T_UlkaOsalHandler;

typedef enum : uint8_t {
    ULKA_LOGGER_CONSOLE_LOG_LEVEL_ERROR = 1,
    ULKA_LOGGER_CONSOLE_LOG_LEVEL_WARNING = 2,
    ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO = 3,
    ULKA_LOGGER_CONSOLE_LOG_LEVEL_DEBUG = 4,
} E_UlkaLoggerConsoleLogLevel;

typedef E_UlkaStat (*UlkaLogger_ConsoleFunc)(const uint8_t *data, uint16_t dataLen);

typedef struct {
    uint8_t consoleLevel;  // E_UlkaLoggerConsoleLogLevel
    UlkaLogger_ConsoleFunc func;
} T_UlkaLoggerConsole;

#define ULKA_LOGGER_CONSOLE_MAX 8

// A channel's device operations by kind ("UART", "USB_BULK").
typedef struct {
    const char *name;
    E_UlkaStat (*WriteData)(const T_HalObj *obj, const uint8_t *buf, uint32_t bufLen);
    E_UlkaStat (*ReadData)(const T_HalObj *obj, uint8_t *buf, uint32_t *len);
    E_UlkaStat (*Close)(T_HalObj *obj);
} T_HalOps;

// Registration: a table with any operation missing is refused whole.
E_UlkaStat UlkaPlatform_RegHalUartHandler(const T_UlkaHalUartHandler *halUartHandler);
E_UlkaStat UlkaPlatform_RegHalUSBBulkHandler(const T_UlkaHalUSBBulkHandler *halUSBBulkHandler);
E_UlkaStat UlkaPlatform_RegOsalHandler(const T_UlkaOsalHandler *osalHandler);
E_UlkaStat UlkaLogger_AddConsole(const T_UlkaLoggerConsole *console);
// The consoles in use, in slot order; for the logger.
uint8_t UlkaLogger_GetConsoles(const T_UlkaLoggerConsole **consoles);
// The highest level any console takes (0 with none), so that a caller can skip a line cheaply.
uint8_t UlkaLogger_MostVerboseLevel(void);

// Wrappers: the registered operation's status, unchanged; a non-OK status is logged.
// Before a table is registered they answer ULKA_STAT_NOT_READY.
E_UlkaStat UlkaHal_UartInit(const char *port, const int32_t baudRate, T_HalObj *obj);
E_UlkaStat UlkaHal_UartSendData(const T_HalObj *obj, const uint8_t *buf, uint32_t bufLen);
E_UlkaStat UlkaHal_UartReadData(const T_HalObj *obj, uint8_t *buf, uint32_t *len);
E_UlkaStat UlkaHal_UartClose(T_HalObj *obj);
E_UlkaStat UlkaHal_USBBulkInit(uint16_t pid, uint16_t vid, uint16_t num, uint16_t epIn, uint16_t epOut,
                               T_HalObj *obj);
E_UlkaStat UlkaHal_USBBulkSendData(const T_HalObj *obj, const uint8_t *buf, uint32_t bufLen);
E_UlkaStat UlkaHal_USBBulkReadData(const T_HalObj *obj, uint8_t *buf, uint32_t *len);
E_UlkaStat UlkaHal_USBBulkClose(T_HalObj *obj);
E_UlkaStat UlkaHal_GetHalOps(const char *name, T_HalOps *halOps);

E_UlkaStat UlkaOsal_TaskCreate(T_UlkaTaskHandle *task, T_UlkaTaskFunc taskFunc, uint32_t stackSize, void *arg);
E_UlkaStat UlkaOsal_TaskDestroy(T_UlkaTaskHandle task);
E_UlkaStat UlkaOsal_TaskSleepMs(uint32_t timeMs);
E_UlkaStat UlkaOsal_MutexCreate(T_UlkaMutexHandle *mutex);
E_UlkaStat UlkaOsal_MutexDestroy(T_UlkaMutexHandle mutex);
E_UlkaStat UlkaOsal_MutexLock(T_UlkaMutexHandle mutex);
E_UlkaStat UlkaOsal_MutexUnlock(T_UlkaMutexHandle mutex);
E_UlkaStat UlkaOsal_SemaphoreCreate(T_UlkaSemHandle *semaphore, uint32_t initValue);
E_UlkaStat UlkaOsal_SemaphoreDestroy(T_UlkaSemHandle semaphore);
E_UlkaStat UlkaOsal_SemaphoreWait(T_UlkaSemHandle semaphore);
E_UlkaStat UlkaOsal_SemaphoreTimedWait(T_UlkaSemHandle semaphore, uint32_t waitTimeMs);
E_UlkaStat UlkaOsal_SemaphorePost(T_UlkaSemHandle semaphore);
E_UlkaStat UlkaOsal_GetTimeMs(uint32_t *ms);
void *UlkaOsal_Malloc(uint32_t size);
void UlkaOsal_Free(void *ptr);

#endif  // ULKA_PLATFORM_TABLES_H
