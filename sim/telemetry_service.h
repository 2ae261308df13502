// The flight controller's telemetry subscription on the serial line (command set 0x0B), for
// the topics the aircraft's flight services report: flight status and display mode. Accepted
// packages are pushed on {0x02, 0x05} at their rate with the values of the moment, so a program
// can follow a take-off or a landing. A package naming any other topic is refused (illegal uid).
#ifndef ULKA_SIM_TELEMETRY_SERVICE_H
#define ULKA_SIM_TELEMETRY_SERVICE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/aircraft.h"

namespace KRO {
namespace ULKA {
namespace sim {

namespace telemetry {
constexpr uint32_t kUidFlightStatus = 0x20CFB02A;
constexpr uint32_t kUidDisplayMode = 0x1A67D6A1;
}  // namespace telemetry

class TelemetryService {
public:
    // Called on the service's thread for every push.
    using Source = std::function<uint8_t()>;

    TelemetryService(Aircraft &aircraft, Source flightStatus, Source displayMode);
    // Stops pushing; the answers stay with the aircraft.
    ~TelemetryService();
    TelemetryService(const TelemetryService &) = delete;
    TelemetryService &operator=(const TelemetryService &) = delete;

    bool running(uint8_t id) const;
    size_t pushes(uint8_t id) const;

    struct Package {
        uint16_t freq = 0;
        bool timeStamp = false;
        std::vector<uint32_t> uids;
        Clock::time_point next;
        size_t count = 0;
    };
    struct State {
        std::mutex mutex;
        std::map<uint8_t, Package> packages;
        std::map<uint8_t, size_t> pushes;
    };

private:
    void run();

    Aircraft &m_aircraft;
    Source m_flightStatus;
    Source m_displayMode;
    std::shared_ptr<State> m_state;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_TELEMETRY_SERVICE_H
