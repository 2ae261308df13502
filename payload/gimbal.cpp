/*
 * Packs a caller's record into a fixed-size byte buffer and hands it to the vehicle's legacyLinker
 * as one command. Both setters check their pointers, write yaw, roll and pitch in that order, add
 * the trailing bytes and send.
 */
#include "payload/gimbal.h"

#include "vehicle/command_set.h"
#include "vehicle/vehicle.h"
#include "vehicle/internal/wire_bytes.h"

namespace KRO {
namespace ULKA {

Gimbal::Gimbal(Vehicle *vehicle) : vehicle(vehicle) {}

void Gimbal::setAngle(AngleData *data) {
    // A null record, vehicle or link makes the call do nothing; the void return gives the caller
    // no sign of it.
    if (data == nullptr || vehicle == nullptr || vehicle->legacyLinker == nullptr) return;
    uint8_t wire[8];
    le::write16(wire, static_cast<uint16_t>(data->yaw));
    le::write16(wire + 2, static_cast<uint16_t>(data->roll));
    le::write16(wire + 4, static_cast<uint16_t>(data->pitch));
    wire[6] = data->mode;
    wire[7] = data->duration;
    vehicle->legacyLinker->send(OpenProtocolCMD::CMDSet::Control::gimbalAngle, wire, sizeof wire);
}

void Gimbal::setSpeed(SpeedData *data) {
    if (data == nullptr || vehicle == nullptr || vehicle->legacyLinker == nullptr) return;
    uint8_t wire[7];
    le::write16(wire, static_cast<uint16_t>(data->yaw));
    le::write16(wire + 2, static_cast<uint16_t>(data->roll));
    le::write16(wire + 4, static_cast<uint16_t>(data->pitch));
    // Shifting each flag by hand fixes its bit regardless of how the compiler lays out bit-fields:
    // extend_control_range and gimbal_control_authority alone give 0x04 | 0x80 = 0x84.
    wire[6] = static_cast<uint8_t>(data->reserved0 | data->reserved1 << 1 | data->extend_control_range << 2 |
                                   data->disable_fov_zoom << 3 | data->ignore_aircraft_motion << 4 |
                                   data->yaw_return_neutral << 5 | data->ignore_user_stick << 6 |
                                   data->gimbal_control_authority << 7);
    vehicle->legacyLinker->send(OpenProtocolCMD::CMDSet::Control::gimbalSpeed, wire, sizeof wire);
}

}  // namespace ULKA
}  // namespace KRO
