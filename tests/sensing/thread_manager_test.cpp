#include "sensing/thread_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace KRO::ULKA;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Overrides only what the interface requires; the rest are the interface's own no-ops.
class CountingManager : public ThreadAbstract {
public:
    void lockRecvContainer() override { ++calls; }
    void freeRecvContainer() override { ++calls; }
    void lockMSG() override { ++calls; }
    void freeMSG() override { ++calls; }
    void lockACK() override { ++calls; }
    void freeACK() override { ++calls; }
    void notify() override { ++calls; }
    void wait(int32_t) override { ++calls; }
    void init() override { ++calls; }
    int calls = 0;
};

}  // namespace

TEST(ThreadManager, WaitOfZeroSecondsReturnsAtOnce) {
    PosixThreadManager m;
    m.init();
    auto t0 = Clock::now();
    m.lockACK();
    m.wait(0);
    m.freeACK();
    EXPECT_LT(secondsSince(t0), 2 * 0.2 + 1);  // room for a busy machine
}

TEST(ThreadManager, NotifyWithNoWaiterIsLostAndTheWaitRunsToItsDeadline) {
    PosixThreadManager m;
    m.init();
    m.notify();
    auto t0 = Clock::now();
    m.lockACK();
    m.wait(1);
    m.freeACK();
    double waited = secondsSince(t0);
    EXPECT_GE(waited, 0.95);
    EXPECT_LT(waited, 3.0);
}

TEST(ThreadManager, NotifyWakesAWaiterBeforeItsDeadline) {
    PosixThreadManager m;
    m.init();
    std::atomic<bool> waiting{false};
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        m.lockACK();
        waiting = true;
        m.wait(10);
        m.freeACK();
        woke = true;
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    auto t0 = Clock::now();
    // Holding the lock the waiter released in wait() means it is waiting now.
    while (!woke && secondsSince(t0) < 5) {
        m.lockACK();
        m.notify();
        m.freeACK();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(secondsSince(t0), 5.0);
}

TEST(ThreadManager, ReceiveContainerLockExcludesASecondThread) {
    PosixThreadManager m;
    m.init();
    int shared = 0;
    auto work = [&] {
        for (int i = 0; i < 100000; ++i) {
            m.lockRecvContainer();
            ++shared;
            m.freeRecvContainer();
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    EXPECT_EQ(shared, 200000);
}

// Every lock pair excludes a second thread: counts bumped under each lock from two threads add
// up exactly; and the unbounded wait returns only after a notification.
TEST(ThreadManager, EveryLockPairExcludesAndTheUnboundedWaitWaitsForItsNotice) {
    PosixThreadManager m;
    m.init();
    struct Pair {
        const char *name;
        void (PosixThreadManager::*lock)();
        void (PosixThreadManager::*unlock)();
    };
    const Pair pairs[] = {
        {"MSG", &PosixThreadManager::lockMSG, &PosixThreadManager::freeMSG},
        {"ACK", &PosixThreadManager::lockACK, &PosixThreadManager::freeACK},
        {"ProtocolHeader", &PosixThreadManager::lockProtocolHeader, &PosixThreadManager::freeProtocolHeader},
        {"StopCond", &PosixThreadManager::lockStopCond, &PosixThreadManager::freeStopCond},
        {"Frame", &PosixThreadManager::lockFrame, &PosixThreadManager::freeFrame},
        {"NonBlockCBAck", &PosixThreadManager::lockNonBlockCBAck, &PosixThreadManager::freeNonBlockCBAck},
    };
    for (const Pair &p : pairs) {
        // A plain count: a lost update shows when the lock does not exclude.
        long shared = 0;
        auto work = [&] {
            for (int i = 0; i < 50000; ++i) {
                (m.*p.lock)();
                const long seen = shared;
                if (i % 1000 == 0) std::this_thread::yield();
                shared = seen + 1;
                (m.*p.unlock)();
            }
        };
        std::thread a(work);
        std::thread b(work);
        a.join();
        b.join();
        EXPECT_EQ(shared, 100000) << p.name;
    }

    std::atomic<bool> waiting{false};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        m.lockNonBlockCBAck();
        waiting = true;
        // Spurious wake-ups aside, this returns only after the notification below.
        m.nonBlockWait();
        m.freeNonBlockCBAck();
        done = true;
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the unbounded wait returned with no notification";
    auto t0 = Clock::now();
    while (!done && secondsSince(t0) < 10) {
        m.lockNonBlockCBAck();
        m.notifyNonBlockCBAckRecv();
        m.freeNonBlockCBAck();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    EXPECT_TRUE(done);
}

// The interface's own forms neither block nor exclude: a lock taken twice by one thread, and a
// wait that nobody notifies, return at once; and none of them reaches an override.
TEST(ThreadManager, DefaultOperationsOfTheInterfaceNeitherBlockNorExclude) {
    CountingManager m;
    ThreadAbstract &t = m;
    std::atomic<bool> finished{false};
    std::thread caller([&] {
        t.lockProtocolHeader();
        t.lockProtocolHeader();
        t.freeProtocolHeader();
        t.lockFrame();
        t.lockFrame();
        t.freeFrame();
        t.lockStopCond();
        t.lockStopCond();
        t.freeStopCond();
        t.lockNonBlockCBAck();
        t.nonBlockWait();
        t.notifyNonBlockCBAckRecv();
        t.freeNonBlockCBAck();
        finished = true;
    });
    auto t0 = Clock::now();
    while (!finished && secondsSince(t0) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(finished) << "a default operation blocked";
    caller.join();
    EXPECT_EQ(m.calls, 0);
    t.lockRecvContainer();
    EXPECT_EQ(m.calls, 1);
}
