// A flying aircraft on the flight-controller line, good enough for a program that flies by
// telemetry: take-off raises the height and moves flight status and display mode through the
// take-off phases; joystick frames in position mode move the position, height and yaw; go home
// flies back and descends until the landing protection holds the aircraft just above the
// ground, and the confirmed landing brings it down. It serves the telemetry subscription
// (command set 0x0B) for the topics it models and pushes packages at their rates.
//
// It takes over the flight tasks {0x01, 0x01}; install it after FlightServices, which keeps the
// home-location and parameter answers.
#ifndef ULKA_SIM_FLYING_MODEL_H
#define ULKA_SIM_FLYING_MODEL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/aircraft.h"
#include "sim/gimbal_service.h"

namespace KRO {
namespace ULKA {
namespace sim {

namespace topic {
constexpr uint32_t kQuaternion = 0xA493281F;
constexpr uint32_t kVelocity = 0x18FB271D;
constexpr uint32_t kHeightFusion = 0x87CF419D;
constexpr uint32_t kGpsFused = 0x4B19A8C7;
constexpr uint32_t kFlightStatus = 0x20CFB02A;
constexpr uint32_t kDisplayMode = 0x1A67D6A1;
constexpr uint32_t kAvoidData = 0xF6405DAA;
constexpr uint32_t kHomeSetStatus = 0xB5C2211F;
constexpr uint32_t kHomeInfo = 0xBFE4B520;
constexpr uint32_t kDualGimbal = 0xCFEEA4FA;
constexpr uint32_t kThreeGimbal = 0x19D374A0;
}  // namespace topic

class FlyingModel {
public:
    struct Options {
        double latitudeDeg = 22.5;
        double longitudeDeg = 113.9;
        float groundAltitude = 40.0f;
        float takeoffHeight = 1.2f;          // where the automatic take-off levels off
        float landingProtection = 0.7f;      // the height the landing stops at until confirmed
        std::chrono::milliseconds motorSpinUp{500};
        float climbRate = 1.0f;              // m/s, up and down
        float horizontalSpeed = 2.0f;        // m/s under joystick control
        float goHomeSpeed = 3.0f;            // m/s
        float yawRate = 90.0f;               // deg/s
        // Add-package requests after the first `servedSubscriptions` are answered with this code
        // instead of being served; 0 serves them all.
        uint8_t refuseSubscriptionCode = 0;
        size_t servedSubscriptions = 0;
        // The gimbal topics report these gimbals' angles; null: level gimbals.
        const GimbalService *gimbals = nullptr;
    };

    struct Snapshot {
        uint8_t flightStatus = 0;
        uint8_t displayMode = 0;
        double north = 0;     // metres from the start point
        double east = 0;
        float height = 0;     // above the ground
        float yawDeg = 0;
        bool homeSet = false;
        std::vector<uint8_t> tasks;   // flight-task codes in arrival order
        size_t joystickFrames = 0;    // position-mode control frames
        size_t brakeFrames = 0;       // zero-velocity control frames
        std::map<uint8_t, size_t> packages;  // pushes so far of each package still subscribed
    };

    explicit FlyingModel(Aircraft &aircraft) : FlyingModel(aircraft, Options()) {}
    FlyingModel(Aircraft &aircraft, Options options);
    // Stops the clock and the pushes; the answers stay with the aircraft and keep their state.
    ~FlyingModel();
    FlyingModel(const FlyingModel &) = delete;
    FlyingModel &operator=(const FlyingModel &) = delete;

    Snapshot snapshot() const;

    struct Package {
        uint16_t freq = 0;
        bool timeStamp = false;
        std::vector<uint32_t> uids;
        Clock::time_point next;
        size_t count = 0;
    };
    enum class Phase : uint8_t { Parked, SpinUp, Climbing, Hovering, GoingHome, Landing, Protected, Confirmed };
    struct State {
        mutable std::mutex mutex;
        Options options;
        Phase phase = Phase::Parked;
        Clock::time_point phaseSince;
        uint8_t flightStatus = 0;
        uint8_t displayMode = 6;
        double north = 0;
        double east = 0;
        float height = 0;
        float yawDeg = 0;
        float velocity[3] = {0, 0, 0};
        bool homeSet = false;
        double homeNorth = 0;
        double homeEast = 0;
        // The joystick's last position-mode command and when it came.
        float cmd[4] = {0, 0, 0, 0};
        Clock::time_point cmdAt;
        bool cmdLive = false;
        std::vector<uint8_t> tasks;
        size_t joystickFrames = 0;
        size_t brakeFrames = 0;
        std::map<uint8_t, Package> packages;
        size_t added = 0;  // packages accepted so far
    };

private:
    void run();

    Aircraft &m_aircraft;
    std::shared_ptr<State> m_state;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_FLYING_MODEL_H
