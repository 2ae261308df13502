/*
 * Checks that the Linux console callback accepts text, and even a null pointer of length 0, while
 * neither a direct call nor a logged message puts anything on stdout or stderr.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "link/logger.h"
#include "platform/linux/internal/console_linux.h"
#include "support/linux_tables.h"

TEST(ConsoleLinux, TakesEveryLineAndWritesNothing) {
    ASSERT_TRUE(ulka_test::registerLinuxTables(ulka_test::kOsal | ulka_test::kConsole));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const char *text = "[1.000][module_core]-line\r\n";
    EXPECT_EQ(UlkaUser_Console(reinterpret_cast<const uint8_t *>(text), static_cast<uint16_t>(std::strlen(text))),
              ULKA_STAT_OK);
    EXPECT_EQ(UlkaUser_Console(nullptr, 0), ULKA_STAT_OK);
    ULKA_LOG_ERROR("core", "through the logger %d", 1);
    ULKA_LOG_INFO("core", "through the logger %d", 3);
    // One capture spans the two direct calls and both logger calls.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
