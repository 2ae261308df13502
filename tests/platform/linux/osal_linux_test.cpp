/*
 * Tests the Linux task, mutex, semaphore, clock and heap functions by calling them directly. Task
 * tests start one of the small routines below on a Flagged object, wait for its flags, then
 * destroy the task and check what the routine had finished by then. Timing checks use a steady
 * clock and mostly set lower bounds, with generous upper ones, so a slow machine does not fail
 * them. The deadline and millisecond conversions are tested on fixed times instead, where carry
 * and wrap can be worked out exactly.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/linux/internal/osal_linux.h"

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so a result of 50 means that at least 50 ms have passed and
// lower bounds can be trusted.
int64_t ElapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Shared between a test and its task. The plain fields need no lock as long as a routine writes
// them before it sets a flag and the test reads them after seeing that flag. The object lives on
// the test's stack, so the routine must be done with it before the test returns.
struct Flagged {
    std::atomic<bool> ran{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> done{false};
    void *seenArg = nullptr;
    T_UlkaTaskHandle self = nullptr;
    T_UlkaMutexHandle mutex = nullptr;
    T_UlkaSemHandle sem = nullptr;
    // Starts as an error, so an OK found later must have been written by the routine.
    E_UlkaStat result = ULKA_STAT_ERR;
};

void *RecordArg(void *arg) {
    Flagged *f = static_cast<Flagged *>(arg);
    f->seenArg = arg;
    f->ran = true;
    return nullptr;
}

// A task loop of the usual shape: sleep, work, until asked to stop.
void *SleepUntilStopped(void *arg) {
    Flagged *f = static_cast<Flagged *>(arg);
    f->inside = true;
    while (!UlkaLinux_TaskStopRequested()) {
        // A minute is far longer than a test may take, so the loop ends in time only if a stop
        // request interrupts this sleep.
        UlkaLinux_TaskSleepMs(60000);
    }
    f->done = true;
    return nullptr;
}

// Holds a lock through a wait that a stop request cannot shorten.
void *WorkUnderLock(void *arg) {
    Flagged *f = static_cast<Flagged *>(arg);
    UlkaLinux_MutexLock(f->mutex);
    f->inside = true;
    // The standard library's sleep knows nothing of task stop requests, unlike
    // UlkaLinux_TaskSleepMs().
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f->done = true;
    UlkaLinux_MutexUnlock(f->mutex);
    return nullptr;
}

// Blocks on the semaphore without looking at the stop request, so a post is what lets it finish.
void *WaitIgnoringStop(void *arg) {
    Flagged *f = static_cast<Flagged *>(arg);
    f->inside = true;
    UlkaLinux_SemaphoreWait(f->sem);
    f->done = true;
    return nullptr;
}

void *DestroySelf(void *arg) {
    Flagged *f = static_cast<Flagged *>(arg);
    f->result = UlkaLinux_TaskDestroy(f->self);
    f->done = true;
    return nullptr;
}

// Polls each millisecond for up to ten seconds, so a task that never runs fails the test instead
// of hanging it. ASSERT_TRUE needs a function returning void, and on failure it leaves this
// helper, not the calling test.
void WaitFor(const std::atomic<bool> &flag) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!flag && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(flag);
}

}  // namespace

TEST(OsalLinux, TaskRunsTheRoutineWithItsArgument) {
    Flagged f;
    T_UlkaTaskHandle task = nullptr;
    ASSERT_EQ(UlkaLinux_TaskCreate(&task, RecordArg, 1024, &f), ULKA_STAT_OK);
    EXPECT_NE(task, nullptr);
    WaitFor(f.ran);
    EXPECT_EQ(f.seenArg, &f);
    EXPECT_EQ(UlkaLinux_TaskDestroy(task), ULKA_STAT_OK);
}

TEST(OsalLinux, TaskCreateRefusesMissingArguments) {
    Flagged f;
    // Preset to a non-null value, so the null found afterwards proves that the refused call
    // cleared the handle.
    T_UlkaTaskHandle task = &f;
    EXPECT_EQ(UlkaLinux_TaskCreate(&task, nullptr, 1024, &f), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(task, nullptr);
    EXPECT_EQ(UlkaLinux_TaskCreate(nullptr, RecordArg, 1024, &f), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaLinux_TaskDestroy(nullptr), ULKA_STAT_ERR_PARAM);
}

// The child reads its current address space in pages and limits itself to that plus 1 MiB; with
// 1000 pages of 4096 bytes the limit is 4096000 + 1048576 = 5144576 bytes. A new thread's stack
// does not fit, so TaskCreate must report an error. The limit cannot be raised again, hence the
// separate process.
TEST(OsalLinux, FailedThreadStartLeavesTheHandleNull) {
    if (kSanitized) {
        GTEST_SKIP() << "sanitizers need the address space this test takes away";
    }
    // In a child process: no room left for another thread's stack.
    EXPECT_EXIT(
        {
            long pages = 0;
            FILE *statm = std::fopen("/proc/self/statm", "r");
            if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) {
                // The exit codes tell the outcomes apart: 3 and 4 mean the conditions could not be
                // set up, 1 a wrong result from TaskCreate, and 0 the expected one.
                std::_Exit(3);
            }
            std::fclose(statm);
            rlimit lim{};
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1u << 20);
            if (setrlimit(RLIMIT_AS, &lim) != 0) {
                std::_Exit(4);
            }
            Flagged child;
            T_UlkaTaskHandle task = &child;
            E_UlkaStat stat = UlkaLinux_TaskCreate(&task, RecordArg, 1024, &child);
            std::_Exit(stat == ULKA_STAT_ERR && task == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// pthreads rejects a stack size under its minimum, so such a request has to fall back to another
// size instead of failing. The other tests rely on this too, as they ask for 1024 bytes.
TEST(OsalLinux, StackSizesBelowTheSystemMinimumAreIgnored) {
    for (uint32_t size : {0u, 1u, 1024u}) {
        Flagged f;
        T_UlkaTaskHandle task = nullptr;
        ASSERT_EQ(UlkaLinux_TaskCreate(&task, RecordArg, size, &f), ULKA_STAT_OK) << size;
        WaitFor(f.ran);
        EXPECT_EQ(UlkaLinux_TaskDestroy(task), ULKA_STAT_OK);
    }
}

TEST(OsalLinux, DestroyCutsATaskSleepShort) {
    Flagged f;
    T_UlkaTaskHandle task = nullptr;
    ASSERT_EQ(UlkaLinux_TaskCreate(&task, SleepUntilStopped, 1024, &f), ULKA_STAT_OK);
    WaitFor(f.inside);
    // The inside flag is set before the loop, so this gives the task time to enter its sleep and
    // the stop then arrives in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    EXPECT_EQ(UlkaLinux_TaskDestroy(task), ULKA_STAT_OK);
    // Set by the routine's last step, so TaskDestroy returned after the routine had left its loop.
    EXPECT_TRUE(f.done);
    EXPECT_LT(ElapsedMs(start), static_cast<int64_t>(ULKA_LINUX_TASK_STOP_WAIT_MS));
}

TEST(OsalLinux, DestroyLetsTheRoutineFinishWhatItHolds) {
    Flagged f;
    ASSERT_EQ(UlkaLinux_MutexCreate(&f.mutex), ULKA_STAT_OK);
    T_UlkaTaskHandle task = nullptr;
    ASSERT_EQ(UlkaLinux_TaskCreate(&task, WorkUnderLock, 1024, &f), ULKA_STAT_OK);
    WaitFor(f.inside);
    EXPECT_EQ(UlkaLinux_TaskDestroy(task), ULKA_STAT_OK);
    // Not cancelled mid-way: the work completed and the lock was given back.
    EXPECT_TRUE(f.done);
    // Would block here if the routine had ended while still holding the lock.
    EXPECT_EQ(UlkaLinux_MutexLock(f.mutex), ULKA_STAT_OK);
    EXPECT_EQ(UlkaLinux_MutexUnlock(f.mutex), ULKA_STAT_OK);
    EXPECT_EQ(UlkaLinux_MutexDestroy(f.mutex), ULKA_STAT_OK);
}

TEST(OsalLinux, DestroyGivesUpOnARoutineThatIgnoresTheStopAndCanBeRetried) {
    Flagged f;
    ASSERT_EQ(UlkaLinux_SemaphoreCreate(&f.sem, 0), ULKA_STAT_OK);
    T_UlkaTaskHandle task = nullptr;
    ASSERT_EQ(UlkaLinux_TaskCreate(&task, WaitIgnoringStop, 1024, &f), ULKA_STAT_OK);
    WaitFor(f.inside);

    const auto start = Clock::now();
    // On a timeout the task goes on running and the handle stays valid, which the second call
    // below depends on.
    EXPECT_EQ(UlkaLinux_TaskDestroy(task), ULKA_STAT_ERR_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), static_cast<int64_t>(ULKA_LINUX_TASK_STOP_WAIT_MS));
    EXPECT_FALSE(f.done);

    // Releases the routine, so the retry can succeed. It has to, since the task still uses f and
    // its semaphore.
    ASSERT_EQ(UlkaLinux_SemaphorePost(f.sem), ULKA_STAT_OK);
    EXPECT_EQ(UlkaLinux_TaskDestroy(task), ULKA_STAT_OK);
    EXPECT_TRUE(f.done);
    EXPECT_EQ(UlkaLinux_SemaphoreDestroy(f.sem), ULKA_STAT_OK);
}

TEST(OsalLinux, ATaskMayDestroyItself) {
    Flagged f;
    ASSERT_EQ(UlkaLinux_TaskCreate(&f.self, DestroySelf, 1024, &f), ULKA_STAT_OK);
    // Setting done is the routine's last use of f, and it comes after result is written, so f can
    // be read now and then leave scope.
    WaitFor(f.done);
    EXPECT_EQ(f.result, ULKA_STAT_OK);
}

TEST(OsalLinux, StopIsRequestedOnlyOfTheTaskBeingDestroyed) {
    // The test's own thread is no task, and asking there must simply give false.
    EXPECT_FALSE(UlkaLinux_TaskStopRequested());
    Flagged a, b;
    T_UlkaTaskHandle ta = nullptr, tb = nullptr;
    ASSERT_EQ(UlkaLinux_TaskCreate(&ta, SleepUntilStopped, 1024, &a), ULKA_STAT_OK);
    ASSERT_EQ(UlkaLinux_TaskCreate(&tb, SleepUntilStopped, 1024, &b), ULKA_STAT_OK);
    WaitFor(a.inside);
    WaitFor(b.inside);
    EXPECT_EQ(UlkaLinux_TaskDestroy(ta), ULKA_STAT_OK);
    EXPECT_TRUE(a.done);
    // Time for a stop that wrongly reached the second task to show; its sleep of a minute cannot
    // end by itself meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(b.done);
    EXPECT_FALSE(UlkaLinux_TaskStopRequested());
    EXPECT_EQ(UlkaLinux_TaskDestroy(tb), ULKA_STAT_OK);
}

TEST(OsalLinux, SleepLastsAtLeastTheGivenTime) {
    auto start = Clock::now();
    EXPECT_EQ(UlkaLinux_TaskSleepMs(50), ULKA_STAT_OK);
    EXPECT_GE(ElapsedMs(start), 50);

    // On a task thread, where the sleep waits on the task's own condition.
    struct Timed {
        // Stays at -1 if the routine never stores a time, which then fails the lower bound.
        int64_t elapsed = -1;
    } timed;
    T_UlkaTaskHandle task = nullptr;
    ASSERT_EQ(UlkaLinux_TaskCreate(
                  &task,
                  [](void *arg) -> void * {
                      auto t0 = Clock::now();
                      UlkaLinux_TaskSleepMs(50);
                      static_cast<Timed *>(arg)->elapsed = ElapsedMs(t0);
                      return nullptr;
                  },
                  1024, &timed),
              ULKA_STAT_OK);
    // Destroying the task at once would cut its sleep short, so the 50 ms are given ample time to
    // run out first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(UlkaLinux_TaskDestroy(task), ULKA_STAT_OK);
    EXPECT_GE(timed.elapsed, 50);
}

TEST(OsalLinux, MutexExcludesOtherThreads) {
    T_UlkaMutexHandle mutex = nullptr;
    ASSERT_EQ(UlkaLinux_MutexCreate(&mutex), ULKA_STAT_OK);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            UlkaLinux_MutexLock(mutex);
            // Read and write are separate steps, so two threads inside together would lose an
            // increment. With the lock held, 3 threads of 20000 rounds give exactly 60000.
            long v = counter;
            counter = v + 1;
            UlkaLinux_MutexUnlock(mutex);
        }
    };
    std::thread t1(work), t2(work), t3(work);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(counter, 60000);
    EXPECT_EQ(UlkaLinux_MutexDestroy(mutex), ULKA_STAT_OK);
}

TEST(OsalLinux, MutexIsNotRecursive) {
    T_UlkaMutexHandle mutex = nullptr;
    ASSERT_EQ(UlkaLinux_MutexCreate(&mutex), ULKA_STAT_OK);
    ASSERT_EQ(UlkaLinux_MutexLock(mutex), ULKA_STAT_OK);
    // The handle is a pointer to a pthread mutex. The calling thread already owns it: a recursive
    // mutex would let it in again and return 0, and trylock reports the refusal without blocking
    // the test.
    EXPECT_EQ(pthread_mutex_trylock(static_cast<pthread_mutex_t *>(mutex)), EBUSY);
    ASSERT_EQ(UlkaLinux_MutexUnlock(mutex), ULKA_STAT_OK);
    EXPECT_EQ(UlkaLinux_MutexDestroy(mutex), ULKA_STAT_OK);
}

TEST(OsalLinux, NullHandlesAreRefused) {
    EXPECT_EQ(UlkaLinux_MutexCreate(nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaLinux_MutexDestroy(nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaLinux_MutexLock(nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaLinux_MutexUnlock(nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaLinux_SemaphoreCreate(nullptr, 0), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaLinux_SemaphoreDestroy(nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaLinux_SemaphoreWait(nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaLinux_SemaphoreTimedWait(nullptr, 10), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaLinux_SemaphorePost(nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(UlkaLinux_GetTimeMs(nullptr), ULKA_STAT_ERR_PARAM);
}

// Starting at 2, two takes bring the count to 0 and a third fails. Three posts then raise it to 3,
// three takes empty it, and the next one fails, so posts add up while nobody waits. A wait time of
// 0 tests the count without blocking.
TEST(OsalLinux, SemaphoreCountsPostsAndTakes) {
    T_UlkaSemHandle sem = nullptr;
    ASSERT_EQ(UlkaLinux_SemaphoreCreate(&sem, 2), ULKA_STAT_OK);
    EXPECT_EQ(UlkaLinux_SemaphoreTimedWait(sem, 0), ULKA_STAT_OK);
    EXPECT_EQ(UlkaLinux_SemaphoreWait(sem), ULKA_STAT_OK);
    EXPECT_EQ(UlkaLinux_SemaphoreTimedWait(sem, 0), ULKA_STAT_ERR);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(UlkaLinux_SemaphorePost(sem), ULKA_STAT_OK);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(UlkaLinux_SemaphoreTimedWait(sem, 0), ULKA_STAT_OK);
    }
    EXPECT_EQ(UlkaLinux_SemaphoreTimedWait(sem, 0), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaLinux_SemaphoreDestroy(sem), ULKA_STAT_OK);
}

TEST(OsalLinux, SemaphoreRefusesCountsBeyondItsCeiling) {
    T_UlkaSemHandle sem = nullptr;
    // Above the largest value a POSIX semaphore holds on Linux, 0x7FFFFFFF. Creating one exactly
    // at that value works, but the post that would exceed it is refused.
    EXPECT_EQ(UlkaLinux_SemaphoreCreate(&sem, 0xFFFFFFFFu), ULKA_STAT_ERR);
    EXPECT_EQ(sem, nullptr);
    ASSERT_EQ(UlkaLinux_SemaphoreCreate(&sem, 0x7FFFFFFFu), ULKA_STAT_OK);
    EXPECT_EQ(UlkaLinux_SemaphorePost(sem), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaLinux_SemaphoreDestroy(sem), ULKA_STAT_OK);
}

TEST(OsalLinux, TimedWaitExpiresAfterItsTime) {
    T_UlkaSemHandle sem = nullptr;
    ASSERT_EQ(UlkaLinux_SemaphoreCreate(&sem, 0), ULKA_STAT_OK);
    // The times run from below a scheduling step to more than a second, so the deadline also has
    // to carry into its seconds field. An expired wait returns ULKA_STAT_ERR here, not the timeout
    // status that TaskDestroy uses.
    for (uint32_t ms : {1u, 120u, 1500u}) {
        const auto start = Clock::now();
        EXPECT_EQ(UlkaLinux_SemaphoreTimedWait(sem, ms), ULKA_STAT_ERR) << ms;
        EXPECT_GE(ElapsedMs(start), static_cast<int64_t>(ms)) << ms;
    }
    EXPECT_EQ(UlkaLinux_SemaphoreDestroy(sem), ULKA_STAT_OK);
}

TEST(OsalLinux, PostFromAnotherThreadEndsTheWait) {
    T_UlkaSemHandle sem = nullptr;
    ASSERT_EQ(UlkaLinux_SemaphoreCreate(&sem, 0), ULKA_STAT_OK);
    std::atomic<int> taken{0};
    std::thread timed([&] {
        if (UlkaLinux_SemaphoreTimedWait(sem, 10000) == ULKA_STAT_OK) {
            ++taken;
        }
    });
    std::thread plain([&] {
        if (UlkaLinux_SemaphoreWait(sem) == ULKA_STAT_OK) {
            ++taken;
        }
    });
    // Lets both threads block first, so that the posts wake waiters instead of being found already
    // there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    ASSERT_EQ(UlkaLinux_SemaphorePost(sem), ULKA_STAT_OK);
    ASSERT_EQ(UlkaLinux_SemaphorePost(sem), ULKA_STAT_OK);
    timed.join();
    plain.join();
    EXPECT_EQ(taken, 2);
    // Well under the timed waiter's limit, so its wait was ended by a post and not by the clock.
    EXPECT_LT(ElapsedMs(start), 10000);
    // Two posts for two waiters leave the count at zero, so each post was taken once.
    EXPECT_EQ(UlkaLinux_SemaphoreTimedWait(sem, 0), ULKA_STAT_ERR);
    EXPECT_EQ(UlkaLinux_SemaphoreDestroy(sem), ULKA_STAT_OK);
}

// In the first case 1500 ms is 1 s and 500000000 ns; added to 1000 s and 700000000 ns the fraction
// reaches 1200000000, so one second carries over and gives 1002 s and 200000000 ns. A fraction of
// exactly 1000000000 must carry too, as 7.5 s plus 500 ms shows with 8 s and 0 ns. The system
// rejects a tv_nsec outside 0 to 999999999.
TEST(OsalLinux, DeadlineCarriesWholeSecondsFromTheFraction) {
    struct Case {
        time_t sec;
        long nsec;
        uint32_t ms;
        time_t wantSec;
        long wantNsec;
    };
    const Case cases[] = {
        {1000, 700000000, 1500, 1002, 200000000},
        {5, 0, 0, 5, 0},
        {5, 999999999, 1, 6, 999999},
        {7, 500000000, 500, 8, 0},
        {0, 0, 0xFFFFFFFFu, 4294967, 295000000},
        {12, 999000000, 999, 13, 998000000},
    };
    for (const Case &c : cases) {
        timespec now{c.sec, c.nsec};
        timespec d = UlkaLinux_DeadlineAfterMs(&now, c.ms);
        EXPECT_EQ(d.tv_sec, c.wantSec) << c.sec << "." << c.nsec << " + " << c.ms;
        EXPECT_EQ(d.tv_nsec, c.wantNsec) << c.sec << "." << c.nsec << " + " << c.ms;
    }
}

// The value is seconds times 1000 plus whole milliseconds, modulo 4294967296, with the rest of the
// nanoseconds cut off. Thus 4294967 s and 296 ms is exactly the modulus and gives 0, and 4294968 s
// gives 4294968000 - 4294967296 = 704.
TEST(OsalLinux, MillisecondValueWrapsAt32Bits) {
    struct Case {
        time_t sec;
        long nsec;
        uint32_t want;
    };
    const Case cases[] = {
        {0, 0, 0},
        {12, 345999999, 12345},
        {4294967, 295000000, 0xFFFFFFFFu},
        {4294967, 296000000, 0},
        {4294968, 0, 704},
    };
    for (const Case &c : cases) {
        timespec t{c.sec, c.nsec};
        EXPECT_EQ(UlkaLinux_MsFromTimespec(&t), c.want) << c.sec << "." << c.nsec;
    }
    // Differences stay right across the wrap.
    timespec before{4294967, 290000000}, after{4294967, 300000000};
    // The two readings are 4294967290 and, after the wrap, 4. Unsigned subtraction gives 4 -
    // 4294967290 = 10 modulo 2^32, and the cast keeps the result in 32 bits.
    EXPECT_EQ(static_cast<uint32_t>(UlkaLinux_MsFromTimespec(&after) - UlkaLinux_MsFromTimespec(&before)), 10u);
}

TEST(OsalLinux, MillisecondClockIsTheMonotonicClock) {
    timespec mono{};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &mono), 0);
    uint32_t ms = 0;
    ASSERT_EQ(UlkaLinux_GetTimeMs(&ms), ULKA_STAT_OK);
    // The system clock is read first, so the difference is small and not negative. A reading from
    // before it, or from another clock, would come out as a large unsigned number and fail.
    EXPECT_LT(static_cast<uint32_t>(ms - UlkaLinux_MsFromTimespec(&mono)), 1000u);

    uint32_t later = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(UlkaLinux_GetTimeMs(&later), ULKA_STAT_OK);
    EXPECT_GE(static_cast<uint32_t>(later - ms), 30u);
}

TEST(OsalLinux, HeapRoundTrip) {
    void *p = UlkaLinux_Malloc(512);
    ASSERT_NE(p, nullptr);
    // Writes the full 512 bytes, so a block smaller than requested can show up under a memory
    // checker.
    std::memset(p, 0xA5, 512);
    UlkaLinux_Free(p);
    // Freeing null must be accepted and do nothing, as with the C library's free().
    UlkaLinux_Free(nullptr);
}
