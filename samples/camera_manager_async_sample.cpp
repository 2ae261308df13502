/*
 * Runs camera operations as chains of callbacks. A public method checks the camera manager, stores
 * the target and the caller's callback in a record, and sends the first request with that record
 * as user data. Each callback checks the result and sends the next request, and the last request
 * carries the caller's own callback and user data, so the camera's final answer goes straight to
 * the caller. A chained method keeps its record in static storage, so it must not be called again
 * before its previous chain has answered. Operations that need one request use no record.
 */
#include "samples/camera_manager_async_sample.h"

#include <cstring>

#include "payload/camera_manager.h"
#include "samples/sample_log.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

using Code = ErrorCode::ErrorCodeType;
// Kept under a short name because the helpers and the callbacks compare against it to decide
// whether a chain goes on.
constexpr Code kSuccess = ErrorCode::SysCommonErr::Success;

// Gives the code the type that %lX expects; a printf-style call does not convert its arguments to
// match the format.
unsigned long hex(Code code) { return static_cast<unsigned long>(code); }

// The notes are logged at the start of their operations, before the null check, so they appear
// even when nothing can be sent. They only inform: the code here does not test the camera model or
// the exposure mode they speak of.
constexpr const char *kISONote =
    "For the C7, C7W, C6T and C7T, the ISO value can be set for all modes. For the other cameras, the ISO value can "
    "only be set when the camera exposure mode is in Manual mode.";
constexpr const char *kShutterNote =
    "The shutter speed can be set only when the camera exposure mode is Shutter mode or Manual mode. The shutter "
    "speed should not be set slower than the video frame rate when the camera's mode is RECORD_VIDEO.";
constexpr const char *kApertureNote =
    "In order to use this function, the exposure mode ExposureMode must be in MANUAL or APERTURE_PRIORITY. "
    "Supported only by the C7, C7W, C6T, C7T camera.";
constexpr const char *kEVNote =
    "In order to use this function, the camera exposure mode should be set to be PROGRAM_AUTO, SHUTTER_PRIORITY or "
    "APERTURE_PRIORITY first";
constexpr const char *kFocusNote =
    "When the focus mode is auto, the target point is the focal point. When the focus mode is manual, the target "
    "point is the zoom out area if the focus assistant is enabled for the manual mode. Supported only by the C7, "
    "C7W, Y4 cameras, Aldra Pro camera, Wisp 4 Pro camera, Aldra 2 Pro, Aldra 2 Zoom Camera, Aldra 2 Enterprise "
    "Camera, C7T. It's should be attention that C6T will keep focus point as (0.5,0.5) all the time, the setting of "
    "focus point to C6T will quickly replaced by (0.5, 0.5).";
constexpr const char *kTapZoomNote = "It is only supported Y40 camera.";
constexpr const char *kZoomNote =
    "Attention : It is only supported by C7, C7W and C7T camera on Trevo withlens Olympus M.Zuiko ED 14-42mm "
    "f/3.5-5.6 EZ, Y4 camera, Y40 camera.";

}  // namespace

// The chains' shared steps, with access to the record type.
struct CameraAsyncChain {
    using Data = CameraManagerAsyncSample::AsyncSampleData;
    using UserCallBack = CameraManagerAsyncSample::UserCallBack;

    // Undoes the cast made in fill. The record keeps the function pointer as a void pointer, and
    // it must be turned back into exactly this type before it is called. A null callback stays
    // null.
    static UserCallBack callbackOf(const Data *d) { return reinterpret_cast<UserCallBack>(d->userCallBack); }

    // The callback is optional. Without one the result is visible only in the log.
    static void report(const Data *d, Code code) {
        UserCallBack cb = callbackOf(d);
        if (cb != nullptr) {
            cb(code, d->userData);
        }
    }

