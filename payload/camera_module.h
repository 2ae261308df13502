// CameraModule: the camera at one payload position, driven over the USB ACM link.
//
// Every setting comes as a pair:
//   ErrorCode::ErrorCodeType setISOSync(ISO iso, int timeout);            // timeout in seconds
//   void setISOAsync(ISO iso, void (*cb)(ErrorCode::ErrorCodeType, UserData), UserData udata);
//   ErrorCode::ErrorCodeType getISOSync(ISO &iso, int timeout);           // iso written on Success
//   void getISOAsync(void (*cb)(ErrorCode::ErrorCodeType, ISO, UserData), UserData udata);
// A blocking call waits timeout x 1000 / 3 ms a try, with 3 retries. Callbacks run once, on the link's
// receive task (its send-poll task after the last try, the caller's thread when the send fails
// at once); a null callback drops the result.
//
// Results: 0 on success; a camera refusal is module 13 with the camera's reply byte; the
// ErrorCode::SysCommonErr codes otherwise: ReqNotSupported for a disabled module (nothing is
// sent), ReqTimeout, UndefinedError, UnpackDataMismatch for a reply too short to hold the value,
// InstInitParamInvalid for a value that is not a finite number.
//
// The capture parameters (shoot-photo mode, burst and AEB counts, interval) and the tap-zoom
// state are kept by the camera in one record each: setting one field reads the record and writes
// it back. Nothing locks around that, so two writers of one record can lose a field.
//
// A camera whose model text is "R11" takes its shoot-photo mode as a profile, its interval as a
// time-lapse record, and its zoom level on another scale.
#ifndef ULKA_PAYLOAD_CAMERA_MODULE_H
#define ULKA_PAYLOAD_CAMERA_MODULE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "link/linker.h"
#include "link/platform_tables.h"
#include "payload/payload_base.h"
#include "vehicle/callback_slots.h"
#include "vehicle/error_code.h"
#include "vehicle/reply_types.h"

namespace KRO {
namespace ULKA {

#pragma pack(push, 1)

typedef struct kro_camera_lens_state {
    uint8_t camera_body_focusing_mode : 2;
    uint8_t camera_lens_focusing_mode : 2;
    uint8_t auto_focal_lenstype : 1;
    uint8_t fix_focal_lenstype : 1;
    uint8_t lens_focal_distancetype : 1;
    uint8_t connect_state : 1;
} kro_camera_lens_state;

typedef struct kro_camera_aperture_range {
    uint16_t min_aperture_size;
    uint16_t max_aperture_size;
} kro_camera_aperture_range;

typedef struct kro_camera_focus_area_struct {
    float focus_index_x;
    float focus_index_y;
} kro_camera_focus_area_struct;

typedef struct kro_camera_focusing_state {
    uint8_t state : 2;
    uint8_t is_back_to_center : 1;
    uint8_t reserved : 5;
} kro_camera_focusing_state;

typedef struct kro_camera_assist_digital_zoom_para {
    uint8_t mf_assist_state : 1;
    uint8_t af_assist_state : 1;
    uint8_t reserved : 6;
} kro_camera_assist_digital_zoom_para;

typedef struct kro_camera_real_focus_area_struct {
    uint8_t focus_index_x;
    uint8_t focus_count_x;
    uint8_t focus_index_y;
    uint8_t focus_count_y;
} kro_camera_real_focus_area_struct;

// Payload of the lens push {0x02, 0x87}.
typedef struct kro_camera_len_para_push {
    kro_camera_lens_state lens_state;
    uint16_t max_focus_engine_scole;
    uint16_t cur_focus_engine_value;
    float object_distance;
    kro_camera_aperture_range aperture_range;
    kro_camera_focus_area_struct focus_area;
    kro_camera_focusing_state focusing_state;
    uint8_t focusing_probability;
    uint16_t min_focus_length;
    uint16_t max_focus_length;
    uint16_t current_focus_length;
    uint16_t min_focus_interval;
    kro_camera_assist_digital_zoom_para assist_digital_zoom_para;
    uint8_t focal_window_size_x;
    uint8_t focal_window_size_y;
    uint8_t assist_zoom_working;
    kro_camera_real_focus_area_struct real_focus_area;
    uint8_t c7_camera_protocol_type;
    uint8_t af_focus_state;
    uint8_t calibrate_state;
    uint8_t vorl1_calibrate_result;
    uint16_t calibrate_infinity_len;
    uint8_t ffcamera_clean_dirt_status;
    uint8_t support_continuous_dzoom;
    uint16_t dzoom_start_focus_length;
    uint16_t target_focus_length;
} kro_camera_len_para_push;

#pragma pack(pop)

static_assert(sizeof(kro_camera_len_para_push) == 51, "lens push record");

typedef struct LensInfoPacketType {
    uint32_t updateTimeStamp;  // millisecond clock at arrival, 0 before the first push
    kro_camera_len_para_push data;
} LensInfoPacketType;

class CameraModule : public PayloadBase {
public:
    typedef uint8_t ShootPhotoModeData;
    typedef uint8_t PhotoNumBurstData;
    typedef uint8_t WorkModeData;
    typedef uint8_t FocusModeData;
    typedef uint8_t ExposureModeData;
    typedef uint8_t zoomDirectionData;
    typedef uint8_t zoomSpeedData;
    typedef uint8_t TapZoomEnableData;
    typedef uint8_t TapZoomMultiplierData;
    typedef uint8_t ISOParamData;
    typedef uint8_t ExposureCompensationData;
    typedef uint16_t ApertureData;

