#include "log_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "link/platform_tables.h"
#include "platform/linux/osal_linux.h"

namespace ulka_test {

namespace {

// Log heads read the clock and lock through the OS table, as they do in the program.
class LinuxOsalEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const T_UlkaOsalHandler osal{UlkaLinux_TaskCreate,      UlkaLinux_TaskDestroy,        UlkaLinux_TaskSleepMs,
                                     UlkaLinux_MutexCreate,     UlkaLinux_MutexDestroy,       UlkaLinux_MutexLock,
                                     UlkaLinux_MutexUnlock,     UlkaLinux_SemaphoreCreate,    UlkaLinux_SemaphoreDestroy,
                                     UlkaLinux_SemaphoreWait,   UlkaLinux_SemaphoreTimedWait, UlkaLinux_SemaphorePost,
                                     UlkaLinux_GetTimeMs,       UlkaLinux_Malloc,             UlkaLinux_Free};
        ASSERT_EQ(UlkaPlatform_RegOsalHandler(&osal), ULKA_STAT_OK);
    }
};

::testing::Environment *const s_osalEnvironment = ::testing::AddGlobalTestEnvironment(new LinuxOsalEnvironment);

}  // namespace

StdoutCapture::StdoutCapture() {
    std::fflush(stdout);
    char path[] = "/tmp/ulka_stdout_XXXXXX";
    fileFd_ = mkstemp(path);
    if (fileFd_ < 0) {
        ADD_FAILURE() << "cannot create the capture file";
        return;
    }
    unlink(path);
    savedFd_ = dup(STDOUT_FILENO);
    dup2(fileFd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { stop(); }

std::string StdoutCapture::stop() {
    if (savedFd_ < 0) {
        return {};
    }
    std::fflush(stdout);
    dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
    savedFd_ = -1;

    std::string out;
    lseek(fileFd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fileFd_, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fileFd_);
    fileFd_ = -1;
    return out;
}

std::vector<LogLine> parseLogLines(const std::string &out) {
    static const std::regex head(R"(^\[\d+\.\d{3}\]([A-Z]+)/1 @ ([^,]+), L\d+: (.*)$)");
    std::vector<LogLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, head)) {
            ADD_FAILURE() << "not a log line: \"" << line << "\"";
            continue;
        }
        lines.push_back({m[1], m[2], m[3]});
    }
    return lines;
}

}  // namespace ulka_test
