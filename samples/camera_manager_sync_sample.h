// CameraManagerSyncSample: the blocking forms of the camera interface. Each operation runs its
// camera calls one after another on the caller's thread, logs every step and returns the code
// of the last call it made.
//
//   CameraManagerSyncSample sample(vehicle);
//   sample.setISOSyncSample(PAYLOAD_INDEX_0, CameraModule::ISO_400);
//   sample.startShootSinglePhotoSyncSample(PAYLOAD_INDEX_0);
#ifndef ULKA_SAMPLES_CAMERA_MANAGER_SYNC_SAMPLE_H
#define ULKA_SAMPLES_CAMERA_MANAGER_SYNC_SAMPLE_H

#include <cstdint>

#include "payload/camera_module.h"
#include "payload/payload_base.h"
#include "vehicle/error_code.h"

namespace KRO {
namespace ULKA {

// A forward declaration is enough because the header only takes and stores a pointer; code that
// calls through the pointer must include the full vehicle definition.
class Vehicle;

// The argument types are nested in CameraModule and cannot be declared from outside it, so the
// camera header has to stay included.
class CameraManagerSyncSample {
public:
    // explicit keeps a Vehicle pointer from turning silently into a temporary sample where a
    // sample is expected.
    explicit CameraManagerSyncSample(Vehicle *vehiclePtr);
    ~CameraManagerSyncSample();

    ErrorCode::ErrorCodeType setEVSyncSample(PayloadIndexType index, CameraModule::ExposureCompensation dataTarget);
    ErrorCode::ErrorCodeType setExposureModeSyncSample(PayloadIndexType index, CameraModule::ExposureMode dataTarget);
    ErrorCode::ErrorCodeType setISOSyncSample(PayloadIndexType index, CameraModule::ISO dataTarget);
    ErrorCode::ErrorCodeType setShutterSpeedSyncSample(PayloadIndexType index, CameraModule::ShutterSpeed dataTarget);
    ErrorCode::ErrorCodeType setApertureSyncSample(PayloadIndexType index, CameraModule::Aperture dataTarget);
    // Both coordinates are plain floats, so swapped arguments compile without complaint; x comes
    // first.
    ErrorCode::ErrorCodeType setFocusPointSyncSample(PayloadIndexType index, float x, float y);
    // The multiplier is converted to eight bits before the call, so it must lie in 0 to 255: an
    // int variable holding 300 would arrive as 44.
    ErrorCode::ErrorCodeType setTapZoomPointSyncSample(PayloadIndexType index, uint8_t multiplier, float x, float y);
    ErrorCode::ErrorCodeType startZoomSyncSample(PayloadIndexType index, CameraModule::zoomDirectionData direction,
                                                 CameraModule::zoomSpeedData speed);
    ErrorCode::ErrorCodeType setZoomSyncSample(PayloadIndexType index, float factor);
    ErrorCode::ErrorCodeType stopZoomSyncSample(PayloadIndexType index);
    ErrorCode::ErrorCodeType startShootSinglePhotoSyncSample(PayloadIndexType index);
    ErrorCode::ErrorCodeType startShootBurstPhotoSyncSample(PayloadIndexType index,
                                                            CameraModule::PhotoBurstCount count);
    ErrorCode::ErrorCodeType startShootAEBPhotoSyncSample(PayloadIndexType index, CameraModule::PhotoAEBCount photoNum);
    ErrorCode::ErrorCodeType startShootIntervalPhotoSyncSample(PayloadIndexType index,
                                                               CameraModule::PhotoIntervalData intervalData);
    ErrorCode::ErrorCodeType shootPhotoStopSyncSample(PayloadIndexType index);
    ErrorCode::ErrorCodeType startRecordVideoSyncSample(PayloadIndexType index);
    ErrorCode::ErrorCodeType stopRecordVideoSyncSample(PayloadIndexType index);

private:
    // A plain address with no default value, so the constructor has to set it. Copying a sample
    // copies only the address, and both objects then refer to the same vehicle.
    Vehicle *vehicle;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SAMPLES_CAMERA_MANAGER_SYNC_SAMPLE_H
