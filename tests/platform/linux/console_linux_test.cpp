#include <gtest/gtest.h>

#include <cstring>

#include "link/logger.h"
#include "platform/linux/console_linux.h"
#include "platform/linux/osal_linux.h"

TEST(ConsoleLinux, TakesEveryLineAndWritesNothing) {
    const T_UlkaOsalHandler osal{UlkaLinux_TaskCreate,     UlkaLinux_TaskDestroy,   UlkaLinux_TaskSleepMs,
                                 UlkaLinux_MutexCreate,    UlkaLinux_MutexDestroy,  UlkaLinux_MutexLock,
                                 UlkaLinux_MutexUnlock,    UlkaLinux_SemaphoreCreate, UlkaLinux_SemaphoreDestroy,
                                 UlkaLinux_SemaphoreWait,  UlkaLinux_SemaphoreTimedWait, UlkaLinux_SemaphorePost,
                                 UlkaLinux_GetTimeMs,      UlkaLinux_Malloc,        UlkaLinux_Free};
    ASSERT_EQ(UlkaPlatform_RegOsalHandler(&osal), ULKA_STAT_OK);
    const T_UlkaLoggerConsole console{ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO, UlkaUser_Console};
    ASSERT_EQ(UlkaLogger_AddConsole(&console), ULKA_STAT_OK);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const char *text = "[1.000][module_core]-line\r\n";
    EXPECT_EQ(UlkaUser_Console(reinterpret_cast<const uint8_t *>(text), static_cast<uint16_t>(std::strlen(text))),
              ULKA_STAT_OK);
    EXPECT_EQ(UlkaUser_Console(nullptr, 0), ULKA_STAT_OK);
    ULKA_LOG_ERROR("core", "through the logger %d", 1);
    ULKA_LOG_INFO("core", "through the logger %d", 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
