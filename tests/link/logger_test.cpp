/*
 * Drives the logger through consoles that store what they receive, so a test can compare the text,
 * its length and the console it went to. The fixtures register a table whose clock reads 7005 ms,
 * shown as 7.005, and then add their consoles. Clock and Alloc count their calls, which tells
 * whether a line was built at all. Captured lines, counters and consoles are not cleared between
 * tests, so the exact counts assume that each test starts in a fresh process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "link/logger.h"

namespace {

// Entries with the same index in both vectors come from the same call.
struct Captured {
    std::vector<std::string> lines;
    std::vector<uint16_t> lengths;
};
Captured g_info, g_debug;

// The string is built from pointer and length, so it needs no terminating zero and keeps its own
// copy of the bytes.
E_UlkaStat ToInfo(const uint8_t *d, uint16_t n) {
    g_info.lines.emplace_back(reinterpret_cast<const char *>(d), n);
    g_info.lengths.push_back(n);
    return ULKA_STAT_OK;
}
E_UlkaStat ToDebug(const uint8_t *d, uint16_t n) {
    g_debug.lines.emplace_back(reinterpret_cast<const char *>(d), n);
    g_debug.lengths.push_back(n);
    return ULKA_STAT_OK;
}

// While true, Alloc returns null but still counts the call.
bool g_failAlloc = false;
int g_clockReads = 0;
int g_allocs = 0;
E_UlkaStat Clock(uint32_t *ms) {
    ++g_clockReads;
    *ms = 7005;
    return ULKA_STAT_OK;
}
void *Alloc(uint32_t size) {
    ++g_allocs;
    return g_failAlloc ? nullptr : std::malloc(size);
}
void Release(void *p) { std::free(p); }
// These stubs report success and leave the handles they are given untouched. None of them blocks
// or starts anything, which is enough for tests that log from one thread.
E_UlkaStat TaskCreate(T_UlkaTaskHandle *, T_UlkaTaskFunc, uint32_t, void *) { return ULKA_STAT_OK; }
E_UlkaStat Handle(void *) { return ULKA_STAT_OK; }
E_UlkaStat HandleOut(void **) { return ULKA_STAT_OK; }
E_UlkaStat SemCreate(T_UlkaSemHandle *, uint32_t) { return ULKA_STAT_OK; }
E_UlkaStat TimedWait(T_UlkaSemHandle, uint32_t) { return ULKA_STAT_OK; }
E_UlkaStat Sleep(uint32_t) { return ULKA_STAT_OK; }

class Logger : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed clock makes the time head exact.
        T_UlkaOsalHandler osal{TaskCreate, Handle,    Sleep,     HandleOut, Handle, Handle, Handle, SemCreate,
                               Handle,     Handle,    TimedWait, Handle,    Clock,  Alloc,  Release};
        ASSERT_EQ(UlkaPlatform_RegOsalHandler(&osal), ULKA_STAT_OK);
        T_UlkaLoggerConsole info{ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO, ToInfo};
        T_UlkaLoggerConsole debug{ULKA_LOGGER_CONSOLE_LOG_LEVEL_DEBUG, ToDebug};
        ASSERT_EQ(UlkaLogger_AddConsole(&info), ULKA_STAT_OK);
        ASSERT_EQ(UlkaLogger_AddConsole(&debug), ULKA_STAT_OK);
    }
};

// Only a console of the product's level: information and above.
class InfoLogger : public ::testing::Test {
protected:
    void SetUp() override {
        // The entries are matched by position, so their order must follow the fields of the
        // struct; Clock, Alloc and Release come last.
        T_UlkaOsalHandler osal{TaskCreate, Handle,    Sleep,     HandleOut, Handle, Handle, Handle, SemCreate,
                               Handle,     Handle,    TimedWait, Handle,    Clock,  Alloc,  Release};
        ASSERT_EQ(UlkaPlatform_RegOsalHandler(&osal), ULKA_STAT_OK);
        T_UlkaLoggerConsole info{ULKA_LOGGER_CONSOLE_LOG_LEVEL_INFO, ToInfo};
        ASSERT_EQ(UlkaLogger_AddConsole(&info), ULKA_STAT_OK);
    }
};

}  // namespace

TEST_F(InfoLogger, LineNoConsoleTakesIsNeverBuilt) {
    // No console here takes debug lines, so even 100 calls must neither read the clock nor
    // allocate.
    for (int i = 0; i < 100; ++i) ULKA_LOG_DEBUG("protocol", "Pack - sender:0x%02X receiver:0x%02X", 42, 3);
    EXPECT_TRUE(g_info.lines.empty());
    EXPECT_EQ(g_clockReads, 0);
    EXPECT_EQ(g_allocs, 0);
    // A line the console takes is built as before, once.
    UlkaLogger_Log("channel", 3, "[Info]-[%s:%d]up", "Fn", 7);
    ASSERT_EQ(g_info.lines.size(), 1u);
    EXPECT_EQ(g_info.lines[0], "[7.005][module_channel]-[Info]-[Fn:7]up\r\n");
    EXPECT_EQ(g_clockReads, 1);
}

TEST_F(Logger, LineHasTimeModuleAndText) {
    // The level, function and line are part of the caller's format here; the logger itself adds
    // the time, the module and the "\r\n".
    UlkaLogger_Log("channel", 1, "[Error]-[%s:%d]open %s failed", "Fn", 12, "/dev/ttyS1");
    ASSERT_EQ(g_info.lines.size(), 1u);
    EXPECT_EQ(g_info.lines[0], "[7.005][module_channel]-[Error]-[Fn:12]open /dev/ttyS1 failed\r\n");
    EXPECT_EQ(g_info.lengths[0], g_info.lines[0].size());
}

TEST_F(Logger, LevelPicksConsoles) {
    // Level 4 reaches the debug console alone and level 1 reaches both, so the totals end at 1 and
    // 2.
    UlkaLogger_Log("core", 4, "debug only");
    EXPECT_TRUE(g_info.lines.empty());
    ASSERT_EQ(g_debug.lines.size(), 1u);
    UlkaLogger_Log("core", 1, "both");
    EXPECT_EQ(g_info.lines.size(), 1u);
    EXPECT_EQ(g_debug.lines.size(), 2u);
}

TEST_F(Logger, MacrosAddPrefixWithFunctionAndLine) {
    // The expected text finds this call's number through __LINE__ - 2, so that statement must stay
    // exactly two lines below. TestBody is the method into which googletest puts the body of a
    // test.
    ULKA_LOG_DEBUG("util", "x=%d", 3);
    ASSERT_EQ(g_debug.lines.size(), 1u);
    const std::string expected = "[Debug]-[TestBody:" + std::to_string(__LINE__ - 2) + ")x=3\r\n";
    EXPECT_NE(g_debug.lines[0].find(expected), std::string::npos) << g_debug.lines[0];
    ULKA_LOG_WARN("util", "w");
    EXPECT_NE(g_info.lines.back().find("[module_util]-[Warn]-[TestBody:"), std::string::npos);
}

TEST_F(Logger, LongTextIsCutAt511) {
    // The limit covers the head too: "[7.005][module_command]-" takes 24 characters, so at most
    // 487 of the 600 fit.
    std::string text(600, 'x');
    UlkaLogger_Log("command", 3, "%s", text.c_str());
    ASSERT_EQ(g_info.lines.size(), 1u);
    EXPECT_EQ(g_info.lengths[0], 511);
    EXPECT_EQ(g_info.lines[0].size(), 511u);
    EXPECT_EQ(g_info.lines[0].rfind("[7.005][module_command]-xxx", 0), 0u);
}

TEST_F(Logger, LongFormatCutInsideAConversionStaysSafe) {
    // With the 24 characters of the head, 504 come before the conversion, which puts its text
    // close to the limit. Only the upper bound is checked.
    std::string fmt(480, 'y');
    fmt += "%s";
    UlkaLogger_Log("command", 3, fmt.c_str(), "tail");
    ASSERT_EQ(g_info.lines.size(), 1u);
    EXPECT_LE(g_info.lengths[0], 511);
}

TEST_F(Logger, AllocationFailureDropsTheLine) {
    // Set once SetUp has added the consoles, so only this line meets the failure. Both consoles
    // would take level 1, so both must stay empty.
    g_failAlloc = true;
    UlkaLogger_Log("core", 1, "lost");
    g_failAlloc = false;
    EXPECT_TRUE(g_info.lines.empty());
    EXPECT_TRUE(g_debug.lines.empty());
}

TEST_F(Logger, HexDumpBreaksEverySixteenthByte) {
    // One full row of 16 and a single byte more: the break comes after 0x0F, and 0x10 keeps its
    // space before the closing "\r\n".
    uint8_t bytes[17];
    for (int i = 0; i < 17; ++i) bytes[i] = static_cast<uint8_t>(i);
    UlkaLogger_PrintfHex(bytes, sizeof bytes);
    ASSERT_EQ(g_debug.lines.size(), 1u);
    const std::string &line = g_debug.lines[0];
    EXPECT_EQ(line.rfind("[7.005][module_logger]-PrintHex:\r\n0x00 0x01 ", 0), 0u) << line;
    EXPECT_NE(line.find("0x0E 0x0F\r\n0x10 \r\n"), std::string::npos) << line;
    EXPECT_TRUE(g_info.lines.empty());
}

TEST_F(Logger, HexDumpOf64BytesIsRefused) {
    // The refusal is logged as an error, so it reaches the information console, which does not get
    // the dump itself.
    uint8_t bytes[64] = {};
    UlkaLogger_PrintfHex(bytes, sizeof bytes);
    ASSERT_EQ(g_info.lines.size(), 1u);
    EXPECT_NE(g_info.lines[0].find("[module_logger]-[Error]-[UlkaLogger_PrintfHex:"), std::string::npos);
    EXPECT_NE(g_info.lines[0].find("]hex data length out of range\r\n"), std::string::npos);
}
