/*
 * Takes a sample program from its command line to a vehicle that is up, and ends the process when
 * that fails. The start-up scans the arguments, builds the LinuxSetup and returns it together with
 * its vehicle, so a caller that gets a result back holds two non-null pointers. The two authority
 * helpers then work on that vehicle, and finishSampleProgram is the common exit.
 */
#include "samples/sample_program.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "flight/control.h"
#include "link/log.h"
#include "platform/linux/linux_setup.h"
#include "ulka/ulka_version.h"
#include "vehicle/ack.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

// Keeps what follows the last slash: "/opt/bin/demo" gives "demo", and "demo" stays as it is. A
// null path gives "ulka-sample".
std::string baseName(const char *path) {
    const std::string p = path != nullptr ? path : "ulka-sample";
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

void showUsage(const std::string &name, const char *about) {
    std::printf("Usage: %s [--config-file <file_name>] [--usb-port <port_name>]\n"
                "%s\n"
                "\t--config-file <file_name>\tUser configuration file (default: UserConfig.txt in the\n"
                "\t\t\t\t\tcurrent directory)\n"
                "\t--usb-port <port_name>\t\tUSB ACM device (/dev/ttyACMx), in place of acm_port\n"
                "\t--help\t\t\t\tDisplay this text\n"
                "\t--version\t\t\tDisplay the SDK version\n"
                "Exit code: 0 when every step succeeded, 1 otherwise.\n",
                name.c_str(), about);
}

}  // namespace

SampleProgram startSampleProgram(int argc, char **argv, const char *about) {
    const std::string name = baseName(argc > 0 ? argv[0] : nullptr);
    // The scan finishes before LinuxSetup is built, so --help starts nothing even as the last
    // argument. The first match wins: "--version --help" prints the version.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        if (arg == "--help") {
            showUsage(name, about);
            finishSampleProgram(0);
        }
        if (arg == "--version") {
            std::printf("%s %s\n", name.c_str(), ULKA_VERSION_STRING);
            finishSampleProgram(0);
        }
    }
    SampleProgram program;
    try {
        // The setup is handed to the caller inside the result and is not deleted here.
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

// A missing vehicle or control gives false with no text printed. Otherwise the reply's text is
// printed for success and refusal alike.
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
    // _Exit is not guaranteed to flush stdio buffers, so without these two calls the last lines of
    // output could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace ULKA
}  // namespace KRO
