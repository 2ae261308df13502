#include "sample_program.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "flight/control.h"
#include "link/log.h"
#include "platform/linux/linux_setup.h"
#include "vehicle/ack.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

SampleProgram startSampleProgram(int argc, char **argv) {
    SampleProgram program;
    try {
        program.setup = new LinuxSetup(argc, argv, false);
    } catch (const std::exception &e) {
        std::fputs(e.what(), stderr);
        std::fputs("\n", stderr);
        finishSampleProgram(1);
    }
    program.vehicle = program.setup->getVehicle();
    if (program.vehicle == nullptr) {
        ULKA_ERROR("Error: Vehicle not initialized!\n");
        finishSampleProgram(1);
    }
    ULKA_STATUS("The vehicle is up; the sample starts.");
    return program;
}

bool obtainControlAuthority(Vehicle *vehicle) {
    if (vehicle == nullptr || vehicle->control == nullptr) {
        return false;
    }
    ACK::ErrorCode ack = vehicle->control->obtainCtrlAuthority(1);
    ACK::getErrorCodeMessage(ack, __func__);
    return ACK::getError(ack) == ACK::SUCCESS;
}

bool releaseControlAuthority(Vehicle *vehicle) {
    if (vehicle == nullptr || vehicle->control == nullptr) {
        return false;
    }
    ACK::ErrorCode ack = vehicle->control->releaseCtrlAuthority(1);
    ACK::getErrorCodeMessage(ack, __func__);
    return ACK::getError(ack) == ACK::SUCCESS;
}

void finishSampleProgram(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace ULKA
}  // namespace KRO