    // Null when the operation cannot start; the caller's callback then has its answer.
    static CameraManager *start(Vehicle *vehicle, const char *func, UserCallBack callBack, UserData userData) {
        // On this path the callback runs on the caller's thread, before the sample method returns,
        // so it must not wait for a lock the caller still holds. The name in func is passed in
        // because __func__ here would name this helper and not the operation.
        if (vehicle == nullptr || vehicle->cameraManager == nullptr) {
            SAMPLE_ERROR_AS(func, "vehicle or cameraManager is a null value.");
            if (callBack != nullptr) {
                callBack(ErrorCode::SysCommonErr::InstInitParamInvalid, userData);
            }
            return nullptr;
        }
        // A non-null result means the callback has not been called yet, and the chain now owes the
        // caller its answer.
        return vehicle->cameraManager;
    }

    // Stores the target as raw bytes, so one record type serves operations with different target
    // types. The target must be trivially copyable and its size must not exceed dataTarget. The
    // copy also lets callers pass the address of a parameter or a local that is gone when the
    // callbacks run.
    static Data *fill(Data &d, PayloadIndexType index, CameraManager *pm, const void *target, size_t size,
                      UserCallBack callBack, UserData userData) {
        d.index = index;
        d.pm = pm;
        // Cleared first because target32 reads four bytes whatever the size of the target. With a
        // one-byte target of 3 on a little-endian machine, the other three bytes are zero and the
        // value reads as 3; without this, bytes of an earlier run could be mixed in.
        std::memset(d.dataTarget, 0, sizeof d.dataTarget);
        if (target != nullptr) {
            std::memcpy(d.dataTarget, target, size);
        }
        d.userCallBack = reinterpret_cast<void *>(callBack);
        d.userData = userData;
        return &d;
    }

    // A step's result: the record to go on with, or null when the chain ends here (after its
    // failure went to the caller).
    static Data *step(const char *func, Code retCode, UserData userData, const char *errorFormat,
                      const char *successLine) {
        SAMPLE_STATUS_AS(func, "retCode : 0x%lX", hex(retCode));
        // Without the record the caller's callback is unknown, so this case can only be logged.
        if (userData == nullptr) {
            SAMPLE_ERROR_AS(func, "User data is a null value.");
            return nullptr;
        }
        Data *d = static_cast<Data *>(userData);
        if (retCode != kSuccess) {
            // The errorFormat text must contain one %lX conversion for the code. The successLine
            // text is printed through %s and may hold any characters.
            SAMPLE_ERROR_AS(func, errorFormat, hex(retCode));
            ErrorCode::printErrorCodeMsg(retCode);
            report(d, retCode);
            return nullptr;
        }
        SAMPLE_STATUS_AS(func, "%s", successLine);
        // The operations fill their records only after start has returned a manager, so for those
        // records this test passes and the result is the record itself.
        return d->pm != nullptr ? d : nullptr;
    }

    // Reads the target as the number that the read-then-set chains compare and then cast back to
    // their enum type. Copying the bytes avoids reading the buffer through a pointer of another
    // type.
    static uint32_t target32(const Data *d) {
        uint32_t v;
        std::memcpy(&v, d->dataTarget, sizeof v);
        return v;
    }

    // T must be the type the operation stored with fill. For example, setFocusPointAsyncSample
    // stores a TapFocusPosData and setFocusModeCb reads one back; no type is recorded that could
    // reveal a mismatch.
    template <typename T>
    static T targetAs(const Data *d) {
        T v;
        std::memcpy(&v, d->dataTarget, sizeof v);
        return v;
    }

    // Exposure mode and shutter speed: a failed read, or an equal value without a callback,
    // still leads to the set.
    template <typename T>
    static void readThenSetAnyway(const char *func, Code retCode, T value, UserData userData, const char *readFormat,
                                  const char *equalFormat,
                                  void (CameraManager::*set)(PayloadIndexType, T, CameraModule::ActionCallBack,
                                                             UserData)) {
        SAMPLE_STATUS_AS(func, "retCode : 0x%lX", hex(retCode));
        Data *d = static_cast<Data *>(userData);
        // The record is checked before the result code, because this helper may go on to the set
        // after a failed read and needs the manager either way.
        if (d == nullptr || d->pm == nullptr) {
            SAMPLE_ERROR_AS(func, "User data is a null value.");
            return;
        }
        // After a failed read, value says nothing about the camera, so the comparison is skipped.
        // The read's code is only logged, and the caller gets the result of the set instead.
        if (retCode == kSuccess) {
            SAMPLE_STATUS_AS(func, readFormat, static_cast<int>(value));
            // Both sides are compared as 32-bit numbers. If the camera reports 4 and the target is
            // 4, a caller with a callback gets success and no set is sent; with a target of 2 the
            // set goes out.
            if (static_cast<uint32_t>(value) == target32(d)) {
                SAMPLE_STATUS_AS(func, equalFormat, static_cast<int>(value));
                // With no callback there is nobody to tell that nothing had to change, so control
                // falls through and the set repeats the current value.
                if (callbackOf(d) != nullptr) {
                    report(d, kSuccess);
                    return;
                }
            }
        }
        (d->pm->*set)(d->index, static_cast<T>(target32(d)), callbackOf(d), d->userData);
    }

