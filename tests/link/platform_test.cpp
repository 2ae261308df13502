/*
 * Exercises the Platform singleton over the real Linux tables: registrations and OS operations
 * answer in bools, and ready flags record how registration went. The singleton keeps its state for
 * the life of the process. The first test leaves the UART flag set while the second expects it
 * clear, so each needs a process of its own.
 */
#include "link/platform.h"

#include <gtest/gtest.h>

#include "link/link_env.h"
#include "platform/linux/internal/console_linux.h"
#include "platform/linux/internal/hal_uart_linux.h"
#include "platform/linux/internal/hal_usb_bulk_linux.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

using KRO::ULKA::Platform;
using KRO::ULKA::Singleton;

namespace {

// Held as a copy, so a test can take its own and blank one entry without touching the platform's
// table.
const T_UlkaOsalHandler kOsal = *UlkaLinux_Tables().osal;

}  // namespace

TEST(PlatformFront, FlagsKeepTheLastRegistrationsResult) {
    Platform &p = Singleton<Platform>::instance();
    EXPECT_FALSE(p.isOsalReady());
    EXPECT_FALSE(p.isHalUartReady());
    EXPECT_FALSE(p.isLoggerReady());
    EXPECT_TRUE(p.registerOsalHandler(&kOsal));
    EXPECT_TRUE(p.isOsalReady());
    T_UlkaOsalHandler broken = kOsal;
    broken.SemaphoreTimedWait = nullptr;
    EXPECT_FALSE(p.registerOsalHandler(&broken));
    // A refused table clears the flag even though a complete one was accepted before.
    EXPECT_FALSE(p.isOsalReady());

    const T_UlkaHalUartHandler uart = *UlkaLinux_Tables().uart;
    EXPECT_TRUE(p.registerHalUartHandler(&uart));
    EXPECT_TRUE(p.isHalUartReady());
    const T_UlkaLoggerConsole console = {ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO, UlkaUser_Console};
    EXPECT_TRUE(p.registerLoggerConsole(&console));
    EXPECT_TRUE(p.isLoggerReady());
    const T_UlkaLoggerConsole badLevel = {5, UlkaUser_Console};
    EXPECT_FALSE(p.registerLoggerConsole(&badLevel));
    EXPECT_FALSE(p.isLoggerReady());
}

TEST(PlatformFront, BulkTableChangesNoFlag) {
    Platform &p = Singleton<Platform>::instance();
    ASSERT_TRUE(p.registerOsalHandler(&kOsal));
    const T_UlkaHalUSBBulkHandler usb = *UlkaLinux_Tables().usbBulk;
    EXPECT_TRUE(p.registerHalUSBBulkHandler(&usb));
    T_UlkaHalUSBBulkHandler broken = usb;
    broken.USBBulkClose = nullptr;
    EXPECT_FALSE(p.registerHalUSBBulkHandler(&broken));
    // The OS flag stays set from the registration above and the other two stay clear, after both
    // the accepted and the refused bulk table.
    EXPECT_TRUE(p.isOsalReady());
    EXPECT_FALSE(p.isHalUartReady());
    EXPECT_FALSE(p.isLoggerReady());
}

TEST(PlatformFront, OsOperationsAnswerInBools) {
    Platform &p = Singleton<Platform>::instance();
    EXPECT_EQ(&p, &Singleton<Platform>::instance());
    ASSERT_TRUE(p.registerOsalHandler(&kOsal));
    T_UlkaSemHandle sem = nullptr;
    ASSERT_TRUE(p.semaphoreCreate(&sem, 1));
    EXPECT_TRUE(p.semaphoreWait(sem));
    // The count of 1 went to the wait above, so this one must time out; the post then lets the
    // next succeed.
    EXPECT_FALSE(p.semaphoreTimedWait(sem, 10));
    EXPECT_TRUE(p.semaphorePost(sem));
    EXPECT_TRUE(p.semaphoreTimedWait(sem, 10));
    EXPECT_TRUE(p.semaphoreDestroy(sem));
    T_UlkaMutexHandle m = nullptr;
    ASSERT_TRUE(p.mutexCreate(&m));
    EXPECT_TRUE(p.mutexLock(m));
    EXPECT_TRUE(p.mutexUnlock(m));
    EXPECT_TRUE(p.mutexDestroy(m));
    uint32_t t0 = 0, t1 = 0;
    ASSERT_TRUE(p.getTimeMs(&t0));
    EXPECT_TRUE(p.taskSleepMs(20));
    ASSERT_TRUE(p.getTimeMs(&t1));
    // Unsigned subtraction survives a wrap of the counter: from 4294967290 to 14 is still 20. The
    // bound leaves one millisecond of slack.
    EXPECT_GE(static_cast<uint32_t>(t1 - t0), 19u);
    // Static, because the task function must be a lambda without captures to convert to a plain
    // function pointer.
    static std::atomic<int> ran{0};
    T_UlkaTaskHandle task = nullptr;
    ASSERT_TRUE(p.taskCreate(
        &task,
        [](void *) -> void * {
            ran = 1;
            return nullptr;
        },
        1024, nullptr));
    // Nothing else waits for the task, so the next check relies on destroy returning only after it
    // has run.
    EXPECT_TRUE(p.taskDestroy(task));
    EXPECT_EQ(ran.load(), 1);
    void *block = p.malloc(64);
    EXPECT_NE(block, nullptr);
    p.free(block);
}
