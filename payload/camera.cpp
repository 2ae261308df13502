/*
 * Sends a camera command as one zero byte over the vehicle's legacy link; the public calls differ
 * only in the command they hand to action().
 */
#include "payload/camera.h"

#include "vehicle/command_set.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

Camera::Camera(Vehicle *vehicle) : vehicle(vehicle) {}

void Camera::shootPhoto() { action(OpenProtocolCMD::CMDSet::Control::cameraShot); }

void Camera::videoStart() { action(OpenProtocolCMD::CMDSet::Control::cameraVideoStart); }

void Camera::videoStop() { action(OpenProtocolCMD::CMDSet::Control::cameraVideoStop); }

void Camera::action(const uint8_t *cmd) {
    // Without a vehicle or legacy link the request is dropped silently.
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return;
    uint8_t data = 0;
    vehicle->legacyLinker->send(cmd, &data, 1);
}

}  // namespace ULKA
}  // namespace KRO
