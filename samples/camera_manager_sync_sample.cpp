/*
 * Runs camera operations as blocking calls: each public operation fetches the camera manager from
 * the vehicle, issues its calls one after another on the calling task, logs its progress and
 * returns a code. Five exposure settings share one path that reads the current value and skips the
 * write when it already matches. Burst and AEB shooting share another that selects the modes, sets
 * the count and fires. The constructor must run with a usable vehicle first, because it
 * initialises the camera modules the later operations address. Nothing is kept between operations
 * except the vehicle pointer and what the camera itself remembers.
 */
#include "samples/camera_manager_sync_sample.h"

#include "link/platform.h"
#include "payload/camera_manager.h"
#include "samples/sample_log.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {

namespace {

using Code = ErrorCode::ErrorCodeType;
constexpr Code kSuccess = ErrorCode::SysCommonErr::Success;

// Logged after either step of setFocusPointSyncSample fails. It is passed as an argument to "%s",
// so its text is never read as a format.
constexpr const char *kFocusNote =
    "When the focus mode is auto, the target point is the focal point. When the focus mode is manual, the target "
    "point is the zoom out area if the focus assistant is enabled for the manual mode. Supported only by the C7, "
    "C7W, Y4 cameras, Aldra Pro camera, Wisp 4 Pro camera, Aldra 2 Pro, Aldra 2 Zoom Camera, Aldra 2 Enterprise "
    "Camera, C7T. It's should be attention that C6T will keep focus point as (0.5,0.5) all the time, the setting of "
    "focus point to C6T will quickly replaced by (0.5, 0.5).";
constexpr const char *kTapZoomNote = "It is only supported Y40 camera.";
// Logged by the start and set zoom operations before their first camera call, so it appears on
// success as well and is not a sign of an error.
constexpr const char *kZoomNote =
    "Attention : It is only supported by C7, C7W and C7T camera on Trevo withlens Olympus M.Zuiko ED 14-42mm "
    "f/3.5-5.6 EZ, Y4 camera, Y40 camera.";

// The code's 64 bits, as the "0x%lX" formats print them.
unsigned long hex(Code code) { return static_cast<unsigned long>(code); }

// An "Error code" line of `func` with the code's three texts after it.
void logFailure(const char *func, const char *format, Code code) {
    // The format must consume exactly one unsigned long. It arrives here as a variable, so a wrong
    // specifier in a caller's text is not visible at this line. func is the caller's name, since
    // __func__ here would give logFailure.
    SAMPLE_ERROR_AS(func, format, hex(code));
    ErrorCode::printErrorCodeMsg(code);
}

// Returns the vehicle's manager, or null after logging under the caller's name. The vehicle is
// tested first, so a null one is never dereferenced. Operations turn a null result into
// InstInitParamInvalid before making any camera call. The pointer is borrowed and is not to be
// deleted by the caller.
CameraManager *managerOf(Vehicle *vehicle, const char *func) {
    if (vehicle == nullptr || vehicle->cameraManager == nullptr) {
        SAMPLE_ERROR_AS(func, "vehicle or cameraManager is a null value.");
        return nullptr;
    }
    return vehicle->cameraManager;
}

// Log texts for one setting, filled by position in this order. The first three are formats taking
// one int, error is a format taking one unsigned long, and note and success are plain texts
// printed through "%s". Swapping two entries still compiles but can pair a format with the wrong
// argument type.
struct SettingTexts {
    const char *read;
    const char *equal;
    const char *set;
    const char *error;
    const char *note;     // logged after the error, or null
    const char *success;  // or null
};

// Shared path of the exposure mode, ISO, shutter speed, aperture and EV setters. The getter and
// setter come in as member pointers, and T must be the same in both and in target, or deduction
// fails. If the camera already holds the target, the result is success and no write is sent;
// otherwise the setter's code is returned unchanged.
template <typename T>
Code readThenSet(const char *func, CameraManager *pm, PayloadIndexType index, T target,
                 Code (CameraManager::*get)(PayloadIndexType, T &, int),
                 Code (CameraManager::*set)(PayloadIndexType, T, int), const SettingTexts &texts) {
    // Value-initialised so that it is defined before the getter receives it by reference.
    T current{};
    // A failed read is not reported: the set goes ahead as if the value differed.
    if ((pm->*get)(index, current, 1) == kSuccess) {
        // The cast gives "%d" the int it needs, whatever type underlies the enumeration.
        SAMPLE_STATUS_AS(func, texts.read, static_cast<int>(current));
        // Compared only after a successful read. Outside this branch, a failed read could leave
        // current at its initial zero, and a target whose value is 0 would then pass as already
        // set and never be written.
        if (current == target) {
            SAMPLE_STATUS_AS(func, texts.equal, static_cast<int>(current));
            return kSuccess;
        }
    }
    SAMPLE_STATUS_AS(func, texts.set, static_cast<int>(target));
    const Code ret = (pm->*set)(index, target, 1);
    if (ret != kSuccess) {
        logFailure(func, texts.error, ret);
        // The note is extra advice for the log; it does not alter the returned code.
        if (texts.note != nullptr) {
            SAMPLE_ERROR_AS(func, "%s", texts.note);
        }
    } else if (texts.success != nullptr) {
        SAMPLE_STATUS_AS(func, "%s", texts.success);
    }
    return ret;
}

// Holds the calling task for half a second. The photo operations call it between selecting the
// shoot-photo mode and the next camera call, so each of those runs lasts at least that long once
// it gets there.
void pause500ms() { Platform::instance().taskSleepMs(500); }

}  // namespace

