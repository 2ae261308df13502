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
    EXPECT_LT(secondsSince(t0), 0.2);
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

TEST(ThreadManager, EveryLockPairAndTheUnboundedWaitWork) {
    PosixThreadManager m;
    m.init();
    m.lockMSG();
    m.freeMSG();
    m.lockProtocolHeader();
    m.freeProtocolHeader();
    m.lockStopCond();
    m.freeStopCond();
    m.lockFrame();
    m.freeFrame();
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        m.lockNonBlockCBAck();
        m.nonBlockWait();
        m.freeNonBlockCBAck();
        done = true;
    });
    auto t0 = Clock::now();
    while (!done && secondsSince(t0) < 5) {
        m.lockNonBlockCBAck();
        m.notifyNonBlockCBAckRecv();
        m.freeNonBlockCBAck();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    EXPECT_TRUE(done);
}

TEST(ThreadManager, DefaultOperationsOfTheInterfaceDoNothing) {
    CountingManager m;
    ThreadAbstract &t = m;
    t.lockProtocolHeader();
    t.freeProtocolHeader();
    t.lockNonBlockCBAck();
    t.freeNonBlockCBAck();
    t.notifyNonBlockCBAckRecv();
    t.nonBlockWait();
    t.lockStopCond();
    t.freeStopCond();
    t.lockFrame();
    t.freeFrame();
    EXPECT_EQ(m.calls, 0);
    t.lockRecvContainer();
    EXPECT_EQ(m.calls, 1);
}
