// The health service aboard a KX09, on the USB ACM line: takes the program's subscription to
// its alarms and pushes alarm records, as itself or as a component (camera, gimbal). It also
// plays the flight-status topic of the telemetry subscription on the flight-controller line,
// so that the program can tell the ground from the air.
#ifndef ULKA_SIM_HEALTH_SERVICE_H
#define ULKA_SIM_HEALTH_SERVICE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/aircraft.h"

namespace KRO {
namespace ULKA {
namespace sim {

constexpr uint8_t kDeviceHealthService = 253;
constexpr CommandKey kHealthSubscribe{Link::Acm, 0x21, 0x05};
constexpr uint8_t kHealthPushSet = 0x21;
constexpr uint8_t kHealthPushId = 0x06;
// The flight controller's identifier of the flight-status topic, one byte.
constexpr uint32_t kFlightStatusTopic = 0x20CFB02A;

enum FlightStatus : uint8_t { kStopped = 0, kOnGround = 1, kInAir = 2 };

struct HealthAlarm {
    uint32_t id = 0;
    uint8_t sensorIndex = 0;
    uint8_t reportLevel = 0;
};

// Data of a push: version, global index, end flag and index, then six bytes a record.
Bytes healthPush(const std::vector<HealthAlarm> &alarms, uint8_t msgVersion = 1, uint8_t globalIndex = 0,
                 uint8_t endAndIndex = 1);

class HealthService {
public:
    struct Options {
        uint8_t replyCode = 0;  // what the subscription is answered with; 0 accepts
        FlightStatus flightStatus = kOnGround;
        // Pushed every `alarmPeriod` while alarms are wanted, as a listening program sees them
        // from an aircraft with trouble; empty: the service pushes only when told to.
        std::vector<HealthAlarm> alarmsWhileSubscribed;
        std::chrono::milliseconds alarmPeriod{500};
        uint8_t alarmSender = kDeviceHealthService;
    };

    explicit HealthService(Aircraft &aircraft) : HealthService(aircraft, Options()) {}
    HealthService(Aircraft &aircraft, Options options);
    // Stops the status pushes; the answers stay with the aircraft and keep working on the state.
    ~HealthService();
    HealthService(const HealthService &) = delete;
    HealthService &operator=(const HealthService &) = delete;

    // Subscription modes received (1: push every alarm, 0: reset), in order.
    std::vector<uint8_t> modes() const;
    // Whether alarms are wanted: the last accepted mode was 1.
    bool subscribed() const;
    void setReplyCode(uint8_t code);

    void setFlightStatus(FlightStatus status);
    // Pushes of the flight-status package so far.
    size_t statusPushes() const;
    // Alarm pushes the service sent by itself while subscribed.
    size_t alarmPushes() const;

    // One push to the program from `sender`; the sequence number, or nothing when the line is
    // closed. Sent whether or not anyone subscribed, as a misbehaving aircraft might.
    std::optional<uint16_t> push(const std::vector<HealthAlarm> &alarms, uint8_t sender = kDeviceHealthService);
    std::optional<uint16_t> pushRaw(const Bytes &data, uint8_t sender = kDeviceHealthService);

    struct Package {
        uint16_t freq = 0;
        bool timeStamp = false;
        size_t topics = 0;
        Clock::time_point next;
        uint64_t count = 0;
    };
    // Shared with the answers, which the aircraft may call after the service is gone.
    struct State {
        mutable std::mutex mutex;
        std::vector<uint8_t> modes;
        bool subscribed = false;
        uint8_t replyCode = 0;
        FlightStatus flightStatus = kOnGround;
        std::map<uint8_t, Package> packages;
        size_t statusPushes = 0;
        size_t alarmPushes = 0;
    };

private:
    void run();

    Aircraft &m_aircraft;
    Options m_options;
    std::shared_ptr<State> m_state;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_HEALTH_SERVICE_H
