#include "vehicle/thread_rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "watchdog.h"

using namespace KRO::ULKA;

namespace {
// A worker with a cooperative stop, as the stream links have: stop may be called from its own
// callback, on the worker's thread.
struct Worker {
    std::atomic<bool> running{true};
    std::atomic<int> rounds{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> created{false};
    pthread_t thread{};
    bool joinable = false;
    std::function<void(Worker &)> onRound;

    void start() {
        joinable = true;
        joinable = pthread_create(&thread, nullptr, main, this) == 0;
        // The worker's first round waits for the handle, as its stop reads it.
        created = true;
    }
    // Returns whether it joined.
    bool stop() {
        running = false;
        if (!joinable) return true;
        if (!ThreadRule::joinUnlessCurrent(thread)) return false;
        joinable = false;
        return true;
    }
    static void *main(void *arg) {
        auto *w = static_cast<Worker *>(arg);
        while (!w->created) std::this_thread::yield();
        while (w->running) {
            ++w->rounds;
            if (w->onRound) w->onRound(*w);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        w->ended = true;
        return nullptr;
    }
};
}  // namespace

TEST(ThreadRule, AStopOnTheWorkersOwnThreadMarksItEndedAndReturns) {
    Worker w;
    std::atomic<int> joinedInside{-1};
    w.onRound = [&](Worker &self) {
        if (self.rounds == 3) joinedInside = self.stop() ? 1 : 0;
    };
    test_support::finishesWithin(10, "a stop from the worker's own thread", [&] {
        w.start();
        while (!w.ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_EQ(joinedInside, 0);
    EXPECT_EQ(w.rounds, 3);
    // Still joinable: the owner's next stop joins the thread that ended on its own.
    EXPECT_TRUE(w.joinable);
    EXPECT_TRUE(w.stop());
    EXPECT_FALSE(w.joinable);
}

TEST(ThreadRule, AStopFromAnotherThreadJoins) {
    Worker w;
    w.start();
    while (w.rounds < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    test_support::finishesWithin(10, "a stop from the owner's thread", [&] { EXPECT_TRUE(w.stop()); });
    EXPECT_TRUE(w.ended);
}

TEST(ThreadRule, ADestroyOnTheThreadItselfDetachesIt) {
    std::atomic<bool> detachedInside{false};
    std::atomic<bool> done{false};
    std::thread t;
    std::atomic<bool> ready{false};
    t = std::thread([&] {
        while (!ready) std::this_thread::yield();
        detachedInside = !ThreadRule::joinOrDetach(t);
        done = true;
    });
    ready = true;
    test_support::finishesWithin(10, "a destroy from the thread itself", [&] {
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(detachedInside);
    EXPECT_FALSE(t.joinable());
    std::thread other([] {});
    EXPECT_TRUE(ThreadRule::joinOrDetach(other));
    EXPECT_FALSE(other.joinable());
}
