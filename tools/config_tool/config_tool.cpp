/*
 * Turns the words "on" and "off" into three settings and sends them through the Vehicle. Each
 * method checks its text input before anything is sent and answers false after a refused input or
 * a failed exchange. USB flight and simulation are handed to the Vehicle's own setters, while the
 * power supply request is built here and sent over the Vehicle's linker. The Vehicle must outlive
 * the tool, which keeps only the pointer.
 */
#include "tools/config_tool/config_tool.h"

#include <cstring>

#include "tools/config_tool/command_line.h"
#include "link/linker.h"
#include "link/log.h"
#include "link/request.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

constexpr uint8_t kPowerSupplyCmdSet = 0x19;
constexpr uint8_t kPowerSupplyCmdId = 0x02;
constexpr uint8_t kExtensionBoardId = 0xE4;
constexpr uint32_t kReplyBufferSize = 1024;

}  // namespace

ConfigTool::ConfigTool(Vehicle *vehicle) : vehicle(vehicle) {}

ConfigTool::~ConfigTool() {}

bool ConfigTool::doProcessUSBCtrl(const std::string &action) {
    bool enable = false;
    if (action == "on") {
        enable = true;
    } else if (action != "off") {
        ULKA_ERROR("Error: Unknown action given!\n");
        return false;
    }
    // setUSBFlightOn reports success without the link, which suits the start-up but would have
    // the tool claim a setting it never sent.
    if (!vehicle->isUSBLinkUp()) {
        ULKA_ERROR("Error: the USB ACM link is not available, USB-connected flight cannot be set!\n");
        return false;
    }
    return vehicle->setUSBFlightOn(enable);
}

// The aircraft model is tested before the action word, so an unknown word on another model is
// reported as a model error.
bool ConfigTool::doProcessPowerSupplyCtrl(const std::string &action) {
    if (action.empty()) {
        ULKA_ERROR("Error: action not set!\n");
        return false;
    }
    const char *hw = vehicle->getHwVersion();
    // Only the first five characters are compared, so a version such as "RQ252" with a suffix
    // passes; a null version is refused before strncmp could read it.
    if (hw == nullptr || (std::strncmp(hw, "RQ252", 5) != 0 && std::strncmp(hw, "RQ251", 5) != 0)) {
        ULKA_ERROR("Power supply setting only for KX07 series!\n");
        return false;
    }

    PowerSupplyData data{};
    data.action = 0;
    if (action == "on") {
        data.cmd = 1;
    } else if (action == "off") {
        data.cmd = 0;
    } else {
        ULKA_ERROR("Error: Unknown action given!\n");
        return false;
    }
    // Byte 0 is the action and byte 1 the command: "on" sends 00 01 and "off" sends 00 00.
    const uint8_t bytes[sizeof(PowerSupplyData)] = {data.action, data.cmd};

    Linker *linker = vehicle->linker;
    T_CmdInfo cmdInfo = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, linker->getLocalSenderId(), kExtensionBoardId,
                                         kPowerSupplyCmdSet, kPowerSupplyCmdId, sizeof(bytes),
                                         ULKA_COMMAND_NEED_ACK_FINISH_ACK);

    ULKA_STATUS("Trying to set power supply for KX07 extension board as [%s]", data.cmd ? "enable" : "disable");

    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize] = {0};
    E_UlkaStat ret = linker->sendSync(&cmdInfo, bytes, &ackInfo, ackData, 1000, 3);
    if (ret == ULKA_STAT_OK) {
        return true;
    }
    // A timeout gets its own text; every other status that is not OK shares the second one, and
    // both return false.
    if (ret == ULKA_STAT_ERR_TIMEOUT) {
        ULKA_ERROR("Set timeout !");
    } else {
        ULKA_ERROR("Set error !");
    }
    return false;
}

bool ConfigTool::doProcessSimulationCtrl(const std::string &latitude, const std::string &longitude,
                                         const std::string &action) {
    bool enable = false;
    double lat = 0;
    double lon = 0;
    // "off" skips the coordinates altogether, so lat and lon go on as 0 and the texts may be
    // empty.
    if (action == "on") {
        enable = true;
        if (!parseCoordinate(latitude, lat) || !parseCoordinate(longitude, lon)) {
            return false;
        }
        // The aircraft would take any pair and simulate a place that does not exist.
        std::string why;
        if (!coordinatesInRange(lat, lon, why)) {
            ULKA_ERROR("Error: %s!\n", why.c_str());
            return false;
        }
    } else if (action != "off") {
        ULKA_ERROR("Error: unknown simulation action!\n");
        return false;
    }
    return vehicle->setSimulationOn(enable, lat, lon);
}

}  // namespace ULKA
}  // namespace KRO