    enum WorkMode : uint32_t {
        SHOOT_PHOTO = 0,
        RECORD_VIDEO = 1,
        PLAYBACK = 2,
        MEDIA_DOWNLOAD = 3,
        BROADCAST = 4,
        WORK_MODE_UNKNOWN = 255,
    };
    enum ShootPhotoMode : uint32_t {
        SINGLE = 1,
        HDR = 2,
        BURST = 4,
        AEB = 5,
        INTERVAL = 6,
        RAW_BURST = 9,
        EHDR = 10,
        REGIONAL_SR = 22,
        SHOOT_PHOTO_MODE_UNKNOWN = 255,
    };
    enum ExposureMode : uint32_t {
        PROGRAM_AUTO = 1,
        SHUTTER_PRIORITY = 2,
        APERTURE_PRIORITY = 3,
        EXPOSURE_MANUAL = 4,
        EXPOSURE_UNKNOWN = 255,
    };
    enum PhotoAEBCount : uint32_t {
        AEB_COUNT_3 = 3,
        AEB_COUNT_5 = 5,
        AEB_COUNT_7 = 7,
        AEB_COUNT_KNOWN = 255,
    };
    enum PhotoBurstCount : uint32_t {
        BURST_COUNT_2 = 2,
        BURST_COUNT_3 = 3,
        BURST_COUNT_5 = 5,
        BURST_COUNT_7 = 7,
        BURST_COUNT_10 = 10,
        BURST_COUNT_14 = 14,
        BURST_COUNT_KNOWN = 255,
    };
    enum FocusMode : uint32_t {
        MANUAL = 0,
        AUTO = 1,
        AFC = 2,
        FOCUS_MODE_UNKNOWN = 65535,
    };
    enum ShutterMode : uint32_t {
        SHUTTER_AUTO_MODE = 0,
        SHUTTER_MANUAL_MODE = 1,
    };
    enum ISO : uint32_t {
        ISO_AUTO = 0,
        ISO_100 = 3,
        ISO_200 = 4,
        ISO_400 = 5,
        ISO_800 = 6,
        ISO_1600 = 7,
        ISO_3200 = 8,
        ISO_6400 = 9,
        ISO_12800 = 10,
        ISO_25600 = 11,
        ISO_FIXED = 255,
        ISO_UNKNOWN = 65535,
    };
    enum KRO_CAMERA_CONTI_CAP_TYPE : uint8_t {
        KRO_CAMERA_CONTI_CAP_TYPE_SINGLE = 0,
        KRO_CAMERA_CONTI_CAP_TYPE_MULTIPLE = 1,
        KRO_CAMERA_CONTI_CAP_TYPE_TIMELAPSE = 2,
    };
    // Thirds of a stop: member v is (v - 16) / 3 stops.
    enum ExposureCompensation : uint32_t {
        N_5_0 = 1, N_4_7 = 2, N_4_3 = 3, N_4_0 = 4, N_3_7 = 5, N_3_3 = 6, N_3_0 = 7, N_2_7 = 8,
        N_2_3 = 9, N_2_0 = 10, N_1_7 = 11, N_1_3 = 12, N_1_0 = 13, N_0_7 = 14, N_0_3 = 15, N_0_0 = 16,
        P_0_3 = 17, P_0_7 = 18, P_1_0 = 19, P_1_3 = 20, P_1_7 = 21, P_2_0 = 22, P_2_3 = 23, P_2_7 = 24,
        P_3_0 = 25, P_3_3 = 26, P_3_7 = 27, P_4_0 = 28, P_4_3 = 29, P_4_7 = 30, P_5_0 = 31,
        FIXED = 255,
        UNKNOWN = 65535,
    };
    // The f-number x 100; travels as 16 bits.
    enum Aperture : uint32_t {
        F_1_DOT_6 = 160, F_1_DOT_7 = 170, F_1_DOT_8 = 180, F_2 = 200, F_2_DOT_2 = 220, F_2_DOT_4 = 240,
        F_2_DOT_5 = 250, F_2_DOT_6 = 260, F_2_DOT_8 = 280, F_3_DOT_2 = 320, F_3_DOT_4 = 340, F_3_DOT_5 = 350,
        F_4 = 400, F_4_DOT_5 = 450, F_4_DOT_8 = 480, F_5 = 500, F_5_DOT_6 = 560, F_6_DOT_3 = 630,
        F_6_DOT_8 = 680, F_7_DOT_1 = 710, F_8 = 800, F_9 = 900, F_9_DOT_6 = 960, F_10 = 1000, F_11 = 1100,
        F_13 = 1300, F_14 = 1400, F_16 = 1600, F_18 = 1800, F_19 = 1900, F_20 = 2000, F_22 = 2200,
        F_UNKNOWN = 65535,
    };
    // Shortest to longest exposure; SHUTTER_SPEED_1_t is 1/t s, SHUTTER_SPEED_t is t s, DOT a point.
    enum ShutterSpeed : uint32_t {
        SHUTTER_SPEED_1_8000 = 0,
        SHUTTER_SPEED_1_6400 = 1,
        SHUTTER_SPEED_1_6000 = 2,
        SHUTTER_SPEED_1_5000 = 3,
        SHUTTER_SPEED_1_4000 = 4,
        SHUTTER_SPEED_1_3200 = 5,
        SHUTTER_SPEED_1_3000 = 6,
        SHUTTER_SPEED_1_2500 = 7,
        SHUTTER_SPEED_1_2000 = 8,
        SHUTTER_SPEED_1_1600 = 9,
        SHUTTER_SPEED_1_1500 = 10,
        SHUTTER_SPEED_1_1250 = 11,
        SHUTTER_SPEED_1_1000 = 12,
        SHUTTER_SPEED_1_800 = 13,
        SHUTTER_SPEED_1_725 = 14,
        SHUTTER_SPEED_1_640 = 15,
        SHUTTER_SPEED_1_500 = 16,
        SHUTTER_SPEED_1_400 = 17,
        SHUTTER_SPEED_1_350 = 18,
        SHUTTER_SPEED_1_320 = 19,
        SHUTTER_SPEED_1_250 = 20,
        SHUTTER_SPEED_1_240 = 21,
        SHUTTER_SPEED_1_200 = 22,
        SHUTTER_SPEED_1_180 = 23,
        SHUTTER_SPEED_1_160 = 24,
        SHUTTER_SPEED_1_125 = 25,
        SHUTTER_SPEED_1_120 = 26,
        SHUTTER_SPEED_1_100 = 27,
        SHUTTER_SPEED_1_90 = 28,
        SHUTTER_SPEED_1_80 = 29,
        SHUTTER_SPEED_1_60 = 30,
        SHUTTER_SPEED_1_50 = 31,
        SHUTTER_SPEED_1_40 = 32,
        SHUTTER_SPEED_1_30 = 33,
        SHUTTER_SPEED_1_25 = 34,
        SHUTTER_SPEED_1_20 = 35,
        SHUTTER_SPEED_1_15 = 36,
        SHUTTER_SPEED_1_12DOT5 = 37,
        SHUTTER_SPEED_1_10 = 38,
        SHUTTER_SPEED_1_8 = 39,
        SHUTTER_SPEED_1_6DOT25 = 40,
        SHUTTER_SPEED_1_5 = 41,
        SHUTTER_SPEED_1_4 = 42,
        SHUTTER_SPEED_1_3 = 43,
        SHUTTER_SPEED_1_2DOT5 = 44,
        SHUTTER_SPEED_1_2 = 45,
        SHUTTER_SPEED_1_1DOT67 = 46,
        SHUTTER_SPEED_1_1DOT25 = 47,
        SHUTTER_SPEED_1 = 48,
        SHUTTER_SPEED_1DOT3 = 49,
        SHUTTER_SPEED_1DOT6 = 50,
        SHUTTER_SPEED_2 = 51,
        SHUTTER_SPEED_2DOT5 = 52,
        SHUTTER_SPEED_3 = 53,
        SHUTTER_SPEED_3DOT2 = 54,
        SHUTTER_SPEED_4 = 55,
        SHUTTER_SPEED_5 = 56,
        SHUTTER_SPEED_6 = 57,
        SHUTTER_SPEED_7 = 58,
        SHUTTER_SPEED_8 = 59,
        SHUTTER_SPEED_9 = 60,
        SHUTTER_SPEED_10 = 61,
        SHUTTER_SPEED_13 = 62,
        SHUTTER_SPEED_15 = 63,
        SHUTTER_SPEED_20 = 64,
        SHUTTER_SPEED_25 = 65,
        SHUTTER_SPEED_30 = 66,
        SHUTTER_SPEED_UNKNOWN = 255,
    };

#pragma pack(push, 1)
    typedef struct FloatPoint {
        float x;
        float y;
    } FloatPoint;
    typedef FloatPoint TapZoomPosData;
    typedef FloatPoint TapFocusPosData;