// Reads the name and firmware of three payload positions, then initialises the camera modules by
// those names. A constructor has no result to return, so the log is the sole report of a failed
// step.
CameraManagerSyncSample::CameraManagerSyncSample(Vehicle *vehiclePtr) : vehicle(vehiclePtr) {
    CameraManager *pm = managerOf(vehicle, __func__);
    // The object still exists after this return. Its operations look the manager up again and
    // return InstInitParamInvalid for as long as the lookup fails.
    if (pm == nullptr) {
        return;
    }
    // Holds the strings until the constructor ends, so the c_str() pointers handed to
    // initCameraModule stay valid throughout those calls.
    std::string names[3];
    // All three positions are queried and logged, even on a vehicle where the third is not
    // initialised below. The loop value doubles as the payload index, so the names line up with
    // PAYLOAD_INDEX_0 to PAYLOAD_INDEX_2 only if those are numbered 0 to 2.
    for (int i = 0; i < 3; ++i) {
        const PayloadIndexType index = static_cast<PayloadIndexType>(i);
        names[i] = pm->getCameraVersion(index);
        const std::string firmware = pm->getFirmwareVersion(index);
        ULKA_STATUS("Payload [%d] info : name : [%s] firmare : [%s]", i, names[i].c_str(), firmware.c_str());
    }
    Code ret = pm->initCameraModule(PAYLOAD_INDEX_0, names[0].c_str());
    // A failure here does not stop the second position from being tried, so one position can be
    // used without the other.
    if (ret != kSuccess) {
        ULKA_ERROR("Init Camera module Sample_main_camera failed.");
        ErrorCode::printErrorCodeMsg(ret);
    }
    ret = pm->initCameraModule(PAYLOAD_INDEX_1, names[1].c_str());
    if (ret != kSuccess) {
        ULKA_ERROR("Init Camera module Sample_vice_camera failed.");
        ErrorCode::printErrorCodeMsg(ret);
    }
    // The third position is initialised for this vehicle type alone.
    if (vehicle->isKX09()) {
        ret = pm->initCameraModule(PAYLOAD_INDEX_2, names[2].c_str());
        if (ret != kSuccess) {
            ULKA_ERROR("Init Camera module Sample_top_camera failed.");
            ErrorCode::printErrorCodeMsg(ret);
        }
    }
}

CameraManagerSyncSample::~CameraManagerSyncSample() {}

