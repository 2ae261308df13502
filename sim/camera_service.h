// The aircraft's cameras on the USB ACM line: one state per payload position (work mode,
// exposure, ISO, aperture, shutter, compensation, focus, tap zoom, zoom level, capture
// parameters), set and read with the camera commands of set 0x02 and answered with each read's
// own reply size; the download-right request; and lens pushes on demand. A position without a
// camera in the aircraft's model stays silent. The cameras' version replies and the lens start
// request stay the aircraft's own.
#ifndef ULKA_SIM_CAMERA_SERVICE_H
#define ULKA_SIM_CAMERA_SERVICE_H

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "sim/aircraft.h"

namespace KRO {
namespace ULKA {
namespace sim {

constexpr uint8_t kDeviceMediaProcessor = 8;

// Camera address of a position: type 1, index 2 x position.
inline uint8_t cameraAddress(unsigned position) { return static_cast<uint8_t>((position << 6) | 1); }

struct CameraState {
    uint8_t workMode = 0;
    uint8_t exposureMode = 1;
    uint8_t iso = 0;
    uint16_t aperture = 280;
    uint8_t shutterMode = 0;
    std::array<uint8_t, 3> shutter{{0x64, 0x80, 0x00}};  // 1/100 s
    uint8_t ev = 16;
    uint8_t focusMode = 1;
    float focusX = 0.5f;
    float focusY = 0.5f;
    uint8_t tapZoomEnable = 0;
    uint8_t tapZoomMultiplier = 2;
    uint16_t zoomLevel = 0;     // optical zoom level as last set
    uint16_t digitalZoom = 100;
    std::array<uint8_t, 6> capture{{1, 0, 0, 255, 10, 0}};
    std::optional<uint8_t> profile;                 // last shoot-photo profile
    std::optional<std::array<uint8_t, 6>> timelapse;  // last time-lapse record
    std::array<uint8_t, 4> zoomControl{};           // last continuous-zoom record
    std::array<float, 2> tapZoomTarget{};
    uint8_t lastShot = 0;       // last take-photo byte
    bool recording = false;
    unsigned photos = 0;
    // The last shoot request (sequence number and sender): a resend of it takes no photo.
    std::optional<std::pair<uint16_t, uint8_t>> lastShotRequest;
    std::optional<uint8_t> downloadRight;
    uint8_t refusal = 0;        // result byte of every answer; 0 accepts
};

class CameraService {
public:
    explicit CameraService(Aircraft &aircraft);
    // The answers stay with the aircraft and keep working on the service's state.
    ~CameraService() = default;
    CameraService(const CameraService &) = delete;
    CameraService &operator=(const CameraService &) = delete;

    CameraState state(unsigned position) const;
    void setState(unsigned position, const CameraState &state);
    void setRefusal(unsigned position, uint8_t code);

    // A 51-byte lens record from the camera at the position, with the two focal lengths set.
    bool pushLens(unsigned position, uint16_t minFocal, uint16_t currentFocal, size_t length = 51);

    struct Shared {
        mutable std::mutex mutex;
        std::array<CameraState, 3> cameras;
    };

private:
    Aircraft &m_aircraft;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_CAMERA_SERVICE_H
