#include "vehicle/internal/thread_rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "vehicle/push_binding.h"
#include "support/watchdog.h"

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
    ulka_test::finishesWithin(10, "a stop from the worker's own thread", [&] {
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
    ulka_test::finishesWithin(10, "a stop from the owner's thread", [&] { EXPECT_TRUE(w.stop()); });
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
    ulka_test::finishesWithin(10, "a destroy from the thread itself", [&] {
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(detachedInside);
    EXPECT_FALSE(t.joinable());
    std::thread other([] {});
    EXPECT_TRUE(ThreadRule::joinOrDetach(other));
    EXPECT_FALSE(other.joinable());
}

namespace {
// A worker that owns its thread and calls user code inside a frame of itself, as the stream
// links and the stereo reader do; its destructor stops and joins, or from inside a call detaches.
struct OwnedWorker {
    std::atomic<bool> running{true};
    pthread_t thread{};
    std::function<void(OwnedWorker *)> onRound;
    std::atomic<bool> *threadEnded;
    std::atomic<int> *roundsSeen;

    OwnedWorker(std::function<void(OwnedWorker *)> f, std::atomic<bool> *ended, std::atomic<int> *rounds)
        : onRound(std::move(f)), threadEnded(ended), roundsSeen(rounds) {
        pthread_create(&thread, nullptr, main, this);
    }
    ~OwnedWorker() {
        running = false;
        if (!ThreadRule::detachIfInside(this)) pthread_join(thread, nullptr);
    }
    static void *main(void *arg) {
        auto *w = static_cast<OwnedWorker *>(arg);
        std::atomic<bool> *ended = w->threadEnded;
        while (w->running) {
            {
                PushBindingCalls::Frame frame(w);
                ++*w->roundsSeen;
                w->onRound(w);
                if (frame.ended()) {
                    *ended = true;
                    return nullptr;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        *ended = true;
        return nullptr;
    }
};
}  // namespace

TEST(ThreadRule, AnObjectDeletedInsideItsWorkersCallDetachesItAndTheWorkerEndsTouchingNothing) {
    std::atomic<bool> ended{false};
    std::atomic<int> rounds{0};
    std::atomic<bool> deleted{false};
    ulka_test::finishesWithin(10, "an object deleted inside its worker's call", [&] {
        new OwnedWorker(
            [&](OwnedWorker *self) {
                // Nothing of the closure is touched after the delete: it lived in the worker.
                if (rounds == 3) {
                    deleted = true;
                    delete self;
                }
            },
            &ended, &rounds);
        while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_TRUE(deleted);
    EXPECT_EQ(rounds, 3);
    // Elsewhere the destructor joins: the worker has ended when it returns.
    std::atomic<bool> ended2{false};
    std::atomic<int> rounds2{0};
    auto *w = new OwnedWorker([](OwnedWorker *) {}, &ended2, &rounds2);
    while (rounds2 < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(ThreadRule::detachIfInside(w));
    delete w;
    EXPECT_TRUE(ended2);
}
