// The flight controller's flight services on the serial line (command set 0x01): flight tasks,
// emergency brake, kill switch, parameters by hash and the home location. The tasks move a
// small flight state (motors, on the ground, in the air) that tests can follow.
#ifndef ULKA_SIM_FLIGHT_SERVICES_H
#define ULKA_SIM_FLIGHT_SERVICES_H

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/aircraft.h"

namespace KRO {
namespace ULKA {
namespace sim {

namespace fc {
constexpr CommandKey kTask{Link::Serial, 0x01, 0x01};
constexpr CommandKey kControl{Link::Serial, 0x01, 0x03};
constexpr CommandKey kEmergencyBrake{Link::Serial, 0x01, 0x04};
constexpr CommandKey kKillSwitch{Link::Serial, 0x01, 0x06};
constexpr CommandKey kSetHome{Link::Serial, 0x01, 0x07};
constexpr CommandKey kParamRead{Link::Serial, 0x01, 0x41};
constexpr CommandKey kParamWrite{Link::Serial, 0x01, 0x42};

constexpr uint32_t kHashRtk = 0x4CD4784B;
constexpr uint32_t kHashGoHomeAltitude = 0x38CC63DC;
constexpr uint32_t kHashHorizontalAvoid = 0xB2E6A5E9;
constexpr uint32_t kHashUpwardsAvoid = 0x32F1D5B4;
constexpr uint8_t kUnknownParameter = 0xFF;  // the reply code for a hash the aircraft does not hold
}  // namespace fc

class FlightServices {
public:
    // The flight status topic's values.
    enum class Flight : uint8_t { Stopped = 0, OnGround = 1, InAir = 2 };
    // Display modes the services report (the display mode topic's values).
    enum DisplayMode : uint8_t {
        kModePGps = 6,
        kModeAutoTakeoff = 11,
        kModeAutoLanding = 12,
        kModeGoHome = 15,
        kModeForceLanding = 33,
        kModeEngineStart = 41,
    };
    enum class Phase : uint8_t { Still, Flying, TakingOff, Landing };
    struct Options {
        // How long a take-off climbs or a landing descends before the status changes.
        std::chrono::milliseconds transition{0};
    };
    struct Home {
        uint8_t type = 0;
        double latitude = 0;
        double longitude = 0;
    };
    struct State {
        std::mutex mutex;
        std::map<uint32_t, std::array<uint8_t, 8>> params;
        std::vector<uint8_t> tasks;  // task codes in arrival order
        Flight flight = Flight::Stopped;
        Phase phase = Phase::Still;
        uint8_t phaseMode = kModePGps;  // the display mode while the phase lasts
        Clock::time_point since{};
        std::chrono::milliseconds transition{0};
        std::optional<Home> home;
        std::vector<uint8_t> killSwitch;  // commands in arrival order
        size_t brakes = 0;
    };

    FlightServices(Aircraft &aircraft, Options options);
    explicit FlightServices(Aircraft &aircraft) : FlightServices(aircraft, Options{}) {}
    FlightServices(const FlightServices &) = delete;
    FlightServices &operator=(const FlightServices &) = delete;

    std::vector<uint8_t> tasks() const;
    Flight flight() const;
    uint8_t displayMode() const;
    std::optional<Home> home() const;
    std::vector<uint8_t> killSwitch() const;
    size_t brakes() const;
    std::array<uint8_t, 8> param(uint32_t hash) const;
    void setParam(uint32_t hash, const Bytes &value);

private:
    std::shared_ptr<State> m_state;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_FLIGHT_SERVICES_H
