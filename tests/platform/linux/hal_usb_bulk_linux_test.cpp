/*
 * Tests the USB bulk functions with no device attached. The open, send, read and close functions
 * are called directly only to see them fail. The rules for retries and time-outs are reached
 * through UlkaLinux_BulkWriteAll and UlkaLinux_BulkRead, which take a transfer function and a
 * context pointer. ScriptedTransfer stands in for libusb there: it plays the steps of a Script in
 * order and records each call, and the test then compares the record with what the policy should
 * have asked for.
 */
#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/platform_tables.h"
#include "platform/linux/internal/hal_usb_bulk_linux.h"
#include "platform/linux/internal/osal_linux.h"
#include "support/linux_tables.h"

namespace {

// No USB device exists here, so the transfer policies run over a scripted transfer function.
struct Step {
    // A libusb result code, where 0 is success.
    int rc;
    // Counts for failed steps too, since a bulk transfer can time out after part of the data has
    // moved.
    uint32_t moved;
};

struct Call {
    size_t offset;
    uint32_t len;
    uint32_t timeoutMs;
    uint64_t startMs = 0;  // on the read's own clock
    uint64_t endMs = 0;
};

// Plan and record of one run. base must point at the buffer before the first call, because offsets
// are measured from it. Only begun may be read from another thread while transfers run; the
// vectors have no lock.
struct Script {
    std::vector<Step> steps;
    const uint8_t *base = nullptr;
    std::vector<Call> calls;
    std::vector<uint8_t> received;  // what reached the device, in order
    bool sleepOnTimeout = false;    // a time-out takes as long as a real one
    bool fromDevice = false;        // an IN transfer: the device fills the buffer
    std::atomic<size_t> begun{0};   // calls begun, for a test on another thread to wait on
};

// The nth call plays the nth step. Once the steps are used up, each further call times out with
// nothing moved, so an empty script acts as a silent device.
int ScriptedTransfer(void *ctx, uint8_t *data, uint32_t len, uint32_t *transferred, uint32_t timeoutMs) {
    Script *s = static_cast<Script *>(ctx);
    s->calls.push_back({static_cast<size_t>(data - s->base), len, timeoutMs, UlkaLinux_MonotonicMs()});
    // Raised before any sleep, so a waiting thread sees the call while it is still in progress.
    ++s->begun;
    // The call is already recorded, so its step is at size minus one: the third call finds a size
    // of 3 and plays steps[2].
    Step step = s->calls.size() <= s->steps.size() ? s->steps[s->calls.size() - 1] : Step{LIBUSB_ERROR_TIMEOUT, 0};
    if (step.rc == LIBUSB_ERROR_TIMEOUT && s->sleepOnTimeout) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    }
    // Never moves more than was asked for: a step of 100 bytes against a request for 60 moves 60.
    uint32_t moved = step.moved < len ? step.moved : len;
    if (s->fromDevice) {
        for (uint32_t i = 0; i < moved; ++i) {
            data[i] = static_cast<uint8_t>(0xC0 + i);
        }
    } else {
        s->received.insert(s->received.end(), data, data + moved);
    }
    *transferred = moved;
    // Completes the record made at the start of this call.
    s->calls.back().endMs = UlkaLinux_MonotonicMs();
    return step.rc;
}

std::vector<uint8_t> Frame(size_t n) {
    std::vector<uint8_t> f(n);
    for (size_t i = 0; i < n; ++i) {
        f[i] = static_cast<uint8_t>(i);
    }
    return f;
}

// The console callback has no context argument, so the lines it gets are collected in a global.
std::vector<std::string> g_lines;
E_UlkaStat Capture(const uint8_t *data, uint16_t len) {
    g_lines.emplace_back(reinterpret_cast<const char *>(data), len);
    return ULKA_STAT_OK;
}

}  // namespace

