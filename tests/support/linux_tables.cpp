/*
 * Selects Linux platform tables by bit mask and registers them with the link core. Both
 * registering functions build their set with linuxTables(); one reports a refusal as a test
 * failure, the other remembers what the process has registered.
 */
#include "support/linux_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace ulka_test {

T_UlkaLinuxTables linuxTables(unsigned which) {
    T_UlkaLinuxTables t = UlkaLinux_Tables();
    if ((which & kConsole) == 0) t.console = nullptr;
    if ((which & kUart) == 0) t.uart = nullptr;
    if ((which & kUsbBulk) == 0) t.usbBulk = nullptr;
    if ((which & kOsal) == 0) t.osal = nullptr;
    return t;
}

bool registerLinuxTables(unsigned which) {
    const T_UlkaLinuxTables t = linuxTables(which);
    E_UlkaLinuxTable refused = ULKA_LINUX_TABLE_NONE;
    if (!UlkaLinux_RegisterTables(&t, &refused)) {
        ADD_FAILURE() << "Linux table " << static_cast<int>(refused) << " refused";
        return false;
    }
    return true;
}

void registerLinuxTablesOnce(unsigned which) {
    static std::mutex mutex;
    static unsigned registered = 0;
    std::lock_guard<std::mutex> lock(mutex);
    // With uart and osal registered (2 | 8 = 10), a request for all (15) leaves 5: console and
    // usbBulk.
    const unsigned missing = which & ~registered;
    if (missing == 0) return;
    const T_UlkaLinuxTables t = linuxTables(missing);
    if (!UlkaLinux_RegisterTables(&t, nullptr)) std::abort();
    registered |= missing;
}

}  // namespace ulka_test
