// Polling for an event that another thread brings about, with a deadline.
#ifndef ULKA_TESTS_SUPPORT_WAIT_UNTIL_H
#define ULKA_TESTS_SUPPORT_WAIT_UNTIL_H

#include <chrono>
#include <thread>

namespace ulka_test {

// True as soon as `pred` holds; false when the timeout passes first.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace ulka_test

#endif  // ULKA_TESTS_SUPPORT_WAIT_UNTIL_H
