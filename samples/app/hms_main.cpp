// ulka-sample-hms: health monitoring on a KX09. Subscribes the flight status and the aircraft's
// alarms, prints the latest push once a second for a few seconds, then undoes both
// subscriptions. Exits 0 when every step succeeded.
#include "link/log.h"
#include "link/platform.h"
#include "samples/hms_sample.h"
#include "samples/sample_program.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;

namespace {

constexpr int kFlightStatusPackage = 0;
constexpr uint32_t kHmsTimeoutMs = 1000;
constexpr int kListenSeconds = 5;

}  // namespace

namespace {

const char kAbout[] = "Health monitoring on a KX09: prints the aircraft's alarms for a few seconds.";

}  // namespace

int main(int argc, char **argv) {
    SampleProgram program = startSampleProgram(argc, argv, kAbout);
    HMSSample sample(program.vehicle);

    const std::string version = sample.getHMSVersion();
    if (version.empty()) {
        finishSampleProgram(1);
    }
    ULKA_STATUS("HMS version: %s", version.c_str());

    if (!sample.subscribeFlightStatus(kFlightStatusPackage)) {
        ULKA_ERROR("Subscribing the flight status failed.");
        finishSampleProgram(1);
    }
    bool ok = sample.subscribeHMSInf(true, kHmsTimeoutMs);
    if (!ok) {
        ULKA_ERROR("Subscribing the health pushes failed.");
    } else {
        for (int i = 0; i < kListenSeconds; ++i) {
            Platform::instance().taskSleepMs(1000);
            ULKA_STATUS("Flight status: %d", sample.getFlightStatus());
            sample.printAllError();
        }
        if (!sample.subscribeHMSInf(false, kHmsTimeoutMs)) {
            ULKA_ERROR("Unsubscribing the health pushes failed.");
            ok = false;
        }
    }
    if (!sample.unsubscribeFlightStatus(kFlightStatusPackage)) {
        ok = false;
    }
    finishSampleProgram(ok ? 0 : 1);
}
