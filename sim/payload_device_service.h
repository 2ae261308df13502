// A payload-SDK device behind the flight controller: widgets set through the extended-function
// command {0x01, 0x30} (function 70), answered {70, node, result}, and raw bytes that reach it
// by pass-through {0x00, 0xFB}. Nodes 1 to 3 are payload positions 0 to 2; absent nodes do not
// answer.
#ifndef ULKA_SIM_PAYLOAD_DEVICE_SERVICE_H
#define ULKA_SIM_PAYLOAD_DEVICE_SERVICE_H

#include <array>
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

struct PayloadWidget {
    uint8_t type = 0;
    int32_t value = 0;
};

struct PayloadDeviceState {
    bool present = true;
    std::map<uint8_t, PayloadWidget> widgets;  // by widget index
    uint8_t refusal = 0;
    std::optional<Bytes> answerOverride;  // answered instead of {70, node, result}
};

class PayloadDeviceService {
public:
    // A device at position 0 only.
    explicit PayloadDeviceService(Aircraft &aircraft);
    ~PayloadDeviceService() = default;
    PayloadDeviceService(const PayloadDeviceService &) = delete;
    PayloadDeviceService &operator=(const PayloadDeviceService &) = delete;

    PayloadDeviceState state(unsigned position) const;
    void setState(unsigned position, const PayloadDeviceState &state);
    // Every pass-through payload received, in order.
    std::vector<Bytes> passThrough() const;

    struct Shared {
        mutable std::mutex mutex;
        std::array<PayloadDeviceState, 3> devices;
        std::vector<Bytes> passThrough;
    };

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_PAYLOAD_DEVICE_SERVICE_H
