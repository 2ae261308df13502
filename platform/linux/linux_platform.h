// The Linux platform tables in one place: the log console, the serial ports, the USB bulk
// interfaces (libusb) and the OS table (POSIX threads and the monotonic clock).
//
// LinuxSetup registers all four on its own. A program that brings the link up itself, or that
// swaps one table or one operation for its own, starts from UlkaLinux_Tables(): copy the table
// it changes, point the set at the copy, and register the set with one call.
#ifndef ULKA_LINUX_PLATFORM_H
#define ULKA_LINUX_PLATFORM_H

#include "link/platform_tables.h"

// Which tables a set holds; a null entry is left as it is registered (or not) already.
typedef struct {
    const T_UlkaLoggerConsole *console;
    const T_UlkaHalUartHandler *uart;
    const T_UlkaHalUSBBulkHandler *usbBulk;
    const T_UlkaOsalHandler *osal;
} T_UlkaLinuxTables;

typedef enum : uint8_t {
    ULKA_LINUX_TABLE_NONE = 0,
    ULKA_LINUX_TABLE_CONSOLE,
    ULKA_LINUX_TABLE_UART,
    ULKA_LINUX_TABLE_USB_BULK,
    ULKA_LINUX_TABLE_OSAL,
} E_UlkaLinuxTable;

// Every Linux table: the console at ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO, serial, USB bulk, OS.
// The pointers stay valid for the life of the process.
T_UlkaLinuxTables UlkaLinux_Tables(void);

// Registers the set's tables in the order console, serial, USB bulk, OS (null entries are
// skipped; a null set means UlkaLinux_Tables()). Registration stops at the first table the link
// core refuses; that one is named in *refused (when given) and the tables before it stay.
// A console is added each time the set holds one, so registering the same set twice logs twice.
bool UlkaLinux_RegisterTables(const T_UlkaLinuxTables *tables, E_UlkaLinuxTable *refused);

#endif  // ULKA_LINUX_PLATFORM_H