    // ISO, aperture and compensation: a failed read ends the chain with its code.
    template <typename T>
    static void readThenSet(const char *func, Code retCode, T value, UserData userData, const char *failedFormat,
                            const char *readFormat, const char *equalFormat,
                            void (CameraManager::*set)(PayloadIndexType, T, CameraModule::ActionCallBack, UserData)) {
        SAMPLE_STATUS_AS(func, "retCode : 0x%lX", hex(retCode));
        if (userData == nullptr) {
            SAMPLE_ERROR_AS(func, "User data is a null value.");
            return;
        }
        Data *d = static_cast<Data *>(userData);
        // A failed read means no set is attempted. The caller receives the read's code, and only
        // the log shows that the failure came from the read and not from the set.
        if (retCode != kSuccess) {
            SAMPLE_ERROR_AS(func, failedFormat, hex(retCode));
            ErrorCode::printErrorCodeMsg(retCode);
            report(d, retCode);
            return;
        }
        SAMPLE_STATUS_AS(func, readFormat, static_cast<int>(value));
        if (d->pm == nullptr) {
            return;
        }
        // The set gets the caller's callback and user data directly, so this helper has no part in
        // the answer. Returning here keeps the success report below from being sent as well, which
        // would give the caller two answers for one call.
        if (static_cast<uint32_t>(value) != target32(d)) {
            (d->pm->*set)(d->index, static_cast<T>(target32(d)), callbackOf(d), d->userData);
            return;
        }
        SAMPLE_STATUS_AS(func, equalFormat, static_cast<int>(value));
        // No set is sent for an equal value. Since report accepts a null callback, this path needs
        // no separate case for it.
        report(d, kSuccess);
    }
};

using Chain = CameraAsyncChain;

// Keeps the vehicle pointer without taking ownership, so the vehicle must outlive the sample. With
// a null vehicle or manager the object can still be used: its operations then answer
// InstInitParamInvalid through Chain::start.
CameraManagerAsyncSample::CameraManagerAsyncSample(Vehicle *vehiclePtr) : vehicle(vehiclePtr) {
    if (vehicle == nullptr || vehicle->cameraManager == nullptr) {
        ULKA_ERROR("vehicle or cameraManager is a null value.");
        return;
    }
    CameraManager *pm = vehicle->cameraManager;
    Code ret = pm->initCameraModule(PAYLOAD_INDEX_0, "Sample_main_camera");
    // A failed set-up is logged and the constructor carries on, so one absent camera does not keep
    // the others from being set up. Callers get no sign of it from the constructor.
    if (ret != kSuccess) {
        ULKA_ERROR("Init Camera module Sample_main_camera failed.");
        ErrorCode::printErrorCodeMsg(ret);
    }
    ret = pm->initCameraModule(PAYLOAD_INDEX_1, "Sample_vice_camera");
    if (ret != kSuccess) {
        ULKA_ERROR("Init Camera module Sample_vice_camera failed.");
        ErrorCode::printErrorCodeMsg(ret);
    }
    // The third camera position is set up only on this aircraft; an operation on PAYLOAD_INDEX_2
    // elsewhere has had no set-up here.
    if (vehicle->isKX09()) {
        ret = pm->initCameraModule(PAYLOAD_INDEX_2, "Sample_top_camera");
        if (ret != kSuccess) {
            ULKA_ERROR("Init Camera module Sample_top_camera failed.");
            ErrorCode::printErrorCodeMsg(ret);
        }
    }
}

