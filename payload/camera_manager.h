// CameraManager: the cameras at the three payload positions.
//
//   vehicle->cameraManager->initCameraModule(PAYLOAD_INDEX_0, "main");
//   vehicle->cameraManager->setISOSync(PAYLOAD_INDEX_0, CameraModule::ISO_400, 1);
//
// Every operation takes the position first and forwards to that position's CameraModule (see
// camera_module.h for what each does and reports). A position outside 0..2 is answered with
// ErrorCode::SysCommonErr::AllocMemoryFailed, returned or given once to the callback, and
// nothing is sent; a position that was never initialised answers ReqNotSupported.
//
// The manager also receives the cameras' lens pushes: getOpticalZoomFactorSync answers from a
// push at most 500 ms old without asking the camera.
#ifndef ULKA_PAYLOAD_CAMERA_MANAGER_H
#define ULKA_PAYLOAD_CAMERA_MANAGER_H

#include <cstdint>
#include <string>
#include <vector>

#include "payload/camera_module.h"
#include "payload/file_mgr.h"
#include "vehicle/error_code.h"

namespace KRO {
namespace ULKA {

// Only pointers to Vehicle appear in this header, so the forward declaration is enough.
class Vehicle;

// Front door to the cameras: a call names a position and the manager hands it on to the
// CameraModule kept for that position. Sync calls take whole seconds and block the caller. Async
// calls take no timeout, since the module sets their waits itself, and they answer through the
// callback with the caller's udata passed back unchanged.
class CameraManager {
public:
    // Creates the three disabled modules (each starts its version task), then binds the lens
    // push and asks the aircraft to start it; blocks until that request is answered or times out.
    explicit CameraManager(Vehicle *vehiclePtr);
    // Unbinds the lens push, then destroys the modules.
    ~CameraManager();
    // The manager holds raw pointers to modules it destroys itself, so a copy would destroy them a
    // second time. The lens push is also bound to one manager's module list, which a copy would
    // not share.
    CameraManager(const CameraManager &) = delete;
    CameraManager &operator=(const CameraManager &) = delete;

    // Until a module is enabled, its commands answer ReqNotSupported before anything reaches the
    // link, so this call comes before the settings and reads below.
    ErrorCode::ErrorCodeType initCameraModule(PayloadIndexType index, const char *name);
    ErrorCode::ErrorCodeType deinitCameraModule(PayloadIndexType index);
    void deinitAllCameraModule();
    ErrorCode::ErrorCodeType getCameraModuleName(PayloadIndexType index, std::string &name);
    ErrorCode::ErrorCodeType getCameraModuleIndex(const char *name, uint8_t &index);
    ErrorCode::ErrorCodeType getCameraModuleEnable(PayloadIndexType index, bool &enable);
    std::string getCameraVersion(PayloadIndexType index);
    std::string getFirmwareVersion(PayloadIndexType index);

