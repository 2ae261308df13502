/*
 * Provides the link tests with a host platform registered once per process, a locked copy of the
 * logger's lines, pseudo-terminal pairs and a polling wait. The log is shared by the whole
 * process, so a test that counts lines exactly has to clear it first. In a Pty the code under test
 * opens the slave path while Write and Read act as the device on the master side.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "link/platform_tables.h"
#include "link/link_env.h"
#include "platform/linux/internal/hal_uart_linux.h"
#include "platform/linux/internal/hal_usb_bulk_linux.h"
#include "platform/linux/internal/osal_linux.h"
#include "platform/linux/linux_platform.h"

namespace ulka_test {
namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;

E_UlkaStat KeepLine(const uint8_t *data, uint16_t len) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(reinterpret_cast<const char *>(data), len);
    return ULKA_STAT_OK;
}

}  // namespace

void RegisterHostTables() {
    // Static because the tables receive its address, which has to stay valid after this function
    // returns.
    static const T_UlkaLoggerConsole console = {ULKA_LOGGER_CONSOLE_LOG_LEVEL_DEBUG, KeepLine};
    static bool done = false;
    // Later calls change nothing, so they do not put back a table that a test has replaced since.
    if (done) return;
    done = true;
    T_UlkaLinuxTables tables = UlkaLinux_Tables();
    tables.console = &console;
    if (!UlkaLinux_RegisterTables(&tables, nullptr)) {
        throw std::runtime_error("host tables refused");
    }
}

std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log;
}

void ClearLog() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
}

int CountLog(const std::string &needle) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    int n = 0;
    for (const std::string &line : g_log) {
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

Pty::Pty() {
    masterFd = posix_openpt(O_RDWR | O_NOCTTY);
    if (masterFd < 0 || grantpt(masterFd) != 0 || unlockpt(masterFd) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    if (ptsname_r(masterFd, name, sizeof(name)) != 0) {
        throw std::runtime_error("no pseudo-terminal name");
    }
    slavePath = name;
    termios tio;
    tcgetattr(masterFd, &tio);
    // Raw mode switches off echo, line buffering and newline translation, which would otherwise
    // alter binary frames.
    cfmakeraw(&tio);
    tcsetattr(masterFd, TCSANOW, &tio);
}

Pty::~Pty() {
    if (masterFd >= 0) close(masterFd);
}

void Pty::Write(const std::vector<uint8_t> &bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the data, so the loop goes on from the first byte not yet
        // accepted.
        ssize_t n = write(masterFd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw std::runtime_error("pty write failed");
        }
        done += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> Pty::Read(int waitMs) const {
    std::vector<uint8_t> got;
    // One deadline covers the whole call. Data does not end the wait: chunks are gathered until
    // the time is up or the read fails, for example once the slave side has closed.
    int64_t end = NowMs() + waitMs;
    for (;;) {
        int64_t left = end - NowMs();
        if (left < 0) break;
        pollfd p = {masterFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        uint8_t buf[4096];
        ssize_t n = read(masterFd, buf, sizeof(buf));
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

bool WaitFor(const std::function<bool()> &pred, int waitMs) {
    int64_t end = NowMs() + waitMs;
    while (!pred()) {
        // One last look after the deadline, in case the condition came true during the sleep.
        if (NowMs() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace ulka_test