// Frees nothing, since the vehicle is not owned. The callbacks work from the static records and
// not from this object, so a chain under way can go on after the sample is gone, as long as the
// camera manager lives.
CameraManagerAsyncSample::~CameraManagerAsyncSample() {}

// ---- read, then set ----

void CameraManagerAsyncSample::getExposureModeCb(Code retCode, CameraModule::ExposureMode mode, UserData userData) {
    // The template type is deduced from both the value and the setter, so pairing a value with the
    // setter of another setting does not compile.
    Chain::readThenSetAnyway(__func__, retCode, mode, userData, "Get exposure mode = %d",
                             "The exposure mode is already %d.", &CameraManager::setExposureModeAsync);
}

void CameraManagerAsyncSample::getShutterSpeedCb(Code retCode, CameraModule::ShutterSpeed shutterSpeed,
                                                 UserData userData) {
    Chain::readThenSetAnyway(__func__, retCode, shutterSpeed, userData, "Get shutter speed = %d",
                             "The shutter speed  value is already %d.", &CameraManager::setShutterSpeedAsync);
}

void CameraManagerAsyncSample::getISOCb(Code retCode, CameraModule::ISO iso, UserData userData) {
    // When the program asks for ISO_400 and the camera already reports ISO_400, the caller's
    // callback gets success from here and no setter call is made.
    Chain::readThenSet(__func__, retCode, iso, userData, "Get iso error. Error code : 0x%lX", "Get iso = %d",
                       "The iso value is already %d.", &CameraManager::setISOAsync);
}

void CameraManagerAsyncSample::getApertureCb(Code retCode, CameraModule::Aperture aperture, UserData userData) {
    Chain::readThenSet(__func__, retCode, aperture, userData, "Get aperture error. Error code : 0x%lX",
                       "Get aperture = %d", "The aperture value is already %d.", &CameraManager::setApertureAsync);
}

void CameraManagerAsyncSample::getEVCb(Code retCode, CameraModule::ExposureCompensation ev, UserData userData) {
    // The compensation is compared by its enum number and not as an exposure value, so the log
    // lines show that number too.
    Chain::readThenSet(__func__, retCode, ev, userData, "Get exposure compensation value error. Error code : 0x%lX",
                       "Get exposure compensation value = %d", "The exposure compensation value is already %d.",
                       &CameraManager::setExposureCompensationAsync);
}

void CameraManagerAsyncSample::setExposureModeAsyncSample(PayloadIndexType index,
                                                          CameraModule::ExposureMode dataTarget,
                                                          UserCallBack callBack, UserData userData) {
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    // Static because the callbacks use the record after this method has returned; a local would be
    // gone by then. All objects of the class share it, so a second call during a running chain
    // would replace the index, target and callback of the first.
    static AsyncSampleData uData;
    Chain::fill(uData, index, pm, &dataTarget, sizeof dataTarget, callBack, userData);
    ULKA_STATUS("Get exposure mode now ...");
    // The user data given here is the record, not the caller's pointer. The caller's pointer
    // travels inside the record and is handed over with the final answer.
    pm->getExposureModeAsync(index, getExposureModeCb, &uData);
}

void CameraManagerAsyncSample::setISOAsyncSample(PayloadIndexType index, CameraModule::ISO dataTarget,
                                                 UserCallBack callBack, UserData userData) {
    ULKA_STATUS("%s", kISONote);
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    // A function has its own static record, so an ISO chain and, say, an aperture chain do not
    // overwrite each other's targets.
    static AsyncSampleData uData;
    Chain::fill(uData, index, pm, &dataTarget, sizeof dataTarget, callBack, userData);
    ULKA_STATUS("Get iso now ...");
    pm->getISOAsync(index, getISOCb, &uData);
}

void CameraManagerAsyncSample::setShutterSpeedAsyncSample(PayloadIndexType index,
                                                          CameraModule::ShutterSpeed dataTarget,
                                                          UserCallBack callBack, UserData userData) {
    ULKA_STATUS("%s", kShutterNote);
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    static AsyncSampleData uData;
    Chain::fill(uData, index, pm, &dataTarget, sizeof dataTarget, callBack, userData);
    ULKA_STATUS("Get shutter speed now ...");
    // The read comes first so that an unchanged value can be answered without a set, but here a
    // failed read does not end the operation.
    pm->getShutterSpeedAsync(index, getShutterSpeedCb, &uData);
}

