// Camera: the older camera interface. Asks the flight controller to shoot a photo or to start
// or stop a video; one frame each, no answer awaited, no position addressed. The newer,
// position-addressed interface is CameraManager.
#ifndef ULKA_PAYLOAD_CAMERA_H
#define ULKA_PAYLOAD_CAMERA_H

#include <cstdint>

namespace KRO {
namespace ULKA {

class Vehicle;

class Camera {
public:
    explicit Camera(Vehicle *vehicle);
    ~Camera() = default;
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    void shootPhoto();
    void videoStart();
    void videoStop();

private:
    void action(const uint8_t *cmd);

    Vehicle *vehicle;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_PAYLOAD_CAMERA_H
