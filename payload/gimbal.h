// Gimbal: the older gimbal interface. Sends an angle or a speed record, as the caller filled
// it, to the flight controller; no answer is awaited.
#ifndef ULKA_PAYLOAD_GIMBAL_H
#define ULKA_PAYLOAD_GIMBAL_H

#include <cstdint>

namespace KRO {
namespace ULKA {

class Vehicle;

class Gimbal {
public:
#pragma pack(push, 1)
    typedef struct AngleData {
        int16_t yaw;
        int16_t roll;
        int16_t pitch;
        uint8_t mode;
        uint8_t duration;
    } AngleData;

    typedef struct SpeedData {
        int16_t yaw;
        int16_t roll;
        int16_t pitch;
        uint8_t reserved0 : 1;
        uint8_t reserved1 : 1;
        uint8_t extend_control_range : 1;
        uint8_t disable_fov_zoom : 1;
        uint8_t ignore_aircraft_motion : 1;
        uint8_t yaw_return_neutral : 1;
        uint8_t ignore_user_stick : 1;
        uint8_t gimbal_control_authority : 1;
    } SpeedData;
#pragma pack(pop)

    explicit Gimbal(Vehicle *vehicle);
    ~Gimbal() = default;
    Gimbal(const Gimbal &) = delete;
    Gimbal &operator=(const Gimbal &) = delete;

    void setAngle(AngleData *data);
    void setSpeed(SpeedData *data);

private:
    Vehicle *vehicle;
};

static_assert(sizeof(Gimbal::AngleData) == 8, "angle record");
static_assert(sizeof(Gimbal::SpeedData) == 7, "speed record");

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_PAYLOAD_GIMBAL_H
