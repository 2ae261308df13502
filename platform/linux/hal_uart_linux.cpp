#include "platform/linux/internal/hal_uart_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/internal/osal_linux.h"

namespace {

struct BaudRow {
    int32_t rate;
    speed_t speed;
};

const BaudRow s_baudRates[] = {
    {4800, B4800},       {9600, B9600},     {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200}, {230400, B230400},   {460800, B460800},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {3000000, B3000000},
};

// Monotonic time of the last read-failure report, plus one so that 0 means never.
std::atomic<uint64_t> s_lastReadErrorReport{0};

bool LookUpSpeed(int32_t rate, speed_t *speed) {
    for (const BaudRow &row : s_baudRates) {
        if (row.rate == rate) {
            *speed = row.speed;
            return true;
        }
    }
    return false;
}

// The start-up runs on one thread and reports right after the failed init.
thread_local std::string t_initFailure;

void NoteFailure(const char *port, const std::string &what) {
    t_initFailure = "Serial device " + std::string(port) + what;
}

void NoteErrno(const char *port, const char *step, int err) {
    NoteFailure(port, std::string(": ") + step + ": " + std::strerror(err));
}

std::string SupportedRates() {
    std::string list;
    for (const BaudRow &row : s_baudRates) {
        list += (list.empty() ? "" : ", ") + std::to_string(row.rate);
    }
    return list;
}

// Unix98 pseudo-terminal slaves. Their exclusive mode outlives the program that set it for as
// long as the other end stays open (a crashed program would lock the simulated aircraft's line
// until it restarts), so there the lock alone guards the port.
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    const unsigned int m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

E_UlkaStat FailInit(T_HalObj *obj) {
    // Only reached once this descriptor holds the port, so the exclusive mode is its own.
    ioctl(obj->uartObject.fd, TIOCNXCL);
    close(obj->uartObject.fd);
    // A stale number would later be closed again, by then perhaps someone else's descriptor.
    obj->uartObject.fd = -1;
    return ULKA_STAT_ERR;
}

bool ShouldReportReadError() {
    uint64_t now = UlkaLinux_MonotonicMs() + 1;
    uint64_t last = s_lastReadErrorReport.load(std::memory_order_relaxed);
    if (last != 0 && now - last < ULKA_LINUX_UART_READ_ERROR_REPORT_MS) {
        return false;
    }
    return s_lastReadErrorReport.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace

E_UlkaStat UlkaLinux_UartInit(const char *port, const int32_t baudRate, T_HalObj *obj) {
    if (port == nullptr || obj == nullptr) {
        return ULKA_STAT_ERR_PARAM;
    }
    // Non-blocking for good: the open cannot hang on a port waiting for carrier, a read never
    // waits (VMIN/VTIME 0 as well), and a write waits only as long as its deadline allows, so
    // a peer that stops draining the line cannot hold a sender for ever.
    t_initFailure.clear();
    obj->uartObject.fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
    obj->uartObject.baudRate = baudRate;
    if (obj->uartObject.fd == -1) {
        const int err = errno;
        if (err == EBUSY) {
            NoteFailure(port, " is in use by another program (" + std::string(std::strerror(err)) + ")");
        } else {
            NoteErrno(port, "cannot open", err);
        }
        return ULKA_STAT_ERR;
    }
    int fd = obj->uartObject.fd;

    // The lock comes before any setting, so a second opener changes nothing on the holder's line.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        obj->uartObject.fd = -1;
        if (err == EWOULDBLOCK) {
            NoteFailure(port, " is in use by another program (it holds the port's lock)");
        } else {
            NoteErrno(port, "cannot lock", err);
        }
        return ULKA_STAT_ERR;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        NoteErrno(port, "not a serial port", errno);
        return FailInit(obj);
    }
    if (!IsPseudoTerminal(fd) && ioctl(fd, TIOCEXCL) != 0) {
        NoteErrno(port, "cannot take the port exclusively", errno);
        return FailInit(obj);
    }
    speed_t speed = B0;
    if (!LookUpSpeed(baudRate, &speed)) {
        NoteFailure(port, ": baud rate " + std::to_string(baudRate) + " is not supported; supported rates: " +
                              SupportedRates());
        return FailInit(obj);
    }
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
        NoteErrno(port, "cannot set the baud rate", errno);
        return FailInit(obj);
    }

    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8;
    tio.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | ICRNL | IXON);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE);
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 0;

    if (tcflush(fd, TCIFLUSH) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
        NoteErrno(port, "cannot apply the port settings", errno);
        return FailInit(obj);
    }
    return ULKA_STAT_OK;
}

const char *UlkaLinux_UartInitFailure(void) { return t_initFailure.c_str(); }

E_UlkaStat UlkaLinux_UartSendData(const T_HalObj *obj, const uint8_t *buf, uint32_t bufLen) {
    if (obj == nullptr || obj->uartObject.fd == -1 || (buf == nullptr && bufLen != 0)) {
        return ULKA_STAT_ERR;
    }
    const int fd = obj->uartObject.fd;
    const uint64_t deadline = UlkaLinux_MonotonicMs() + UlkaLinux_UartWriteTimeoutMs(obj->uartObject.baudRate, bufLen);
    uint32_t done = 0;
    while (done < bufLen) {
        ssize_t n = write(fd, buf + done, bufLen - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return ULKA_STAT_ERR;
        }
        const uint64_t now = UlkaLinux_MonotonicMs();
        if (now >= deadline) {
            return ULKA_STAT_ERR;
        }
        pollfd p{fd, POLLOUT, 0};
        int ready = poll(&p, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno != EINTR) {
            return ULKA_STAT_ERR;
        }
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return ULKA_STAT_ERR;
        }
    }
    return ULKA_STAT_OK;
}

uint32_t UlkaLinux_UartWriteTimeoutMs(int32_t baudRate, uint32_t bufLen) {
    // Twice the time the bytes take on the line (ten bits each), plus a margin.
    const uint64_t rate = baudRate > 0 ? static_cast<uint64_t>(baudRate) : 115200u;
    const uint64_t lineMs = (static_cast<uint64_t>(bufLen) * 10u * 1000u + rate - 1) / rate;
    const uint64_t ms = ULKA_LINUX_UART_WRITE_MARGIN_MS + 2 * lineMs;
    return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

E_UlkaStat UlkaLinux_UartReadData(const T_HalObj *obj, uint8_t *buf, uint32_t *len) {
    if (obj == nullptr || obj->uartObject.fd == -1 || buf == nullptr || len == nullptr) {
        return ULKA_STAT_ERR;
    }
    ssize_t n = read(obj->uartObject.fd, buf, ULKA_UART_READ_BUF_SIZE);
    if (n >= 0) {
        *len = static_cast<uint32_t>(n);
        return ULKA_STAT_OK;
    }
    int err = errno;
    *len = 0;
    // The root task keeps polling a failing port: report it, but not on every pass.
    if (err != EINTR && ShouldReportReadError()) {
        std::printf("errno = %d\n", err);
        std::fflush(stdout);
        errno = err;
        std::perror("UlkaLinux_UartReadData");
    }
    return ULKA_STAT_OK;
}

E_UlkaStat UlkaLinux_UartClose(T_HalObj *obj) {
    if (obj == nullptr || obj->uartObject.fd == -1) {
        return ULKA_STAT_ERR;
    }
    // The exclusive mode stays with the device, not the descriptor; the lock goes with the close.
    ioctl(obj->uartObject.fd, TIOCNXCL);
    close(obj->uartObject.fd);
    obj->uartObject.fd = -1;
    return ULKA_STAT_OK;
}
