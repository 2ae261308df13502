// ulka-sample-camera-sync against the simulated cameras: every operation on the main camera,
// and a main camera that never answers.
#include <gtest/gtest.h>

#include <set>

#include "samples/sample_fixture.h"
#include "sim/camera_service.h"

using namespace samples_test;
using tools_test::SimBench;
using tools_test::countOf;
using tools_test::inOrder;
namespace sim = KRO::ULKA::sim;

// Runs the synchronous camera sample against a simulated aircraft and compares its printed lines,
// its exit code and the simulated camera's state or received commands with what is expected. Each
// test starts the bench, attaches the camera service to its aircraft and runs the sample to its
// end before looking at anything. The first test covers a complete run with values that already
// match and values that have to be changed. The second removes the main camera and expects the run
// to stop at the exposure compensation, its first step.
TEST(CameraSyncSample, Kx07V2RunsEveryOperationOnTheMainCamera) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    // Declared after the bench, so it is destroyed before the aircraft it was given.
    sim::CameraService cameras(bench.aircraft);

    const tools_test::ToolRun run = runSample(bench, "camera-sync", std::chrono::seconds(120));
    // Checked ahead of the exit code and fatal, because the output of a run cut off by the limit
    // would only add misleading failures below.
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto lines = outLines(run);
    // Payload 1 reports UNKNOWN for name and firmware, yet the run still has to succeed: the
    // operations below concern the main camera, payload 0.
    EXPECT_TRUE(inOrder(lines, {
        "STATUS CameraManagerSyncSample: Payload [0] info : name : [ulka-sim-cam] firmare : [1.0.0.0]",
        "STATUS CameraManagerSyncSample: Payload [1] info : name : [UNKNOWN] firmare : [UNKNOWN]",
        // Equal values are not set again; differing ones are.
        "STATUS setEVSyncSample: The ev value is already 16.",
        "STATUS setExposureModeSyncSample: The exposure mode is already 1.",
        "STATUS setISOSyncSample: Get iso = 0",
        "STATUS setISOSyncSample: Set iso = 5",
        "STATUS setISOSyncSample: Set iso successfully",
        "STATUS setShutterSpeedSyncSample: The shutterSpeed is already 27.",
        "STATUS setApertureSyncSample: Set aperture successfully",
        "STATUS setFocusPointSyncSample: Set focus point successfully",
        "STATUS setTapZoomPointSyncSample: tap zoom at target (0.30, 0.30) successfully, need several seconds to zoom.",
        "STATUS startZoomSyncSample: Start continuous optical zoom parameters : direction=1, speed=5",
        "STATUS setZoomSyncSample: Set the current optical zoom factor as 5.0",
        "STATUS stopZoomSyncSample: Stop continuous optical zoom.",
        "STATUS startShootSinglePhotoSyncSample: start to shoot SINGLE photo",
        "STATUS startShootBurstPhotoSyncSample: start to shoot BURST photo",
        "STATUS startShootAEBPhotoSyncSample: start to shoot AEB photo",
        "STATUS startShootIntervalPhotoSyncSample: start to shoot INTERVAL photo",
        "STATUS shootPhotoStopSyncSample: Stop to shoot photo",
        "STATUS startRecordVideoSyncSample: Start to RECORD_VIDEO",
        "STATUS stopRecordVideoSyncSample: Stop RECORD_VIDEO",
        "STATUS main: Camera sample finished."}))
        << run.out;
    EXPECT_TRUE(sampleErrors(run).empty()) << run.out;

    // The printed lines tell what the sample believes; this state tells what the camera holds. The
    // ISO, for example, was read as 0, set to 5 and must be 5 here.
    const sim::CameraState s = cameras.state(0);
    EXPECT_EQ(s.iso, 5);
    EXPECT_EQ(s.aperture, 400);
    EXPECT_FLOAT_EQ(s.focusX, 0.8f);
    EXPECT_EQ(s.tapZoomEnable, 1);
    EXPECT_EQ(s.tapZoomMultiplier, 2);
    EXPECT_FALSE(s.recording);
    // Recording comes after the photo steps in this sample, so the camera is left in mode 1
    // although recording itself has stopped.
    EXPECT_EQ(s.workMode, 1);
}

TEST(CameraSyncSample, SilentMainCameraEndsTheRunAtTheFirstStep) {
    sim::Model model = sim::Model::kx07v2();
    // Empties slot 0 in the local copy of the model, before the bench is built from it.
    model.cameras[0].reset();
    SimBench bench(model);
    ASSERT_TRUE(bench.started) << bench.error;
    sim::CameraService cameras(bench.aircraft);

    const tools_test::ToolRun run = runSample(bench, "camera-sync", std::chrono::seconds(60));
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto lines = outLines(run);
    // The read's time-out goes unreported; the set's is the step's failure.
    EXPECT_TRUE(inOrder(lines, {"STATUS CameraManagerSyncSample: Payload [0] info : name : [UNKNOWN] firmare : [UNKNOWN]",
                                "STATUS setEVSyncSample: Set evTarget = 16",
                                "ERRORLOG setEVSyncSample: Set ev parameter error. Error code : 0x3",
                                "ERRORLOG setEVSyncSample: In order to use this function, the camera exposure mode "
                                "should be set to be PROGRAM_AUTO, SHUTTER_PRIORITY or APERTURE_PRIORITY first",
                                "STATUS main: Camera sample failed."}))
        << run.out;
    // The target 16 is printed but no value read as 16, so the step went on to the set without a
    // successful read.
    EXPECT_EQ(countOf(lines, "STATUS setEVSyncSample: Get ev = 16"), 0u);
    // The exposure mode is the next step of a full run; its absence shows that the failure ended
    // the sequence.
    EXPECT_EQ(countOf(lines, "STATUS setExposureModeSyncSample: Get exposure mode = 1"), 0u);
    // The compensation's read and set, and nothing of the later steps.
    EXPECT_EQ(cameraCommands(bench.aircraft), (std::set<uint8_t>{0x2E, 0x2F}));
}
