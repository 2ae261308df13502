// The two flight-controller settings the configuration tool switches over the USB ACM link:
// USB-connected flight and the flight simulation. Records and their wire encoding.
#ifndef ULKA_AIRCRAFT_SETTINGS_H
#define ULKA_AIRCRAFT_SETTINGS_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace KRO {
namespace ULKA {

#pragma pack(push, 1)

typedef struct USBCtrlData {
    uint16_t version;
    uint8_t cmd;  // 1 enable, 0 disable
} USBCtrlData;

// Bit fields count from the least significant bit of their byte.
typedef struct SimulationData {
    uint8_t cmd;  // 0 start, 2 stop
    uint8_t rc : 1;
    uint8_t model : 1;
    uint8_t resv : 6;
    uint8_t freq;
    uint8_t gps;
    double lon;  // radians; the longitude comes first on the wire
    double lat;  // radians
    double height;
    uint8_t roll : 1;
    uint8_t pitch : 1;
    uint8_t yaw : 1;
    uint8_t x : 1;
    uint8_t y : 1;
    uint8_t z : 1;
    uint8_t lati : 1;
    uint8_t longti : 1;
    uint8_t speed_x : 1;
    uint8_t speed_y : 1;
    uint8_t speed_z : 1;
    uint8_t acc_x : 1;
    uint8_t acc_y : 1;
    uint8_t acc_z : 1;
    uint8_t p : 1;
    uint8_t q : 1;
    uint8_t r : 1;
    uint8_t rpm1 : 1;
    uint8_t rpm2 : 1;
    uint8_t rpm3 : 1;
    uint8_t rpm4 : 1;
    uint8_t rpm5 : 1;
    uint8_t rpm6 : 1;
    uint8_t rpm7 : 1;
    uint8_t rpm8 : 1;
    uint8_t duration : 1;
    uint8_t led_color : 1;
    uint8_t transform_state : 1;
    uint8_t resv1 : 4;
    uint32_t reserve;
} SimulationData;

#pragma pack(pop)

inline constexpr size_t USB_CTRL_DATA_SIZE = 3;
inline constexpr size_t SIMULATION_DATA_SIZE = 36;
static_assert(sizeof(USBCtrlData) == USB_CTRL_DATA_SIZE, "USB-connected flight request");
static_assert(sizeof(SimulationData) == SIMULATION_DATA_SIZE, "simulation request");

inline constexpr uint16_t USB_CTRL_VERSION = 0x8101;
inline constexpr uint8_t SIMULATION_CMD_START = 0;
inline constexpr uint8_t SIMULATION_CMD_STOP = 2;
// Reply bytes of the simulation request.
inline constexpr uint8_t SIMULATION_STARTED = 3;
inline constexpr uint8_t SIMULATION_STOPPED = 5;

USBCtrlData makeUSBCtrlData(bool enable);
// Degrees in, radians in the record.
SimulationData makeSimulationData(bool enable, double latitudeDeg, double longitudeDeg);

std::array<uint8_t, USB_CTRL_DATA_SIZE> encodeUSBCtrlData(const USBCtrlData &data);
std::array<uint8_t, SIMULATION_DATA_SIZE> encodeSimulationData(const SimulationData &data);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_AIRCRAFT_SETTINGS_H