// The exposure mode is not checked beforehand. If the camera refuses the value, the note in the
// table reaches the log and the refusal code reaches the caller.
Code CameraManagerSyncSample::setEVSyncSample(PayloadIndexType index, CameraModule::ExposureCompensation dataTarget) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    // Static, so the table is set up once and shared by all calls; it is constant and holds only
    // pointers to literals.
    static const SettingTexts texts = {
        "Get ev = %d", "The ev value is already %d.", "Set evTarget = %d", "Set ev parameter error. Error code : 0x%lX",
        "In order to use this function, the camera exposure mode should be set to be PROGRAM_AUTO, SHUTTER_PRIORITY "
        "or APERTURE_PRIORITY first",
        "Set ev value successfully."};
    return readThenSet(__func__, pm, index, dataTarget, &CameraManager::getExposureCompensationSync,
                       &CameraManager::setExposureCompensationSync, texts);
}

Code CameraManagerSyncSample::setExposureModeSyncSample(PayloadIndexType index, CameraModule::ExposureMode dataTarget) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    // The null in fifth place is the note: a failure of this setting logs its code and no further
    // advice.
    static const SettingTexts texts = {"Get exposure mode = %d", "The exposure mode is already %d.",
                                       "Set exposure mode = %d", "Set exposure mode error. Error code : 0x%lX",
                                       nullptr, "Set exposure mode successfully."};
    return readThenSet(__func__, pm, index, dataTarget, &CameraManager::getExposureModeSync,
                       &CameraManager::setExposureModeSync, texts);
}

Code CameraManagerSyncSample::setISOSyncSample(PayloadIndexType index, CameraModule::ISO dataTarget) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    static const SettingTexts texts = {
        "Get iso = %d", "The iso parameter is already %d.", "Set iso = %d", "Set ISO parameter error. Error code : 0x%lX",
        "For the C7, C7W, C6T and C7T, the ISO value can be set for all modes. For the other cameras, the ISO value "
        "can only be set when the camera exposure mode is in Manual mode.",
        "Set iso successfully"};
    // __func__ is passed down so that lines logged in the helper carry this operation's name.
    return readThenSet(__func__, pm, index, dataTarget, &CameraManager::getISOSync, &CameraManager::setISOSync, texts);
}

Code CameraManagerSyncSample::setShutterSpeedSyncSample(PayloadIndexType index, CameraModule::ShutterSpeed dataTarget) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    // The null in last place is the success text, so a successful write ends with the "Set
    // shutterSpeed" line and nothing after it.
    static const SettingTexts texts = {
        "Get shutterSpeed = %d", "The shutterSpeed is already %d.", "Set shutterSpeed = %d",
        "Set shutterSpeed parameter error. Error code : 0x%lX",
        "The shutter speed can be set only when the camera exposure mode is Shutter mode or Manual mode. The shutter "
        "speed should not be set slower than the video frame rate when the camera's mode is RECORD_VIDEO.",
        nullptr};
    return readThenSet(__func__, pm, index, dataTarget, &CameraManager::getShutterSpeedSync,
                       &CameraManager::setShutterSpeedSync, texts);
}

Code CameraManagerSyncSample::setApertureSyncSample(PayloadIndexType index, CameraModule::Aperture dataTarget) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    static const SettingTexts texts = {
        "Get aperture = %d", "The aperture is already %d.", "Set aperture = %d",
        "Set aperture parameter error. Error code : 0x%lX",
        "In order to use this function, the exposure mode ExposureMode must be in MANUAL or APERTURE_PRIORITY. "
        "Supported only by the C7, C7W, C6T, C7T camera.",
        "Set aperture successfully"};
    return readThenSet(__func__, pm, index, dataTarget, &CameraManager::getApertureSync,
                       &CameraManager::setApertureSync, texts);
}

// Switches the camera to auto focus before sending the point, because in manual mode the same
// point means a zoom area. If the switch fails, the point is not sent. If only the point fails,
// the camera stays in auto focus. The coordinates are passed on without a range check.
Code CameraManagerSyncSample::setFocusPointSyncSample(PayloadIndexType index, float x, float y) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    ULKA_STATUS("Set focus mode = %d", static_cast<int>(CameraModule::AUTO));
    Code ret = pm->setFocusModeSync(index, CameraModule::AUTO, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Set focus mode parameter error. Error code : 0x%lX", ret);
        ULKA_ERROR("%s", kFocusNote);
        return ret;
    }
    ULKA_STATUS("Set focus point = (%f,%f)", x, y);
    ret = pm->setFocusTargetSync(index, {x, y}, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Set focus point error. Error code : 0x%lX", ret);
        ULKA_ERROR("%s", kFocusNote);
    } else {
        ULKA_STATUS("Set focus point successfully");
    }
    return ret;
}