    typedef struct PhotoIntervalData {
        uint8_t photoNumConticap;
        int16_t timeInterval;
    } PhotoIntervalData;

    typedef struct CaptureParamData {
        ShootPhotoModeData captureMode;
        PhotoNumBurstData photoNumBurst;
        uint8_t conticapType;
        PhotoIntervalData intervalSetting;
    } CaptureParamData;

    typedef struct kro_camera_timelapse_capture_with_ms {
        uint8_t timelapse_type;
        uint8_t timelapse_count;
        uint16_t timelapse_interval;
        uint16_t timelapse_interval_ms;
    } kro_camera_timelapse_capture_with_ms;

    typedef struct ShutterParamType {
        uint16_t integer_part : 15;
        uint16_t reciprocal : 1;
        uint8_t decimal_part;
    } ShutterParamType;
    typedef ShutterParamType ShutterSpeedType;

    typedef struct zoom_config_t {
        uint8_t digital_zoom_mode : 2;
        uint8_t digital_reserve : 1;
        uint8_t digital_zoom_enable : 1;
        uint8_t optical_zoom_mode : 2;
        uint8_t optical_reserve : 1;
        uint8_t optical_zoom_enable : 1;
    } zoom_config_t;

    typedef union zoom_param_t {
        struct {
            uint16_t zoom_cont_speed : 8;
            uint16_t zoom_cont_direction : 1;
            uint16_t zoom_cont_reserve : 7;
        } cont_param;
        struct {
            uint16_t zoom_step_level : 8;
            uint16_t zoom_step_direction : 1;
            uint16_t zoom_step_reserve : 7;
        } step_param;
        struct {
            uint16_t zoom_pos_level;
        } pos_param;
    } zoom_param_t;