    // The mode goes out as a single byte. The module allows three tries of 333 ms, so silence from
    // the camera is reported after about one second.
    void startShootPhotoAsync(PayloadIndexType index, CameraModule::ShootPhotoMode mode, CameraModule::ActionCallBack cb, UserData udata);
    // The timeout is split over three tries: 1 second gives 333 ms each and 2 seconds give 666 ms.
    // Zero or a negative value leaves a wait of 0 ms per try.
    ErrorCode::ErrorCodeType startShootPhotoSync(PayloadIndexType index, CameraModule::ShootPhotoMode mode, int timeout);
    void stopShootPhotoAsync(PayloadIndexType index, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType stopShootPhotoSync(PayloadIndexType index, int timeout);
    // On most cameras the mode shares one record with the burst count and the interval. The module
    // therefore reads the record, changes the mode and writes it all back, and cb reports the
    // write. The R11 takes a single profile byte instead, with no read before it.
    void setShootPhotoModeAsync(PayloadIndexType index, CameraModule::ShootPhotoMode takePhotoMode, CameraModule::ActionCallBack cb, UserData udata);
    // Off the R11, a read of up to one second comes before the write and is not part of timeout.
    // Choosing AEB here also brings the stored count into 3 to 5.
    ErrorCode::ErrorCodeType setShootPhotoModeSync(PayloadIndexType index, CameraModule::ShootPhotoMode takePhotoMode, int timeout);
    void getShootPhotoModeAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::ShootPhotoMode> cb, UserData udata);
    // takePhotoMode is written only on Success. After any other result it still holds what the
    // caller put there, as with the other blocking reads that go through the module's record
    // reader.
    ErrorCode::ErrorCodeType getShootPhotoModeSync(PayloadIndexType index, CameraModule::ShootPhotoMode &takePhotoMode, int timeout);
    // Read-modify-write of the capture record: only the count changes when the read succeeds. Wait
    // for cb before starting another setter of the same record, because each one writes back the
    // fields it read earlier.
    void setPhotoBurstCountAsync(PayloadIndexType index, CameraModule::PhotoBurstCount count, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setPhotoBurstCountSync(PayloadIndexType index, CameraModule::PhotoBurstCount count, int timeout);
    void getPhotoBurstCountAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::PhotoBurstCount> cb, UserData udata);
    ErrorCode::ErrorCodeType getPhotoBurstCountSync(PayloadIndexType index, CameraModule::PhotoBurstCount &count, int timeout);
    // The AEB count and the burst count are the same byte of the capture record, so setting one
    // replaces the other, and both getters return that byte under their own type.
    void setPhotoAEBCountAsync(PayloadIndexType index, CameraModule::PhotoAEBCount count, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setPhotoAEBCountSync(PayloadIndexType index, CameraModule::PhotoAEBCount count, int timeout);
    void getPhotoAEBCountAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::PhotoAEBCount> cb, UserData udata);
    ErrorCode::ErrorCodeType getPhotoAEBCountSync(PayloadIndexType index, CameraModule::PhotoAEBCount &count, int timeout);
    // The R11 receives a time-lapse record of its own. Other cameras have the interval merged into
    // the capture record, after a read that keeps the mode and the count.
    void setPhotoTimeIntervalSettingsAsync(PayloadIndexType index, CameraModule::PhotoIntervalData intervalSetting, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setPhotoTimeIntervalSettingsSync(PayloadIndexType index, CameraModule::PhotoIntervalData intervalSetting, int timeout);
    void getPhotoIntervalDatasAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::PhotoIntervalData> cb, UserData udata);
    ErrorCode::ErrorCodeType getPhotoIntervalDatasSync(PayloadIndexType index, CameraModule::PhotoIntervalData &intervalData, int timeout);
    void startRecordVideoAsync(PayloadIndexType index, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType startRecordVideoSync(PayloadIndexType index, int timeout);
    void stopRecordVideoAsync(PayloadIndexType index, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType stopRecordVideoSync(PayloadIndexType index, int timeout);
    // Mode changes get three tries of 1000 ms instead of 333 ms, so a silent camera is reported
    // after about three seconds. The exposure mode setter has the same longer wait.
    void setModeAsync(PayloadIndexType index, CameraModule::WorkMode mode, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setModeSync(PayloadIndexType index, CameraModule::WorkMode mode, int timeout);
    void getModeAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::WorkMode> cb, UserData udata);
    ErrorCode::ErrorCodeType getModeSync(PayloadIndexType index, CameraModule::WorkMode &mode, int timeout);
    void setFocusModeAsync(PayloadIndexType index, CameraModule::FocusMode mode, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setFocusModeSync(PayloadIndexType index, CameraModule::FocusMode mode, int timeout);
    void getFocusModeAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::FocusMode> cb, UserData udata);
    ErrorCode::ErrorCodeType getFocusModeSync(PayloadIndexType index, CameraModule::FocusMode &mode, int timeout);
    // On an enabled camera a NaN or infinite coordinate is answered with InstInitParamInvalid and
    // nothing is sent.
    void setFocusTargetAsync(PayloadIndexType index, CameraModule::TapFocusPosData tapFocusPos, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setFocusTargetSync(PayloadIndexType index, CameraModule::TapFocusPosData tapFocusPos, int timeout);
    void getFocusTargetAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::TapFocusPosData> cb, UserData udata);
    ErrorCode::ErrorCodeType getFocusTargetSync(PayloadIndexType index, CameraModule::TapFocusPosData &tapFocusPos, int timeout);
    // Sends the same camera command as startContinuousOpticalZoomAsync, told apart by its first
    // byte: 0xFF here, 1 for a start.
    void stopContinuousOpticalZoomAsync(PayloadIndexType index, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType stopContinuousOpticalZoomSync(PayloadIndexType index, int timeout);
    // The enable flag and the multiplier travel together, so the module first reads the multiplier
    // and then writes both. If that read fails, cb gets the read's error and nothing is written.
    void setTapZoomEnabledAsync(PayloadIndexType index, bool param, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setTapZoomEnabledSync(PayloadIndexType index, bool param, int timeout);
    void getTapZoomEnabledAsync(PayloadIndexType index, CameraModule::ReadCallBack<bool> cb, UserData udata);
    ErrorCode::ErrorCodeType getTapZoomEnabledSync(PayloadIndexType index, bool &enable, int timeout);
    void getTapZoomMultiplierAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::TapZoomMultiplierData> cb, UserData udata);
    ErrorCode::ErrorCodeType getTapZoomMultiplierSync(PayloadIndexType index, CameraModule::TapZoomMultiplierData &tapZoomMultiplier, int timeout);
    // The target is checked like a focus target: a NaN or infinite coordinate is refused on an
    // enabled camera before anything is sent.
    void tapZoomAtTargetAsync(PayloadIndexType index, CameraModule::TapZoomPosData tapZoomPos, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType tapZoomAtTargetSync(PayloadIndexType index, CameraModule::TapZoomPosData tapZoomPos, int timeout);
    void setExposureModeAsync(PayloadIndexType index, CameraModule::ExposureMode mode, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setExposureModeSync(PayloadIndexType index, CameraModule::ExposureMode mode, int timeout);
    void getExposureModeAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::ExposureMode> cb, UserData udata);
    ErrorCode::ErrorCodeType getExposureModeSync(PayloadIndexType index, CameraModule::ExposureMode &mode, int timeout);
    void setISOAsync(PayloadIndexType index, CameraModule::ISO iso, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setISOSync(PayloadIndexType index, CameraModule::ISO iso, int timeout);
    void getISOAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::ISO> cb, UserData udata);
    ErrorCode::ErrorCodeType getISOSync(PayloadIndexType index, CameraModule::ISO &iso, int timeout);
    void setApertureAsync(PayloadIndexType index, CameraModule::Aperture size, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setApertureSync(PayloadIndexType index, CameraModule::Aperture size, int timeout);
    void getApertureAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::Aperture> cb, UserData udata);
    ErrorCode::ErrorCodeType getApertureSync(PayloadIndexType index, CameraModule::Aperture &size, int timeout);
    // The speed is translated from the enum to an integer part, a reciprocal flag and a decimal
    // part, and is sent together with the manual shutter mode.
    void setShutterSpeedAsync(PayloadIndexType index, CameraModule::ShutterSpeed shutterSpeed, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setShutterSpeedSync(PayloadIndexType index, CameraModule::ShutterSpeed shutterSpeed, int timeout);
    void getShutterSpeedAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::ShutterSpeed> cb, UserData udata);
    ErrorCode::ErrorCodeType getShutterSpeedSync(PayloadIndexType index, CameraModule::ShutterSpeed &shutterSpeed, int timeout);
    void setExposureCompensationAsync(PayloadIndexType index, CameraModule::ExposureCompensation ev, CameraModule::ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setExposureCompensationSync(PayloadIndexType index, CameraModule::ExposureCompensation ev, int timeout);
    void getExposureCompensationAsync(PayloadIndexType index, CameraModule::ReadCallBack<CameraModule::ExposureCompensation> cb, UserData udata);
    ErrorCode::ErrorCodeType getExposureCompensationSync(PayloadIndexType index, CameraModule::ExposureCompensation &ev, int timeout);
    // Only multipliers 1 to 5; another is answered with AllocMemoryFailed and nothing is sent.
    void setTapZoomMultiplierAsync(PayloadIndexType index, CameraModule::TapZoomMultiplierData tapZoomMultiplier,
                                   CameraModule::ActionCallBack cb, UserData udata);
    // Reads the enable flag first, for up to one second on top of timeout, and writes it back next
    // to the new multiplier. A failed read ends the call with that error.
    ErrorCode::ErrorCodeType setTapZoomMultiplierSync(PayloadIndexType index,
                                                      CameraModule::TapZoomMultiplierData tapZoomMultiplier, int timeout);
    // The module puts the speed before the direction on the wire, the reverse of the parameter
    // order here.
    void startContinuousOpticalZoomAsync(PayloadIndexType index, CameraModule::zoomDirectionData zoomDirection,
                                         CameraModule::zoomSpeedData zoomSpeed, CameraModule::ActionCallBack cb,
                                         UserData udata);
    ErrorCode::ErrorCodeType startContinuousOpticalZoomSync(PayloadIndexType index,
                                                            CameraModule::zoomDirectionData zoomDirection,
                                                            CameraModule::zoomSpeedData zoomSpeed, int timeout);
    // The factor counts from 1, so anything below 1 is treated as 1, and NaN or infinity is
    // refused. Very large factors are capped at the highest level the 16-bit field can carry.
    ErrorCode::ErrorCodeType setOpticalZoomFactorSync(PayloadIndexType index, float factor, int timeout);
    // From fresh lens data (current / minimum focal length) when there is some, else the camera.
    ErrorCode::ErrorCodeType getOpticalZoomFactorSync(PayloadIndexType index, float &factor, int timeout);
    // This request goes to the media processor rather than to the camera, with the position
    // carried in its data. The timeout is spread over four tries of a quarter each, where the
    // camera commands use three.
    ErrorCode::ErrorCodeType obtainDownloadRightSync(PayloadIndexType index, bool enable, int timeout);

    // Media files of the camera at the position, through the manager's FileMgr (device type
    // camera, index 2 x position). The result says whether the task started; its outcome comes
    // through the callback.
    ErrorCode::ErrorCodeType startReqFileList(PayloadIndexType index, FileMgr::FileListReqCBType cb, void *userData);
    ErrorCode::ErrorCodeType startReqFileData(PayloadIndexType index, int fileIndex, std::string localPath,
                                              FileMgr::FileDataReqCBType cb, void *userData);

private:
    // The returned pointer still belongs to cameraModuleVector, so callers must not delete it or
    // keep it past the manager.
    CameraModule *getCameraModule(PayloadIndexType index);
    // Takes a std::string, so a null C string has to be caught before the call: building a
    // std::string from null is undefined behaviour.
    CameraModule *getCameraModule(std::string name);
    CameraModule *moduleOrReport(PayloadIndexType index, CameraModule::ActionCallBack cb, UserData udata);
    // A separate overload because read callbacks carry a value between the code and udata. T is
    // deduced from both cb and value, so the two must agree exactly; a plain 0 for an enum type
    // does not compile.
    template <typename T>
    CameraModule *moduleOrReport(PayloadIndexType index, CameraModule::ReadCallBack<T> cb, UserData udata, T value);
    void kx09LensCbInit(Linker *linker);
    void unbindLensPush();

    Linker *linker;
    FileMgr *fileMgr;  // the media list and download, owned
    // Raw pointers owned by the manager. The lens push handler reaches this list through its
    // userData, so the push has to be unbound before the modules are destroyed, which is the order
    // the destructor keeps.
    std::vector<CameraModule *> cameraModuleVector;
    const char *defaultCameraName = "uninitialized_camera";
};

// Receive handler of the lens push {0x02, 0x87}; userData is the manager's module list.
E_UlkaStat getCameraLensPushing(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                void *userData);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_PAYLOAD_CAMERA_MANAGER_H