// Enables tap zoom, sets the multiplier, then sends the target point, returning at the first
// failure. Earlier steps are not undone: a refused multiplier leaves tap zoom enabled.
Code CameraManagerSyncSample::setTapZoomPointSyncSample(PayloadIndexType index, uint8_t multiplier, float x, float y) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    ULKA_STATUS("Set tap zoom enable  = %d", 1);
    Code ret = pm->setTapZoomEnabledSync(index, true, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Set tap zoom enable fail. Error code : 0x%lX", ret);
        ULKA_ERROR("%s", kTapZoomNote);
        return ret;
    }
    ULKA_STATUS("Set tap zoom multiplier = %d", multiplier);
    ret = pm->setTapZoomMultiplierSync(index, multiplier, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Set tap zoom multiplier fail. Error code : 0x%lX", ret);
        ULKA_ERROR("%s", kTapZoomNote);
        return ret;
    }
    ULKA_STATUS("Set tap zoom target point : (%f,%f)", x, y);
    ret = pm->tapZoomAtTargetSync(index, {x, y}, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Set tap zoom target fail. Error code : 0x%lX", ret);
        ULKA_ERROR("%s", kTapZoomNote);
    } else {
        // Success means that the request was accepted, not that the lens has arrived; a caller
        // needing the final view has to wait.
        ULKA_STATUS("tap zoom at target (%0.2f, %0.2f) successfully, need several seconds to zoom.", x, y);
    }
    return ret;
}

// Starts a movement and returns without stopping it; stopZoomSyncSample is the counterpart that
// ends it.
Code CameraManagerSyncSample::startZoomSyncSample(PayloadIndexType index, CameraModule::zoomDirectionData direction,
                                                  CameraModule::zoomSpeedData speed) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    ULKA_STATUS("%s", kZoomNote);
    ULKA_STATUS("Start continuous optical zoom parameters : direction=%d, speed=%d", direction, speed);
    const Code ret = pm->startContinuousOpticalZoomSync(index, direction, speed, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Start continuous zoom fail. Error code : 0x%lX", ret);
    }
    return ret;
}

// Unlike readThenSet, this gives up when the current factor cannot be read: the read's code is
// returned and no new factor is sent.
Code CameraManagerSyncSample::setZoomSyncSample(PayloadIndexType index, float factor) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    ULKA_STATUS("%s", kZoomNote);
    float current = 0;
    Code ret = pm->getOpticalZoomFactorSync(index, current, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Get zoom parameter fail. Error code : 0x%lX", ret);
        ULKA_STATUS("%s", kZoomNote);
        return ret;
    }
    ULKA_STATUS("Got the current optical zoom factor : %0.1f", current);
    // Exact float comparison, so only an identical value skips the write. With 2.04 read and 2.0
    // wanted, both are logged as 2.0 by "%0.1f", yet the new factor is still sent.
    if (factor == current) {
        ULKA_STATUS("The current zoom factor is already : %0.2f", factor);
        return kSuccess;
    }
    ULKA_STATUS("Set the current optical zoom factor as %0.1f", factor);
    ret = pm->setOpticalZoomFactorSync(index, factor, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Set zoom parameter fail. Error code : 0x%lX", ret);
    }
    return ret;
}

Code CameraManagerSyncSample::stopZoomSyncSample(PayloadIndexType index) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    ULKA_STATUS("Stop continuous optical zoom.");
    const Code ret = pm->stopContinuousOpticalZoomSync(index, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Stop continuous zoom fail. Error code : 0x%lX", ret);
    }
    return ret;
}

