// ulka-sample-waypoint-v2: takes control authority and runs the waypoint-v2 mission sample on a
// KX09 (about 90 seconds). Exits 0 when the run succeeded, 1 otherwise, and 1 on any other
// aircraft, where the sample refuses to run.
#include "link/log.h"
#include "samples/sample_program.h"
#include "samples/waypoint_v2_sample.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;

namespace {

const char kAbout[] = "Flies the waypoint-v2 mission sample on a KX09 (about 90 seconds).";

}  // namespace

int main(int argc, char **argv) {
    SampleProgram program = startSampleProgram(argc, argv, kAbout);
    if (!program.vehicle->isKX09()) {
        // The sample itself reports the refusal as a success; the program must not.
        WaypointV2MissionSample(program.vehicle).runWaypointV2Mission();
        finishSampleProgram(1);
    }
    if (!obtainControlAuthority(program.vehicle)) {
        ULKA_ERROR("Control authority was not granted; the mission does not run.");
        finishSampleProgram(1);
    }
    bool ok = false;
    {
        WaypointV2MissionSample sample(program.vehicle);
        const ErrorCode::ErrorCodeType ret = sample.runWaypointV2Mission();
        ULKA_STATUS("Waypoint v2 mission sample result: 0x%llX", static_cast<unsigned long long>(ret));
        ok = ret == ErrorCode::SysCommonErr::Success;
    }
    ok = releaseControlAuthority(program.vehicle) && ok;
    finishSampleProgram(ok ? 0 : 1);
}
