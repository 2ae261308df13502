// ulka-sample-camera-async: the callback camera sample on the main camera, operation by
// operation in the order the sample declares them, each waited for. The first failing step ends
// the run, after stopping whatever the run had started (zoom, interval shooting, recording).
// Exits 0 when every step succeeded.
#include <functional>
#include <vector>

#include "samples/app/completion.h"
#include "link/log.h"
#include "samples/camera_manager_async_sample.h"
#include "samples/sample_program.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;

namespace {

constexpr size_t kSteps = 16;
Completion s_completions[kSteps + 3];  // the steps, then the stops of the clean-up

}  // namespace

namespace {

const char kAbout[] = "Runs the callback camera sample on the main camera, operation by operation.";

}  // namespace

int main(int argc, char **argv) {
    SampleProgram program = startSampleProgram(argc, argv, kAbout);
    CameraManagerAsyncSample sample(program.vehicle);
    const PayloadIndexType index = PAYLOAD_INDEX_0;
    const CameraModule::PhotoIntervalData interval = {255, 3};
    auto cb = Completion::callback;

    // Each step starts its call with its own completion record.
    const std::vector<std::function<void(Completion *)>> steps = {
        [&](Completion *c) { sample.setExposureModeAsyncSample(index, CameraModule::PROGRAM_AUTO, cb, c); },
        [&](Completion *c) { sample.setISOAsyncSample(index, CameraModule::ISO_400, cb, c); },
        [&](Completion *c) { sample.setShutterSpeedAsyncSample(index, CameraModule::SHUTTER_SPEED_1_100, cb, c); },
        [&](Completion *c) { sample.setApertureAsyncSample(index, CameraModule::F_4, cb, c); },
        [&](Completion *c) { sample.setEVAsyncSample(index, CameraModule::N_0_0, cb, c); },
        [&](Completion *c) { sample.setFocusPointAsyncSample(index, 0.8f, 0.8f, cb, c); },
        [&](Completion *c) { sample.setTapZoomPointAsyncSample(index, 2, 0.3f, 0.3f, cb, c); },
        [&](Completion *c) { sample.startZoomAsyncSample(index, 1, 5, cb, c); },
        [&](Completion *c) { sample.stopZoomAsyncSample(index, cb, c); },
        [&](Completion *c) { sample.startRecordVideoAsyncSample(index, cb, c); },
        [&](Completion *c) { sample.stopRecordVideoAsyncSample(index, cb, c); },
        [&](Completion *c) { sample.startShootSinglePhotoAsyncSample(index, cb, c); },
        [&](Completion *c) { sample.startShootBurstPhotoAsyncSample(index, CameraModule::BURST_COUNT_3, cb, c); },
        [&](Completion *c) { sample.startShootAEBPhotoAsyncSample(index, CameraModule::AEB_COUNT_3, cb, c); },
        [&](Completion *c) { sample.startShootIntervalPhotoAsyncSample(index, interval, cb, c); },
        [&](Completion *c) { sample.stopShootPhotoAsyncSample(index, cb, c); },
    };
    // Which step starts something and which step stops it again.
    const size_t kStartZoom = 7, kStopZoom = 8, kStartRecord = 9, kStopRecord = 10, kStartInterval = 14,
                 kStopShoot = 15;

    size_t done = 0;
    for (; done < steps.size(); ++done) {
        steps[done](&s_completions[done]);
        if (!s_completions[done].succeeded()) {
            break;
        }
    }
    const bool allDone = done == steps.size();
    if (!allDone) {
        // done is the failed step; what it started may be running.
        if (done >= kStartZoom && done < kStopZoom) {
            sample.stopZoomAsyncSample(index, cb, &s_completions[kSteps]);
            s_completions[kSteps].succeeded();
        }
        if (done >= kStartRecord && done < kStopRecord) {
            sample.stopRecordVideoAsyncSample(index, cb, &s_completions[kSteps + 1]);
            s_completions[kSteps + 1].succeeded();
        }
        if (done >= kStartInterval && done < kStopShoot) {
            sample.stopShootPhotoAsyncSample(index, cb, &s_completions[kSteps + 2]);
            s_completions[kSteps + 2].succeeded();
        }
    }
    ULKA_STATUS(allDone ? "Camera sample finished." : "Camera sample failed.");
    finishSampleProgram(allDone ? 0 : 1);
}
