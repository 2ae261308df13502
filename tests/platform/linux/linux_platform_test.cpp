/*
 * Checks the Linux operation tables and how they reach the one Platform object behind Singleton.
 * UlkaLinux_Tables() supplies a set of four table pointers; the tests hand that set, an edited
 * copy of it or null to UlkaLinux_RegisterTables(), then ask the Platform and the generic Ulka
 * calls what is ready. The Platform outlives a single test, so within one process a test meets
 * whatever the previous one registered, and the tests that check readiness register first.
 */
#include "platform/linux/linux_platform.h"

#include <gtest/gtest.h>

#include "link/platform.h"
#include "platform/linux/internal/console_linux.h"
#include "platform/linux/internal/hal_uart_linux.h"
#include "platform/linux/internal/hal_usb_bulk_linux.h"
#include "platform/linux/internal/osal_linux.h"

using KRO::ULKA::Platform;
using KRO::ULKA::Singleton;

TEST(LinuxPlatform, TablesHoldTheLinuxOperations) {
    const T_UlkaLinuxTables t = UlkaLinux_Tables();
    // ASSERT rather than EXPECT, because the checks below dereference these four pointers.
    ASSERT_NE(t.console, nullptr);
    ASSERT_NE(t.uart, nullptr);
    ASSERT_NE(t.usbBulk, nullptr);
    ASSERT_NE(t.osal, nullptr);
    EXPECT_EQ(t.console->consoleLevel, ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO);
    // Comparing addresses shows which function sits in which slot without opening a port or
    // device. Two swapped entries of the same signature would compile, but fail here.
    EXPECT_EQ(t.console->func, &UlkaUser_Console);
    EXPECT_EQ(t.uart->UartInit, &UlkaLinux_UartInit);
    EXPECT_EQ(t.uart->UartWriteData, &UlkaLinux_UartSendData);
    EXPECT_EQ(t.uart->UartReadData, &UlkaLinux_UartReadData);
    EXPECT_EQ(t.uart->UartClose, &UlkaLinux_UartClose);
    EXPECT_EQ(t.usbBulk->USBBulkInit, &UlkaLinux_USBBulkInit);
    EXPECT_EQ(t.usbBulk->USBBulkWriteData, &UlkaLinux_USBBulkSendData);
    EXPECT_EQ(t.usbBulk->USBBulkReadData, &UlkaLinux_USBBulkReadData);
    EXPECT_EQ(t.usbBulk->USBBulkClose, &UlkaLinux_USBBulkClose);
    EXPECT_EQ(t.osal->TaskCreate, &UlkaLinux_TaskCreate);
    EXPECT_EQ(t.osal->TaskDestroy, &UlkaLinux_TaskDestroy);
    EXPECT_EQ(t.osal->TaskSleepMs, &UlkaLinux_TaskSleepMs);
    EXPECT_EQ(t.osal->MutexCreate, &UlkaLinux_MutexCreate);
    EXPECT_EQ(t.osal->MutexDestroy, &UlkaLinux_MutexDestroy);
    EXPECT_EQ(t.osal->MutexLock, &UlkaLinux_MutexLock);
    EXPECT_EQ(t.osal->MutexUnlock, &UlkaLinux_MutexUnlock);
    EXPECT_EQ(t.osal->SemaphoreCreate, &UlkaLinux_SemaphoreCreate);
    EXPECT_EQ(t.osal->SemaphoreDestroy, &UlkaLinux_SemaphoreDestroy);
    EXPECT_EQ(t.osal->SemaphoreWait, &UlkaLinux_SemaphoreWait);
    EXPECT_EQ(t.osal->SemaphoreTimedWait, &UlkaLinux_SemaphoreTimedWait);
    EXPECT_EQ(t.osal->SemaphorePost, &UlkaLinux_SemaphorePost);
    EXPECT_EQ(t.osal->GetTimeMs, &UlkaLinux_GetTimeMs);
    EXPECT_EQ(t.osal->Malloc, &UlkaLinux_Malloc);
    EXPECT_EQ(t.osal->Free, &UlkaLinux_Free);
}

