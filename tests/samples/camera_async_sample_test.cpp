// ulka-sample-camera-async against the simulated cameras: every chain on the main camera, and a
// main camera that never answers.
#include <gtest/gtest.h>

#include <set>

#include "samples/sample_fixture.h"
#include "sim/camera_service.h"

using namespace samples_test;
using tools_test::SimBench;
using tools_test::countOf;
using tools_test::inOrder;
namespace sim = KRO::ULKA::sim;

// Runs the asynchronous camera sample against a simulated aircraft and judges it twice, by the
// lines it prints and by what reached the simulated cameras. Each test builds the bench from a
// model, attaches the camera service to the bench's aircraft and then runs the sample, so that the
// service is in place when the first command arrives. The first test expects a complete run; the
// second empties camera slot 0 and expects the run to end in its first chain.
TEST(CameraAsyncSample, Kx07V2RunsEveryChainOnTheMainCamera) {
    SimBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.started) << bench.error;
    sim::CameraService cameras(bench.aircraft);

    const tools_test::ToolRun run = runSample(bench, "camera-async", std::chrono::seconds(120));
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto lines = outLines(run);
    EXPECT_TRUE(inOrder(lines, {
        "STATUS setExposureModeAsyncSample: Get exposure mode now ...",
        "STATUS getExposureModeCb: The exposure mode is already 1.",
        "STATUS getISOCb: Get iso = 0",
        "STATUS getShutterSpeedCb: The shutter speed  value is already 27.",
        "STATUS getApertureCb: Get aperture = 280",
        "STATUS getEVCb: The exposure compensation value is already 16.",
        "STATUS setFocusModeCb: Set focus mode as Auto successfully ",
        // The multiplier before tap zoom is enabled.
        "STATUS setTapZoomPointAsyncSample: Set tap zoom multiplier = 2",
        "STATUS setTapZoomMultiplierCb: Set tap zoom multiplier successfully ",
        "STATUS setTapZoomEnableCb: Set tap zoom enable successfully ",
        "STATUS startZoomAsyncSample: start to continuous zoom",
        "STATUS stopZoomAsyncSample: stop continuous zoom",
        "STATUS setCameraModeForRecordVideoCb: Start to RECORD_VIDEO",
        "STATUS stopRecordVideoAsyncSample: stop recording video",
        "STATUS setShootPhotoModeForSingleShootCb: Set shoot photo mode as Single successfully ",
        "STATUS setPhotoBurstCountCb: Set photo burst count successfully ",
        "STATUS setPhotoAEBCountCb: Set photo AEB count successfully ",
        "STATUS setPhotoIntervalCb: Set time interval parameter successfully ",
        "STATUS stopShootPhotoAsyncSample: stop shooting photo",
        "STATUS main: Camera sample finished."}))
        << run.out;
    EXPECT_TRUE(sampleErrors(run).empty()) << run.out;

    // Taken after the run has ended, so these are final values that don't depend on what the
    // sample printed. The callbacks read an ISO of 0 and an aperture of 280, so 5 and 400 show
    // that the sets took effect.
    const sim::CameraState s = cameras.state(0);
    EXPECT_EQ(s.iso, 5);
    EXPECT_EQ(s.aperture, 400);
    EXPECT_FLOAT_EQ(s.focusX, 0.8f);
    EXPECT_EQ(s.tapZoomEnable, 1);
    EXPECT_FLOAT_EQ(s.tapZoomTarget[0], 0.3f);
    EXPECT_FALSE(s.recording);
    // The photo chains follow the video chain here, which leaves mode 0; the synchronous sample
    // records last and leaves 1.
    EXPECT_EQ(s.workMode, 0);
}

TEST(CameraAsyncSample, SilentMainCameraFailsTheFirstChainWithTheSetsTimeout) {
    sim::Model model = sim::Model::kx07v2();
    // Must come before the bench is built from this model.
    model.cameras[0].reset();
    SimBench bench(model);
    ASSERT_TRUE(bench.started) << bench.error;
    sim::CameraService cameras(bench.aircraft);

    const tools_test::ToolRun run = runSample(bench, "camera-async", std::chrono::seconds(60));
    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto lines = outLines(run);
    // The exposure mode is set even though it could not be read; the set's time-out ends the run.
    EXPECT_TRUE(inOrder(lines, {"STATUS setExposureModeAsyncSample: Get exposure mode now ...",
                                "STATUS getExposureModeCb: retCode : 0x3",
                                "STATUS main: Camera sample failed."}))
        << run.out;
    // ISO follows the exposure mode in a full run, so its absence shows that no second chain
    // began.
    EXPECT_EQ(countOf(lines, "STATUS setISOAsyncSample: Get iso now ..."), 0u);
    // The commands come back as a set of ids, so a command sent again counts once: one read and
    // one set.
    EXPECT_EQ(cameraCommands(bench.aircraft).size(), 2u);
}