TEST(UsbBulkLinux, OpenWithoutTheDeviceFailsAndLeavesTheObjectClosed) {
    struct Case {
        uint16_t pid, vid, iface, epIn, epOut;
    };
    for (const Case &c : {Case{0x001F, 0x2CA3, 3, 0x84, 0x03}, Case{0x0000, 0x0000, 0, 0x81, 0x01},
                          Case{0xFFFF, 0xFFFF, 7, 0x88, 0x08}}) {
        T_HalObj obj{};
        EXPECT_EQ(UlkaLinux_USBBulkInit(c.pid, c.vid, c.iface, c.epIn, c.epOut, &obj), ULKA_STAT_ERR);
        EXPECT_EQ(obj.bulkObject.handle, nullptr);
    }
    // A missing object is a parameter error, kept apart from the plain error for a device that was
    // not found.
    EXPECT_EQ(UlkaLinux_USBBulkInit(0x001F, 0x2CA3, 3, 0x84, 0x03, nullptr), ULKA_STAT_ERR_PARAM);
}

TEST(UsbBulkLinux, FailedOpenIsLoggedByThePlatformWrapper) {
    // Comes before the logger and the UlkaHal call, which work through the registered tables.
    ASSERT_TRUE(ulka_test::registerLinuxTables(ulka_test::kOsal | ulka_test::kUsbBulk));
    const T_UlkaLoggerConsole console{ULKA_LOGGER_CONSOLE_LOG_LEVEL_ERROR, Capture};
    ASSERT_EQ(UlkaLogger_AddConsole(&console), ULKA_STAT_OK);

    T_HalObj obj{};
    EXPECT_EQ(UlkaHal_USBBulkInit(0x001F, 0x2CA3, 3, 0x84, 0x03, &obj), ULKA_STAT_ERR);
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string tail = "USBBulk init error, stat:255\r\n";
    ASSERT_GE(g_lines[0].size(), tail.size());
    // Only the fixed parts of the line are compared, its end here and the module, level and
    // function below. What follows the colon after the function name is left open.
    EXPECT_EQ(g_lines[0].substr(g_lines[0].size() - tail.size()), tail);
    EXPECT_NE(g_lines[0].find("[module_platform]-[Error]-[UlkaHal_USBBulkInit:"), std::string::npos);
}

TEST(UsbBulkLinux, OperationsWithoutAnOpenDeviceFail) {
    // A zeroed object counts as closed here because its handle is null, unlike the serial port
    // with its -1.
    T_HalObj closed{};
    uint8_t buf[64];
    uint32_t len = sizeof buf;
    for (const T_HalObj *o : {static_cast<const T_HalObj *>(nullptr), static_cast<const T_HalObj *>(&closed)}) {
        EXPECT_EQ(UlkaLinux_USBBulkSendData(o, buf, sizeof buf), ULKA_STAT_ERR);
        EXPECT_EQ(UlkaLinux_USBBulkReadData(o, buf, &len), ULKA_STAT_ERR);
    }
    EXPECT_EQ(UlkaLinux_USBBulkClose(nullptr), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaLinux_USBBulkClose(&closed), ULKA_STAT_ERR);
}

