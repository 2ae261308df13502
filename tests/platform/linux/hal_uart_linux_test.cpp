/*
 * Runs the serial port functions against a pseudo-terminal: a test opens the slave side through
 * UlkaLinux_UartInit and plays the far end by reading or writing pty.master. Two write tests put a
 * pipe's descriptor straight into a T_HalObj instead, because a pipe has a known capacity that can
 * be filled exactly. The fixture owns the pair and one port object, and after each test it closes
 * that port if it is still open. Ports opened into a test's own objects have to be closed there,
 * since an open port holds a lock that makes the next open fail.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/internal/hal_uart_linux.h"
#include "platform/linux/pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

// What reaches the far end: up to the expected count, or until the line stays quiet for 2 s.
std::vector<uint8_t> DrainMaster(int master, size_t expected) {
    // Each round gives poll a new 2000 ms, so the quiet time counts from the last chunk. The
    // result may be short after a time-out, or long if the far end got surplus bytes; callers
    // compare the whole vector to catch both.
    std::vector<uint8_t> got;
    while (got.size() < expected) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
            break;
        }
        uint8_t buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// Includes the values a terminal line would act on when not raw, such as 0x03, 0x0D, 0x11 and
// 0x13, so any processing left switched on changes or swallows a byte.
std::vector<uint8_t> EveryByteValue() {
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}

class UartLinux : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        // 0 is a valid descriptor number, so -1 marks the port as not open. TearDown relies on it
        // after tests that never open obj.
        obj.uartObject.fd = -1;
    }
    void TearDown() override {
        // Runs while pty still exists, and also after a failed ASSERT has ended the test body
        // early.
        if (obj.uartObject.fd != -1) {
            UlkaLinux_UartClose(&obj);
        }
    }
    void Open(int32_t baud = 921600) { ASSERT_EQ(UlkaLinux_UartInit(pty.slavePath.c_str(), baud, &obj), ULKA_STAT_OK); }

    PtyPair pty;
    T_HalObj obj{};
};

}  // namespace

TEST_F(UartLinux, OpensAtEveryListedBaudRate) {
    struct Case {
        int32_t rate;
        speed_t speed;
    };
    // The B constants are codes, not the rates themselves, so each number is paired with its
    // constant by hand.
    const Case cases[] = {
        {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
        {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {3000000, B3000000},
    };
    for (const Case &c : cases) {
        T_HalObj port{};
        ASSERT_EQ(UlkaLinux_UartInit(pty.slavePath.c_str(), c.rate, &port), ULKA_STAT_OK) << c.rate;
        termios tio{};
        // Asks the line itself for its speed, so the check does not depend on what the port object
        // recorded.
        ASSERT_EQ(tcgetattr(port.uartObject.fd, &tio), 0);
        EXPECT_EQ(cfgetispeed(&tio), c.speed) << c.rate;
        EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.rate;
        // Without this close the next pass would find the port still locked and fail to open it.
        EXPECT_EQ(UlkaLinux_UartClose(&port), ULKA_STAT_OK);
    }
}

TEST_F(UartLinux, RefusesUnlistedRatesAndLeavesNoDescriptorOpen) {
    const int before = OpenDescriptorCount();
    // 50, 600, 1500000, 2000000 and 4000000 have termios constants of their own, so a refusal
    // shows that the port's list decides. 115201 is one off a listed rate and shows that nothing
    // is rounded to the nearest.
    for (int32_t rate : {600, 0, -1, 50, 115201, 1500000, 2000000, 4000000}) {
        T_HalObj port{};
        EXPECT_EQ(UlkaLinux_UartInit(pty.slavePath.c_str(), rate, &port), ULKA_STAT_ERR) << rate;
        EXPECT_EQ(port.uartObject.fd, -1) << rate;
        EXPECT_EQ(OpenDescriptorCount(), before) << rate;
    }
}

TEST_F(UartLinux, NullPathIsAParameterError) {
    EXPECT_EQ(UlkaLinux_UartInit(nullptr, 115200, &obj), ULKA_STAT_ERR_PARAM);
}

TEST_F(UartLinux, PathsThatAreNoSerialPortFail) {
    const int before = OpenDescriptorCount();
    // The first path does not exist. /dev/null does open and is turned down only afterwards, as no
    // terminal, so the descriptor count shows whether it was closed again on that way out.
    for (const char *path : {"/nonexistent/ttyULKA", "/dev/null", "/proc/self/status"}) {
        T_HalObj port{};
        EXPECT_EQ(UlkaLinux_UartInit(path, 115200, &port), ULKA_STAT_ERR) << path;
        EXPECT_EQ(port.uartObject.fd, -1) << path;
        EXPECT_EQ(OpenDescriptorCount(), before) << path;
    }
}

TEST_F(UartLinux, PortIsRawEightNoneOneAndNeverBlocks) {
    // Flags outside the raw set keep the value the port had.
    int pre = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(pre, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(pre, &before), 0);
    // Switches on flags that the open has to clear, such as ICANON, ECHO and ICRNL, so that
    // finding them off later is not just the line's default. IXANY and ECHOK are set too, as flags
    // the open has to leave alone.
    before.c_iflag |= IXANY | IXON | ICRNL;
    before.c_cflag |= CRTSCTS | PARENB | CSTOPB;
    before.c_lflag |= ECHOK | ICANON | ECHO;
    ASSERT_EQ(tcsetattr(pre, TCSANOW, &before), 0);
    // The settings belong to the line and not to this descriptor. They outlast the close because
    // the master side stays open.
    close(pre);

    Open(115200);
    termios tio{};
    ASSERT_EQ(tcgetattr(obj.uartObject.fd, &tio), 0);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (CRTSCTS | PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_iflag & (BRKINT | INPCK | ISTRIP | ICRNL | IXON), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u);
    // With both at 0 a read returns at once with whatever is there, even nothing.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_NE(tio.c_iflag & IXANY, 0u);
    EXPECT_NE(tio.c_lflag & ECHOK, 0u);
    // Opened without waiting for carrier and left so: writes wait by poll, with a deadline.
    EXPECT_NE(fcntl(obj.uartObject.fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(UartLinux, EveryByteValuePassesUnchangedBothWays) {
    Open();
    const std::vector<uint8_t> bytes = EveryByteValue();

    // Nothing reads the master until the call has returned, so the line itself has to hold all 256
    // bytes.
    ASSERT_EQ(UlkaLinux_UartSendData(&obj, bytes.data(), static_cast<uint32_t>(bytes.size())), ULKA_STAT_OK);
    EXPECT_EQ(DrainMaster(pty.master, bytes.size()), bytes);

    ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<uint8_t> got;
    // Bytes may arrive in pieces and a little late. The deadline turns a lost byte into a failed
    // comparison instead of an endless loop.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < bytes.size() && Clock::now() < deadline) {
        uint8_t buf[ULKA_UART_READ_BUF_SIZE];
        uint32_t len = sizeof buf;
        ASSERT_EQ(UlkaLinux_UartReadData(&obj, buf, &len), ULKA_STAT_OK);
        got.insert(got.end(), buf, buf + len);
        // An empty read is also ULKA_STAT_OK, so only the length tells whether anything came.
        if (len == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(got, bytes);
}

TEST_F(UartLinux, ReadWithNothingPendingIsEmptyAndImmediate) {
    Open();
    uint8_t buf[ULKA_UART_READ_BUF_SIZE];
    // A value the read has to overwrite: a length left untouched would show up as 77.
    uint32_t len = 77;
    const auto start = Clock::now();
    EXPECT_EQ(UlkaLinux_UartReadData(&obj, buf, &len), ULKA_STAT_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(UartLinux, ReadHandsOverAtMostOneBufferPerCall) {
    Open();
    std::vector<uint8_t> sent(3000);
    for (size_t i = 0; i < sent.size(); ++i) {
        // Neighbours differ by 7 and the pattern wraps at 256: index 37 gives 259, stored as 3. A
        // lost, doubled or swapped byte therefore breaks the comparison.
        sent[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(write(pty.master, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));

    // The length field on entry does not limit the read; the buffer's size does.
    std::vector<uint8_t> buf(ULKA_UART_READ_BUF_SIZE + 64, 0xEE);
    std::vector<uint8_t> got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < sent.size() && Clock::now() < deadline) {
        uint32_t len = 1;
        ASSERT_EQ(UlkaLinux_UartReadData(&obj, buf.data(), &len), ULKA_STAT_OK);
        ASSERT_LE(len, static_cast<uint32_t>(ULKA_UART_READ_BUF_SIZE));
        got.insert(got.end(), buf.begin(), buf.begin() + len);
        if (len == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_EQ(got, sent);
    // One check after the loop is enough. Nothing restores the 64 guard bytes between calls, so a
    // mark left by an earlier read would still be here.
    for (size_t i = ULKA_UART_READ_BUF_SIZE; i < buf.size(); ++i) {
        ASSERT_EQ(buf[i], 0xEE) << "written past the buffer at " << i;
    }
}

TEST_F(UartLinux, OpeningDiscardsInputThatArrivedBefore) {
    // Keeps the slave side open from before the bytes arrive until Open has its own descriptor, so
    // the line is never without an opener in between and the discard is the work of the open
    // itself.
    int early = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(early, 0);
    ASSERT_EQ(write(pty.master, "stale", 5), 5);
    // Gives the bytes time to cross to the slave's input queue. If they came in only after the
    // open had flushed it, they would count as new input.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Open();
    close(early);
    uint8_t buf[ULKA_UART_READ_BUF_SIZE];
    uint32_t len = 0;
    EXPECT_EQ(UlkaLinux_UartReadData(&obj, buf, &len), ULKA_STAT_OK);
    EXPECT_EQ(len, 0u);
}

TEST_F(UartLinux, WriteTheDeviceTakesOnlyInPartFails) {
    // A pipe of one page stands for a device that accepts only part of the buffer.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The kernel rounds the size up to whole pages, so the real capacity is read back instead of
    // taken as 4096.
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    // The send waits by poll. On a blocking descriptor write itself would hang on the full pipe
    // and the deadline would never be reached.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    T_HalObj pipeObj{};
    pipeObj.uartObject.fd = fds[1];

    std::vector<uint8_t> frame(static_cast<size_t>(capacity) + 100, 0x5A);
    const auto start = Clock::now();
    EXPECT_EQ(UlkaLinux_UartSendData(&pipeObj, frame.data(), static_cast<uint32_t>(frame.size())), ULKA_STAT_ERR);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Rate 0 matches pipeObj, whose baudRate was never set. With a capacity of 4096 the frame has
    // 4196 bytes.
    const uint32_t bound = UlkaLinux_UartWriteTimeoutMs(0, static_cast<uint32_t>(frame.size()));
    // The lower bound proves that the send kept waiting for room instead of giving up at the first
    // short write. The 5 ms allow for the duration being cut to whole milliseconds.
    EXPECT_GE(took, bound - 5);
    EXPECT_LT(took, 2 * bound + 1000);  // room for a busy machine

    // What the device took before the deadline, and nothing past it.
    int pending = 0;
    // FIONREAD gives the number of unread bytes in the pipe. Exactly the capacity means that the
    // pipe was filled and the last 100 bytes stayed behind.
    ASSERT_EQ(ioctl(fds[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, capacity);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(UartLinux, WriteIsContinuedWhileTheLineDrainsSlowly) {
    // A pipe of one page, read a little at a time: the write goes on where it stopped.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    T_HalObj pipeObj{};
    pipeObj.uartObject.fd = fds[1];
    pipeObj.uartObject.baudRate = 4800;  // a deadline long enough for the slow reader

    // More than twice the capacity, so the frame cannot pass in fewer than three portions: with
    // 4096 these would be 4096, 4096 and 123 bytes. The send has to resume at the right offset at
    // least twice.
    std::vector<uint8_t> frame(static_cast<size_t>(capacity) * 2 + 123);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        while (got.size() < frame.size()) {
            // Sleeping before each read lets the pipe fill up. At 1024 bytes per 20 ms, 8315 bytes
            // take nine reads, or about 180 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            uint8_t buf[1024];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(UlkaLinux_UartSendData(&pipeObj, frame.data(), static_cast<uint32_t>(frame.size())), ULKA_STAT_OK);
    // The send is done once the last byte is in the pipe, while the reader may still be emptying
    // it. Only after the join is got complete and free to be read by this thread.
    reader.join();
    EXPECT_EQ(got, frame);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(UartLinux, WriteToALineNobodyReadsFailsWithinItsDeadline) {
    Open(921600);
    // Fill the line from a descriptor of the test's own; the master side is never read.
    int filler = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // The lock held by obj does not keep a plain open out. O_NONBLOCK makes a write to the full
    // line return instead of hanging.
    ASSERT_GE(filler, 0);
    // The line moves bytes on to the master side behind the writer's back: full means that it
    // still takes nothing a while later.
    std::vector<uint8_t> junk(4096, 0);
    // Counts refusals in a row, and any accepted byte starts the count again. Three refusals with
    // 30 ms after each mean that the line took nothing for at least 60 ms.
    for (int settled = 0; settled < 3;) {
        if (write(filler, junk.data(), junk.size()) > 0) {
            settled = 0;
            continue;
        }
        ++settled;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const std::vector<uint8_t> frame(100, 0xA5);
    const auto start = Clock::now();
    EXPECT_EQ(UlkaLinux_UartSendData(&obj, frame.data(), static_cast<uint32_t>(frame.size())), ULKA_STAT_ERR);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Hardly more than the fixed margin, since 100 bytes need only about 1.1 ms at this rate.
    const uint32_t bound = UlkaLinux_UartWriteTimeoutMs(921600, 100);
    EXPECT_GE(took, bound - 5);
    EXPECT_LT(took, 2 * bound + 1000);  // room for a busy machine
    close(filler);
}

// The expected values fit ten bits per byte, with the line time rounded up to a whole millisecond
// and then doubled. 1024 bytes at 4800 take 2133.3 ms, which becomes 2134 and then 4268; at
// 115200, 88.9 becomes 89 and then 178. With no bytes to send the margin alone remains.
TEST(UartWriteDeadline, FollowsTheLineTimeOfTheBytes) {
    struct Case {
        int32_t rate;
        uint32_t len;
        uint32_t ms;
    } cases[] = {
        {115200, 1024, ULKA_LINUX_UART_WRITE_MARGIN_MS + 178},  // 88.9 ms on the line, rounded up
        {4800, 1024, ULKA_LINUX_UART_WRITE_MARGIN_MS + 4268},
        {921600, 0, ULKA_LINUX_UART_WRITE_MARGIN_MS},
        {0, 1024, ULKA_LINUX_UART_WRITE_MARGIN_MS + 178},  // unknown rate: taken as 115200
    };
    for (const Case &c : cases) {
        EXPECT_EQ(UlkaLinux_UartWriteTimeoutMs(c.rate, c.len), c.ms) << c.rate << " " << c.len;
    }
}

TEST_F(UartLinux, WriteToAHungUpLineFails) {
    Open();
    // Losing the master hangs up the slave side, and a write to it then fails with an error
    // instead of waiting for room.
    pty.CloseMaster();
    const uint8_t byte = 0xAA;
    EXPECT_EQ(UlkaLinux_UartSendData(&obj, &byte, 1), ULKA_STAT_ERR);
}

TEST_F(UartLinux, HungUpLineReadsEmptyWithoutComplaint) {
    Open();
    // A hung-up terminal reads as end of file, with 0 bytes and no error, so there is nothing to
    // report. The next test covers a read that really fails.
    pty.CloseMaster();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    uint8_t buf[ULKA_UART_READ_BUF_SIZE];
    uint32_t len = 9;
    EXPECT_EQ(UlkaLinux_UartReadData(&obj, buf, &len), ULKA_STAT_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(UartLinux, FailingReadIsAnEmptyReadReportedAtMostOncePerInterval) {
    // The master side of a line whose far end has gone reads with EIO.
    int slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // The slave must have been opened and closed once, because it is the departure of the far end
    // that makes the master's read fail.
    close(slave);
    T_HalObj failing{};
    // Borrowed from pty, which still owns it, so this object is not closed through
    // UlkaLinux_UartClose.
    failing.uartObject.fd = pty.master;
    uint8_t buf[ULKA_UART_READ_BUF_SIZE];

    // Each round makes fifty failing reads, all of them returning OK with length 0. A single
    // report in the captured text means that the other 49 were held back.
    auto readAndCapture = [&](std::string *out, std::string *err) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 50; ++i) {
            uint32_t len = 5;
            ASSERT_EQ(UlkaLinux_UartReadData(&failing, buf, &len), ULKA_STAT_OK);
            ASSERT_EQ(len, 0u);
        }
        *out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
    };

    std::string out, err;
    readAndCapture(&out, &err);
    // A report has two halves, the error number on stdout and the function name with the error
    // text on stderr. On Linux 5 is EIO.
    EXPECT_EQ(out, "errno = 5\n");
    EXPECT_EQ(err, "UlkaLinux_UartReadData: Input/output error\n");

    // Goes just past the report interval, so the first failing read of the second round is due to
    // be reported again.
    std::this_thread::sleep_for(std::chrono::milliseconds(ULKA_LINUX_UART_READ_ERROR_REPORT_MS + 50));
    readAndCapture(&out, &err);
    EXPECT_EQ(out, "errno = 5\n");
    EXPECT_EQ(err, "UlkaLinux_UartReadData: Input/output error\n");
}

TEST_F(UartLinux, OperationsOnAPortThatIsNotOpenFail) {
    T_HalObj closed{};
    closed.uartObject.fd = -1;
    uint8_t buf[ULKA_UART_READ_BUF_SIZE];
    uint32_t len = 0;
    // The casts give both entries the same type, which the braced list needs before the loop can
    // run over it.
    for (const T_HalObj *o : {static_cast<const T_HalObj *>(nullptr), static_cast<const T_HalObj *>(&closed)}) {
        EXPECT_EQ(UlkaLinux_UartSendData(o, buf, 1), ULKA_STAT_ERR);
        EXPECT_EQ(UlkaLinux_UartReadData(o, buf, &len), ULKA_STAT_ERR);
    }
    EXPECT_EQ(UlkaLinux_UartClose(nullptr), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaLinux_UartClose(&closed), ULKA_STAT_ERR);
}

TEST_F(UartLinux, SecondCloseLeavesAReusedDescriptorAlone) {
    Open();
    // Saved first because a successful close resets the field to -1.
    const int number = obj.uartObject.fd;
    ASSERT_EQ(UlkaLinux_UartClose(&obj), ULKA_STAT_OK);
    EXPECT_EQ(obj.uartObject.fd, -1);

    // The freed number goes to the next open file; closing the port again must not touch it.
    int other = open("/dev/null", O_RDONLY);
    // open returns the lowest free number, which is the one just given up by the port.
    ASSERT_EQ(other, number);
    EXPECT_EQ(UlkaLinux_UartClose(&obj), ULKA_STAT_ERR);
    // F_GETFD fails on a closed descriptor, so any other result shows that the second close left
    // this file open.
    EXPECT_NE(fcntl(other, F_GETFD), -1);
    close(other);
}

TEST_F(UartLinux, SecondOpenOfAHeldPortFailsAtOnceAndTheFirstKeepsWorking) {
    Open();
    const auto start = Clock::now();
    T_HalObj second{};
    EXPECT_EQ(UlkaLinux_UartInit(pty.slavePath.c_str(), 921600, &second), ULKA_STAT_ERR);
    // The held lock has to be refused outright and not waited for.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(second.uartObject.fd, -1);
    // Checked before the next open, because a successful one empties this text, as the end of the
    // test shows.
    EXPECT_EQ(std::string(UlkaLinux_UartInitFailure()),
              "Serial device " + pty.slavePath + " is in use by another program (it holds the port's lock)");

    // The holder's line still carries bytes both ways.
    const std::vector<uint8_t> out = {0xAA, 0x01, 0x02};
    ASSERT_EQ(UlkaLinux_UartSendData(&obj, out.data(), out.size()), ULKA_STAT_OK);
    EXPECT_EQ(DrainMaster(pty.master, out.size()), out);
    const uint8_t in[] = {0x55, 0x66};
    ASSERT_EQ(write(pty.master, in, sizeof in), 2);
    std::vector<uint8_t> got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (got.size() < sizeof in && Clock::now() < deadline) {
        uint8_t buf[ULKA_UART_READ_BUF_SIZE];
        uint32_t len = 0;
        ASSERT_EQ(UlkaLinux_UartReadData(&obj, buf, &len), ULKA_STAT_OK);
        got.insert(got.end(), buf, buf + len);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, std::vector<uint8_t>(in, in + sizeof in));

    // Closing releases the port for the next program.
    ASSERT_EQ(UlkaLinux_UartClose(&obj), ULKA_STAT_OK);
    T_HalObj third{};
    EXPECT_EQ(UlkaLinux_UartInit(pty.slavePath.c_str(), 921600, &third), ULKA_STAT_OK)
        << UlkaLinux_UartInitFailure();
    EXPECT_STREQ(UlkaLinux_UartInitFailure(), "");
    EXPECT_EQ(UlkaLinux_UartClose(&third), ULKA_STAT_OK);
}

TEST_F(UartLinux, FailedOpenNamesThePortAndTheCause) {
    struct Case {
        std::string path;
        int32_t rate;
        std::string failure;
    };
    // The same twelve rates, in the same order, as the table in OpensAtEveryListedBaudRate. A
    // newly supported rate belongs in both.
    const std::string rates =
        "4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600, 1000000, 1152000, 3000000";
    // The system's own error text ends the first two messages. The last two use the real slave
    // path, so only the rate can be the cause.
    const Case cases[] = {
        {"/nonexistent/ttyULKA", 115200,
         "Serial device /nonexistent/ttyULKA: cannot open: No such file or directory"},
        {"/dev/null", 115200, "Serial device /dev/null: not a serial port: Inappropriate ioctl for device"},
        {pty.slavePath, 600,
         "Serial device " + pty.slavePath + ": baud rate 600 is not supported; supported rates: " + rates},
        {pty.slavePath, -1,
         "Serial device " + pty.slavePath + ": baud rate -1 is not supported; supported rates: " + rates},
    };
    for (const Case &c : cases) {
        T_HalObj port{};
        EXPECT_EQ(UlkaLinux_UartInit(c.path.c_str(), c.rate, &port), ULKA_STAT_ERR) << c.path;
        EXPECT_EQ(std::string(UlkaLinux_UartInitFailure()), c.failure);
    }
    // A port refused for its rate is not left held.
    Open();
}