// Order matters: work mode, shoot-photo mode, pause, then the shot. Each failure returns at once,
// so the shutter is not triggered in a mode the camera refused.
Code CameraManagerSyncSample::startShootSinglePhotoSyncSample(PayloadIndexType index) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    ULKA_STATUS("set camera work mode as SHOOT_PHOTO");
    Code ret = pm->setModeSync(index, CameraModule::SHOOT_PHOTO, 3);
    if (ret != kSuccess) {
        logFailure(__func__, "Camera take photo fail. Error code : 0x%lX", ret);
        return ret;
    }
    ULKA_STATUS("set shoot-photo mode as SINGLE");
    ret = pm->setShootPhotoModeSync(index, CameraModule::SINGLE, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Set shoot-photo mode as SINGLE fail. Error code : 0x%lX", ret);
        ULKA_ERROR("If the camera is TQ, TQ8, or TQR, set shoot-photo mode interface istemporarily not supported.");
        return ret;
    }
    pause500ms();
    ULKA_STATUS("start to shoot SINGLE photo");
    ret = pm->startShootPhotoSync(index, CameraModule::SINGLE, 2);
    if (ret != kSuccess) {
        logFailure(__func__, "Take SINGLE photo fail. Error code : 0x%lX", ret);
    }
    return ret;
}

namespace {

// Mode and log texts for one kind of shot with a count, filled by position. The count line takes
// one int, each error text takes one unsigned long, and the other two lines are printed through
// "%s".
struct CountedShot {
    CameraModule::ShootPhotoMode mode;
    const char *modeLine;
    const char *modeError;
    const char *countLine;
    const char *countError;
    const char *shotLine;
    const char *shotError;
};

// Shared path of burst and AEB shooting. Count is deduced from both the value and the setter, so
// they must agree. Each step runs only if the one before succeeded: if the burst mode is refused,
// for example, its code is returned with no pause, no count and no shot.
template <typename Count>
Code countedShot(const char *func, CameraManager *pm, PayloadIndexType index, Count count,
                 Code (CameraManager::*setCount)(PayloadIndexType, Count, int), const CountedShot &t) {
    SAMPLE_STATUS_AS(func, "set camera work mode as SHOOT_PHOTO");
    Code ret = pm->setModeSync(index, CameraModule::SHOOT_PHOTO, 3);
    if (ret != kSuccess) {
        logFailure(func, "Set camera as SHOOT_PHOTO fail. Error code : 0x%lX", ret);
        return ret;
    }
    SAMPLE_STATUS_AS(func, "%s", t.modeLine);
    ret = pm->setShootPhotoModeSync(index, t.mode, 1);
    if (ret != kSuccess) {
        logFailure(func, t.modeError, ret);
        return ret;
    }
    pause500ms();
    SAMPLE_STATUS_AS(func, t.countLine, static_cast<int>(count));
    ret = (pm->*setCount)(index, count, 1);
    if (ret != kSuccess) {
        logFailure(func, t.countError, ret);
        return ret;
    }
    SAMPLE_STATUS_AS(func, "%s", t.shotLine);
    // Uses the same t.mode as the mode selection above, so the shot cannot differ from the mode
    // just set.
    ret = pm->startShootPhotoSync(index, t.mode, 2);
    if (ret != kSuccess) {
        logFailure(func, t.shotError, ret);
    }
    return ret;
}

}  // namespace

Code CameraManagerSyncSample::startShootBurstPhotoSyncSample(PayloadIndexType index,
                                                             CameraModule::PhotoBurstCount count) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    static const CountedShot texts = {CameraModule::BURST,
                                      "set shoot-photo mode as BURST",
                                      "Set shoot-photo mode as BURST fail. Error code : 0x%lX",
                                      "set count = %d",
                                      "Set the parameter of BURST mode fail. Error code : 0x%lX",
                                      "start to shoot BURST photo",
                                      "Take BURST photo fail. Error code : 0x%lX"};
    return countedShot(__func__, pm, index, count, &CameraManager::setPhotoBurstCountSync, texts);
}