    typedef struct camera_zoom_data_type {
        zoom_config_t zoom_config;
        zoom_param_t optical_zoom_param;
        zoom_param_t digital_zoom_param;
    } camera_zoom_data_type;

    typedef struct zoomOptiParamType {
        uint8_t zoomType;
        uint8_t zoomSpeed;
        union {
            struct {
                uint8_t zoomDirection;
                uint8_t padding;
            } zoomContiParam;
            uint16_t zoomFocusLength;
        } zoomParam;
    } zoomOptiParamType;

    // Requests.
    typedef struct ShootPhotoReq { uint8_t takePhotoType; } ShootPhotoReq;
    typedef struct RecordVideoReq {
        uint8_t recording_control : 2;
        uint8_t recording_type : 4;
        uint8_t reserved : 2;
    } RecordVideoReq;
    typedef struct WorkModeReq { uint8_t workingMode; } WorkModeReq;
    typedef struct FocusModeReq { uint8_t focusMode; } FocusModeReq;
    typedef struct ExposureModeReq {
        uint8_t exposureModeMode;
        uint8_t reserve;
    } ExposureModeReq;
    typedef struct ISOParamReq { uint8_t iso; } ISOParamReq;
    typedef struct ExposureCompensationReq { uint8_t ev; } ExposureCompensationReq;
    typedef struct ApertureReq { uint16_t size; } ApertureReq;
    typedef struct ShutterReq {
        uint8_t shutter_mode;
        ShutterSpeedType shutterSpeed;
    } ShutterReq;
    typedef struct FloatPointReq { FloatPoint p; } FloatPointReq;
    typedef FloatPointReq TapZoomPosReq;
    typedef FloatPointReq TapFocusPosReq;
    typedef struct zoomOptiParamReq { zoomOptiParamType zoomOptiParam; } zoomOptiParamReq;
    typedef struct TapZoomEnableReq {
        uint8_t tapZoomEnable;
        uint8_t multiplier;
    } TapZoomEnableReq;
    typedef struct CaptureParamReq { CaptureParamData captureParam; } CaptureParamReq;
    typedef struct download_right_req {
        uint8_t major_type;
        uint8_t minor_type;
        uint8_t dev_pos;
        uint8_t cam_data_idex;
        uint8_t data_download_ctrl_right;
    } download_right_req;

