// What the link-core tests share: the host tables, a console that keeps the link core's lines,
// pseudo-terminal pairs and a clock.
#ifndef ULKA_TESTS_LINK_ENV_H
#define ULKA_TESTS_LINK_ENV_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ulka_test {

// Registers the console (level 4) and the serial, USB bulk and OS tables of the host.
void RegisterHostTables();

// Lines the link core logged since the last ClearLog.
std::vector<std::string> LogLines();
void ClearLog();
int CountLog(const std::string &needle);

// A pseudo-terminal pair: the SDK opens slavePath; the test plays the peer on masterFd.
struct Pty {
    int masterFd = -1;
    std::string slavePath;
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    void Write(const std::vector<uint8_t> &bytes) const;
    // Reads what arrives within waitMs.
    std::vector<uint8_t> Read(int waitMs) const;
};

// Polls until pred holds or waitMs ran out.
bool WaitFor(const std::function<bool()> &pred, int waitMs);

inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace ulka_test

#endif  // ULKA_TESTS_LINK_ENV_H
