// ulka-sample-waypoint-v2 against the simulated KX09: the whole mission with its sleeps (about
// 90 seconds, run in parallel with the other tests), a refused upload, and a KX07 V2.
#include <gtest/gtest.h>

#include <cmath>

#include "samples/sample_fixture.h"
#include "sim/flight_services.h"
#include "sim/flying_model.h"
#include "sim/mission_store.h"

using namespace samples_test;
using tools_test::SimBench;
using tools_test::countOf;
using tools_test::inOrder;
using tools_test::requests;
namespace sim = KRO::ULKA::sim;

namespace {

const sim::CommandKey kAddPackage{sim::Link::Serial, 0x0B, 0x01};
const sim::CommandKey kRemovePackage{sim::Link::Serial, 0x0B, 0x03};

sim::MissionStore::Options slowMission() {
    sim::MissionStore::Options o;
    // Eight waypoints a tick apart: still flying at the pause 22 s after the start, finished
    // well before the run ends.
    o.tick = std::chrono::seconds(6);
    return o;
}


}  // namespace

TEST(WaypointV2Sample, Kx09FliesTheWholeMissionWithPauseAndResume) {
    SimBench bench(sim::Model::kx09());
    ASSERT_TRUE(bench.started) << bench.error;
    sim::FlightServices services(bench.aircraft);
    sim::FlyingModel model(bench.aircraft);
    sim::MissionStore mission(bench.aircraft, slowMission());

    // About 90 s of the sample's own sleeps; twice that and more for a busy machine.
    const tools_test::ToolRun run = runSample(bench, "waypoint-v2", std::chrono::seconds(190));
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto lines = outLines(run);
    EXPECT_TRUE(inOrder(lines, {"STATUS getCMDIDSetControlMSG: OBTAIN_CONTROL_SUCCESS",
                                "STATUS runWaypointV2Mission: Set up subscription successfully!",
                                "STATUS initMissionSetting: Init mission setting successfully!",
                                "STATUS uploadWaypointMission: Upload waypoint v2 mission successfully!",
                                "STATUS downloadWaypointMission: Download waypoint v2 mission successfully!",
                                "STATUS uploadWapointActions: Upload waypoint v2 actions successfully!",
                                "STATUS startWaypointMission: Start waypoint v2 mission successfully!",
                                "STATUS setGlobalCruiseSpeed: Current cruise speed is: 1.500000 m/s",
                                "STATUS getGlobalCruiseSpeed: Current cruise speed is: 1.500000 m/s",
                                "STATUS pauseWaypointMission: Pause waypoint v2 mission successfully!",
                                "STATUS resumeWaypointMission: Resume Waypoint v2 mission successfully!",
                                "STATUS main: Waypoint v2 mission sample result: 0x0"}))
        << run.out;
    EXPECT_TRUE(sampleErrors(run).empty()) << run.out;
    // The state pushes: bursts of five lines, the paused state among them.
    EXPECT_GE(countOf(lines, "STATUS updateMissionState: missionStatePushAck->commonDataLen:6"), 5u) << run.out;
    EXPECT_GE(countOf(lines, "STATUS updateMissionState: missionStatePushAck->data.state:0x3"), 1u) << run.out;
    // The events: one for each waypoint reached, then the finish.
    for (int i = 1; i <= 7; ++i) {
        EXPECT_EQ(countOf(lines, "STATUS updateMissionEvent: current waypointIndex:" + std::to_string(i)), 1u) << i;
    }
    EXPECT_EQ(countOf(lines, "STATUS updateMissionEvent: MissionEventPushAck->event ID :0x3"), 1u);
    EXPECT_EQ(countOf(lines, "STATUS updateMissionEvent: finishReason:0x0"), 1u);

    // A hexagon of 6 m around the aircraft with its start point at both ends.
    EXPECT_EQ(mission.run(), sim::MissionStore::Run::Finished);
    const auto init = mission.init();
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ(init->totalWaypoints, 8);
    EXPECT_EQ(mission.waypoints().size(), 8u);
    EXPECT_EQ(mission.actions().size(), 5u);
    EXPECT_EQ(mission.cruiseSpeed(), 150);

    // GPS subscribed once in package 0 and removed at the end.
    const auto added = requests(bench.aircraft, kAddPackage);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(sim::hex(added[0].data), "00 01 00 00 01 c7 a8 19 4b");
    EXPECT_EQ(requests(bench.aircraft, kRemovePackage).size(), 1u);
    EXPECT_TRUE(model.snapshot().packages.empty());
    EXPECT_FALSE(bench.aircraft.controlAuthority());
}

TEST(WaypointV2Sample, RefusedUploadEndsTheRunAndRemovesThePackage) {
    SimBench bench(sim::Model::kx09());
    ASSERT_TRUE(bench.started) << bench.error;
    sim::FlyingModel model(bench.aircraft);
    sim::MissionStore mission(bench.aircraft, slowMission());
    mission.failUploadChunk(1, sim::wp2::kInvalidDataLength);

    const tools_test::ToolRun run = runSample(bench, "waypoint-v2", std::chrono::seconds(60));
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto lines = outLines(run);
    EXPECT_TRUE(inOrder(lines, {"STATUS initMissionSetting: Init mission setting successfully!",
                                "ERRORLOG uploadWaypointMission: Upload waypoint v2 mission ErrorCode:0x1"}))
        << run.out;
    // Neither the download nor the start is tried.
    EXPECT_EQ(countOf(lines, "STATUS downloadWaypointMission: Download waypoint v2 mission successfully!"), 0u);
    EXPECT_TRUE(requests(bench.aircraft, sim::wp2::kDownload).empty());
    EXPECT_TRUE(requests(bench.aircraft, sim::wp2::kStartStop).empty());
    EXPECT_EQ(mission.run(), sim::MissionStore::Run::Idle);
    EXPECT_EQ(requests(bench.aircraft, kRemovePackage).size(), 1u);
    EXPECT_TRUE(model.snapshot().packages.empty());
}

TEST(WaypointV2Sample, Kx07V2IsRefusedWithExitCodeOneWithoutTakingAuthority) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    sim::FlyingModel model(bench.aircraft);

    const tools_test::ToolRun run = runSample(bench, "waypoint-v2");
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto lines = outLines(run);
    EXPECT_EQ(countOf(lines, "STATUS runWaypointV2Mission: This sample only supports KX09!"), 1u) << run.out;
    EXPECT_TRUE(requests(bench.aircraft, kAddPackage).empty());
    EXPECT_TRUE(requests(bench.aircraft, sim::cmd::kSetControl).empty());
}
