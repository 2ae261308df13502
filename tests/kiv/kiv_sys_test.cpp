/*
 * Exercises the system layer under the stack: semaphores, message queues and tasks, and how they
 * report timeouts and failures. The timing tests measure on the steady clock and allow wide upper
 * bounds, because a loaded machine may wake a thread late. The log is part of what is tested, so
 * tests that count lines clear it first.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "kiv/internal/kiv_stack.h"
#include "kiv/kiv_sys.h"
#include "kiv/kiv_env.h"

using namespace kiv_test;

namespace {

// Cuts to whole milliseconds, so a wait of 199.9 ms reads as 199. The lower bounds in the tests
// sit 5 ms under the timeout for such small differences.
int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

TEST(KivSys, SemaphoreWaitTimesOutOrTakesAPost) {
    RegisterHost();
    kiv_sema_t sema = 0;
    ASSERT_EQ(kiv_osal_sema_create(&sema, 0), KIV_RET_SUCCESS);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kiv_osal_sema_wait(sema, 200), KIV_RET_TIMEOUT);
    int64_t waited = ElapsedMs(t0);
    EXPECT_GE(waited, 195);
    EXPECT_LE(waited, 2 * 200 + 1000);  // a busy machine wakes the waiter late
    // A post already made is taken at once: the wait ends long before its own timeout.
    ASSERT_EQ(kiv_osal_sema_post(sema), KIV_RET_SUCCESS);
    t0 = std::chrono::steady_clock::now();
    // The limit of 1100 ms is far below the 5000 ms timeout, so a wait that ignored the earlier
    // post could not pass.
    EXPECT_EQ(kiv_osal_sema_wait(sema, 5000), KIV_RET_SUCCESS);
    EXPECT_LE(ElapsedMs(t0), 2 * 50 + 1000);
    ASSERT_EQ(kiv_osal_sema_post(sema), KIV_RET_SUCCESS);
    // The post has to come first, as nothing else would ever end a wait without a timeout.
    EXPECT_EQ(kiv_osal_sema_wait(sema, KIV_WAIT_FOREVER), KIV_RET_SUCCESS);
    EXPECT_EQ(kiv_osal_sema_destroy(sema), KIV_RET_SUCCESS);
}

TEST(KivSys, QueueReceiveOnEmptyQueue) {
    RegisterHost();
    kiv_msgq_t q = 0;
    ASSERT_EQ(kiv_osal_msgq_create("kiv test msgq", 4096, &q), KIV_RET_SUCCESS);
    kiv_layer_msg msg;
    uint32_t len = sizeof(msg);
    ClearLog();
    // A zero timeout on an empty queue gives KIV_RET_NOT_READY, while a wait that runs out gives
    // KIV_RET_TIMEOUT. Neither may write a log line, since polling an empty queue is normal.
    EXPECT_EQ(kiv_osal_msgq_recv(q, &msg, &len, 0), KIV_RET_NOT_READY);
    EXPECT_EQ(CountLog("KIV_OSAL:"), 0);
    auto t0 = std::chrono::steady_clock::now();
    len = sizeof(msg);
    EXPECT_EQ(kiv_osal_msgq_recv(q, &msg, &len, 300), KIV_RET_TIMEOUT);
    EXPECT_GE(ElapsedMs(t0), 295);
    EXPECT_EQ(CountLog("KIV_OSAL:"), 0);
    kiv_layer_msg sent = {};
    sent.type = 7;
    // The address of q merely serves as a value easy to recognise when it comes back.
    sent.data = reinterpret_cast<uintptr_t>(&q);
    sent.length = 24;
    ASSERT_EQ(kiv_osal_msgq_send(q, &sent, sizeof(sent), 0), KIV_RET_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(kiv_osal_msgq_get_count(q, &count), KIV_RET_SUCCESS);
    EXPECT_EQ(count, 1u);
    len = sizeof(msg);
    ASSERT_EQ(kiv_osal_msgq_recv(q, &msg, &len, 0), KIV_RET_SUCCESS);
    EXPECT_EQ(len, sizeof(msg));
    EXPECT_EQ(msg.type, 7u);
    EXPECT_EQ(msg.data, reinterpret_cast<uintptr_t>(&q));
    EXPECT_EQ(kiv_osal_msgq_destroy(q), KIV_RET_SUCCESS);
}

TEST(KivSys, TaskJoinAlwaysFailsAndTasksRunOnTheirCreatorsStack) {
    RegisterHost();
    EXPECT_EQ(kiv_osal_task_join(0), KIV_RET_FAILED);
    kiv_stack *other = kiv_stack_create();
    ASSERT_NE(other, nullptr);
    // Static, so that the lambda can reach it without a capture; only a lambda without captures
    // converts to the plain function pointer a task takes.
    static std::atomic<kiv_stack *> seen{nullptr};
    kiv_task_t task = 0;
    {
        KivStackScope scope(other);
        ASSERT_EQ(kiv_osal_task_create("t", [](void *) -> void * { seen = kiv_stack_current(); return nullptr; },
                                       nullptr, 4096, &task),
                  KIV_RET_SUCCESS);
    }
    // Join fails even for a real task, so the test waits for the value the task stores. The scope
    // has ended by now, and the task must still see the stack that was current when it was
    // created.
    ASSERT_TRUE(WaitFor([] { return seen.load() != nullptr; }, 2000));
    EXPECT_EQ(seen.load(), other);
    EXPECT_EQ(kiv_stack_current(), kiv_stack_default());
    EXPECT_EQ(kiv_osal_task_join(task), KIV_RET_FAILED);
    EXPECT_EQ(kiv_osal_task_destroy(task), KIV_RET_SUCCESS);
    kiv_stack_free(other);
}

TEST(KivSys, PollingTimeoutsDoNotFloodTheLog) {
    RegisterHost();
    kiv_sema_t sema = 0;
    ASSERT_EQ(kiv_osal_sema_create(&sema, 0), KIV_RET_SUCCESS);
    ClearLog();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(kiv_osal_sema_wait(sema, 1), KIV_RET_TIMEOUT);
    // One line a second at most, however long the hundred timeouts took: lines a second apart
    // on the millisecond clock are more than 999 ms apart here.
    auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    int lines = CountLog("KIV_OSAL:ulka sema timed wait failed");
    EXPECT_GE(lines, 1);
    // One line at the start plus one for each full 999 ms. A run of 2500 ms allows 1 + 2 = 3
    // lines.
    EXPECT_LE(lines, 1 + elapsedUs.count() / 999000) << "in " << elapsedUs.count() / 1000 << " ms";
    kiv_osal_sema_destroy(sema);
}

// A null output pointer gives KIV_RET_FAILED in this layer, not KIV_RET_PARAM_ERR as in the queue
// and ring calls.
TEST(KivSys, FailedCreationsAreReported) {
    RegisterHost();
    EXPECT_EQ(kiv_osal_sema_create(nullptr, 0), KIV_RET_FAILED);
    EXPECT_EQ(kiv_osal_mutex_create(nullptr), KIV_RET_FAILED);
    EXPECT_EQ(kiv_osal_msgq_create("q", 64, nullptr), KIV_RET_FAILED);
    EXPECT_EQ(kiv_osal_task_create("t", nullptr, nullptr, 4096, nullptr), KIV_RET_FAILED);
}