TEST(LinuxPlatform, NullSetRegistersEveryTable) {
    Platform &p = Singleton<Platform>::instance();
    // Starts at a value other than the expected one, so finding NONE afterwards proves that a
    // successful call writes the result too.
    E_UlkaLinuxTable refused = ULKA_LINUX_TABLE_OSAL;
    ASSERT_TRUE(UlkaLinux_RegisterTables(nullptr, &refused));
    EXPECT_EQ(refused, ULKA_LINUX_TABLE_NONE);
    EXPECT_TRUE(p.isLoggerReady());
    EXPECT_TRUE(p.isHalUartReady());
    EXPECT_TRUE(p.isOsalReady());
    uint32_t ms = 0;
    EXPECT_EQ(UlkaOsal_GetTimeMs(&ms), ULKA_STAT_OK);
    // The bulk table is in: an open reaches libusb, which finds no such device here.
    T_HalObj obj{};
    // Any status but NOT_READY passes, a failed open included, since the test is about the table
    // being present and not about a device.
    EXPECT_NE(UlkaHal_USBBulkInit(0x001F, 0x2CA3, 3, 0x84, 0x03, &obj), ULKA_STAT_NOT_READY);
}

TEST(LinuxPlatform, NullEntriesAreLeftOut) {
    Platform &p = Singleton<Platform>::instance();
    T_UlkaLinuxTables t = UlkaLinux_Tables();
    t.console = nullptr;
    t.usbBulk = nullptr;
    ASSERT_TRUE(UlkaLinux_RegisterTables(&t, nullptr));
    EXPECT_FALSE(p.isLoggerReady());
    EXPECT_TRUE(p.isHalUartReady());
    EXPECT_TRUE(p.isOsalReady());
    const T_UlkaLoggerConsole *consoles = nullptr;
    // With the console entry null the logger reports zero consoles, which matches isLoggerReady()
    // being false above.
    EXPECT_EQ(UlkaLogger_GetConsoles(&consoles), 0);
    T_HalObj obj{};
    // The same arguments as in the test above; here the missing bulk table turns the call away
    // with NOT_READY.
    EXPECT_EQ(UlkaHal_USBBulkInit(0x001F, 0x2CA3, 3, 0x84, 0x03, &obj), ULKA_STAT_NOT_READY);
}

TEST(LinuxPlatform, RefusedTableIsNamedAndStopsTheRest) {
    Platform &p = Singleton<Platform>::instance();
    struct Case {
        const char *name;
        int broken;  // which entry gets an incomplete copy
        E_UlkaLinuxTable want;
    };
    const Case cases[] = {
        {"console", 0, ULKA_LINUX_TABLE_CONSOLE},
        {"uart", 1, ULKA_LINUX_TABLE_UART},
        {"usb bulk", 2, ULKA_LINUX_TABLE_USB_BULK},
        {"osal", 3, ULKA_LINUX_TABLE_OSAL},
    };
    for (const Case &c : cases) {
        T_UlkaLinuxTables t = UlkaLinux_Tables();
        // Edited copies, so the tables that UlkaLinux_Tables() points to stay intact for the next
        // round. All four copies are spoiled, but just the one chosen by c.broken is swapped into
        // the set; for c.broken == 1 the set holds the spoiled uart table and three good ones.
        T_UlkaLoggerConsole console = *t.console;
        T_UlkaHalUartHandler uart = *t.uart;
        T_UlkaHalUSBBulkHandler usb = *t.usbBulk;
        T_UlkaOsalHandler osal = *t.osal;
        console.consoleLevel = 0;
        uart.UartClose = nullptr;
        usb.USBBulkClose = nullptr;
        osal.Free = nullptr;
        if (c.broken == 0) t.console = &console;
        if (c.broken == 1) t.uart = &uart;
        if (c.broken == 2) t.usbBulk = &usb;
        if (c.broken == 3) t.osal = &osal;
        E_UlkaLinuxTable refused = ULKA_LINUX_TABLE_NONE;
        EXPECT_FALSE(UlkaLinux_RegisterTables(&t, &refused)) << c.name;
        EXPECT_EQ(refused, c.want) << c.name;
        // Tables after the refused one are not touched; the OS table is the last one.
        if (c.broken < 3) EXPECT_FALSE(p.isOsalReady()) << c.name;
        // The out pointer is optional on refusal as well: the same broken set must fail again
        // without a place to name the table.
        EXPECT_FALSE(UlkaLinux_RegisterTables(&t, nullptr)) << c.name;
    }
}
