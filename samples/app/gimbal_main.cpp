// ulka-sample-gimbal: resets and turns the main gimbal with the callback sample, then again
// with the blocking sample, printing the angles telemetry reports after each step. Exits 0 when
// every step succeeded.
#include "samples/app/completion.h"
#include "link/log.h"
#include "link/platform.h"
#include "samples/gimbal_sample.h"
#include "samples/sample_program.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;

namespace {

// A template because the two gimbal samples are separate classes; it needs only a getGimbalData
// that takes the index and returns pitch, roll and yaw.
template <typename Sample>
void printAngles(Sample &sample, PayloadIndexType index) {
    const Telemetry::GimbalSingleData d = sample.getGimbalData(index);
    ULKA_STATUS("Gimbal %d angles (p,r,y) = (%0.1f,%0.1f,%0.1f)", static_cast<int>(index), d.pitch, d.roll, d.yaw);
}

// Gives the gimbal a second to move before the angles are read; a successful call alone does not
// show that the movement has ended.
void settle() { Platform::instance().taskSleepMs(1000); }

}  // namespace

namespace {

const char kAbout[] = "Resets and turns the main gimbal, in the callback form and in the blocking form.";

}  // namespace

int main(int argc, char **argv) {
    SampleProgram program = startSampleProgram(argc, argv, kAbout);
    bool ok = true;
    const GimbalModule::Rotation rotation = {1, -30.0f, 0.0f, 45.0f, 1.0};
    {
        // The block destroys the callback sample before the blocking one is built on the same
        // vehicle.
        GimbalManagerAsyncSample sample(program.vehicle);
        settle();
        printAngles(sample, PAYLOAD_INDEX_0);
        // Static, so the record outlives this block and a report that comes after the wait has
        // given up still writes to a live object.
        static Completion reset;
        sample.resetAsyncSample(PAYLOAD_INDEX_0, Completion::callback, &reset);
        // The wait stands left of the && and so happens even when ok is already false; the
        // rotation is not sent until the reset has reported or timed out.
        ok = reset.succeeded() && ok;
        static Completion rotate;
        sample.rotateAsyncSample(PAYLOAD_INDEX_0, rotation, Completion::callback, &rotate);
        ok = rotate.succeeded() && ok;
        settle();
        printAngles(sample, PAYLOAD_INDEX_0);
    }
    {
        GimbalManagerSyncSample sample(program.vehicle);
        ok = sample.resetSyncSample(PAYLOAD_INDEX_0) == ErrorCode::SysCommonErr::Success && ok;
        settle();
        printAngles(sample, PAYLOAD_INDEX_0);
        ok = sample.rotateSyncSample(PAYLOAD_INDEX_0, rotation) == ErrorCode::SysCommonErr::Success && ok;
        settle();
        printAngles(sample, PAYLOAD_INDEX_0);
    }
    ULKA_STATUS(ok ? "Gimbal sample finished." : "Gimbal sample failed.");
    finishSampleProgram(ok ? 0 : 1);
}