    // Replies; each begins with the camera's result byte.
    typedef struct WorkModeAck { uint8_t ret_code; uint8_t workingMode; } WorkModeAck;
    typedef struct ExposureModeAck { uint8_t ret_code; uint8_t exposureMode; uint8_t reserve; } ExposureModeAck;
    typedef struct FocusModeAck { uint8_t ret_code; uint8_t focusMode; } FocusModeAck;
    typedef struct ExposureCompensationAck { uint8_t ret_code; uint8_t ev_param; } ExposureCompensationAck;
    typedef struct TapFocusPosAck {
        uint8_t ret_code;
        FloatPoint p;
        int8_t hor_region_num;
        int8_t ver_region_num;
    } TapFocusPosAck;
    typedef struct TapZoomEnableAck { uint8_t ret_code; uint8_t tapZoomEnable; uint8_t multiplier; } TapZoomEnableAck;
    typedef struct ISOParamAck { uint8_t ret_code; uint8_t iso; } ISOParamAck;
    typedef struct ShutterAck { uint8_t ret_code; uint8_t shutter_mode; ShutterSpeedType shutter; } ShutterAck;
    typedef struct ApertureAck { uint8_t ret_code; uint16_t size; } ApertureAck;
    typedef struct CaptureParamAck { uint8_t ret_code; CaptureParamData captureParam; } CaptureParamAck;
#pragma pack(pop)

    typedef void (*ActionCallBack)(ErrorCode::ErrorCodeType retCode, UserData userData);
    template <typename T>
    using ReadCallBack = void (*)(ErrorCode::ErrorCodeType retCode, T value, UserData userData);

    // Carried by every asynchronous request on the link, from the send to its callback.
    typedef struct handlerType {
        void (*cb)();  // the caller's callback, restored to its own type by whoever reads it
        UserData udata;
    } handlerType;
    typedef struct TapZoomEnabledHandler {
        CameraModule *cameraModule;
        uint8_t enable;
        uint8_t multiplier;
        ActionCallBack UserCallBack;
        UserData userData;
    } TapZoomEnabledHandler;
    typedef struct shootPhotoParamHandler {
        CameraModule *cameraModule;
        CaptureParamData paramData;
        ActionCallBack UserCallBack;
        UserData userData;
    } shootPhotoParamHandler;
    // Read-modify-writes whose continuation (run on the link's tasks) still needs its module;
    // the destructor orphans them.
    static PendingContexts &continuations();
    static void finishTapZoomWrite(TapZoomEnabledHandler *h, ErrorCode::ErrorCodeType retCode,
                                   const uint8_t (&data)[2]);

