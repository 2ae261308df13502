/*
 * Gathers the Linux implementations of console, serial, USB bulk and OS services into constant
 * tables and hands them to the link core. A caller takes the standard set, may point entries at
 * its own tables, and passes the set back for registration. Registration goes through the shared
 * Platform instance and ends at the first refusal.
 */
#include "platform/linux/linux_platform.h"

#include "platform/linux/internal/console_linux.h"
#include "platform/linux/internal/hal_uart_linux.h"
#include "platform/linux/internal/hal_usb_bulk_linux.h"
#include "link/platform.h"
#include "platform/linux/internal/osal_linux.h"

namespace {

const T_UlkaLoggerConsole s_console = {ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO, UlkaUser_Console};

// The functions are matched to the struct members by position, so their order must follow the
// declaration of the handler type; the same holds for the tables around it.
const T_UlkaHalUartHandler s_uartHandler = {
    UlkaLinux_UartInit,
    UlkaLinux_UartSendData,
    UlkaLinux_UartReadData,
    UlkaLinux_UartClose,
};

const T_UlkaHalUSBBulkHandler s_usbBulkHandler = {
    UlkaLinux_USBBulkInit,
    UlkaLinux_USBBulkSendData,
    UlkaLinux_USBBulkReadData,
    UlkaLinux_USBBulkClose,
};

const T_UlkaOsalHandler s_osalHandler = {
    UlkaLinux_TaskCreate,
    UlkaLinux_TaskDestroy,
    UlkaLinux_TaskSleepMs,
    UlkaLinux_MutexCreate,
    UlkaLinux_MutexDestroy,
    UlkaLinux_MutexLock,
    UlkaLinux_MutexUnlock,
    UlkaLinux_SemaphoreCreate,
    UlkaLinux_SemaphoreDestroy,
    UlkaLinux_SemaphoreWait,
    UlkaLinux_SemaphoreTimedWait,
    UlkaLinux_SemaphorePost,
    UlkaLinux_GetTimeMs,
    UlkaLinux_Malloc,
    UlkaLinux_Free,
};

}  // namespace

// The set is returned by value, so a caller can replace its pointers without touching the constant
// tables behind them.
T_UlkaLinuxTables UlkaLinux_Tables(void) {
    return T_UlkaLinuxTables{&s_console, &s_uartHandler, &s_usbBulkHandler, &s_osalHandler};
}

bool UlkaLinux_RegisterTables(const T_UlkaLinuxTables *tables, E_UlkaLinuxTable *refused) {
    const T_UlkaLinuxTables set = tables != nullptr ? *tables : UlkaLinux_Tables();
    // Through Platform, so that its ready flags tell what was registered.
    KRO::ULKA::Platform &platform = KRO::ULKA::Singleton<KRO::ULKA::Platform>::instance();
    E_UlkaLinuxTable failed = ULKA_LINUX_TABLE_NONE;
    // A null entry and a successful registration both make the condition false and lead on to the
    // next table; a refusal enters its branch and skips the rest.
    if (set.console != nullptr && !platform.registerLoggerConsole(set.console)) {
        failed = ULKA_LINUX_TABLE_CONSOLE;
    } else if (set.uart != nullptr && !platform.registerHalUartHandler(set.uart)) {
        failed = ULKA_LINUX_TABLE_UART;
    } else if (set.usbBulk != nullptr && !platform.registerHalUSBBulkHandler(set.usbBulk)) {
        failed = ULKA_LINUX_TABLE_USB_BULK;
    } else if (set.osal != nullptr && !platform.registerOsalHandler(set.osal)) {
        failed = ULKA_LINUX_TABLE_OSAL;
    }
    if (refused != nullptr) {
        *refused = failed;
    }
    return failed == ULKA_LINUX_TABLE_NONE;
}
