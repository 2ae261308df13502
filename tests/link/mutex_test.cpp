/*
 * Drives one Mutex from four threads, then one with no OS table registered, where its calls must
 * report failure; that second test needs a process in which no table was registered.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "link/mutex.h"
#include "support/linux_tables.h"

namespace {

void RegisterLinuxOsal() {
    ASSERT_TRUE(ulka_test::registerLinuxTables(ulka_test::kOsal));
}

}  // namespace

TEST(Mutex, ExcludesOtherThreads) {
    RegisterLinuxOsal();
    Mutex mutex;
    ASSERT_TRUE(mutex.isValid());
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                ASSERT_TRUE(mutex.lock());
                // Splitting the increment exposes a lock that fails to exclude: two threads that
                // both read 5 both write 6, losing a count.
                long v = counter;
                counter = v + 1;
                ASSERT_TRUE(mutex.unlock());
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(counter, 40000);
}

TEST(Mutex, WithoutAnOsTableItNeverLocks) {
    Mutex mutex;
    EXPECT_FALSE(mutex.isValid());
    EXPECT_FALSE(mutex.lock());
    EXPECT_FALSE(mutex.unlock());
}
