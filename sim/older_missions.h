// The flight controller's own waypoint and hotpoint missions on the serial line (command set
// 0x03): settings, waypoints one by one, run control, idle velocity and the hotpoint's circle.
#ifndef ULKA_SIM_OLDER_MISSIONS_H
#define ULKA_SIM_OLDER_MISSIONS_H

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

namespace mission {
// Each key is the link, the command set and the command id. Ids 0x10 to 0x17 belong to waypoints
// and 0x20 to 0x26 to the hotpoint.
constexpr CommandKey kWaypointInit{Link::Serial, 0x03, 0x10};
constexpr CommandKey kWaypointAdd{Link::Serial, 0x03, 0x11};
constexpr CommandKey kWaypointStart{Link::Serial, 0x03, 0x12};
constexpr CommandKey kWaypointPause{Link::Serial, 0x03, 0x13};
constexpr CommandKey kWaypointDownload{Link::Serial, 0x03, 0x14};
constexpr CommandKey kWaypointIndexDownload{Link::Serial, 0x03, 0x15};
constexpr CommandKey kWaypointSetVelocity{Link::Serial, 0x03, 0x16};
constexpr CommandKey kWaypointGetVelocity{Link::Serial, 0x03, 0x17};
constexpr CommandKey kHotpointStart{Link::Serial, 0x03, 0x20};
constexpr CommandKey kHotpointStop{Link::Serial, 0x03, 0x21};
constexpr CommandKey kHotpointPause{Link::Serial, 0x03, 0x22};
constexpr CommandKey kHotpointYawRate{Link::Serial, 0x03, 0x23};
constexpr CommandKey kHotpointRadius{Link::Serial, 0x03, 0x24};
constexpr CommandKey kHotpointResetYaw{Link::Serial, 0x03, 0x25};
constexpr CommandKey kHotpointDownload{Link::Serial, 0x03, 0x26};

constexpr uint8_t kWrongIndex = 0x01;
constexpr uint8_t kNotInitialized = 0xD3;
constexpr uint8_t kNotRunning = 0xD4;
constexpr uint8_t kInvalidData = 0xE0;
constexpr uint8_t kPointsNotEnough = 0xEB;
constexpr float kMaxRadius = 500.0f;
}  // namespace mission

class OlderMissions {
public:
    // The mutex sits beside the data it guards, so code that holds only the shared pointer can
    // still lock. It also makes State neither copyable nor movable.
    struct State {
        std::mutex mutex;
        // Empty means that no settings are held, which is not the same as a record of 51 zero
        // bytes.
        std::optional<Bytes> waypointSettings;  // 51 bytes
        // Iteration runs in index order whatever the order of arrival: records stored as 2, 0, 1
        // come out as 0, 1, 2.
        std::map<uint8_t, Bytes> waypoints;     // 90-byte records by index
        // Running and paused are independent flags, so the type itself does not rule out any
        // combination of the two.
        bool waypointRunning = false;
        bool waypointPaused = false;
        float idleVelocity = 0;
        std::optional<Bytes> hotpoint;  // 51 bytes
        bool hotpointRunning = false;
        bool hotpointPaused = false;
        std::vector<Bytes> yawRates;
        std::vector<float> radii;
    };

    explicit OlderMissions(Aircraft &aircraft);
    // A default copy would share one State between two objects through m_state.
    OlderMissions(const OlderMissions &) = delete;
    OlderMissions &operator=(const OlderMissions &) = delete;

    // The getters return values, so a result does not follow later changes.
    std::optional<Bytes> waypointSettings() const;
    std::map<uint8_t, Bytes> waypoints() const;
    bool waypointRunning() const;
    bool waypointPaused() const;
    float idleVelocity() const;
    std::optional<Bytes> hotpoint() const;
    bool hotpointRunning() const;
    std::vector<Bytes> yawRates() const;
    std::vector<float> radii() const;
    // The waypoint push {0x02, 0x04} on the serial line.
    bool pushWaypointEvent(const Bytes &payload);

private:
    // Held by reference only, so the aircraft must stay alive for as long as this object uses it.
    Aircraft &m_aircraft;
    std::shared_ptr<State> m_state;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_OLDER_MISSIONS_H
