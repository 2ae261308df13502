// A watchdog for tests of calls that could deadlock: a deadlocked thread can be neither joined
// nor cancelled, so when the guarded part does not finish within its bound the watchdog reports
// it and ends the process, and the case fails instead of hanging until the runner's time-out.
#ifndef ULKA_TESTS_SUPPORT_WATCHDOG_H
#define ULKA_TESTS_SUPPORT_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace ulka_test {

class Watchdog {
public:
    Watchdog(double seconds, std::string what) : what_(std::move(what)) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                      std::chrono::duration<double>(seconds));
        thread_ = std::thread([this, deadline] {
            std::unique_lock<std::mutex> lock(lock_);
            if (!done_.wait_until(lock, deadline, [this] { return disarmed_; })) {
                std::fprintf(stderr, "watchdog: %s did not finish in time (deadlock?)\n", what_.c_str());
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() { disarm(); }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void disarm() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            disarmed_ = true;
        }
        done_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::string what_;
    std::mutex lock_;
    std::condition_variable done_;
    bool disarmed_ = false;
    std::thread thread_;
};

// Runs f under a watchdog of the given bound.
template <class F>
void finishesWithin(double seconds, const std::string &what, F &&f) {
    Watchdog dog(seconds, what);
    f();
}

}  // namespace ulka_test

#endif  // ULKA_TESTS_SUPPORT_WATCHDOG_H
