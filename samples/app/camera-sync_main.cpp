// ulka-sample-camera-sync: the blocking camera sample on the main camera, operation by operation
// in the order the sample declares them. The first failing step ends the run, after stopping
// whatever the run had started (zoom, interval shooting, recording). Exits 0 when every step
// succeeded.
#include <functional>
#include <vector>

#include "link/log.h"
#include "samples/camera_manager_sync_sample.h"
#include "samples/sample_program.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;

namespace {

const char kAbout[] = "Runs the blocking camera sample on the main camera, operation by operation.";

}  // namespace

int main(int argc, char **argv) {
    SampleProgram program = startSampleProgram(argc, argv, kAbout);
    CameraManagerSyncSample sample(program.vehicle);
    const PayloadIndexType index = PAYLOAD_INDEX_0;
    const ErrorCode::ErrorCodeType ok = ErrorCode::SysCommonErr::Success;

    // These flags hold what is running when the loop ends. The start and stop steps write them
    // while working out their own result, so the clean-up needs no step numbers.
    bool zooming = false;
    bool shooting = false;
    bool recording = false;
    const CameraModule::PhotoIntervalData interval = {255, 3};
    // The lambdas capture by reference, so they must run while sample and the flags are in scope.
    // In the stop steps the assignment takes the result of the comparison: a stop that returns
    // Success sets zooming to false and the step yields true, while a failed stop leaves zooming
    // true and the step yields false, so the clean-up tries the stop again.
    const std::vector<std::function<bool()>> steps = {
        [&] { return sample.setEVSyncSample(index, CameraModule::N_0_0) == ok; },
        [&] { return sample.setExposureModeSyncSample(index, CameraModule::PROGRAM_AUTO) == ok; },
        [&] { return sample.setISOSyncSample(index, CameraModule::ISO_400) == ok; },
        [&] { return sample.setShutterSpeedSyncSample(index, CameraModule::SHUTTER_SPEED_1_100) == ok; },
        [&] { return sample.setApertureSyncSample(index, CameraModule::F_4) == ok; },
        [&] { return sample.setFocusPointSyncSample(index, 0.8f, 0.8f) == ok; },
        [&] { return sample.setTapZoomPointSyncSample(index, 2, 0.3f, 0.3f) == ok; },
        [&] { return (zooming = sample.startZoomSyncSample(index, 1, 5) == ok); },
        [&] { return sample.setZoomSyncSample(index, 5.0f) == ok; },
        [&] { return !(zooming = sample.stopZoomSyncSample(index) != ok); },
        [&] { return sample.startShootSinglePhotoSyncSample(index) == ok; },
        [&] { return sample.startShootBurstPhotoSyncSample(index, CameraModule::BURST_COUNT_3) == ok; },
        [&] { return sample.startShootAEBPhotoSyncSample(index, CameraModule::AEB_COUNT_3) == ok; },
        [&] { return (shooting = sample.startShootIntervalPhotoSyncSample(index, interval) == ok); },
        [&] { return !(shooting = sample.shootPhotoStopSyncSample(index) != ok); },
        [&] { return (recording = sample.startRecordVideoSyncSample(index) == ok); },
        [&] { return !(recording = sample.stopRecordVideoSyncSample(index) != ok); },
    };
    bool allDone = true;
    // A false result skips the remaining steps, since later ones build on earlier ones, such as a
    // stop on its start.
    for (const auto &step : steps) {
        if (!step()) {
            allDone = false;
            break;
        }
    }
    // After a full run the flags are false, because a stop step that succeeds clears its own. A
    // flag still set therefore means a step failed, so the results of these stops are not needed:
    // the exit code is already 1.
    if (zooming) {
        sample.stopZoomSyncSample(index);
    }
    if (shooting) {
        sample.shootPhotoStopSyncSample(index);
    }
    if (recording) {
        sample.stopRecordVideoSyncSample(index);
    }
    ULKA_STATUS(allDone ? "Camera sample finished." : "Camera sample failed.");
    finishSampleProgram(allDone ? 0 : 1);
}