TEST(UsbBulkLinux, WriteContinuesFromWhatEachTryMoved) {
    struct Case {
        const char *name;
        std::vector<Step> steps;
        E_UlkaStat want;
        std::vector<Call> calls;  // offset, length, time-out
    };
    const uint32_t T = ULKA_LINUX_USB_WRITE_TIMEOUT_MS;
    // Three failed tries end the write, and a failed try counts even if it moved bytes. In the
    // case of three partial failures 10, 20 and 30 bytes go out, the offsets run 0, 10, 30, and
    // the last 40 bytes are never tried although a fourth step is ready. A short success just
    // continues with the rest.
    const Case cases[] = {
        {"whole at once", {{0, 100}}, ULKA_STAT_OK, {{0, 100, T}}},
        {"part then rest", {{LIBUSB_ERROR_TIMEOUT, 40}, {0, 60}}, ULKA_STAT_OK, {{0, 100, T}, {40, 60, T}}},
        {"two failures then all",
         {{LIBUSB_ERROR_TIMEOUT, 0}, {LIBUSB_ERROR_PIPE, 0}, {0, 100}},
         ULKA_STAT_OK,
         {{0, 100, T}, {0, 100, T}, {0, 100, T}}},
        {"three failures",
         {{LIBUSB_ERROR_TIMEOUT, 0}, {LIBUSB_ERROR_TIMEOUT, 0}, {LIBUSB_ERROR_IO, 0}, {0, 100}},
         ULKA_STAT_ERR,
         {{0, 100, T}, {0, 100, T}, {0, 100, T}}},
        {"three partial failures",
         {{LIBUSB_ERROR_TIMEOUT, 10}, {LIBUSB_ERROR_TIMEOUT, 20}, {LIBUSB_ERROR_TIMEOUT, 30}, {0, 40}},
         ULKA_STAT_ERR,
         {{0, 100, T}, {10, 90, T}, {30, 70, T}}},
        {"short success then rest", {{0, 64}, {0, 36}}, ULKA_STAT_OK, {{0, 100, T}, {64, 36, T}}},
    };
    // The 100 bytes are all different, so a repeated or skipped one cannot go unnoticed.
    const std::vector<uint8_t> frame = Frame(100);
    for (const Case &c : cases) {
        Script s;
        s.steps = c.steps;
        s.base = frame.data();
        EXPECT_EQ(UlkaLinux_BulkWriteAll(ScriptedTransfer, &s, frame.data(), 100), c.want) << c.name;
        ASSERT_EQ(s.calls.size(), c.calls.size()) << c.name;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(s.calls[i].offset, c.calls[i].offset) << c.name << " call " << i;
            EXPECT_EQ(s.calls[i].len, c.calls[i].len) << c.name << " call " << i;
            EXPECT_EQ(s.calls[i].timeoutMs, c.calls[i].timeoutMs) << c.name << " call " << i;
        }
        // Never a byte twice: the device sees a prefix of the frame, all of it on success.
        ASSERT_LE(s.received.size(), frame.size()) << c.name;
        EXPECT_TRUE(std::equal(s.received.begin(), s.received.end(), frame.begin())) << c.name;
        if (c.want == ULKA_STAT_OK) {
            EXPECT_EQ(s.received.size(), frame.size()) << c.name;
        }
    }
}