void CameraManagerAsyncSample::setApertureAsyncSample(PayloadIndexType index, CameraModule::Aperture dataTarget,
                                                      UserCallBack callBack, UserData userData) {
    ULKA_STATUS("%s", kApertureNote);
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    static AsyncSampleData uData;
    Chain::fill(uData, index, pm, &dataTarget, sizeof dataTarget, callBack, userData);
    ULKA_STATUS("Get aperture now ...");
    // Here the read must succeed: if it fails, getApertureCb reports that code and the aperture is
    // left as it was.
    pm->getApertureAsync(index, getApertureCb, &uData);
}

void CameraManagerAsyncSample::setEVAsyncSample(PayloadIndexType index, CameraModule::ExposureCompensation dataTarget,
                                                UserCallBack callBack, UserData userData) {
    ULKA_STATUS("%s", kEVNote);
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    static AsyncSampleData uData;
    Chain::fill(uData, index, pm, &dataTarget, sizeof dataTarget, callBack, userData);
    ULKA_STATUS("Get ev now ...");
    pm->getExposureCompensationAsync(index, getEVCb, &uData);
}

// ---- focus and tap zoom ----

void CameraManagerAsyncSample::setFocusModeCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData, "Set focus mode error. Error code : 0x%lX",
                                     "Set focus mode as Auto successfully ");
    if (d == nullptr) return;
    // The focus mode is in place now, so the stored point can be sent. This is the last request,
    // and the caller hears its result; a failure of the mode change was already reported by step.
    d->pm->setFocusTargetAsync(d->index, Chain::targetAs<CameraModule::TapFocusPosData>(d), Chain::callbackOf(d),
                               d->userData);
}

void CameraManagerAsyncSample::setFocusPointAsyncSample(PayloadIndexType index, float x, float y,
                                                        UserCallBack callBack, UserData userData) {
    ULKA_STATUS("%s", kFocusNote);
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    static AsyncSampleData uData;
    // Only the copy made by fill lasts until the callback; this local ends with the method.
    const CameraModule::TapFocusPosData point = {x, y};
    Chain::fill(uData, index, pm, &point, sizeof point, callBack, userData);
    ULKA_STATUS("Set focus mode = %d", static_cast<int>(CameraModule::AUTO));
    // AUTO is set before the point because, as the note says, the target means the focal point
    // only in auto mode and a zoom area in manual mode.
    pm->setFocusModeAsync(index, CameraModule::AUTO, setFocusModeCb, &uData);
}

void CameraManagerAsyncSample::setTapZoomMultiplierCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData, "Set tap zoom multiplier error. Error code : 0x%lX",
                                     "Set tap zoom multiplier successfully ");
    if (d == nullptr) return;
    // Passes the record itself on as user data, since the point in it is still needed by the next
    // callback.
    d->pm->setTapZoomEnabledAsync(d->index, true, setTapZoomEnableCb, d);
}

void CameraManagerAsyncSample::setTapZoomEnableCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData, "Tap zoom at enable error. Error code : 0x%lX",
                                     "Set tap zoom enable successfully ");
    if (d == nullptr) return;
    // Sent last, after the multiplier and the enabling have both succeeded. The chain does not
    // switch tap zoom off afterwards.
    d->pm->tapZoomAtTargetAsync(d->index, Chain::targetAs<CameraModule::TapZoomPosData>(d), Chain::callbackOf(d),
                                d->userData);
}

void CameraManagerAsyncSample::setTapZoomPointAsyncSample(PayloadIndexType index, uint8_t multiplier, float x,
                                                          float y, UserCallBack callBack, UserData userData) {
    ULKA_STATUS("%s", kTapZoomNote);
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    static AsyncSampleData uData;
    const CameraModule::TapZoomPosData point = {x, y};
    Chain::fill(uData, index, pm, &point, sizeof point, callBack, userData);
    ULKA_STATUS("Set tap zoom multiplier = %d", multiplier);
    // The multiplier goes out with this first request, so the record holds only the point. With
    // the program's values, 2 is sent now and (0.3, 0.3) two callbacks later.
    pm->setTapZoomMultiplierAsync(index, multiplier, setTapZoomMultiplierCb, &uData);
}

