// The aircraft's gimbals on the USB ACM line, at devices 4, 68 and 100 (positions 0, 1, 2):
// each keeps the angles it was last turned to and goes back to centre in pitch and yaw on a
// reset. An absent gimbal stays silent.
#ifndef ULKA_SIM_GIMBAL_SERVICE_H
#define ULKA_SIM_GIMBAL_SERVICE_H

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/aircraft.h"

namespace KRO {
namespace ULKA {
namespace sim {

inline uint8_t gimbalAddress(unsigned position) {
    return static_cast<uint8_t>(((position == 0 ? 0 : position + 1) << 5) | 4);
}

struct GimbalState {
    bool present = true;
    int16_t yaw = 0;    // tenths of a degree
    int16_t roll = 0;
    int16_t pitch = 0;
    uint16_t lastTime = 0;  // hundredths of a second of the last movement
    uint8_t lastFlags = 0;
    unsigned rotations = 0;
    unsigned resets = 0;
    uint8_t refusal = 0;        // result byte of every answer; 0 accepts
    bool emptyAnswer = false;   // answer without any data
};

class GimbalService {
public:
    // Gimbals at positions 0 and 1; position 2 is empty.
    explicit GimbalService(Aircraft &aircraft);
    ~GimbalService() = default;
    GimbalService(const GimbalService &) = delete;
    GimbalService &operator=(const GimbalService &) = delete;

    GimbalState state(unsigned position) const;
    void setState(unsigned position, const GimbalState &state);

    struct Shared {
        mutable std::mutex mutex;
        std::array<GimbalState, 3> gimbals;
    };

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_GIMBAL_SERVICE_H
