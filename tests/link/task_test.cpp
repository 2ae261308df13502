/*
 * Races several threads against one task's start and stop calls and checks that a single one of
 * them takes effect. A Worker carries the task together with atomics its body sets, so a test can
 * wait until the body is inside before it stops the task, and count afterwards how often it ran.
 */
#include "link/internal/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "link/link_env.h"

using namespace ulka_test;

namespace {

struct Worker {
    T_UlkaTask task{};
    std::atomic<int> runs{0};
    std::atomic<bool> inside{false};
};

// Takes its time to finish once told to stop, so that every stopper is waiting at once.
void LingeringBody(void *arg) {
    Worker *w = static_cast<Worker *>(arg);
    w->runs++;
    w->inside = true;
    // The body ends only by polling for the stop request; the 1 ms sleep keeps the poll from
    // spinning.
    while (!UlkaTask_ShouldStop(&w->task)) {
        UlkaOsal_TaskSleepMs(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace

TEST(UlkaTask, StopsFromSeveralThreadsEndTheTaskOnce) {
    RegisterHostTables();
    Worker w;
    ASSERT_EQ(UlkaTask_Start(&w.task, LingeringBody, &w, 1024), ULKA_STAT_OK);
    ASSERT_TRUE(WaitFor([&] { return w.inside.load(); }, 2000));
    std::vector<std::thread> stoppers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        // The comparison adds 1 per successful call, so a total of 4 means the stoppers that did
        // not end the task got OK as well.
        stoppers.emplace_back([&] { ok += UlkaTask_Stop(&w.task, nullptr, nullptr) == ULKA_STAT_OK; });
    }
    for (auto &t : stoppers) t.join();
    EXPECT_EQ(ok.load(), 4);
    // The stopper that claimed the task has joined it by the time it returns.
    EXPECT_TRUE(WaitFor([&] { return !UlkaTask_IsRunning(&w.task); }, 1000));
    EXPECT_EQ(w.runs.load(), 1);
    // Stopped cleanly, so it starts again.
    w.inside = false;
    ASSERT_EQ(UlkaTask_Start(&w.task, LingeringBody, &w, 1024), ULKA_STAT_OK);
    // The first run left inside true; had it not been cleared, this wait would pass before the
    // second body ran.
    ASSERT_TRUE(WaitFor([&] { return w.inside.load(); }, 2000));
    EXPECT_EQ(UlkaTask_Stop(&w.task, nullptr, nullptr), ULKA_STAT_OK);
    EXPECT_EQ(w.runs.load(), 2);
}

TEST(UlkaTask, StartsFromSeveralThreadsRunOneRoutine) {
    RegisterHostTables();
    Worker w;
    std::vector<std::thread> starters;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        starters.emplace_back([&] { ok += UlkaTask_Start(&w.task, LingeringBody, &w, 1024) == ULKA_STAT_OK; });
    }
    for (auto &t : starters) t.join();
    // The body runs until told to stop, so the seven other starters find the task taken.
    EXPECT_EQ(ok.load(), 1);
    EXPECT_TRUE(UlkaTask_IsRunning(&w.task));
    ASSERT_TRUE(WaitFor([&] { return w.inside.load(); }, 2000));
    EXPECT_EQ(UlkaTask_Start(&w.task, LingeringBody, &w, 1024), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaTask_Stop(&w.task, nullptr, nullptr), ULKA_STAT_OK);
    EXPECT_EQ(w.runs.load(), 1);
    EXPECT_FALSE(UlkaTask_IsRunning(&w.task));
}