    CameraModule(Linker *linker, PayloadIndexType index, std::string name, bool enable);
    // Stops the version task (never in the middle of its send) before anything goes away.
    ~CameraModule();
    CameraModule(const CameraModule &) = delete;
    CameraModule &operator=(const CameraModule &) = delete;

    void startShootPhotoAsync(ShootPhotoMode mode, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType startShootPhotoSync(ShootPhotoMode mode, int timeout);
    void stopShootPhotoAsync(ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType stopShootPhotoSync(int timeout);
    void startRecordVideoAsync(ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType startRecordVideoSync(int timeout);
    void stopRecordVideoAsync(ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType stopRecordVideoSync(int timeout);

    void setModeAsync(WorkMode mode, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setModeSync(WorkMode mode, int timeout);
    void getModeAsync(ReadCallBack<WorkMode> cb, UserData udata);
    ErrorCode::ErrorCodeType getModeSync(WorkMode &mode, int timeout);

    void setExposureModeAsync(ExposureMode mode, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setExposureModeSync(ExposureMode mode, int timeout);
    void getExposureModeAsync(ReadCallBack<ExposureMode> cb, UserData udata);
    ErrorCode::ErrorCodeType getExposureModeSync(ExposureMode &mode, int timeout);

    void setFocusModeAsync(FocusMode mode, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setFocusModeSync(FocusMode mode, int timeout);
    void getFocusModeAsync(ReadCallBack<FocusMode> cb, UserData udata);
    ErrorCode::ErrorCodeType getFocusModeSync(FocusMode &mode, int timeout);

    void setApertureAsync(Aperture size, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setApertureSync(Aperture size, int timeout);
    void getApertureAsync(ReadCallBack<Aperture> cb, UserData udata);
    ErrorCode::ErrorCodeType getApertureSync(Aperture &size, int timeout);

    void setShutterSpeedAsync(ShutterSpeed shutterSpeed, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setShutterSpeedSync(ShutterSpeed shutterSpeed, int timeout);
    void getShutterSpeedAsync(ReadCallBack<ShutterSpeed> cb, UserData udata);
    ErrorCode::ErrorCodeType getShutterSpeedSync(ShutterSpeed &shutterSpeed, int timeout);

    void setISOAsync(ISO iso, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setISOSync(ISO iso, int timeout);
    void getISOAsync(ReadCallBack<ISO> cb, UserData udata);
    ErrorCode::ErrorCodeType getISOSync(ISO &iso, int timeout);

    void setExposureCompensationAsync(ExposureCompensation ev, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setExposureCompensationSync(ExposureCompensation ev, int timeout);
    void getExposureCompensationAsync(ReadCallBack<ExposureCompensation> cb, UserData udata);
    ErrorCode::ErrorCodeType getExposureCompensationSync(ExposureCompensation &ev, int timeout);

    void setFocusTargetAsync(TapFocusPosData tapFocusPos, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setFocusTargetSync(TapFocusPosData tapFocusPos, int timeout);
    void getFocusTargetAsync(ReadCallBack<TapFocusPosData> cb, UserData udata);
    ErrorCode::ErrorCodeType getFocusTargetSync(TapFocusPosData &tapFocusPos, int timeout);

    void tapZoomAtTargetAsync(TapZoomPosData tapZoomPos, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType tapZoomAtTargetSync(TapZoomPosData tapZoomPos, int timeout);

    void startContinuousOpticalZoomAsync(zoomDirectionData zoomDirection, zoomSpeedData zoomSpeed,
                                         ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType startContinuousOpticalZoomSync(zoomDirectionData zoomDirection,
                                                            zoomSpeedData zoomSpeed, int timeout);
    void stopContinuousOpticalZoomAsync(ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType stopContinuousOpticalZoomSync(int timeout);

    ErrorCode::ErrorCodeType setOpticalZoomFactorSync(float factor, int timeout);
    ErrorCode::ErrorCodeType getOpticalZoomFactorSync(float &factor, int timeout);

    void getTapZoomEnabledAsync(ReadCallBack<bool> cb, UserData udata);
    ErrorCode::ErrorCodeType getTapZoomEnabledSync(bool &enable, int timeout);
    void getTapZoomMultiplierAsync(ReadCallBack<TapZoomMultiplierData> cb, UserData udata);
    ErrorCode::ErrorCodeType getTapZoomMultiplierSync(TapZoomMultiplierData &tapZoomMultiplier, int timeout);
    void setTapZoomEnabledAsync(bool param, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setTapZoomEnabledSync(bool param, int timeout);
    void setTapZoomMultiplierAsync(TapZoomMultiplierData tapZoomMultiplier, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setTapZoomMultiplierSync(TapZoomMultiplierData tapZoomMultiplier, int timeout);

    void getShootPhotoModeAsync(ReadCallBack<ShootPhotoMode> cb, UserData udata);
    ErrorCode::ErrorCodeType getShootPhotoModeSync(ShootPhotoMode &takePhotoMode, int timeout);
    void setShootPhotoModeAsync(ShootPhotoMode takePhotoMode, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setShootPhotoModeSync(ShootPhotoMode takePhotoMode, int timeout);

    void getPhotoBurstCountAsync(ReadCallBack<PhotoBurstCount> cb, UserData udata);
    ErrorCode::ErrorCodeType getPhotoBurstCountSync(PhotoBurstCount &count, int timeout);
    void setPhotoBurstCountAsync(PhotoBurstCount count, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setPhotoBurstCountSync(PhotoBurstCount count, int timeout);

    void getPhotoAEBCountAsync(ReadCallBack<PhotoAEBCount> cb, UserData udata);
    ErrorCode::ErrorCodeType getPhotoAEBCountSync(PhotoAEBCount &count, int timeout);
    void setPhotoAEBCountAsync(PhotoAEBCount count, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setPhotoAEBCountSync(PhotoAEBCount count, int timeout);

    void getPhotoIntervalDatasAsync(ReadCallBack<PhotoIntervalData> cb, UserData udata);
    ErrorCode::ErrorCodeType getPhotoIntervalDatasSync(PhotoIntervalData &intervalData, int timeout);
    void setPhotoTimeIntervalSettingsAsync(PhotoIntervalData intervalSetting, ActionCallBack cb, UserData udata);
    ErrorCode::ErrorCodeType setPhotoTimeIntervalSettingsSync(PhotoIntervalData intervalSetting, int timeout);

    // Not gated by the enable flag: the media download asks for it on any position.
    ErrorCode::ErrorCodeType obtainDownloadRightSync(bool enable, int timeout);

    // The camera's model and firmware texts as the version task last read them ("UNKNOWN" until
    // a poll succeeds and after every failed one).
    std::string getCameraVersion();
    std::string getFirmwareVersion();

    // Stores a pushed lens record with its arrival time; called from the lens push handler.
    void updateLensInfo(kro_camera_len_para_push data);
    LensInfoPacketType getLensInfo();

private:
    ErrorCode::ErrorCodeType setInterfaceSync(const uint8_t *cmd, const uint8_t *data, uint32_t dataLen,
                                              int timeout, uint8_t rtyTimes);
    ErrorCode::ErrorCodeType actionInterfaceSync(const uint8_t *cmd, const uint8_t *data, uint32_t dataLen,
                                                 int timeout, uint8_t rtyTimes);
    void setInterfaceAsync(const uint8_t *cmd, const uint8_t *data, uint32_t dataLen, ActionCallBack cb,
                           UserData udata, int timeout, int retry_time);
    void actionInterfaceAsync(const uint8_t *cmd, const uint8_t *data, uint32_t dataLen, ActionCallBack cb,
                              UserData udata, int timeout, int retry_time);
    ErrorCode::ErrorCodeType getInterfaceSync(const uint8_t *cmd, uint8_t *outData, uint32_t &outDataLen,
                                              int timeout, int rtyTimes);
    template <typename T>
    void getInterfaceAsync(const uint8_t *cmd, ReadCallBack<T> cb, UserData udata, int timeout, int retry_time);
    // A blocking read whose reply must hold the whole record AckT.
    template <typename AckT>
    ErrorCode::ErrorCodeType readRecordSync(const uint8_t *cmd, AckT &ack, int timeout);

    void getCaptureParamDataAsync(ReadCallBack<CaptureParamData> cb, UserData udata);
    ErrorCode::ErrorCodeType getCaptureParamDataSync(CaptureParamData &captureParam, int timeout);
    void getTapZoomDataAckAsync(ReadCallBack<TapZoomEnableAck> cb, UserData udata);
    static CaptureParamData CreateDefCaptureParamData(ShootPhotoMode mode);

    static void getShootPhotoModeDataDecoder(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                             UserData userData);
    static void getPhotoBurstCountDecoder(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                          UserData userData);
    static void getPhotoAEBCountDecoder(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                        UserData userData);
    static void getPhotoIntervalDatasDecoder(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                             UserData userData);
    static void getTapZoomEnabledDecoder(ErrorCode::ErrorCodeType retCode, TapZoomEnableAck tapZoomEnableAck,
                                         UserData userData);
    static void getTapZoomMultiplierDecoder(ErrorCode::ErrorCodeType retCode, TapZoomEnableAck tapZoomEnableAck,
                                            UserData userData);

    static void callbackToSetShootPhotoMode(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                            UserData userData);
    static void callbackToSetPhotoBurstCount(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                             UserData userData);
    static void callbackToSetPhotoTimeIntervalSettings(ErrorCode::ErrorCodeType retCode,
                                                       CaptureParamData captureParam, UserData userData);
    // Each receives the other field of the tap-zoom record, read first.
    static void callbackToSetTapZoomEnabled(ErrorCode::ErrorCodeType retCode, TapZoomMultiplierData multiplier,
                                            UserData userData);
    static void callbackToSetTapZoomMultiplier(ErrorCode::ErrorCodeType retCode, bool enable, UserData userData);

    // Shared by the three continuations of the capture parameters.
    static void writeCaptureParam(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                  UserData userData, ShootPhotoMode fallback, int field);

    bool isR11();
    static void *camHWInfoTask(void *arg);
    void requestCameraVersion();
    void setVersionTexts(std::string camera, std::string firmware);

    LensInfoPacketType lensInfo;
    T_UlkaMutexHandle lensUpdatedMutex;
    std::string cameraVersion;
    std::string firmwareVersion;
    T_UlkaTaskHandle camModuleHandle;

    // Guards the two texts, which the version task writes while callers and the link's tasks
    // read them.
    std::mutex versionTextLock;
    // Raised before the version task is destroyed; the task only looks at it between polls.
    std::atomic<bool> stopVersionTask{false};
};

// The shutter record's bit layout and the 67-entry conversion both ways; an unknown member
// packs to {0, 0, 0} and a record matching no member reads as SHUTTER_SPEED_UNKNOWN.
CameraModule::ShutterSpeedType createShutterSpeedStruct(int reciprocal, int integer_part, int decimal_part);
CameraModule::ShutterSpeedType ShutterSpeedEnumToShutterSpeedType(CameraModule::ShutterSpeed shutterSpeed);
CameraModule::ShutterSpeed ShutterSpeedTypeToShutterSpeedEnum(int reciprocal, int integer_part, int decimal_part);

// Completion callbacks of the asynchronous sets and actions, and of the asynchronous reads.
void retAckCB(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData, E_UlkaStat ackStat);
void paramAckCB(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData, E_UlkaStat ackStat);

// Copies a reply into its record when it is long enough: the camera's code, or
// UnpackDataMismatch (logged) for a missing or short reply.
template <typename T>
ErrorCode::ErrorCodeType dataParser(const uint8_t *data, uint32_t len, T &ack);

// A camera's answer to the version request: the model text from byte 2 up to its zero byte or
// the reply's end (a known model code becomes the model's name) and the firmware a.b.c.d from
// bytes 25 down to 22. False, with the texts untouched, for a reply under 26 bytes.
struct CameraVersionTexts {
    std::string model;
    std::string firmware;
};
bool parseCameraVersionReply(const uint8_t *reply, size_t len, CameraVersionTexts &texts);

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_PAYLOAD_CAMERA_MODULE_H
