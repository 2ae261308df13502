// ulka-sample-flight: takes control authority, takes off, flies to an offset from the take-off
// point, goes home and lands, then sets the go-home altitude and the home location. Exits 0 when
// every step succeeded.
#include "link/log.h"
#include "samples/flight_sample.h"
#include "samples/sample_program.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;

namespace {

constexpr int kTimeout = 1;
constexpr FlightController::GoHomeHeight kGoHomeAltitude = 50;

}  // namespace

namespace {

const char kAbout[] =
    "Takes control authority, takes off, flies to an offset, goes home and lands, then sets the\n"
    "go-home altitude and the home location.";

}  // namespace

int main(int argc, char **argv) {
    SampleProgram program = startSampleProgram(argc, argv, kAbout);
    if (!obtainControlAuthority(program.vehicle)) {
        ULKA_ERROR("Control authority was not granted; the sample does not fly.");
        finishSampleProgram(1);
    }
    FlightSample sample(program.vehicle);

    bool ok = sample.monitoredTakeoff(kTimeout);
    if (ok) {
        ok = sample.moveByPositionOffset({5.0f, 5.0f, 2.0f}, 30.0f, 0.5f, 1.0f);
        // Whatever became of the move, the aircraft comes back down.
        ok = sample.goHomeAndConfirmLanding(kTimeout) && ok;
    }
    if (ok) {
        ok = sample.setGoHomeAltitude(kGoHomeAltitude, kTimeout) == ErrorCode::SysCommonErr::Success;
        ok = sample.setNewHomeLocation(kTimeout) == ErrorCode::SysCommonErr::Success && ok;
    }
    ok = releaseControlAuthority(program.vehicle) && ok;
    finishSampleProgram(ok ? 0 : 1);
}