// ---- one-call operations ----

void CameraManagerAsyncSample::startZoomAsyncSample(PayloadIndexType index, CameraModule::zoomDirectionData direction,
                                                    CameraModule::zoomSpeedData speed, UserCallBack callBack,
                                                    UserData userData) {
    ULKA_STATUS("%s", kZoomNote);
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    ULKA_STATUS("start to continuous zoom");
    // One request needs no record, so the caller's callback goes straight to the manager. Nothing
    // here ends the zoom; the caller must pair this with stopZoomAsyncSample on the same index.
    pm->startContinuousOpticalZoomAsync(index, direction, speed, callBack, userData);
}

void CameraManagerAsyncSample::stopZoomAsyncSample(PayloadIndexType index, UserCallBack callBack, UserData userData) {
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    ULKA_STATUS("stop continuous zoom");
    // Keeps no memory of an earlier start, so it can also be called as a clean-up when the outcome
    // of the start is unknown.
    pm->stopContinuousOpticalZoomAsync(index, callBack, userData);
}

void CameraManagerAsyncSample::stopRecordVideoAsyncSample(PayloadIndexType index, UserCallBack callBack,
                                                          UserData userData) {
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    ULKA_STATUS("stop recording video");
    // Stops the recording only; the camera stays in the RECORD_VIDEO work mode that
    // startRecordVideoAsyncSample set.
    pm->stopRecordVideoAsync(index, callBack, userData);
}

void CameraManagerAsyncSample::stopShootPhotoAsyncSample(PayloadIndexType index, UserCallBack callBack,
                                                         UserData userData) {
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    ULKA_STATUS("stop shooting photo");
    // The counterpart of startShootIntervalPhotoAsyncSample. It leaves the work mode and the
    // shoot-photo mode as they are.
    pm->stopShootPhotoAsync(index, callBack, userData);
}

// ---- video ----

void CameraManagerAsyncSample::setCameraModeForRecordVideoCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData, "Start to record video error. Error code : 0x%lX",
                                     "Set camera work mode successfully ");
    if (d == nullptr) return;
    ULKA_STATUS("Start to RECORD_VIDEO");
    // Reached only when the work mode was accepted. The caller's answer concerns the start of the
    // recording, which then runs until stopRecordVideoAsyncSample.
    d->pm->startRecordVideoAsync(d->index, Chain::callbackOf(d), d->userData);
}

void CameraManagerAsyncSample::startRecordVideoAsyncSample(PayloadIndexType index, UserCallBack callBack,
                                                           UserData userData) {
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    static AsyncSampleData uData;
    // There is no target to carry, so the null pointer skips the copy and the record serves only
    // to bring the manager, index and callback to the next step.
    Chain::fill(uData, index, pm, nullptr, 0, callBack, userData);
    ULKA_STATUS("Set camera mode to RECORD_VIDEO");
    pm->setModeAsync(index, CameraModule::RECORD_VIDEO, setCameraModeForRecordVideoCb, &uData);
}

// ---- photos ----

void CameraManagerAsyncSample::setCameraModeForSingleShootCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData, "Set camera mode error. Error code : 0x%lX",
                                     "Set camera work mode successfully ");
    if (d == nullptr) return;
    ULKA_STATUS("set shoot-photo mode as SINGLE");
    ULKA_STATUS("If the camera is TQ, TQ8, or TQR, set shoot-photo mode interface is temporarily not supported.");
    // The work mode must be set before the shoot-photo mode, and the record is passed on because
    // the shot itself is still to come.
    d->pm->setShootPhotoModeAsync(d->index, CameraModule::SINGLE, setShootPhotoModeForSingleShootCb, d);
}

