// The three settings the configuration tool switches on a started vehicle.
#ifndef ULKA_CONFIG_TOOL_H
#define ULKA_CONFIG_TOOL_H

#include <cstdint>
#include <string>

namespace KRO {
namespace ULKA {

class Vehicle;

class ConfigTool {
public:
#pragma pack(push, 1)
    // The extension board's power switch, {0x19, 0x02} on the USB ACM link.
    struct PowerSupplyData {
        uint8_t action;  // always 0
        uint8_t cmd;     // 1 on, 0 off
    };
#pragma pack(pop)

    explicit ConfigTool(Vehicle *vehicle);
    ~ConfigTool();

    // USB-connected flight "on" or "off". Fails when the USB ACM link is not up, since the
    // flight controller is then never asked.
    bool doProcessUSBCtrl(const std::string &action);
    // The KX07 extension board's power supply "on" or "off"; KX07 aircraft only.
    bool doProcessPowerSupplyCtrl(const std::string &action);
    // Simulation "on" at the given position in degrees, or "off".
    bool doProcessSimulationCtrl(const std::string &latitude, const std::string &longitude,
                                 const std::string &action);

private:
    Vehicle *vehicle;
};

static_assert(sizeof(ConfigTool::PowerSupplyData) == 2, "power supply record is 2 bytes");

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_CONFIG_TOOL_H
