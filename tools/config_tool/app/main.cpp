// ulka-config-tool: brings the vehicle up over the links named in UserConfig.txt, obtains
// control authority and switches one aircraft setting.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "flight/control.h"
#include "link/log.h"
#include "platform/linux/linux_setup.h"
#include "tools/config_tool/command_line.h"
#include "tools/config_tool/config_tool.h"
#include "ulka/ulka_version.h"
#include "vehicle/ack.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;

namespace {

// The link core's and the vehicle's tasks keep running to the end, so the process ends here
// without running static destructors under them.
[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string programName = argc > 0 && argv[0] != nullptr ? argv[0] : "ulka-config-tool";
    // Answered without any start-up, so it works with no aircraft attached.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::string(argv[i]) == "--version") {
            std::printf("ulka-config-tool %s\n", ULKA_VERSION_STRING);
            finish(0);
        }
    }
    if (argc <= 4) {
        show_usage(programName);
        finish(1);
    }

    // The whole start-up, handshake included, comes before the options are looked at.
    LinuxSetup *setup = nullptr;
    try {
        setup = new LinuxSetup(argc, argv, false);
    } catch (const std::exception &e) {
        std::fputs(e.what(), stderr);
        std::fputs("\n", stderr);
        finish(1);
    }
    Vehicle *vehicle = setup->getVehicle();
    if (vehicle == nullptr) {
        ULKA_ERROR("Error: Vehicle not initialized!\n");
        finish(1);
    }

    const CommandLineScan scan = scanArguments(argc, argv);
    if (scan.help) {
        show_usage(programName);
        finish(0);
    }
    for (const auto &option : scan.missingArgument) {
        ULKA_ERROR("%s option requires one argument.\n", option.c_str());
    }

    const ParameterCheck check = classifyValues(scan.values, setup->getEnvironment()->getDeviceAcm());
    if (!check.complete()) {
        ULKA_ERROR("Error parsing your parameters! See --help option.\n");
        ULKA_ERROR("%s", check.explain().c_str());
        finish(1);
    }

    // Coordinates off the earth are refused before anything goes to the aircraft, authority
    // request included; a text that is no number keeps its own path through the command.
    if (scan.command == "--simulation" && check.action == "on") {
        double lat = 0;
        double lon = 0;
        std::string why;
        if (parseCoordinate(scan.latitude, lat) && parseCoordinate(scan.longitude, lon) &&
            !coordinatesInRange(lat, lon, why)) {
            ULKA_ERROR("Error: %s!\n", why.c_str());
            ULKA_ERROR("Error processing command\n");
            finish(1);
        }
    }

    if (vehicle->control != nullptr) {
        ACK::ErrorCode ack = vehicle->control->obtainCtrlAuthority(1);
        ACK::getErrorCodeMessage(ack, __func__);
    }

    ConfigTool *tool = new ConfigTool(vehicle);
    bool ok = true;
    if (scan.command == "--usb-connected-flight") {
        ok = tool->doProcessUSBCtrl(check.action);
    } else if (scan.command == "--power-supply") {
        ok = tool->doProcessPowerSupplyCtrl(check.action);
    } else if (scan.command == "--simulation") {
        if (check.action == "on" && (scan.latitude.empty() || scan.longitude.empty())) {
            ULKA_ERROR("Error: latitude or longitude options not set!\n");
            finish(1);
        }
        ok = tool->doProcessSimulationCtrl(scan.latitude, scan.longitude, check.action);
    }
    if (!ok) {
        ULKA_ERROR("Error processing command\n");
        finish(1);
    }
    delete tool;
    finish(0);
}
