// CameraManagerAsyncSample: the callback forms of the camera interface. An operation either
// forwards one camera call with the caller's callback, or starts a chain in which each step's
// result callback issues the next camera call and the last call reports to the caller.
//
//   void done(ErrorCode::ErrorCodeType code, UserData) { ... }   // on the link's tasks
//   CameraManagerAsyncSample sample(vehicle);
//   sample.startShootBurstPhotoAsyncSample(PAYLOAD_INDEX_0, CameraModule::BURST_COUNT_3, done, nullptr);
//
// Each chaining operation keeps its chain in one record shared by the whole process, so at most
// one run of each chaining operation may be under way at a time; different operations may run
// together. The caller's callback is called at most once per run; without one the log alone
// tells how the run ended.
#ifndef ULKA_SAMPLES_CAMERA_MANAGER_ASYNC_SAMPLE_H
#define ULKA_SAMPLES_CAMERA_MANAGER_ASYNC_SAMPLE_H

#include <cstdint>

#include "payload/camera_module.h"
#include "payload/payload_base.h"
#include "vehicle/error_code.h"

namespace KRO {
namespace ULKA {

class Vehicle;
class CameraManager;
struct CameraAsyncChain;

class CameraManagerAsyncSample {
public:
    typedef void (*UserCallBack)(ErrorCode::ErrorCodeType retCode, UserData userData);

    explicit CameraManagerAsyncSample(Vehicle *vehiclePtr);
    ~CameraManagerAsyncSample();

    void setExposureModeAsyncSample(PayloadIndexType index, CameraModule::ExposureMode dataTarget,
                                    UserCallBack callBack, UserData userData);
    void setISOAsyncSample(PayloadIndexType index, CameraModule::ISO dataTarget, UserCallBack callBack,
                           UserData userData);
    void setShutterSpeedAsyncSample(PayloadIndexType index, CameraModule::ShutterSpeed dataTarget,
                                    UserCallBack callBack, UserData userData);
    void setApertureAsyncSample(PayloadIndexType index, CameraModule::Aperture dataTarget, UserCallBack callBack,
                                UserData userData);
    void setEVAsyncSample(PayloadIndexType index, CameraModule::ExposureCompensation dataTarget,
                          UserCallBack callBack, UserData userData);
    void setFocusPointAsyncSample(PayloadIndexType index, float x, float y, UserCallBack callBack,
                                  UserData userData);
    void setTapZoomPointAsyncSample(PayloadIndexType index, uint8_t multiplier, float x, float y,
                                    UserCallBack callBack, UserData userData);
    void startZoomAsyncSample(PayloadIndexType index, CameraModule::zoomDirectionData direction,
                              CameraModule::zoomSpeedData speed, UserCallBack callBack, UserData userData);
    void stopZoomAsyncSample(PayloadIndexType index, UserCallBack callBack, UserData userData);
    void startRecordVideoAsyncSample(PayloadIndexType index, UserCallBack callBack, UserData userData);
    void stopRecordVideoAsyncSample(PayloadIndexType index, UserCallBack callBack, UserData userData);
    void startShootSinglePhotoAsyncSample(PayloadIndexType index, UserCallBack callBack, UserData userData);
    void startShootBurstPhotoAsyncSample(PayloadIndexType index, CameraModule::PhotoBurstCount count,
                                         UserCallBack callBack, UserData userData);
    void startShootAEBPhotoAsyncSample(PayloadIndexType index, CameraModule::PhotoAEBCount count,
                                       UserCallBack callBack, UserData userData);
    void startShootIntervalPhotoAsyncSample(PayloadIndexType index, CameraModule::PhotoIntervalData intervalData,
                                            UserCallBack callBack, UserData userData);
    void stopShootPhotoAsyncSample(PayloadIndexType index, UserCallBack callBack, UserData userData);

    static const uint8_t sampleDataBufferLen = 100;

private:
    friend struct CameraAsyncChain;

    struct AsyncSampleData {
        PayloadIndexType index;
        CameraManager *pm;
        uint8_t dataTarget[sampleDataBufferLen];
        void *userCallBack;
        UserData userData;
    };

    static void getExposureModeCb(ErrorCode::ErrorCodeType retCode, CameraModule::ExposureMode mode,
                                  UserData userData);
    static void getISOCb(ErrorCode::ErrorCodeType retCode, CameraModule::ISO iso, UserData userData);
    static void getShutterSpeedCb(ErrorCode::ErrorCodeType retCode, CameraModule::ShutterSpeed shutterSpeed,
                                  UserData userData);
    static void getApertureCb(ErrorCode::ErrorCodeType retCode, CameraModule::Aperture aperture, UserData userData);
    static void getEVCb(ErrorCode::ErrorCodeType retCode, CameraModule::ExposureCompensation ev, UserData userData);

    static void setFocusModeCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setTapZoomMultiplierCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setTapZoomEnableCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setCameraModeForRecordVideoCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setCameraModeForSingleShootCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setShootPhotoModeForSingleShootCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setCameraModeForBurstShootCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setShootPhotoModeForBurstShootCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setPhotoBurstCountCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setCameraModeForAEBShootCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setShootPhotoModeForAEBShootCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setPhotoAEBCountCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setCameraModeForIntervalShootCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setShootPhotoModeForIntervalShootCb(ErrorCode::ErrorCodeType retCode, UserData userData);
    static void setPhotoIntervalCb(ErrorCode::ErrorCodeType retCode, UserData userData);

    Vehicle *vehicle;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SAMPLES_CAMERA_MANAGER_ASYNC_SAMPLE_H
