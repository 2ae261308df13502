// What the 200 ms hold of each health push does to the other traffic of the link's receive
// task: a command answered during a burst of pushes waits for the burst. The measured figures
// are printed and kept as test properties.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "health/kro_hms.h"
#include "health/internal/kro_hms_impl.h"
#include "health/health_sim_fixture.h"

using namespace KRO::ULKA;
using namespace std::chrono_literals;
using health_test::alarmLines;
using health_test::HealthBench;
using health_test::waitForAlarmLines;
using vehicle_test::LiveStdout;
namespace sim = KRO::ULKA::sim;

namespace {

struct Outcome {
    bool ok = false;
    long long ms = 0;
    size_t copies = 0;  // of the request, resends included
};

// Sends `pushes` pushes back to back, lets the first one reach the handler, then subscribes
// with the given time per try.
Outcome subscribeDuringBurst(HealthBench &b, int pushes, uint32_t timeOutMs) {
    for (int i = 0; i < pushes; ++i) EXPECT_TRUE(b.service->push({{0x16080020, static_cast<uint8_t>(i % 8), 0}}));
    std::this_thread::sleep_for(50ms);
    b.bench.aircraft.clearLog();
    const auto start = std::chrono::steady_clock::now();
    Outcome o;
    o.ok = b.hms()->subscribeHMSInf(true, timeOutMs);
    o.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    o.copies = b.bench.requests(sim::kHealthSubscribe).size();
    return o;
}

void report(const char *what, const Outcome &o) {
    testing::Test::RecordProperty(std::string(what) + "_ms", std::to_string(o.ms));
    std::cerr << what << ": " << (o.ok ? "answered" : "failed") << " after " << o.ms << " ms, " << o.copies
              << " copies sent\n";
}

}  // namespace

TEST(HmsBurst, AnAcknowledgementWaitsForTheBurstAhead) {
    HealthBench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.hms()->subscribeHMSInf(true, 1000));
    LiveStdout out;

    const Outcome quiet = subscribeDuringBurst(b, 0, 1000);
    report("no_push", quiet);
    EXPECT_TRUE(quiet.ok);
    // Room for a busy machine, still well below the burst's nine holds.
    EXPECT_LT(quiet.ms, 2 * 200 + 1000);
    EXPECT_EQ(quiet.copies, 1u);

    // Ten pushes: the answer arrives after about two seconds, by then the request went out twice.
    // The three tries of a second leave one second for the pushes' own handling; a busy machine
    // can take longer, and a call that used up all its tries is made again.
    Outcome burst;
    size_t bursts = 0;
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    for (;;) {
        burst = subscribeDuringBurst(b, 10, 1000);
        ++bursts;
        report("ten_pushes", burst);
        // Every alarm of this burst is printed before the next burst starts.
        ASSERT_TRUE(waitForAlarmLines(out, 10 * bursts, 10s));
        if (burst.ok || std::chrono::steady_clock::now() > deadline) break;
        EXPECT_GE(burst.ms, 3 * 1000 - 20) << "failed before its three tries ran out";
    }
    EXPECT_TRUE(burst.ok);
    EXPECT_GE(burst.ms, 9 * static_cast<long long>(kHmsPushHoldMs));
    EXPECT_GE(burst.copies, 2u);
    EXPECT_EQ(alarmLines(out).size(), 10 * bursts);
}

TEST(HmsBurst, ALongBurstOutlastsTheRequestsTries) {
    HealthBench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.hms()->subscribeHMSInf(true, 1000));
    LiveStdout out;
    // Twenty-five pushes hold the receive task about five seconds: the three tries of one second
    // run out first, although the aircraft answered every copy at once.
    const Outcome burst = subscribeDuringBurst(b, 25, 1000);
    report("twenty_five_pushes", burst);
    EXPECT_FALSE(burst.ok);
    EXPECT_EQ(burst.copies, 3u);
    EXPECT_EQ(out.count("Subscribe/Unsubscribe all flight data failed!"), 1u);
    // Every alarm is still printed, once.
    ASSERT_TRUE(waitForAlarmLines(out, 25, 8s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(alarmLines(out).size(), 25u);
}