// Does its own checks instead of calling Chain::step, because step would report the refusal to the
// caller and end the chain.
void CameraManagerAsyncSample::setShootPhotoModeForSingleShootCb(Code retCode, UserData userData) {
    // Some cameras refuse the shoot-photo mode yet take a single photo: the chain goes on.
    ULKA_STATUS("retCode : 0x%lX", hex(retCode));
    if (userData == nullptr) {
        ULKA_ERROR("User data is a null value.");
        return;
    }
    AsyncSampleData *d = static_cast<AsyncSampleData *>(userData);
    // The refusal is only logged. The caller's single answer comes from the shot below, so success
    // there hides a refused mode.
    if (retCode != kSuccess) {
        ULKA_STATUS("Set shoot photo mode error. Error code : 0x%lX. trying to shoot photo", hex(retCode));
    } else {
        ULKA_STATUS("Set shoot photo mode as Single successfully ");
    }
    if (d->pm != nullptr) {
        d->pm->startShootPhotoAsync(d->index, CameraModule::SINGLE, Chain::callbackOf(d), d->userData);
    }
}

void CameraManagerAsyncSample::startShootSinglePhotoAsyncSample(PayloadIndexType index, UserCallBack callBack,
                                                                UserData userData) {
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    static AsyncSampleData uData;
    Chain::fill(uData, index, pm, nullptr, 0, callBack, userData);
    ULKA_STATUS("set camera work mode as SHOOT_PHOTO");
    // A failure at this first step, unlike one at the shoot-photo mode, does end the chain with
    // its code.
    pm->setModeAsync(index, CameraModule::SHOOT_PHOTO, setCameraModeForSingleShootCb, &uData);
}

void CameraManagerAsyncSample::setCameraModeForBurstShootCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData, "Set camera mode error. Error code : 0x%lX",
                                     "Set camera work mode successfully ");
    if (d == nullptr) return;
    ULKA_STATUS("set shoot-photo mode as BURST");
    // The second of four requests: work mode, shoot-photo mode, burst count, shot. A failure at
    // any of them reaches the caller once and the later ones are not sent.
    d->pm->setShootPhotoModeAsync(d->index, CameraModule::BURST, setShootPhotoModeForBurstShootCb, d);
}

void CameraManagerAsyncSample::setShootPhotoModeForBurstShootCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData,
                                     "Set shoot photo mode as BURST error. Error code : 0x%lX",
                                     "Set shoot photo mode as BURST successfully ");
    if (d == nullptr) return;
    // Reads the count back in the type that startShootBurstPhotoAsyncSample stored; the two must
    // be changed together.
    d->pm->setPhotoBurstCountAsync(d->index, Chain::targetAs<CameraModule::PhotoBurstCount>(d), setPhotoBurstCountCb,
                                   d);
}

void CameraManagerAsyncSample::setPhotoBurstCountCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData, "Set burst count error. Error code : 0x%lX",
                                     "Set photo burst count successfully ");
    if (d == nullptr) return;
    // Only now has the record done its work, as the last request takes the caller's callback and
    // user data out of it.
    d->pm->startShootPhotoAsync(d->index, CameraModule::BURST, Chain::callbackOf(d), d->userData);
}

void CameraManagerAsyncSample::startShootBurstPhotoAsyncSample(PayloadIndexType index,
                                                               CameraModule::PhotoBurstCount count,
                                                               UserCallBack callBack, UserData userData) {
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    static AsyncSampleData uData;
    // The count is needed only in the second callback, so it waits in the record while the two
    // modes are set.
    Chain::fill(uData, index, pm, &count, sizeof count, callBack, userData);
    ULKA_STATUS("set camera work mode as SHOOT_PHOTO");
    pm->setModeAsync(index, CameraModule::SHOOT_PHOTO, setCameraModeForBurstShootCb, &uData);
}

void CameraManagerAsyncSample::setCameraModeForAEBShootCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData, "Set camera mode error. Error code : 0x%lX",
                                     "Set camera work mode successfully ");
    if (d == nullptr) return;
    ULKA_STATUS("set shoot-photo mode as AEB");
    // Follows the same four steps as the burst chain, with callbacks of its own because the mode,
    // the count type and the setter differ.
    d->pm->setShootPhotoModeAsync(d->index, CameraModule::AEB, setShootPhotoModeForAEBShootCb, d);
}

