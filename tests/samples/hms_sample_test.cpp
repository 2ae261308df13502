// ulka-sample-hms against the simulated aircraft: a KX09 whose health service pushes alarms
// while the sample listens, one that refuses the subscription, and a KX07 V2 without health
// monitoring.
#include <gtest/gtest.h>

#include "samples/sample_fixture.h"
#include "sim/health_service.h"

using namespace samples_test;
using tools_test::SimBench;
using tools_test::countOf;
using tools_test::inOrder;
using tools_test::requests;
namespace sim = KRO::ULKA::sim;

namespace {

// The tests count requests under these two serial-link keys to see whether the flight-status
// package that was added is also removed.
const sim::CommandKey kAddPackage{sim::Link::Serial, 0x0B, 0x01};
const sim::CommandKey kRemovePackage{sim::Link::Serial, 0x0B, 0x03};

// Reduces each subscription request to its first byte, the mode: 1 turns the pushes on and 0 turns
// them off. A request without data becomes 0xFF, so it shows up as a mismatch in the comparison
// with {1, 0} instead of being read out of range or dropped.
std::vector<uint8_t> modes(const std::vector<sim::Frame> &frames) {
    std::vector<uint8_t> out;
    for (const auto &f : frames) {
        out.push_back(f.data.empty() ? 0xFF : f.data[0]);
    }
    return out;
}

}  // namespace

TEST(HmsSample, Kx09PrintsTheAlarmsPushedWhileItListensAndUndoesBothSubscriptions) {
    SimBench bench(sim::Model::kx09());
    ASSERT_TRUE(bench.started) << bench.error;
    sim::HealthService::Options options;
    // A camera's alarms: the component index follows the sender, camera 2 at position 1.
    options.alarmsWhileSubscribed = {{0x16080020, 3, 0}, {0x1C000001, 0, 1}};
    options.alarmSender = 65;
    // Declared after the bench, so it is destroyed before the bench that owns the aircraft it was
    // given. It has to exist before the sample starts, because it answers the subscription.
    sim::HealthService health(bench.aircraft, options);

    const tools_test::ToolRun run = runSample(bench, "hms");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto lines = outLines(run);
    // The second and third values of an alarm are printed as sensorIndex and level, so
    // {0x16080020, 3, 0} gives sensorIndex: 3, level: 0. Both component lines say 2 because both
    // alarms share one sender.
    EXPECT_TRUE(inOrder(lines, {"STATUS main: HMS version: HMS1.0.1",
                                "STATUS main: Flight status: 1",
                                "STATUS printAllError: hmsErrListNum: 0, alarm_id: 0x16080020, sensorIndex: 3, level: 0",
                                "STATUS printAllError: 2 Camera/Gimbal has trouble!",
                                "STATUS printAllError: hmsErrListNum: 1, alarm_id: 0x1c000001, sensorIndex: 0, level: 1",
                                "STATUS printAllError: 2 Camera/Gimbal has trouble!"}))
        << run.out;
    // Five prints of a two-record push, each record followed by the component line.
    EXPECT_EQ(countOf(lines, "STATUS printAllError: 2 Camera/Gimbal has trouble!"), 10u) << run.out;
    EXPECT_EQ(countOf(lines, "STATUS main: Flight status: 1"), 5u);
    EXPECT_TRUE(sampleErrors(run).empty()) << run.out;
    EXPECT_GT(health.alarmPushes(), 0u);

    // Pushes on, then off; the flight-status package added once and removed again.
    EXPECT_EQ(modes(requests(bench.aircraft, sim::kHealthSubscribe)), (std::vector<uint8_t>{1, 0}));
    // The requests above show what the sample sent; this shows the state the service was left in.
    EXPECT_FALSE(health.subscribed());
    const auto added = requests(bench.aircraft, kAddPackage);
    // Stops the test here when the count is wrong, since added[0] below would index an empty
    // vector.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(sim::hex(added[0].data), "00 0a 00 00 01 2a b0 cf 20");
    const auto removed = requests(bench.aircraft, kRemovePackage);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].data, sim::Bytes{0x00});
}

// The subscription is answered with code 1. The add request is still seen once, so the failing
// exit has a package to undo and must send the same 0x00 removal as a successful run.
TEST(HmsSample, RefusedHealthSubscriptionStillRemovesTheFlightStatusPackage) {
    SimBench bench(sim::Model::kx09());
    ASSERT_TRUE(bench.started) << bench.error;
    sim::HealthService::Options options;
    options.replyCode = 1;
    sim::HealthService health(bench.aircraft, options);

    const tools_test::ToolRun run = runSample(bench, "hms");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto lines = outLines(run);
    EXPECT_EQ(countOf(lines, "ERRORLOG main: Subscribing the health pushes failed."), 1u) << run.out;
    // No status line at all means the run ended before its listening loop.
    EXPECT_EQ(countOf(lines, "STATUS main: Flight status: 1"), 0u);
    EXPECT_EQ(requests(bench.aircraft, kAddPackage).size(), 1u);
    const auto removed = requests(bench.aircraft, kRemovePackage);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].data, sim::Bytes{0x00});
}

TEST(HmsSample, Kx07V2HasNoHealthMonitoringAndExitsWithOneBeforeSubscribingAnything) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    // The health service is attached here too, so the empty request lists below come from the
    // sample's own decision and not from a missing service.
    sim::HealthService health(bench.aircraft);

    const tools_test::ToolRun run = runSample(bench, "hms");
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto lines = outLines(run);
    EXPECT_EQ(countOf(lines, "ERRORLOG getHMSVersion: Health monitoring is not available on this aircraft."), 1u)
        << run.out;
    EXPECT_TRUE(requests(bench.aircraft, sim::kHealthSubscribe).empty());
    EXPECT_TRUE(requests(bench.aircraft, kAddPackage).empty());
}
