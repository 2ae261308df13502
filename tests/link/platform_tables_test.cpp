/*
 * Checks the registration functions, the wrappers that call through the registered tables, and the
 * log lines they produce. Fake OS and UART tables stand behind the wrappers, and a console
 * function gathers finished lines in g_lines for exact comparison. The fixture registers the OS
 * table before each of its tests but resets none of the globals, so counts such as one UART init
 * or one logged line assume a process that starts fresh.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "link/logger.h"
#include "link/platform_tables.h"

namespace {

std::vector<std::string> g_lines;
uint32_t g_clockMs = 12345;
E_UlkaStat g_clockStat = ULKA_STAT_OK;
int g_clockReads = 0;

// The text comes with a length, so the string is built from both and keeps its own copy of the
// bytes.
E_UlkaStat Capture(const uint8_t *data, uint16_t len) {
    g_lines.emplace_back(reinterpret_cast<const char *>(data), len);
    return ULKA_STAT_OK;
}

// Only the clock and the heap matter to these tests; the clock is fixed so lines are exact.
E_UlkaStat Clock(uint32_t *ms) {
    // Counted before the status is returned, so failing reads count too.
    ++g_clockReads;
    *ms = g_clockMs;
    return g_clockStat;
}
void *Alloc(uint32_t size) { return std::malloc(size); }
void Release(void *p) { std::free(p); }
E_UlkaStat TaskCreate(T_UlkaTaskHandle *, T_UlkaTaskFunc, uint32_t, void *) { return ULKA_STAT_OK; }
E_UlkaStat Handle(void *) { return ULKA_STAT_OK; }
E_UlkaStat HandleOut(void **) { return ULKA_STAT_OK; }
E_UlkaStat SemCreate(T_UlkaSemHandle *, uint32_t) { return ULKA_STAT_OK; }
E_UlkaStat TimedWait(T_UlkaSemHandle, uint32_t) { return ULKA_STAT_OK; }
E_UlkaStat Sleep(uint32_t) { return ULKA_STAT_OK; }

T_UlkaOsalHandler TestOsal() {
    // Filled by position, so the order must follow the struct's fields; Handle serves the
    // operations that take just one handle.
    return T_UlkaOsalHandler{TaskCreate, Handle,    Sleep,     HandleOut, Handle, Handle, Handle, SemCreate,
                             Handle,     Handle,    TimedWait, Handle,    Clock,  Alloc,  Release};
}

int g_uartInitCalls = 0;
E_UlkaStat UartInit(const char *, const int32_t, T_HalObj *) {
    ++g_uartInitCalls;
    return ULKA_STAT_OK;
}
E_UlkaStat UartWriteFails(const T_HalObj *, const uint8_t *, uint32_t) { return ULKA_STAT_ERR; }
E_UlkaStat UartRead(const T_HalObj *, uint8_t *, uint32_t *len) {
    *len = 0;
    return ULKA_STAT_OK;
}
E_UlkaStat UartClose(T_HalObj *) { return ULKA_STAT_OK; }

// A failed ASSERT here leaves only this helper, and the calling test goes on.
void RegisterCapture(uint8_t level) {
    T_UlkaLoggerConsole console{level, Capture};
    ASSERT_EQ(UlkaLogger_AddConsole(&console), ULKA_STAT_OK);
}

class PlatformTables : public ::testing::Test {
protected:
    void SetUp() override {
        T_UlkaOsalHandler osal = TestOsal();
        ASSERT_EQ(UlkaPlatform_RegOsalHandler(&osal), ULKA_STAT_OK);
    }
};

}  // namespace

// A plain TEST under another suite name, so the fixture's SetUp does not register the OS table
// first.
TEST(PlatformTablesUnregistered, WrappersAnswerNotReady) {
    T_HalObj obj{};
    uint8_t buf[4] = {};
    uint32_t len = sizeof buf;
    T_UlkaTaskHandle task = nullptr;
    EXPECT_EQ(UlkaHal_UartInit("/dev/null", 115200, &obj), ULKA_STAT_NOT_READY);
    EXPECT_EQ(UlkaHal_UartSendData(&obj, buf, 1), ULKA_STAT_NOT_READY);
    EXPECT_EQ(UlkaHal_USBBulkReadData(&obj, buf, &len), ULKA_STAT_NOT_READY);
    EXPECT_EQ(UlkaOsal_TaskCreate(&task, nullptr, 0, nullptr), ULKA_STAT_NOT_READY);
    uint32_t ms = 0;
    EXPECT_EQ(UlkaOsal_GetTimeMs(&ms), ULKA_STAT_NOT_READY);
    // Malloc has no status to return, so a null pointer is its only way to say that no table is
    // there.
    EXPECT_EQ(UlkaOsal_Malloc(16), nullptr);
    UlkaOsal_Free(nullptr);
}

TEST_F(PlatformTables, IncompleteTableIsRefusedAndOldOneKept) {
    T_UlkaHalUartHandler uart{UartInit, UartWriteFails, UartRead, UartClose};
    ASSERT_EQ(UlkaPlatform_RegHalUartHandler(&uart), ULKA_STAT_OK);
    T_UlkaHalUartHandler broken = uart;
    broken.UartClose = nullptr;
    EXPECT_EQ(UlkaPlatform_RegHalUartHandler(&broken), ULKA_STAT_ERR_PARAM);
    T_HalObj obj{};
    // Reaching the counting UartInit proves that the refused table did not replace the earlier
    // one.
    EXPECT_EQ(UlkaHal_UartInit("/dev/ttyS0", 115200, &obj), ULKA_STAT_OK);
    EXPECT_EQ(g_uartInitCalls, 1);

    T_UlkaOsalHandler osal = TestOsal();
    osal.Free = nullptr;
    EXPECT_EQ(UlkaPlatform_RegOsalHandler(&osal), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaPlatform_RegHalUSBBulkHandler(nullptr), ULKA_STAT_ERR_PARAM);
}

TEST_F(PlatformTables, ConsoleSlotsFillUpToEight) {
    // Levels and function repeat on purpose: equal consoles are not merged, and each takes a slot.
    const uint8_t levels[] = {1, 2, 3, 4, 4, 3, 2, 1};
    for (uint8_t level : levels) {
        RegisterCapture(level);
    }
    // Valid in itself, so only the lack of a slot can refuse it.
    T_UlkaLoggerConsole ninth{3, Capture};
    EXPECT_EQ(UlkaLogger_AddConsole(&ninth), ULKA_STAT_ERR_OUT_OF_RANGE);
}

TEST_F(PlatformTables, BadConsoleIsRefusedWhileSlotsAreFree) {
    // These are the values just outside the accepted range of 1 to 4.
    for (uint8_t level : {uint8_t{0}, uint8_t{5}}) {
        T_UlkaLoggerConsole bad{level, Capture};
        EXPECT_EQ(UlkaLogger_AddConsole(&bad), ULKA_STAT_ERR_PARAM) << int(level);
    }
    T_UlkaLoggerConsole noFunc{3, nullptr};
    EXPECT_EQ(UlkaLogger_AddConsole(&noFunc), ULKA_STAT_ERR_PARAM);
    // A valid console still gets in, so the refusals above did not come from a full table.
    RegisterCapture(4);
}

TEST_F(PlatformTables, HalOpsByExactName) {
    RegisterCapture(1);
    T_HalOps ops{};
    ASSERT_EQ(UlkaHal_GetHalOps("USB_BULK", &ops), ULKA_STAT_OK);
    EXPECT_EQ(ops.WriteData, UlkaHal_USBBulkSendData);
    EXPECT_EQ(ops.ReadData, UlkaHal_USBBulkReadData);
    EXPECT_EQ(ops.Close, UlkaHal_USBBulkClose);
    ASSERT_EQ(UlkaHal_GetHalOps("UART", &ops), ULKA_STAT_OK);
    EXPECT_EQ(ops.WriteData, UlkaHal_UartSendData);

    T_HalOps untouched{};
    // Wrong case, a bare prefix and a trailing space rule out any loose name match.
    for (const char *name : {"usb_bulk", "USB", "UART "}) {
        g_lines.clear();
        EXPECT_EQ(UlkaHal_GetHalOps(name, &untouched), ULKA_STAT_ERR) << name;
        ASSERT_EQ(g_lines.size(), 1u) << name;
        EXPECT_NE(g_lines[0].find("[module_platform]-[Error]-[UlkaHal_GetHalOps:"), std::string::npos);
        EXPECT_NE(g_lines[0].find("]can't find related HAL interface\r\n"), std::string::npos);
    }
    // A failed lookup must leave the caller's struct as it was.
    EXPECT_EQ(untouched.name, nullptr);
}

TEST_F(PlatformTables, FailingWriteIsLoggedOnceWithItsStatus) {
    RegisterCapture(1);
    T_UlkaHalUartHandler uart{UartInit, UartWriteFails, UartRead, UartClose};
    ASSERT_EQ(UlkaPlatform_RegHalUartHandler(&uart), ULKA_STAT_OK);
    T_HalObj obj{};
    const uint8_t byte = 0xAA;
    EXPECT_EQ(UlkaHal_UartSendData(&obj, &byte, 1), ULKA_STAT_ERR);
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string &line = g_lines[0];
    // rfind with position 0 tests for a prefix. The fixed clock of 12345 ms prints as 12.345, and
    // the match stops before the source line number so that edits elsewhere don't break it.
    EXPECT_EQ(line.rfind("[12.345][module_platform]-[Error]-[UlkaHal_UartSendData:", 0), 0u) << line;
    EXPECT_NE(line.find("]uart write data error, stat:255\r\n"), std::string::npos) << line;
}

TEST_F(PlatformTables, MallocAndFreeNeverLog) {
    // Level 4 is the highest one accepted, so the console takes in as much as it can.
    RegisterCapture(4);
    void *p = UlkaOsal_Malloc(32);
    ASSERT_NE(p, nullptr);
    UlkaOsal_Free(p);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(PlatformTables, FailingClockLogsOnceWithoutRecursing) {
    RegisterCapture(1);
    g_clockStat = ULKA_STAT_ERR;
    g_clockReads = 0;
    uint32_t ms = 0;
    EXPECT_EQ(UlkaOsal_GetTimeMs(&ms), ULKA_STAT_ERR);
    ASSERT_EQ(g_lines.size(), 1u);
    // The fake clock stores 12345 even when it fails, yet the stamp must read 0.000: the value of
    // a failed read is not used.
    EXPECT_EQ(g_lines[0].rfind("[0.000][module_platform]-[Error]-[UlkaOsal_GetTimeMs:", 0), 0u) << g_lines[0];
    EXPECT_NE(g_lines[0].find("get time ms error, stat:255"), std::string::npos);
    EXPECT_EQ(g_clockReads, 2);  // the caller's read and the line's own
}