void CameraManagerAsyncSample::setShootPhotoModeForAEBShootCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData,
                                     "Set shoot photo mode as AEB error. Error code : 0x%lX",
                                     "Set shoot photo mode as AEB successfully ");
    if (d == nullptr) return;
    // A PhotoAEBCount is read here, matching the type stored when the chain began; the burst count
    // type would compile but is not what the record holds.
    d->pm->setPhotoAEBCountAsync(d->index, Chain::targetAs<CameraModule::PhotoAEBCount>(d), setPhotoAEBCountCb, d);
}

void CameraManagerAsyncSample::setPhotoAEBCountCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData, "Set AEB count error. Error code : 0x%lX",
                                     "Set photo AEB count successfully ");
    if (d == nullptr) return;
    // The mode given with the shot repeats the one set earlier in the chain, and the two must
    // agree.
    d->pm->startShootPhotoAsync(d->index, CameraModule::AEB, Chain::callbackOf(d), d->userData);
}

void CameraManagerAsyncSample::startShootAEBPhotoAsyncSample(PayloadIndexType index, CameraModule::PhotoAEBCount count,
                                                             UserCallBack callBack, UserData userData) {
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    static AsyncSampleData uData;
    Chain::fill(uData, index, pm, &count, sizeof count, callBack, userData);
    ULKA_STATUS("set camera work mode as SHOOT_PHOTO");
    pm->setModeAsync(index, CameraModule::SHOOT_PHOTO, setCameraModeForAEBShootCb, &uData);
}

void CameraManagerAsyncSample::setCameraModeForIntervalShootCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData, "Set camera mode error. Error code : 0x%lX",
                                     "Set camera work mode successfully ");
    if (d == nullptr) return;
    ULKA_STATUS("set shoot-photo mode as INTERVAL");
    // If this mode is refused, the chain ends and no photo is taken, unlike in the single-photo
    // chain, which goes on.
    d->pm->setShootPhotoModeAsync(d->index, CameraModule::INTERVAL, setShootPhotoModeForIntervalShootCb, d);
}

void CameraManagerAsyncSample::setShootPhotoModeForIntervalShootCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData,
                                     "Set shoot photo mode as INTERVAL error. Error code : 0x%lX",
                                     "Set shoot photo mode as INTERVAL successfully ");
    if (d == nullptr) return;
    // The whole settings structure is rebuilt from the record, so both of its values, such as
    // {255, 3} in the sample programs, arrive unchanged.
    d->pm->setPhotoTimeIntervalSettingsAsync(d->index, Chain::targetAs<CameraModule::PhotoIntervalData>(d),
                                             setPhotoIntervalCb, d);
}

void CameraManagerAsyncSample::setPhotoIntervalCb(Code retCode, UserData userData) {
    AsyncSampleData *d = Chain::step(__func__, retCode, userData,
                                     "Set time interval parameter error. Error code : 0x%lX",
                                     "Set time interval parameter successfully ");
    if (d == nullptr) return;
    // The answer covers the start of the series only. Nothing in this chain ends the shooting, so
    // the caller has to follow up with stopShootPhotoAsyncSample.
    d->pm->startShootPhotoAsync(d->index, CameraModule::INTERVAL, Chain::callbackOf(d), d->userData);
}

void CameraManagerAsyncSample::startShootIntervalPhotoAsyncSample(PayloadIndexType index,
                                                                  CameraModule::PhotoIntervalData intervalData,
                                                                  UserCallBack callBack, UserData userData) {
    CameraManager *pm = Chain::start(vehicle, __func__, callBack, userData);
    if (pm == nullptr) return;
    static AsyncSampleData uData;
    // The settings arrive by value and end with this call, so the later callbacks depend on the
    // copy made here.
    Chain::fill(uData, index, pm, &intervalData, sizeof intervalData, callBack, userData);
    ULKA_STATUS("set camera work mode as SHOOT_PHOTO");
    pm->setModeAsync(index, CameraModule::SHOOT_PHOTO, setCameraModeForIntervalShootCb, &uData);
}

}  // namespace ULKA
}  // namespace KRO