TEST(UsbBulkLinux, ReadDeliversWhatArrived) {
    struct Case {
        const char *name;
        std::vector<Step> steps;
        E_UlkaStat want;
        uint32_t wantLen;
        size_t wantCalls;
    };
    // A time-out with no data only ends a slice and the read goes on, so two quiet slices and then
    // 5 bytes make three calls. A time-out that did bring bytes delivers them at once. A transfer
    // that completes with 0 bytes is an error, as is any other failure, and neither is tried
    // again.
    const Case cases[] = {
        {"data", {{0, 10}}, ULKA_STAT_OK, 10, 1},
        {"empty completion", {{0, 0}}, ULKA_STAT_ERR, 0, 1},
        {"quiet then data", {{LIBUSB_ERROR_TIMEOUT, 0}, {LIBUSB_ERROR_TIMEOUT, 0}, {0, 5}}, ULKA_STAT_OK, 5, 3},
        {"part within a slice", {{LIBUSB_ERROR_TIMEOUT, 7}}, ULKA_STAT_OK, 7, 1},
        {"device error", {{LIBUSB_ERROR_PIPE, 0}}, ULKA_STAT_ERR, 0, 1},
        {"device gone", {{LIBUSB_ERROR_NO_DEVICE, 0}}, ULKA_STAT_ERR, 0, 1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> buf(512, 0);
        Script s;
        s.steps = c.steps;
        s.base = buf.data();
        s.fromDevice = true;
        uint32_t len = static_cast<uint32_t>(buf.size());
        EXPECT_EQ(UlkaLinux_BulkRead(ScriptedTransfer, &s, buf.data(), &len, ULKA_LINUX_USB_READ_TIMEOUT_MS), c.want)
            << c.name;
        EXPECT_EQ(len, c.wantLen) << c.name;
        for (uint32_t i = 0; i < len; ++i) {
            EXPECT_EQ(buf[i], static_cast<uint8_t>(0xC0 + i)) << c.name;
        }
        ASSERT_EQ(s.calls.size(), c.wantCalls) << c.name;
        for (const Call &call : s.calls) {
            // Each call starts at the front of the buffer with its full length, because the first
            // bytes to arrive end the read.
            EXPECT_EQ(call.offset, 0u) << c.name;
            EXPECT_EQ(call.len, 512u) << c.name;
            EXPECT_EQ(call.timeoutMs, ULKA_LINUX_USB_READ_SLICE_MS) << c.name;
        }
    }
}

TEST(UsbBulkLinux, ReadThatRunsOutOfTimeReportsATimeout) {
    std::vector<uint8_t> buf(64);
    Script s;
    s.base = buf.data();
    // The script is empty, so each call times out. Without the sleep they would return at once and
    // the read would spin until its time was up.
    s.sleepOnTimeout = true;
    uint32_t len = static_cast<uint32_t>(buf.size());
    const uint64_t t0 = UlkaLinux_MonotonicMs();
    EXPECT_EQ(UlkaLinux_BulkRead(ScriptedTransfer, &s, buf.data(), &len, 1200), ULKA_STAT_ERR_TIMEOUT);
    const uint64_t t1 = UlkaLinux_MonotonicMs();
    EXPECT_EQ(len, 0u);
    // On an idle machine: slices of 500, 500 and the 200 left. A late thread leaves less time
    // for the later slices, so each is checked against the deadline from where it started: the
    // deadline is set between t0 and the first call's start, a slice between the previous
    // call's end and its own start.
    ASSERT_GE(s.calls.size(), 1u);
    EXPECT_GE(t1 - t0, 1200u);
    for (size_t i = 0; i < s.calls.size(); ++i) {
        const Call &c = s.calls[i];
        // Signed, because a thread that wakes late can start a call past the deadline, where an
        // unsigned difference would wrap to a huge value. A call starting at t0 + 900 has at least
        // 300 ms left and must ask for no less.
        const int64_t leastLeft = static_cast<int64_t>(t0 + 1200) - static_cast<int64_t>(c.startMs);
        EXPECT_GT(c.timeoutMs, 0u) << i;
        EXPECT_GE(static_cast<int64_t>(c.timeoutMs), std::min<int64_t>(500, leastLeft)) << i;
        if (i == 0) {
            EXPECT_LE(c.timeoutMs, 500u);
        } else {
            // If the first call starts at t0 + 2 and the previous one ended at t0 + 1002, at most
            // 200 ms are left for this slice.
            const int64_t mostLeft =
                static_cast<int64_t>(s.calls[0].startMs + 1200) - static_cast<int64_t>(s.calls[i - 1].endMs);
            EXPECT_LE(static_cast<int64_t>(c.timeoutMs), std::min<int64_t>(500, mostLeft)) << i;
        }
    }
}

TEST(UsbBulkLinux, ReadOnATaskBeingDestroyedEndsWithinASlice) {
    // Shared with the task, so result and the recorded calls are looked at only after the task has
    // been destroyed.
    struct Reader {
        std::vector<uint8_t> buf = std::vector<uint8_t>(64);
        Script script;
        E_UlkaStat result = ULKA_STAT_OK;
    } reader;
    reader.script.base = reader.buf.data();
    reader.script.sleepOnTimeout = true;

    T_UlkaTaskHandle task = nullptr;
    ASSERT_EQ(UlkaLinux_TaskCreate(
                  &task,
                  [](void *arg) -> void * {
                      // The function captures nothing and gets its state through the task
                      // argument.
                      Reader *r = static_cast<Reader *>(arg);
                      uint32_t len = static_cast<uint32_t>(r->buf.size());
                      r->result = UlkaLinux_BulkRead(ScriptedTransfer, &r->script, r->buf.data(), &len,
                                                     ULKA_LINUX_USB_READ_TIMEOUT_MS);
                      return nullptr;
                  },
                  1024, &reader),
              ULKA_STAT_OK);
    // Destroyed in its second slice: the read went on after the first one ran out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reader.script.begun < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The read would last for weeks; the destruction succeeds only because it noticed the stop.
    ASSERT_EQ(UlkaLinux_TaskDestroy(task), ULKA_STAT_OK);
    // A stop is reported with the same status as running out of time.
    EXPECT_EQ(reader.result, ULKA_STAT_ERR_TIMEOUT);
    EXPECT_GE(reader.script.calls.size(), 2u);
}
