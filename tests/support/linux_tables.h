// The Linux platform tables for a test: the ones a test names, registered with the link core.
#ifndef ULKA_TESTS_SUPPORT_LINUX_TABLES_H
#define ULKA_TESTS_SUPPORT_LINUX_TABLES_H

#include "platform/linux/linux_platform.h"

namespace ulka_test {

enum LinuxTable : unsigned {
    kConsole = 1u << 0,  // Linux's console: the interface layer's Log on standard output
    kUart = 1u << 1,
    kUsbBulk = 1u << 2,  // libusb, which finds no aircraft here
    kOsal = 1u << 3,
    kAllTables = kConsole | kUart | kUsbBulk | kOsal,
};

// The Linux tables named in `which`, as a set for UlkaLinux_RegisterTables; a test that swaps
// one operation points an entry at its own copy.
T_UlkaLinuxTables linuxTables(unsigned which);

// Registers the tables named; a refused one fails the test (false).
bool registerLinuxTables(unsigned which = kAllTables);

// The same, each table at most once per process, for fixtures started many times (a console
// registered twice would print every line twice). A refused table aborts, since no test of the
// process could run.
void registerLinuxTablesOnce(unsigned which);

}  // namespace ulka_test

#endif  // ULKA_TESTS_SUPPORT_LINUX_TABLES_H
