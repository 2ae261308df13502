// ulka-sample-flight against the flying model of the simulated aircraft: the whole flight, and
// a take-off refused for want of telemetry.
#include <gtest/gtest.h>

#include <cmath>

#include "samples/sample_fixture.h"
#include "sim/flight_services.h"
#include "sim/flying_model.h"

using namespace samples_test;
using tools_test::SimBench;
using tools_test::countOf;
using tools_test::inOrder;
using tools_test::requests;
namespace sim = KRO::ULKA::sim;

namespace {

const sim::CommandKey kAddPackage{sim::Link::Serial, 0x0B, 0x01};
const sim::CommandKey kRemovePackage{sim::Link::Serial, 0x0B, 0x03};

// Package ids of the add-package requests, in order.
std::vector<uint8_t> packageIds(const std::vector<sim::Frame> &frames) {
    std::vector<uint8_t> out;
    for (const auto &f : frames) {
        out.push_back(f.data.empty() ? 0xFF : f.data[0]);
    }
    return out;
}

}  // namespace

TEST(FlightSample, TakesOffMovesGoesHomeLandsAndSetsTheHome) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    sim::FlightServices services(bench.aircraft);
    sim::FlyingModel model(bench.aircraft);

    const tools_test::ToolRun run = runSample(bench, "flight", std::chrono::seconds(120));
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto lines = outLines(run);
    EXPECT_TRUE(inOrder(lines, {"STATUS getCMDIDSetControlMSG: OBTAIN_CONTROL_SUCCESS",
                                "Motors spinning...",
                                "Ascending...",
                                "Successful takeoff!",
                                "STATUS goHomeAndConfirmLanding: Start go home action",
                                "STATUS checkActionStarted: DISPLAYMODE: 15 ...",
                                "STATUS goHomeAndConfirmLanding: Finished go home action",
                                "STATUS goHomeAndConfirmLanding: Start landing action",
                                "STATUS checkActionStarted: DISPLAYMODE: 12 ...",
                                "STATUS goHomeAndConfirmLanding: Finished landing action",
                                "STATUS goHomeAndConfirmLanding: Start confirm Landing and avoid ground action",
                                "STATUS goHomeAndConfirmLanding: Finished force Landing and avoid ground action",
                                "STATUS goHomeAndConfirmLanding: Successful landing!",
                                "STATUS setGoHomeAltitude: Set go home altitude successfully,altitude is: 50",
                                "STATUS setNewHomeLocation: Set new home location successfully"}))
        << run.out;
    EXPECT_EQ(countOf(lines, "Task timeout!"), 0u);
    EXPECT_TRUE(sampleErrors(run).empty()) << run.out;

    const sim::FlyingModel::Snapshot s = model.snapshot();
    // Take-off, go home, confirmed landing, in this order and once each.
    EXPECT_EQ(s.tasks, (std::vector<uint8_t>{1, 6, 30}));
    EXPECT_EQ(s.flightStatus, 1);
    EXPECT_EQ(s.displayMode, 6);
    EXPECT_FLOAT_EQ(s.height, 0.0f);
    // Back at the take-off point, facing where the move turned it.
    EXPECT_NEAR(s.north, 0.0, 0.01);
    EXPECT_NEAR(s.east, 0.0, 0.01);
    EXPECT_NEAR(s.yawDeg, 30.0, 1.0);
    // The move held the target for 100 cycles at least; the brake is 100 frames.
    EXPECT_GE(s.joystickFrames, 100u);
    EXPECT_EQ(s.brakeFrames, 100u);

    // Four telemetry packages, all in package 0, each removed again.
    EXPECT_EQ(packageIds(requests(bench.aircraft, kAddPackage)), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(packageIds(requests(bench.aircraft, kRemovePackage)), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_TRUE(s.packages.empty());

    // The go-home altitude and the home location reached the flight controller.
    EXPECT_EQ(services.param(sim::fc::kHashGoHomeAltitude)[0], 50);
    ASSERT_TRUE(services.home().has_value());
    EXPECT_FALSE(bench.aircraft.controlAuthority());
}

TEST(FlightSample, TelemetryUnavailableStopsTheTakeoffBeforeItIsCommanded) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    sim::FlightServices services(bench.aircraft);
    sim::FlyingModel::Options options;
    options.refuseSubscriptionCode = 0x22;
    sim::FlyingModel model(bench.aircraft, options);

    const tools_test::ToolRun run = runSample(bench, "flight");
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto lines = outLines(run);
    EXPECT_EQ(countOf(lines, "Takeoff failed. Flight status and display mode cannot be subscribed."), 1u) << run.out;
    EXPECT_EQ(countOf(lines, "Motors spinning..."), 0u);
    EXPECT_TRUE(model.snapshot().tasks.empty());
    EXPECT_EQ(model.snapshot().flightStatus, 0);
    // The refused package was given back, and control authority too.
    EXPECT_EQ(packageIds(requests(bench.aircraft, kRemovePackage)), (std::vector<uint8_t>{0}));
    EXPECT_FALSE(bench.aircraft.controlAuthority());
}

TEST(FlightSample, TelemetryUnavailableForTheLandingSendsNoGoHome) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    sim::FlightServices services(bench.aircraft);
    sim::FlyingModel::Options options;
    // The take-off and the move get their telemetry; the landing does not.
    options.refuseSubscriptionCode = 0x22;
    options.servedSubscriptions = 2;
    sim::FlyingModel model(bench.aircraft, options);

    const tools_test::ToolRun run = runSample(bench, "flight", std::chrono::seconds(90));
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto lines = outLines(run);
    EXPECT_TRUE(inOrder(lines, {"Successful takeoff!",
                                "ERRORLOG goHomeAndConfirmLanding: Landing failed. Flight status, display mode and "
                                "obstacle data cannot be subscribed."}))
        << run.out;
    EXPECT_EQ(countOf(lines, "STATUS goHomeAndConfirmLanding: Start go home action"), 0u);
    // Taken off, never told to go home or land.
    EXPECT_EQ(model.snapshot().tasks, (std::vector<uint8_t>{1}));
    EXPECT_EQ(model.snapshot().flightStatus, 2);
    EXPECT_FALSE(bench.aircraft.controlAuthority());
}