Code CameraManagerSyncSample::startShootAEBPhotoSyncSample(PayloadIndexType index,
                                                           CameraModule::PhotoAEBCount photoNum) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    static const CountedShot texts = {CameraModule::AEB,
                                      "set shoot-photo mode as AEB",
                                      "Set shoot-photo mode as AEB fail. Error code : 0x%lX",
                                      "set AEB photo number = %d",
                                      "Set the parameter of AEB mode fail. Error code : 0x%lX",
                                      "start to shoot AEB photo",
                                      "Take AEB photo fail. Error code : 0x%lX"};
    return countedShot(__func__, pm, index, photoNum, &CameraManager::setPhotoAEBCountSync, texts);
}

// Does not go through countedShot, because its setting is a structure of two values that are
// logged separately, while that helper casts a single count to int.
Code CameraManagerSyncSample::startShootIntervalPhotoSyncSample(PayloadIndexType index,
                                                                CameraModule::PhotoIntervalData intervalData) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    ULKA_STATUS("set camera work mode as SHOOT_PHOTO");
    Code ret = pm->setModeSync(index, CameraModule::SHOOT_PHOTO, 3);
    if (ret != kSuccess) {
        logFailure(__func__, "Set camera as SHOOT_PHOTO fail. Error code : 0x%lX", ret);
        return ret;
    }
    ULKA_STATUS("set shoot-photo mode as INTERVAL");
    ret = pm->setShootPhotoModeSync(index, CameraModule::INTERVAL, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Set shoot-photo mode as INTERVAL fail. Error code : 0x%lX", ret);
    }
    pause500ms();
    ULKA_STATUS("set intervalData : photoNumConticap = %d ,timeInterval = %d", intervalData.photoNumConticap,
                intervalData.timeInterval);
    ret = pm->setPhotoTimeIntervalSettingsSync(index, intervalData, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Set the parameter of INTERVAL mode fail. Error code : 0x%lX", ret);
    }
    ULKA_STATUS("start to shoot INTERVAL photo");
    ret = pm->startShootPhotoSync(index, CameraModule::INTERVAL, 2);
    if (ret != kSuccess) {
        logFailure(__func__, "Take INTERVAL photo fail. Error code : 0x%lX", ret);
    }
    return ret;
}

// Sends the stop request alone. The work mode and shoot-photo mode stay as the last shooting
// operation left them.
Code CameraManagerSyncSample::shootPhotoStopSyncSample(PayloadIndexType index) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    ULKA_STATUS("Stop to shoot photo");
    const Code ret = pm->stopShootPhotoSync(index, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "stop camera shooting photo fail. Error code : 0x%lX", ret);
    }
    return ret;
}

// Recording is requested only once the camera has accepted RECORD_VIDEO mode. The camera is left
// in that mode, which is why the photo operations select SHOOT_PHOTO themselves on every run.
Code CameraManagerSyncSample::startRecordVideoSyncSample(PayloadIndexType index) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    ULKA_STATUS("Set camera mode to RECORD_VIDEO");
    Code ret = pm->setModeSync(index, CameraModule::RECORD_VIDEO, 3);
    if (ret != kSuccess) {
        logFailure(__func__, "Set camera as RECORD_VIDEO mode fail. Error code : 0x%lX", ret);
        return ret;
    }
    ULKA_STATUS("Start to RECORD_VIDEO");
    ret = pm->startRecordVideoSync(index, 1);
    if (ret != kSuccess) {
        logFailure(__func__, "Start to record video fail. Error code : 0x%lX", ret);
    }
    return ret;
}

Code CameraManagerSyncSample::stopRecordVideoSyncSample(PayloadIndexType index) {
    CameraManager *pm = managerOf(vehicle, __func__);
    if (pm == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    const Code ret = pm->stopRecordVideoSync(index, 1);
    // Logged after the call whatever its result, so this line alone does not show that recording
    // stopped; a failure adds its own line below.
    ULKA_STATUS("Stop RECORD_VIDEO");
    if (ret != kSuccess) {
        logFailure(__func__, "Stop to record video fail. Error code : 0x%lX", ret);
    }
    return ret;
}

}  // namespace ULKA
}  // namespace KRO
