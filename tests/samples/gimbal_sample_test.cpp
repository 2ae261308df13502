// ulka-sample-gimbal against the simulated gimbals, with their angles in telemetry.
#include <gtest/gtest.h>

#include "samples/sample_fixture.h"
#include "sim/flying_model.h"
#include "sim/gimbal_service.h"

using namespace samples_test;
using tools_test::SimBench;
using tools_test::countOf;
using tools_test::inOrder;
using tools_test::requests;
namespace sim = KRO::ULKA::sim;

namespace {

// Runs the gimbal sample against a simulated gimbal whose angles are fed back to it as telemetry.
// The gimbal service holds the angles and answers the commands, and the flying model is given a
// pointer to that service through its options. Each test therefore sets the gimbal's state first,
// then fills the options, then builds the model and runs the sample. One test expects resets and
// rotations to succeed in both the asynchronous and the synchronous form, the other has the gimbal
// refuse them.
const sim::CommandKey kAddPackage{sim::Link::Serial, 0x0B, 0x01};
const sim::CommandKey kRemovePackage{sim::Link::Serial, 0x0B, 0x03};
const sim::CommandKey kRotate{sim::Link::Acm, 0x04, 0x0A};
const sim::CommandKey kReset{sim::Link::Acm, 0x04, 0x4C};

const std::string kLevel = "STATUS printAngles: Gimbal 0 angles (p,r,y) = (0.0,0.0,0.0)";
const std::string kTurned = "STATUS printAngles: Gimbal 0 angles (p,r,y) = (-30.0,0.0,45.0)";
// Has no STATUS prefix, because the asynchronous and synchronous forms print the same text under
// their own function names.
const std::string kRotateLine =
    "Start to rotate the gimbal 0, (p,r,y) = (-30.00,0.00,45.00) mode:1 time:1.00s";

}  // namespace

TEST(GimbalSample, Kx07V2ResetsAndTurnsTheMainGimbalInBothForms) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    sim::GimbalService gimbals(bench.aircraft);
    sim::GimbalState tilted = gimbals.state(0);
    // In tenths of a degree: -100 is printed as -10.0. Starting off level gives the first reset
    // something to undo.
    tilted.pitch = -100;
    gimbals.setState(0, tilted);
    sim::FlyingModel::Options options;
    // The model keeps using the service during the run; declared earlier, the service also
    // outlives it.
    options.gimbals = &gimbals;
    sim::FlyingModel model(bench.aircraft, options);

    const tools_test::ToolRun run = runSample(bench, "gimbal");
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto lines = outLines(run);
    EXPECT_TRUE(inOrder(lines, {"STATUS printAngles: Gimbal 0 angles (p,r,y) = (-10.0,0.0,0.0)",
                                "STATUS resetAsyncSample: Start to rotate the gimbal 0",
                                "STATUS rotateAsyncSample: " + kRotateLine,
                                kTurned,
                                "STATUS resetSyncSample: Start to rotate the gimbal 0",
                                kLevel,
                                "STATUS rotateSyncSample: " + kRotateLine,
                                kTurned,
                                "STATUS main: Gimbal sample finished."}))
        << run.out;
    EXPECT_TRUE(sampleErrors(run).empty()) << run.out;
    // One rotation and one reset from each of the two forms.
    EXPECT_EQ(gimbals.state(0).rotations, 2u);
    EXPECT_EQ(gimbals.state(0).resets, 2u);
    EXPECT_EQ(requests(bench.aircraft, kRotate).size(), 2u);
    // Each sample object subscribed the dual-gimbal topic at 50 Hz in package 0 and gave it back.
    const auto added = requests(bench.aircraft, kAddPackage);
    // Fatal, because the next check indexes the first element.
    ASSERT_EQ(added.size(), 2u);
    // The first byte is the package id, 0, and the second is the rate: 0x32 is 50.
    EXPECT_EQ(sim::hex(added[0].data), "00 32 00 00 01 fa a4 ee cf");
    EXPECT_EQ(requests(bench.aircraft, kRemovePackage).size(), 2u);
    EXPECT_TRUE(model.snapshot().packages.empty());
}

TEST(GimbalSample, RefusedRotationFailsTheRunWithTheGimbalsCode) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    sim::GimbalService gimbals(bench.aircraft);
    sim::GimbalState refusing = gimbals.state(0);
    // Comes back in the printed code: module 12 is the leading hex digit C, and this 0x05 is its
    // end.
    refusing.refusal = 0x05;
    gimbals.setState(0, refusing);
    sim::FlyingModel::Options options;
    options.gimbals = &gimbals;
    sim::FlyingModel model(bench.aircraft, options);

    const tools_test::ToolRun run = runSample(bench, "gimbal");
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto lines = outLines(run);
    // Module 12, the gimbal's reply byte as raw code.
    EXPECT_EQ(countOf(lines, "ERRORLOG resetSyncSample: Reset gimbal fail. Error code : 0xC0000000005"), 1u) << run.out;
    // The rotation is still tried after the reset was refused, so both errors appear in one run.
    EXPECT_EQ(countOf(lines, "ERRORLOG rotateSyncSample: Rotation gimbal fail. Error code : 0xC0000000005"), 1u);
    EXPECT_EQ(countOf(lines, "STATUS main: Gimbal sample failed."), 1u);
    // Both packages are given back even when the run fails.
    EXPECT_EQ(requests(bench.aircraft, kRemovePackage).size(), 2u);
}
