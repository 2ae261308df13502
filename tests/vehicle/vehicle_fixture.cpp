#include "vehicle_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "link/platform_tables.h"
#include "platform/linux/hal_uart_linux.h"
#include "platform/linux/osal_linux.h"

namespace vehicle_test {

void registerLinuxTables() {
    static const bool done = [] {
        static const T_UlkaOsalHandler osal = {
            UlkaLinux_TaskCreate,      UlkaLinux_TaskDestroy,     UlkaLinux_TaskSleepMs,
            UlkaLinux_MutexCreate,     UlkaLinux_MutexDestroy,    UlkaLinux_MutexLock,
            UlkaLinux_MutexUnlock,     UlkaLinux_SemaphoreCreate, UlkaLinux_SemaphoreDestroy,
            UlkaLinux_SemaphoreWait,   UlkaLinux_SemaphoreTimedWait, UlkaLinux_SemaphorePost,
            UlkaLinux_GetTimeMs,       UlkaLinux_Malloc,          UlkaLinux_Free,
        };
        static const T_UlkaHalUartHandler uart = {
            UlkaLinux_UartInit, UlkaLinux_UartSendData, UlkaLinux_UartReadData, UlkaLinux_UartClose};
        bool ok = UlkaPlatform_RegOsalHandler(&osal) == ULKA_STAT_OK;
        ok = UlkaPlatform_RegHalUartHandler(&uart) == ULKA_STAT_OK && ok;
        if (!ok) std::abort();
        return ok;
    }();
    (void)done;
}

LiveStdout::LiveStdout() {
    std::fflush(stdout);
    char path[] = "/tmp/ulka-vehicle-stdout-XXXXXX";
    fileFd_ = mkstemp(path);
    if (fileFd_ < 0) std::abort();
    unlink(path);
    savedFd_ = dup(STDOUT_FILENO);
    dup2(fileFd_, STDOUT_FILENO);
}

LiveStdout::~LiveStdout() {
    std::fflush(stdout);
    dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
    close(fileFd_);
}

std::string LiveStdout::text() const {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fileFd_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

std::vector<Line> LiveStdout::lines() const { return parseLines(text()); }

std::vector<std::string> LiveStdout::messages(const std::string &tag) const {
    std::vector<std::string> out;
    for (const Line &l : lines())
        if (l.tag == tag) out.push_back(l.message);
    return out;
}

size_t LiveStdout::count(const std::string &message) const {
    size_t n = 0;
    for (const Line &l : lines())
        if (l.message == message) ++n;
    return n;
}

bool LiveStdout::waitFor(const std::string &message, std::chrono::milliseconds timeout, size_t times) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (count(message) >= times) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {
// "[s.mmm]TAG/n @ func, Ln: message"
bool parseHead(const std::string &text, Line &line) {
    if (text.empty() || text[0] != '[') return false;
    size_t close = text.find(']');
    size_t slash = text.find('/', close);
    size_t at = text.find(" @ ", slash);
    size_t comma = text.find(", L", at);
    size_t colon = text.find(": ", comma);
    if (close == std::string::npos || slash == std::string::npos || at == std::string::npos ||
        comma == std::string::npos || colon == std::string::npos)
        return false;
    line.tag = text.substr(close + 1, slash - close - 1);
    line.func = text.substr(at + 3, comma - at - 3);
    line.message = text.substr(colon + 2);
    return !line.tag.empty();
}
}  // namespace

std::vector<Line> parseLines(const std::string &out) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string text = out.substr(start, end - start);
        Line line;
        if (parseHead(text, line)) {
            lines.push_back(line);
        } else if (!lines.empty()) {
            lines.back().message += "\n" + text;
        }
        start = end + 1;
    }
    return lines;
}

}  // namespace vehicle_test
