// The camera commands: one blocking and one asynchronous path through the Linker, the reads
// and their decoders, and the read-modify-write chains of the two shared records.
#include "payload/camera_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "link/log.h"
#include "link/request.h"
#include "vehicle/command_set.h"
#include "vehicle/internal/wire_bytes.h"

namespace KRO {
namespace ULKA {

namespace {

using EC = ErrorCode;
using Cam = V1ProtocolCMD::Camera;

// Wait per try for async commands. With kRetries tries, a silent camera is reported after about 3
// x 333 ms, close to one second.
constexpr uint16_t kAsyncTryMs = 333;
// Longer wait used for the work mode and the exposure mode, about three seconds in all.
constexpr uint16_t kAsyncSlowTryMs = 1000;
// perTryMs divides the caller's time by three to match this count. Changing one without the other
// makes blocking calls run longer or shorter than the caller asked.
constexpr uint16_t kRetries = 3;
constexpr uint32_t kReplyBufferSize = 1024;
// Seconds allowed for the read half of a blocking read-modify-write. The caller's timeout covers
// only the write, so such a setter can block for about one second more than it was given.
constexpr int kRmwReadTimeoutS = 1;
constexpr uint8_t kDownloadRightReceiver = 8;  // the media processor, device type 8, index 0
// Reads carry no data, but the link core wants a buffer for every send.
const uint8_t kNoData[1] = {0};

// dataParser copies sizeof(T) raw reply bytes over a record, so its layout has to equal the wire
// layout. A padding byte would shift later fields and make correct replies look too short; these
// checks turn that into a build error.
static_assert(sizeof(CameraModule::FloatPoint) == 8, "record size");
static_assert(sizeof(CameraModule::PhotoIntervalData) == 3, "record size");
static_assert(sizeof(CameraModule::CaptureParamData) == 6, "record size");
static_assert(sizeof(CameraModule::kro_camera_timelapse_capture_with_ms) == 6, "record size");
static_assert(sizeof(CameraModule::zoom_config_t) == 1, "record size");
static_assert(sizeof(CameraModule::zoom_param_t) == 2, "record size");
static_assert(sizeof(CameraModule::camera_zoom_data_type) == 5, "record size");
static_assert(sizeof(CameraModule::zoomOptiParamType) == 4, "record size");
static_assert(sizeof(CameraModule::ShutterReq) == 4, "record size");
static_assert(sizeof(CameraModule::download_right_req) == 5, "record size");
static_assert(sizeof(CameraModule::WorkModeAck) == 2, "record size");
static_assert(sizeof(CameraModule::ExposureModeAck) == 3, "record size");
static_assert(sizeof(CameraModule::FocusModeAck) == 2, "record size");
static_assert(sizeof(CameraModule::ExposureCompensationAck) == 2, "record size");
static_assert(sizeof(CameraModule::TapFocusPosAck) == 11, "record size");
static_assert(sizeof(CameraModule::TapZoomEnableAck) == 3, "record size");
static_assert(sizeof(CameraModule::ISOParamAck) == 2, "record size");
// Five bytes: the result, one more byte, then the three shutter bytes. getShutterSpeedSync depends
// on this when it starts reading at offset 2.
static_assert(sizeof(CameraModule::ShutterAck) == 5, "record size");
static_assert(sizeof(CameraModule::ApertureAck) == 3, "record size");
// The result byte followed by the six-byte capture record that the setters later write back.
static_assert(sizeof(CameraModule::CaptureParamAck) == 7, "record size");

#pragma pack(push, 1)
// Reply of getCommonZoomPara as far as the factor needs it.
struct ZoomLevelAck {
    // dataParser reads the result through this exact name, so a reply record needs a ret_code
    // member, placed first.
    uint8_t ret_code;
    // Sits at offset 1 because of the packing. The reader takes its two bytes through le::read16
    // instead of using the member directly.
    uint16_t level;
};
#pragma pack(pop)
// Three bytes are also the shortest reply accepted as a success for this read; longer replies pass
// and the rest is ignored.
static_assert(sizeof(ZoomLevelAck) == 3, "record size");

// Per-try wait of a blocking command: a third of the caller's seconds, never negative and never
// past what the link takes.
uint32_t perTryMs(int timeoutS) {
    // A negative value must be stopped here, since the cast to unsigned below would turn it into a
    // very long wait.
    if (timeoutS <= 0) return 0;
    // The product is formed in 64 bits because seconds times 1000 overflows a 32-bit int above
    // 2,147,483 seconds. Integer division rounds down, so 1 second becomes 333 ms and 5 seconds
    // become 1666 ms.
    int64_t ms = static_cast<int64_t>(timeoutS) * 1000 / 3;
    return static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

// Packs the device index and device type 1 into one byte. Positions 0, 1 and 2 give 0x01, 0x41 and
// 0x81: shifting by 6 rather than 5 is what doubles the position into index 0, 2 or 4.
uint8_t cameraAddress(PayloadIndexType index) { return static_cast<uint8_t>((static_cast<uint32_t>(index) << 6) | 1); }

// Builds the header shared by the requests here. cmd must point to two bytes, the command set and
// then the command id, and dataLen must match the buffer passed to the send call afterwards.
T_CmdInfo cameraRequest(Linker *linker, const uint8_t *cmd, uint32_t dataLen, uint8_t receiver) {
    return UlkaRequest_Make(ULKA_ROUTE_USB_ACM, linker->getLocalSenderId(), receiver, cmd[0], cmd[1], dataLen,
                            ULKA_COMMAND_NEED_ACK_FINISH_ACK);
}

// Turns the outcome of an async command into one error code. The camera's own result byte counts
// only when the link reports OK and the reply holds at least one byte. A timeout keeps its own
// code, and everything else, an empty reply included, becomes UndefinedError.
EC::ErrorCodeType ackCode(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, E_UlkaStat ackStat) {
    if (ackStat == ULKA_STAT_OK && cmdInfo != nullptr && cmdInfo->dataLen > 0 && cmdData != nullptr) {
        return EC::getErrorCode(EC::CameraModule, EC::CameraCommon, cmdData[0]);
    }
    if (ackStat == ULKA_STAT_ERR_TIMEOUT) return EC::SysCommonErr::ReqTimeout;
    return EC::SysCommonErr::UndefinedError;
}

// The bits are copied with memcpy because reading a float through an integer pointer would break
// the aliasing rules. For example, 1.0f is handed to le::write32 as 0x3F800000.
void putFloat(uint8_t *p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    le::write32(p, bits);
}

bool finitePoint(const CameraModule::FloatPoint &p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Shutter bytes: bits 0-14 the integer part, bit 15 reciprocal, then the decimal part.
void putShutter(uint8_t *p, const CameraModule::ShutterSpeedType &s) {
    // A speed of 1/8000 has integer part 8000 (0x1F40) and reciprocal 1, giving 0x9F40. The
    // integer part has to stay at or below 0x7FFF, or it would spill into the reciprocal bit.
    le::write16(p, static_cast<uint16_t>(s.integer_part | (s.reciprocal << 15)));
    p[2] = s.decimal_part;
}

// Reverse of putShutter: 0x9F40 splits into reciprocal 1 and integer part 8000, which the enum
// lookup receives together with the decimal byte.
CameraModule::ShutterSpeed shutterFromBytes(const uint8_t *p) {
    uint16_t v = le::read16(p);
    return ShutterSpeedTypeToShutterSpeedEnum(v >> 15, v & 0x7FFF, p[2]);
}

// Lays out the six bytes of the setShotMode command, with the interval time in bytes 4 and 5. p
// must have room for all six. The record is written whole, so callers fill in the fields they do
// not mean to change as well.
void putCaptureParam(uint8_t *p, const CameraModule::CaptureParamData &c) {
    p[0] = c.captureMode;
    p[1] = c.photoNumBurst;
    p[2] = c.conticapType;
    p[3] = c.intervalSetting.photoNumConticap;
    le::write16(p + 4, static_cast<uint16_t>(c.intervalSetting.timeInterval));
}

// The stored callback has lost its type, and T has to be exactly the type it was registered with:
// calling a function pointer through another type is undefined. h and its cb must not be null,
// which callers check first.
template <typename T>
void callRead(const CameraModule::handlerType *h, EC::ErrorCodeType code, T value) {
    reinterpret_cast<CameraModule::ReadCallBack<T>>(h->cb)(code, value, h->udata);
}

// Decodes a reply into AckT only on Success, then hands the value (or the default) over.
template <typename AckT, typename T, typename Extract>
void deliverRead(const CameraModule::handlerType *h, EC::ErrorCodeType code, const uint8_t *data, uint32_t len,
                 T value, Extract extract) {
    // Two checks in a row: code says whether the camera accepted the request, then dataParser says
    // whether the whole record arrived. A lone success byte for a two-byte record passes the
    // first, fails the second with UnpackDataMismatch, and the callback gets the default value.
    if (code == EC::SysCommonErr::Success) {
        AckT ack{};
        code = dataParser(data, len, ack);
        if (code == EC::SysCommonErr::Success) value = extract(ack);
    }
    callRead<T>(h, code, value);
}

}  // namespace

// Copies a reply into its record and returns the result byte as an error code. A short or null
// reply leaves ack untouched. A refusal that is long enough still fills ack, so callers use the
// fields only on Success.
template <typename T>
EC::ErrorCodeType dataParser(const uint8_t *data, uint32_t len, T &ack) {
    if (data != nullptr && len >= sizeof(T)) {
        std::memcpy(&ack, data, sizeof(T));
        return EC::getErrorCode(EC::CameraModule, EC::CameraCommon, ack.ret_code);
    }
    ULKA_ERROR("ACK is exception, data len %d (expect >= %d)\n", static_cast<int>(len), static_cast<int>(sizeof(T)));
    return EC::SysCommonErr::UnpackDataMismatch;
}

// The template body lives in this source file, so the records declared in the header are
// instantiated here for other files to link against. ZoomLevelAck is local to this file and needs
// no entry.
template EC::ErrorCodeType dataParser(const uint8_t *, uint32_t, CameraModule::WorkModeAck &);
template EC::ErrorCodeType dataParser(const uint8_t *, uint32_t, CameraModule::ExposureModeAck &);
template EC::ErrorCodeType dataParser(const uint8_t *, uint32_t, CameraModule::FocusModeAck &);
template EC::ErrorCodeType dataParser(const uint8_t *, uint32_t, CameraModule::ExposureCompensationAck &);
template EC::ErrorCodeType dataParser(const uint8_t *, uint32_t, CameraModule::TapFocusPosAck &);
template EC::ErrorCodeType dataParser(const uint8_t *, uint32_t, CameraModule::TapZoomEnableAck &);
template EC::ErrorCodeType dataParser(const uint8_t *, uint32_t, CameraModule::ISOParamAck &);
template EC::ErrorCodeType dataParser(const uint8_t *, uint32_t, CameraModule::ShutterAck &);
template EC::ErrorCodeType dataParser(const uint8_t *, uint32_t, CameraModule::ApertureAck &);
template EC::ErrorCodeType dataParser(const uint8_t *, uint32_t, CameraModule::CaptureParamAck &);

// End of an async action or setting. The handler was allocated by setInterfaceAsync and belongs to
// this function, which frees it even when the user gave no callback.
void retAckCB(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData, E_UlkaStat ackStat) {
    auto *h = static_cast<CameraModule::handlerType *>(userData);
    if (h != nullptr && h->cb != nullptr) {
        reinterpret_cast<CameraModule::ActionCallBack>(h->cb)(ackCode(cmdInfo, cmdData, ackStat), h->udata);
    }
    delete h;
}

// End of an async read. One function serves the different reads and picks the decoder from the
// command id in cmdInfo. A new read through getInterfaceAsync needs a case here whose value type
// equals the T it was started with, because callRead casts the callback back to that type.
void paramAckCB(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData, E_UlkaStat ackStat) {
    auto *h = static_cast<CameraModule::handlerType *>(userData);
    if (h == nullptr || h->cb == nullptr) {
        delete h;
        return;
    }
    if (cmdInfo == nullptr) {
        ULKA_ERROR("Cannot get the link info, system error.");
        delete h;
        return;
    }
    const EC::ErrorCodeType code = ackCode(cmdInfo, cmdData, ackStat);
    // The length is forced to 0 unless the link succeeded and there is data, so a decoder cannot
    // read bytes that never arrived.
    const uint32_t len = (ackStat == ULKA_STAT_OK && cmdData != nullptr) ? cmdInfo->dataLen : 0;
    using CM = CameraModule;
    bool known = cmdInfo->cmdSet == 0x02;
    if (known) {
        switch (cmdInfo->cmdId) {
            case 0x11:
                // The value handed over on failure is a marker, here WORK_MODE_UNKNOWN and in
                // other cases 255 or zeros. Receivers should test the code before they look at the
                // value.
                deliverRead<CM::WorkModeAck>(h, code, cmdData, len, CM::WORK_MODE_UNKNOWN,
                                             [](const CM::WorkModeAck &a) { return static_cast<CM::WorkMode>(a.workingMode); });
                break;
            case 0x1F:
                deliverRead<CM::ExposureModeAck>(
                    h, code, cmdData, len, CM::EXPOSURE_UNKNOWN,
                    [](const CM::ExposureModeAck &a) { return static_cast<CM::ExposureMode>(a.exposureMode); });
                break;
            case 0x25:
                deliverRead<CM::FocusModeAck>(h, code, cmdData, len, static_cast<CM::FocusMode>(255),
                                              [](const CM::FocusModeAck &a) { return static_cast<CM::FocusMode>(a.focusMode); });
                break;
            case 0x2F:
                deliverRead<CM::ExposureCompensationAck>(
                    h, code, cmdData, len, static_cast<CM::ExposureCompensation>(255),
                    [](const CM::ExposureCompensationAck &a) { return static_cast<CM::ExposureCompensation>(a.ev_param); });
                break;
            case 0x31:
                deliverRead<CM::TapFocusPosAck>(h, code, cmdData, len, CM::FloatPoint{0, 0},
                                                [](const CM::TapFocusPosAck &a) { return a.p; });
                break;
            // The whole record is passed on instead of one field, because the enable and the
            // multiplier getters share this command and each picks its part in its own decoder.
            case 0xC5:
                deliverRead<CM::TapZoomEnableAck>(h, code, cmdData, len, CM::TapZoomEnableAck{0, 0, 0},
                                                  [](const CM::TapZoomEnableAck &a) { return a; });
                break;
            case 0x2B:
                deliverRead<CM::ISOParamAck>(h, code, cmdData, len, static_cast<CM::ISO>(255),
                                             [](const CM::ISOParamAck &a) { return static_cast<CM::ISO>(a.iso); });
                break;
            case 0x29:
                deliverRead<CM::ShutterAck>(h, code, cmdData, len, CM::SHUTTER_SPEED_UNKNOWN, [](const CM::ShutterAck &a) {
                    // The shutter bytes are decoded from their raw form by the same function the
                    // blocking read uses, so both paths give the same enum for the same reply.
                    return shutterFromBytes(reinterpret_cast<const uint8_t *>(&a.shutter));
                });
                break;
            case 0x27:
                deliverRead<CM::ApertureAck>(h, code, cmdData, len, static_cast<CM::Aperture>(0xFFFF),
                                             [](const CM::ApertureAck &a) { return static_cast<CM::Aperture>(a.size); });
                break;
            // One reply serves the four getters of the capture parameters as well as the setters
            // that read before they write.
            case 0x6B:
                deliverRead<CM::CaptureParamAck>(h, code, cmdData, len, CM::CaptureParamData{},
                                                 [](const CM::CaptureParamAck &a) { return a.captureParam; });
                break;
            default:
                known = false;
        }
    }
    if (!known) ULKA_ERROR("Unsupport command : [0x%02X, 0x%02X]", cmdInfo->cmdSet, cmdInfo->cmdId);
    delete h;
}

// ---- the shared machinery ----

ErrorCode::ErrorCodeType CameraModule::setInterfaceSync(const uint8_t *cmd, const uint8_t *data, uint32_t dataLen,
                                                        int timeout, uint8_t rtyTimes) {
    (void)rtyTimes;
    // The enabled check comes first, so a module that was never initialised answers
    // ReqNotSupported whatever the state of the link.
    if (!getEnable()) return EC::SysCommonErr::ReqNotSupported;
    Linker *link = getLinker();
    if (link == nullptr) return EC::SysCommonErr::UndefinedError;
    T_CmdInfo info = cameraRequest(link, cmd, dataLen, cameraAddress(getIndex()));
    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize] = {};
    E_UlkaStat ret = link->sendSync(&info, data, &ackInfo, ackData, perTryMs(timeout), kRetries);
    // A reply without data falls through to UndefinedError. Reading ackData[0] in that case would
    // return the zero the buffer was filled with, not an answer from the camera.
    if (ret == ULKA_STAT_OK && ackInfo.dataLen > 0) {
        return EC::getErrorCode(EC::CameraModule, EC::CameraCommon, ackData[0]);
    }
    if (ret == ULKA_STAT_ERR_TIMEOUT) return EC::SysCommonErr::ReqTimeout;
    return EC::SysCommonErr::UndefinedError;
}

ErrorCode::ErrorCodeType CameraModule::actionInterfaceSync(const uint8_t *cmd, const uint8_t *data, uint32_t dataLen,
                                                           int timeout, uint8_t rtyTimes) {
    return setInterfaceSync(cmd, data, dataLen, timeout, rtyTimes);
}

// Starts a command and returns at once. Refusals call cb before this function returns, on the
// caller's own thread, so the caller must be ready for its callback at that point. Nothing of the
// module is touched after such a callback, which may have deleted it.
void CameraModule::setInterfaceAsync(const uint8_t *cmd, const uint8_t *data, uint32_t dataLen, ActionCallBack cb,
                                     UserData udata, int timeout, int retry_time) {
    if (!getEnable()) {
        if (cb != nullptr) cb(EC::SysCommonErr::ReqNotSupported, udata);
        return;
    }
    Linker *link = getLinker();
    // A null handler stands for two cases, no link or no memory. The branch below looks at link
    // again to tell them apart: UndefinedError for the first, AllocMemoryFailed for the second.
    auto *h = link != nullptr ? new (std::nothrow) handlerType{reinterpret_cast<void (*)()>(cb), udata} : nullptr;
    if (h == nullptr) {
        if (cb != nullptr) cb(link == nullptr ? EC::SysCommonErr::UndefinedError : EC::SysCommonErr::AllocMemoryFailed, udata);
        return;
    }
    T_CmdInfo info = cameraRequest(link, cmd, dataLen, cameraAddress(getIndex()));
    // From here the handler belongs to retAckCB, which frees it, so h must not be used again.
    // Callers pass data from their own stack, and those bytes stay valid only until they return.
    link->sendAsync(&info, data, retAckCB, h, static_cast<uint32_t>(timeout), static_cast<uint16_t>(retry_time));
}

void CameraModule::actionInterfaceAsync(const uint8_t *cmd, const uint8_t *data, uint32_t dataLen, ActionCallBack cb,
                                        UserData udata, int timeout, int retry_time) {
    setInterfaceAsync(cmd, data, dataLen, cb, udata, timeout, retry_time);
}

// outDataLen works both ways: the room in outData going in, the number of bytes copied coming out.
// The bytes are copied even when the camera refuses, so a caller can still look at the reply.
ErrorCode::ErrorCodeType CameraModule::getInterfaceSync(const uint8_t *cmd, uint8_t *outData, uint32_t &outDataLen,
                                                        int timeout, int rtyTimes) {
    (void)rtyTimes;
    if (!getEnable()) return EC::SysCommonErr::ReqNotSupported;
    Linker *link = getLinker();
    if (link == nullptr) return EC::SysCommonErr::UndefinedError;
    T_CmdInfo info = cameraRequest(link, cmd, 0, cameraAddress(getIndex()));
    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize] = {};
    E_UlkaStat ret = link->sendSync(&info, kNoData, &ackInfo, ackData, perTryMs(timeout), kRetries);
    if (ret != ULKA_STAT_OK) {
        outDataLen = 0;
        return ret == ULKA_STAT_ERR_TIMEOUT ? EC::SysCommonErr::ReqTimeout : EC::SysCommonErr::UndefinedError;
    }
    // The copy is limited by the reply, by the caller's room and by the local buffer. With room
    // for 1024 bytes and a 7-byte reply, 7 bytes are copied and reported.
    uint32_t len = std::min<uint32_t>({ackInfo.dataLen, outDataLen, kReplyBufferSize});
    std::memcpy(outData, ackData, len);
    outDataLen = len;
    // An empty reply carries no result byte: never read the zeroed buffer as a success.
    if (len == 0) {
        ULKA_ERROR("ACK is exception, data len %d (expect >= %d)\n", 0, 1);
        return EC::SysCommonErr::UnpackDataMismatch;
    }
    return EC::getErrorCode(EC::CameraModule, EC::CameraCommon, outData[0]);
}

// Common path of the blocking record reads. The raw reply is fetched first and copied into ack
// only if its result byte is Success. The getters built on it write their output parameter only on
// Success, so a failed read leaves the caller's variable as it was.
template <typename AckT>
ErrorCode::ErrorCodeType CameraModule::readRecordSync(const uint8_t *cmd, AckT &ack, int timeout) {
    uint8_t buf[kReplyBufferSize] = {};
    uint32_t len = sizeof(buf);
    EC::ErrorCodeType code = getInterfaceSync(cmd, buf, len, timeout, kRetries);
    if (code != EC::SysCommonErr::Success) return code;
    // A refusal may come as the result byte alone; a success must carry the whole record.
    return dataParser(buf, len, ack);
}

// Counterpart of setInterfaceAsync for reads. T is not stored anywhere: only the command id leads
// paramAckCB back to it. On a refusal made here the callback gets T{}, which may differ from the
// failure value that paramAckCB would deliver.
template <typename T>
void CameraModule::getInterfaceAsync(const uint8_t *cmd, ReadCallBack<T> cb, UserData udata, int timeout,
                                     int retry_time) {
    if (!getEnable()) {
        if (cb != nullptr) cb(EC::SysCommonErr::ReqNotSupported, T{}, udata);
        return;
    }
    Linker *link = getLinker();
    auto *h = link != nullptr ? new (std::nothrow) handlerType{reinterpret_cast<void (*)()>(cb), udata} : nullptr;
    if (h == nullptr) {
        if (cb != nullptr) cb(link == nullptr ? EC::SysCommonErr::UndefinedError : EC::SysCommonErr::AllocMemoryFailed, T{}, udata);
        return;
    }
    T_CmdInfo info = cameraRequest(link, cmd, 0, cameraAddress(getIndex()));
    // The handler now belongs to paramAckCB, which frees it after delivering the value.
    link->sendAsync(&info, kNoData, paramAckCB, h, static_cast<uint32_t>(timeout), static_cast<uint16_t>(retry_time));
}

// ---- actions ----

void CameraModule::startShootPhotoAsync(ShootPhotoMode mode, ActionCallBack cb, UserData udata) {
    // A stop is this same command with byte 0, so a mode whose value is 0 would be sent as a stop.
    uint8_t data = static_cast<uint8_t>(mode);
    actionInterfaceAsync(Cam::takePhoto, &data, 1, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::startShootPhotoSync(ShootPhotoMode mode, int timeout) {
    uint8_t data = static_cast<uint8_t>(mode);
    return actionInterfaceSync(Cam::takePhoto, &data, 1, timeout, kRetries);
}
void CameraModule::stopShootPhotoAsync(ActionCallBack cb, UserData udata) {
    uint8_t data = 0;
    actionInterfaceAsync(Cam::takePhoto, &data, 1, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::stopShootPhotoSync(int timeout) {
    uint8_t data = 0;
    return actionInterfaceSync(Cam::takePhoto, &data, 1, timeout, kRetries);
}
// Start and stop recording share takeVideo and differ only in the data byte, 1 against 0.
void CameraModule::startRecordVideoAsync(ActionCallBack cb, UserData udata) {
    uint8_t data = 0x01;  // recording_control 1
    actionInterfaceAsync(Cam::takeVideo, &data, 1, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::startRecordVideoSync(int timeout) {
    uint8_t data = 0x01;
    return actionInterfaceSync(Cam::takeVideo, &data, 1, timeout, kRetries);
}
void CameraModule::stopRecordVideoAsync(ActionCallBack cb, UserData udata) {
    uint8_t data = 0x00;
    actionInterfaceAsync(Cam::takeVideo, &data, 1, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::stopRecordVideoSync(int timeout) {
    uint8_t data = 0x00;
    return actionInterfaceSync(Cam::takeVideo, &data, 1, timeout, kRetries);
}

// ---- plain settings and reads ----

void CameraModule::setModeAsync(WorkMode mode, ActionCallBack cb, UserData udata) {
    uint8_t data = static_cast<uint8_t>(mode);
    // Uses the slow per-try wait, while the matching read keeps the short one.
    setInterfaceAsync(Cam::setMode, &data, 1, cb, udata, kAsyncSlowTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::setModeSync(WorkMode mode, int timeout) {
    uint8_t data = static_cast<uint8_t>(mode);
    return setInterfaceSync(Cam::setMode, &data, 1, timeout, kRetries);
}
void CameraModule::getModeAsync(ReadCallBack<WorkMode> cb, UserData udata) {
    getInterfaceAsync<WorkMode>(Cam::getMode, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::getModeSync(WorkMode &mode, int timeout) {
    WorkModeAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getMode, ack, timeout);
    if (code == EC::SysCommonErr::Success) mode = static_cast<WorkMode>(ack.workingMode);
    return code;
}

void CameraModule::setExposureModeAsync(ExposureMode mode, ActionCallBack cb, UserData udata) {
    // The command takes two bytes. Only the first carries the mode and the second is sent as 0, in
    // the blocking version too.
    uint8_t data[2] = {static_cast<uint8_t>(mode), 0};
    setInterfaceAsync(Cam::setExposureMode, data, 2, cb, udata, kAsyncSlowTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::setExposureModeSync(ExposureMode mode, int timeout) {
    uint8_t data[2] = {static_cast<uint8_t>(mode), 0};
    return setInterfaceSync(Cam::setExposureMode, data, 2, timeout, kRetries);
}
void CameraModule::getExposureModeAsync(ReadCallBack<ExposureMode> cb, UserData udata) {
    getInterfaceAsync<ExposureMode>(Cam::getExposureMode, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::getExposureModeSync(ExposureMode &mode, int timeout) {
    ExposureModeAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getExposureMode, ack, timeout);
    if (code == EC::SysCommonErr::Success) mode = static_cast<ExposureMode>(ack.exposureMode);
    return code;
}

void CameraModule::setFocusModeAsync(FocusMode mode, ActionCallBack cb, UserData udata) {
    uint8_t data = static_cast<uint8_t>(mode);
    setInterfaceAsync(Cam::setFocusMode, &data, 1, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::setFocusModeSync(FocusMode mode, int timeout) {
    uint8_t data = static_cast<uint8_t>(mode);
    return setInterfaceSync(Cam::setFocusMode, &data, 1, timeout, kRetries);
}
void CameraModule::getFocusModeAsync(ReadCallBack<FocusMode> cb, UserData udata) {
    getInterfaceAsync<FocusMode>(Cam::getFocusMode, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::getFocusModeSync(FocusMode &mode, int timeout) {
    FocusModeAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getFocusMode, ack, timeout);
    if (code == EC::SysCommonErr::Success) mode = static_cast<FocusMode>(ack.focusMode);
    return code;
}

void CameraModule::setApertureAsync(Aperture size, ActionCallBack cb, UserData udata) {
    uint8_t data[2];
    // Apertures need 16 bits, unlike the one-byte ISO and exposure compensation values, so they go
    // through le::write16 and are read back from two bytes.
    le::write16(data, static_cast<uint16_t>(size));
    setInterfaceAsync(Cam::setApertureSize, data, 2, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::setApertureSync(Aperture size, int timeout) {
    uint8_t data[2];
    le::write16(data, static_cast<uint16_t>(size));
    return setInterfaceSync(Cam::setApertureSize, data, 2, timeout, kRetries);
}
void CameraModule::getApertureAsync(ReadCallBack<Aperture> cb, UserData udata) {
    getInterfaceAsync<Aperture>(Cam::getApertureSize, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::getApertureSync(Aperture &size, int timeout) {
    ApertureAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getApertureSize, ack, timeout);
    // Offset 1 skips the result byte. The two bytes are taken through le::read16, matching the
    // le::write16 of the setter.
    if (code == EC::SysCommonErr::Success) size = static_cast<Aperture>(le::read16(reinterpret_cast<uint8_t *>(&ack) + 1));
    return code;
}

void CameraModule::setShutterSpeedAsync(ShutterSpeed shutterSpeed, ActionCallBack cb, UserData udata) {
    // Byte 0 is the shutter mode and putShutter fills bytes 1 to 3. A speed of 1/8000 therefore
    // becomes the manual mode, the 16-bit value 0x9F40 and a decimal part of 0.
    uint8_t data[4] = {SHUTTER_MANUAL_MODE};
    putShutter(data + 1, ShutterSpeedEnumToShutterSpeedType(shutterSpeed));
    setInterfaceAsync(Cam::setShutterSpeed, data, 4, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::setShutterSpeedSync(ShutterSpeed shutterSpeed, int timeout) {
    uint8_t data[4] = {SHUTTER_MANUAL_MODE};
    putShutter(data + 1, ShutterSpeedEnumToShutterSpeedType(shutterSpeed));
    return setInterfaceSync(Cam::setShutterSpeed, data, 4, timeout, kRetries);
}
void CameraModule::getShutterSpeedAsync(ReadCallBack<ShutterSpeed> cb, UserData udata) {
    getInterfaceAsync<ShutterSpeed>(Cam::getShutterSpeed, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::getShutterSpeedSync(ShutterSpeed &shutterSpeed, int timeout) {
    ShutterAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getShutterSpeed, ack, timeout);
    // Offset 2 skips the result byte and the byte after it; the three shutter bytes follow.
    if (code == EC::SysCommonErr::Success) shutterSpeed = shutterFromBytes(reinterpret_cast<uint8_t *>(&ack) + 2);
    return code;
}

void CameraModule::setISOAsync(ISO iso, ActionCallBack cb, UserData udata) {
    uint8_t data = static_cast<uint8_t>(iso);
    setInterfaceAsync(Cam::setIsoParameter, &data, 1, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::setISOSync(ISO iso, int timeout) {
    uint8_t data = static_cast<uint8_t>(iso);
    return setInterfaceSync(Cam::setIsoParameter, &data, 1, timeout, kRetries);
}
void CameraModule::getISOAsync(ReadCallBack<ISO> cb, UserData udata) {
    getInterfaceAsync<ISO>(Cam::getIsoParameter, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::getISOSync(ISO &iso, int timeout) {
    ISOParamAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getIsoParameter, ack, timeout);
    if (code == EC::SysCommonErr::Success) iso = static_cast<ISO>(ack.iso);
    return code;
}

void CameraModule::setExposureCompensationAsync(ExposureCompensation ev, ActionCallBack cb, UserData udata) {
    uint8_t data = static_cast<uint8_t>(ev);
    setInterfaceAsync(Cam::setEvParameter, &data, 1, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::setExposureCompensationSync(ExposureCompensation ev, int timeout) {
    uint8_t data = static_cast<uint8_t>(ev);
    return setInterfaceSync(Cam::setEvParameter, &data, 1, timeout, kRetries);
}
void CameraModule::getExposureCompensationAsync(ReadCallBack<ExposureCompensation> cb, UserData udata) {
    getInterfaceAsync<ExposureCompensation>(Cam::getEvParameter, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::getExposureCompensationSync(ExposureCompensation &ev, int timeout) {
    ExposureCompensationAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getEvParameter, ack, timeout);
    if (code == EC::SysCommonErr::Success) ev = static_cast<ExposureCompensation>(ack.ev_param);
    return code;
}

void CameraModule::setFocusTargetAsync(TapFocusPosData tapFocusPos, ActionCallBack cb, UserData udata) {
    // The coordinates are checked only on an enabled module. A disabled one goes on to
    // setInterfaceAsync, which answers ReqNotSupported, so that error wins over a bad coordinate.
    // Only NaN and infinity are refused; other values go out unchanged.
    if (getEnable() && !finitePoint(tapFocusPos)) {
        if (cb != nullptr) cb(EC::SysCommonErr::InstInitParamInvalid, udata);
        return;
    }
    uint8_t data[8];
    putFloat(data, tapFocusPos.x);
    putFloat(data + 4, tapFocusPos.y);
    setInterfaceAsync(Cam::setSpotFocusAera, data, 8, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::setFocusTargetSync(TapFocusPosData tapFocusPos, int timeout) {
    if (getEnable() && !finitePoint(tapFocusPos)) return EC::SysCommonErr::InstInitParamInvalid;
    uint8_t data[8];
    putFloat(data, tapFocusPos.x);
    putFloat(data + 4, tapFocusPos.y);
    return setInterfaceSync(Cam::setSpotFocusAera, data, 8, timeout, kRetries);
}
void CameraModule::getFocusTargetAsync(ReadCallBack<TapFocusPosData> cb, UserData udata) {
    // The type has to match the FloatPoint that paramAckCB delivers for this command.
    getInterfaceAsync<FloatPoint>(Cam::getSpotFocusAera, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::getFocusTargetSync(TapFocusPosData &tapFocusPos, int timeout) {
    TapFocusPosAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getSpotFocusAera, ack, timeout);
    if (code == EC::SysCommonErr::Success) {
        // The point starts right after the result byte, with x in bytes 1 to 4 and y in bytes 5 to
        // 8.
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&ack) + 1;
        tapFocusPos.x = le::readF32(p);
        tapFocusPos.y = le::readF32(p + 4);
    }
    return code;
}

void CameraModule::tapZoomAtTargetAsync(TapZoomPosData tapZoomPos, ActionCallBack cb, UserData udata) {
    // Same rule as for the focus target: a disabled module reports ReqNotSupported first, and an
    // enabled one refuses NaN and infinity before anything is sent.
    if (getEnable() && !finitePoint(tapZoomPos)) {
        if (cb != nullptr) cb(EC::SysCommonErr::InstInitParamInvalid, udata);
        return;
    }
    uint8_t data[8];
    putFloat(data, tapZoomPos.x);
    putFloat(data + 4, tapZoomPos.y);
    actionInterfaceAsync(Cam::pointZoomCtrl, data, 8, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::tapZoomAtTargetSync(TapZoomPosData tapZoomPos, int timeout) {
    if (getEnable() && !finitePoint(tapZoomPos)) return EC::SysCommonErr::InstInitParamInvalid;
    uint8_t data[8];
    putFloat(data, tapZoomPos.x);
    putFloat(data + 4, tapZoomPos.y);
    return actionInterfaceSync(Cam::pointZoomCtrl, data, 8, timeout, kRetries);
}

// ---- zoom ----

void CameraModule::startContinuousOpticalZoomAsync(zoomDirectionData zoomDirection, zoomSpeedData zoomSpeed,
                                                   ActionCallBack cb, UserData udata) {
    // The speed precedes the direction in the record, the reverse of the parameters, so swapping
    // them here would send a direction as a speed.
    uint8_t data[4] = {1, zoomSpeed, zoomDirection, 0};
    actionInterfaceAsync(Cam::setZoomParameter, data, 4, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::startContinuousOpticalZoomSync(zoomDirectionData zoomDirection,
                                                                      zoomSpeedData zoomSpeed, int timeout) {
    uint8_t data[4] = {1, zoomSpeed, zoomDirection, 0};
    return actionInterfaceSync(Cam::setZoomParameter, data, 4, timeout, kRetries);
}
void CameraModule::stopContinuousOpticalZoomAsync(ActionCallBack cb, UserData udata) {
    // The first byte 0xFF makes this a stop, and the speed and direction bytes are sent as 0.
    uint8_t data[4] = {0xFF, 0, 0, 0};
    actionInterfaceAsync(Cam::setZoomParameter, data, 4, cb, udata, kAsyncTryMs, kRetries);
}
ErrorCode::ErrorCodeType CameraModule::stopContinuousOpticalZoomSync(int timeout) {
    uint8_t data[4] = {0xFF, 0, 0, 0};
    return actionInterfaceSync(Cam::setZoomParameter, data, 4, timeout, kRetries);
}

ErrorCode::ErrorCodeType CameraModule::setOpticalZoomFactorSync(float factor, int timeout) {
    // Checked here as well as in setInterfaceSync, so that a disabled module answers
    // ReqNotSupported before the factor is judged or isR11 is asked.
    if (!getEnable()) return EC::SysCommonErr::ReqNotSupported;
    if (!std::isfinite(factor)) return EC::SysCommonErr::InstInitParamInvalid;
    // The level counts from factor 1. Factor 2 gives f = 1, and a factor below 1 is raised to f =
    // 0.
    float f = factor - 1.0f;
    if (f < 0.0f) f = 0.0f;
    // Factor 2 becomes level 100 on most cameras. On the R11 it becomes 2 / 1.335 x 100 = 149.8,
    // sent as 149 because the cast drops the fraction.
    float level = isR11() ? (f + 1.0f) / 1.335f * 100.0f : f * 100.0f;
    // A huge factor would wrap in the 16-bit level: the camera gets its longest zoom instead.
    level = std::min(level, 65535.0f);
    uint8_t data[5];
    data[0] = 0x91;  // digital mode 1, optical mode 1, optical zoom enabled
    le::write16(data + 1, static_cast<uint16_t>(static_cast<uint32_t>(level)));
    le::write16(data + 3, 100);
    return setInterfaceSync(Cam::setCommonZoomPara, data, 5, timeout, kRetries);
}

ErrorCode::ErrorCodeType CameraModule::getOpticalZoomFactorSync(float &factor, int timeout) {
    ZoomLevelAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getCommonZoomPara, ack, timeout);
    if (code == EC::SysCommonErr::Success) {
        factor = static_cast<float>(le::read16(reinterpret_cast<uint8_t *>(&ack) + 1)) / 100.0f;
    }
    return code;
}

// ---- the tap-zoom record ----

void CameraModule::getTapZoomDataAckAsync(ReadCallBack<TapZoomEnableAck> cb, UserData udata) {
    getInterfaceAsync<TapZoomEnableAck>(Cam::getPointZoomMode, cb, udata, kAsyncTryMs, kRetries);
}

// The read hands over the whole record; this step reduces it to the flag and calls the user's
// callback. h is the small handler made by getTapZoomEnabledAsync, not the one paramAckCB frees,
// so it is released here.
void CameraModule::getTapZoomEnabledDecoder(ErrorCode::ErrorCodeType retCode, TapZoomEnableAck ack, UserData userData) {
    auto *h = static_cast<handlerType *>(userData);
    if (h != nullptr && h->cb != nullptr) callRead<bool>(h, retCode, ack.tapZoomEnable != 0);
    delete h;
}

// Same step for the multiplier, and it also frees the handler made by getTapZoomMultiplierAsync.
void CameraModule::getTapZoomMultiplierDecoder(ErrorCode::ErrorCodeType retCode, TapZoomEnableAck ack,
                                               UserData userData) {
    auto *h = static_cast<handlerType *>(userData);
    if (h != nullptr && h->cb != nullptr) callRead<TapZoomMultiplierData>(h, retCode, ack.multiplier);
    delete h;
}

void CameraModule::getTapZoomEnabledAsync(ReadCallBack<bool> cb, UserData udata) {
    // The user's callback is wrapped in a handler of its own, because the read below calls a
    // decoder and passes the handler on as udata. The decoder frees it, also when the read is
    // refused at once.
    auto *h = new (std::nothrow) handlerType{reinterpret_cast<void (*)()>(cb), udata};
    if (h == nullptr) {
        if (cb != nullptr) cb(EC::SysCommonErr::AllocMemoryFailed, false, udata);
        return;
    }
    getTapZoomDataAckAsync(getTapZoomEnabledDecoder, h);
}
ErrorCode::ErrorCodeType CameraModule::getTapZoomEnabledSync(bool &enable, int timeout) {
    TapZoomEnableAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getPointZoomMode, ack, timeout);
    // Any non-zero byte counts as enabled.
    if (code == EC::SysCommonErr::Success) enable = ack.tapZoomEnable != 0;
    return code;
}
void CameraModule::getTapZoomMultiplierAsync(ReadCallBack<TapZoomMultiplierData> cb, UserData udata) {
    auto *h = new (std::nothrow) handlerType{reinterpret_cast<void (*)()>(cb), udata};
    if (h == nullptr) {
        if (cb != nullptr) cb(EC::SysCommonErr::AllocMemoryFailed, 0, udata);
        return;
    }
    getTapZoomDataAckAsync(getTapZoomMultiplierDecoder, h);
}
ErrorCode::ErrorCodeType CameraModule::getTapZoomMultiplierSync(TapZoomMultiplierData &tapZoomMultiplier, int timeout) {
    TapZoomEnableAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getPointZoomMode, ack, timeout);
    if (code == EC::SysCommonErr::Success) tapZoomMultiplier = ack.multiplier;
    return code;
}

// One set shared by all modules and created on first use. It lies outside the modules so that a
// late reply can ask whether its handler may still go on without touching the module, which may be
// gone by then.
PendingContexts &CameraModule::continuations() {
    static PendingContexts pending;
    return pending;
}

// The module is called only between begin and end; a refused read's callback runs last, from
// copies, as it may delete the module.
void CameraModule::finishTapZoomWrite(TapZoomEnabledHandler *h, ErrorCode::ErrorCodeType retCode,
                                      const uint8_t (&data)[2]) {
    // When begin refuses the handler, only its memory is released. Neither the module nor the
    // user's callback is touched.
    if (!continuations().begin(h)) {
        delete h;
        return;
    }
    // Copied because h is deleted before the callback is used below.
    const ActionCallBack cb = h->UserCallBack;
    const UserData udata = h->userData;
    // Only a successful read leads to a write. With a failed read the other field is unknown, and
    // writing would replace the camera's setting with a default.
    if (retCode == EC::SysCommonErr::Success) {
        h->cameraModule->setInterfaceAsync(Cam::setPointZoomMode, data, 2, cb, udata, kAsyncTryMs, kRetries);
    }
    continuations().end(h);
    delete h;
    if (retCode != EC::SysCommonErr::Success && cb != nullptr) cb(retCode, udata);
}

// Second half of setTapZoomEnabledAsync. The multiplier just read is put beside the flag kept in
// the handler. If the read failed, the multiplier is only a placeholder, and finishTapZoomWrite
// drops it without sending.
void CameraModule::callbackToSetTapZoomEnabled(ErrorCode::ErrorCodeType retCode, TapZoomMultiplierData multiplier,
                                               UserData userData) {
    auto *h = static_cast<TapZoomEnabledHandler *>(userData);
    if (h == nullptr) return;
    uint8_t data[2] = {h->enable, multiplier};
    finishTapZoomWrite(h, retCode, data);
}

// Second half of setTapZoomMultiplierAsync, with the roles reversed: the flag comes from the
// camera and the multiplier from the handler.
void CameraModule::callbackToSetTapZoomMultiplier(ErrorCode::ErrorCodeType retCode, bool enable, UserData userData) {
    auto *h = static_cast<TapZoomEnabledHandler *>(userData);
    if (h == nullptr) return;
    uint8_t data[2] = {static_cast<uint8_t>(enable ? 1 : 0), h->multiplier};
    finishTapZoomWrite(h, retCode, data);
}

// The camera takes the flag and the multiplier in one command, so the change runs as a chain: read
// the multiplier, merge it in callbackToSetTapZoomEnabled, write both, report to cb. Let one
// tap-zoom setter finish before starting the other, since each writes back the field it read
// earlier.
void CameraModule::setTapZoomEnabledAsync(bool param, ActionCallBack cb, UserData udata) {
    auto *h = new (std::nothrow) TapZoomEnabledHandler{this, static_cast<uint8_t>(param ? 1 : 0), 0, cb, udata};
    if (h == nullptr) {
        if (cb != nullptr) cb(EC::SysCommonErr::AllocMemoryFailed, udata);
        return;
    }
    // The handler must be registered before the read starts. A disabled module answers the read at
    // once, so the continuation can run, and free h, before getTapZoomMultiplierAsync returns.
    continuations().add(this, h);
    getTapZoomMultiplierAsync(callbackToSetTapZoomEnabled, h);
}
ErrorCode::ErrorCodeType CameraModule::setTapZoomEnabledSync(bool param, int timeout) {
    TapZoomMultiplierData multiplier = 0;
    // The read has its own one-second limit and its failure ends the call with the read's code.
    // Nothing is written in that case, so the multiplier on the camera is kept.
    EC::ErrorCodeType code = getTapZoomMultiplierSync(multiplier, kRmwReadTimeoutS);
    if (code != EC::SysCommonErr::Success) return code;
    uint8_t data[2] = {static_cast<uint8_t>(param ? 1 : 0), multiplier};
    return setInterfaceSync(Cam::setPointZoomMode, data, 2, timeout, kRetries);
}
void CameraModule::setTapZoomMultiplierAsync(TapZoomMultiplierData tapZoomMultiplier, ActionCallBack cb,
                                             UserData udata) {
    auto *h = new (std::nothrow) TapZoomEnabledHandler{this, 0, tapZoomMultiplier, cb, udata};
    if (h == nullptr) {
        if (cb != nullptr) cb(EC::SysCommonErr::AllocMemoryFailed, udata);
        return;
    }
    // Registered before the read for the same reason as in setTapZoomEnabledAsync: the answer may
    // come inside the call, and h must not be used after it.
    continuations().add(this, h);
    getTapZoomEnabledAsync(callbackToSetTapZoomMultiplier, h);
}
ErrorCode::ErrorCodeType CameraModule::setTapZoomMultiplierSync(TapZoomMultiplierData tapZoomMultiplier, int timeout) {
    bool enable = false;
    EC::ErrorCodeType code = getTapZoomEnabledSync(enable, kRmwReadTimeoutS);
    if (code != EC::SysCommonErr::Success) return code;
    // The flag is sent back as it was just read, so changing the multiplier does not switch tap
    // zoom on or off.
    uint8_t data[2] = {static_cast<uint8_t>(enable ? 1 : 0), tapZoomMultiplier};
    return setInterfaceSync(Cam::setPointZoomMode, data, 2, timeout, kRetries);
}

// ---- the capture parameters ----

CameraModule::CaptureParamData CameraModule::CreateDefCaptureParamData(ShootPhotoMode mode) {
    CaptureParamData p{};
    p.captureMode = static_cast<uint8_t>(mode);
    p.photoNumBurst = 0;
    p.conticapType = 0;
    p.intervalSetting.photoNumConticap = 255;
    p.intervalSetting.timeInterval = 10;
    return p;
}

// Reads the whole record; the four getters below differ only in the decoder they pass in.
void CameraModule::getCaptureParamDataAsync(ReadCallBack<CaptureParamData> cb, UserData udata) {
    getInterfaceAsync<CaptureParamData>(Cam::getShotMode, cb, udata, kAsyncTryMs, kRetries);
}

ErrorCode::ErrorCodeType CameraModule::getCaptureParamDataSync(CaptureParamData &captureParam, int timeout) {
    CaptureParamAck ack{};
    EC::ErrorCodeType code = readRecordSync(Cam::getShotMode, ack, timeout);
    if (code == EC::SysCommonErr::Success) captureParam = ack.captureParam;
    return code;
}

// Picks one field from the record for the user's callback. This decoder and the three after it
// free the handler that readHandler created, with or without a callback in it.
void CameraModule::getShootPhotoModeDataDecoder(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                                UserData userData) {
    auto *h = static_cast<handlerType *>(userData);
    if (h != nullptr && h->cb != nullptr) callRead<ShootPhotoMode>(h, retCode, static_cast<ShootPhotoMode>(captureParam.captureMode));
    delete h;
}
void CameraModule::getPhotoBurstCountDecoder(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                             UserData userData) {
    auto *h = static_cast<handlerType *>(userData);
    if (h != nullptr && h->cb != nullptr) callRead<PhotoBurstCount>(h, retCode, static_cast<PhotoBurstCount>(captureParam.photoNumBurst));
    delete h;
}
// Reads the same photoNumBurst byte as the burst count decoder and differs only in the enum it
// casts to.
void CameraModule::getPhotoAEBCountDecoder(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                           UserData userData) {
    auto *h = static_cast<handlerType *>(userData);
    if (h != nullptr && h->cb != nullptr) callRead<PhotoAEBCount>(h, retCode, static_cast<PhotoAEBCount>(captureParam.photoNumBurst));
    delete h;
}
void CameraModule::getPhotoIntervalDatasDecoder(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                                UserData userData) {
    auto *h = static_cast<handlerType *>(userData);
    if (h != nullptr && h->cb != nullptr) callRead<PhotoIntervalData>(h, retCode, captureParam.intervalSetting);
    delete h;
}

namespace {
// Wraps the user's callback for a capture parameter read. A null result means the failure has
// already been reported to cb, so callers just skip the read; reporting it again would call the
// user twice.
template <typename T>
CameraModule::handlerType *readHandler(CameraModule::ReadCallBack<T> cb, UserData udata) {
    auto *h = new (std::nothrow) CameraModule::handlerType{reinterpret_cast<void (*)()>(cb), udata};
    if (h == nullptr && cb != nullptr) cb(EC::SysCommonErr::AllocMemoryFailed, T{}, udata);
    return h;
}
}  // namespace

void CameraModule::getShootPhotoModeAsync(ReadCallBack<ShootPhotoMode> cb, UserData udata) {
    // On success the handler passes to the decoder, which frees it once the record or an error
    // arrives.
    if (auto *h = readHandler(cb, udata)) getCaptureParamDataAsync(getShootPhotoModeDataDecoder, h);
}
ErrorCode::ErrorCodeType CameraModule::getShootPhotoModeSync(ShootPhotoMode &takePhotoMode, int timeout) {
    CaptureParamData p{};
    EC::ErrorCodeType code = getCaptureParamDataSync(p, timeout);
    if (code == EC::SysCommonErr::Success) takePhotoMode = static_cast<ShootPhotoMode>(p.captureMode);
    return code;
}
void CameraModule::getPhotoBurstCountAsync(ReadCallBack<PhotoBurstCount> cb, UserData udata) {
    if (auto *h = readHandler(cb, udata)) getCaptureParamDataAsync(getPhotoBurstCountDecoder, h);
}
ErrorCode::ErrorCodeType CameraModule::getPhotoBurstCountSync(PhotoBurstCount &count, int timeout) {
    CaptureParamData p{};
    EC::ErrorCodeType code = getCaptureParamDataSync(p, timeout);
    if (code == EC::SysCommonErr::Success) count = static_cast<PhotoBurstCount>(p.photoNumBurst);
    return code;
}
void CameraModule::getPhotoAEBCountAsync(ReadCallBack<PhotoAEBCount> cb, UserData udata) {
    if (auto *h = readHandler(cb, udata)) getCaptureParamDataAsync(getPhotoAEBCountDecoder, h);
}
ErrorCode::ErrorCodeType CameraModule::getPhotoAEBCountSync(PhotoAEBCount &count, int timeout) {
    CaptureParamData p{};
    EC::ErrorCodeType code = getCaptureParamDataSync(p, timeout);
    if (code == EC::SysCommonErr::Success) count = static_cast<PhotoAEBCount>(p.photoNumBurst);
    return code;
}
void CameraModule::getPhotoIntervalDatasAsync(ReadCallBack<PhotoIntervalData> cb, UserData udata) {
    if (auto *h = readHandler(cb, udata)) getCaptureParamDataAsync(getPhotoIntervalDatasDecoder, h);
}
ErrorCode::ErrorCodeType CameraModule::getPhotoIntervalDatasSync(PhotoIntervalData &intervalData, int timeout) {
    CaptureParamData p{};
    EC::ErrorCodeType code = getCaptureParamDataSync(p, timeout);
    if (code == EC::SysCommonErr::Success) intervalData = p.intervalSetting;
    return code;
}

namespace {
// Tells writeCaptureParam which field of the handler's paramData was set by the user. The others
// there are only zeros from the initialiser and must not reach the camera.
enum CaptureField { kFieldMode, kFieldBurst, kFieldInterval };
}

// Shared second half of the async capture setters. It takes the record just read, replaces the
// chosen field and writes the result back. Unlike the tap-zoom chain it goes on after a failed
// read: a burst count of 7 with fallback BURST is sent as mode BURST, count 7, type 0, interval
// 255 and 10.
void CameraModule::writeCaptureParam(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                     UserData userData, ShootPhotoMode fallback, int field) {
    auto *h = static_cast<shootPhotoParamHandler *>(userData);
    if (h == nullptr) return;
    // Has to come before h->cameraModule is used. If begin refuses, the handler is freed and the
    // chain ends without a write.
    if (!continuations().begin(h)) {
        delete h;
        return;
    }
    // A failed read still writes: the default record carrying the new field.
    CaptureParamData p = retCode == EC::SysCommonErr::Success ? captureParam : CreateDefCaptureParamData(fallback);
    if (field == kFieldMode) p.captureMode = h->paramData.captureMode;
    if (field == kFieldBurst) p.photoNumBurst = h->paramData.photoNumBurst;
    if (field == kFieldInterval) p.intervalSetting = h->paramData.intervalSetting;
    uint8_t data[6];
    putCaptureParam(data, p);
    // The write's own refusals call back from inside it, after which it touches nothing.
    h->cameraModule->setInterfaceAsync(Cam::setShotMode, data, 6, h->UserCallBack, h->userData, kAsyncTryMs, kRetries);
    // end is called only after the last use of the module, and h is freed after that, because the
    // set still needs its address.
    continuations().end(h);
    delete h;
}

void CameraModule::callbackToSetShootPhotoMode(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                               UserData userData) {
    // The fallback mode has no lasting effect here, since the mode is the very field that gets
    // replaced.
    writeCaptureParam(retCode, captureParam, userData, SINGLE, kFieldMode);
}
void CameraModule::callbackToSetPhotoBurstCount(ErrorCode::ErrorCodeType retCode, CaptureParamData captureParam,
                                                UserData userData) {
    writeCaptureParam(retCode, captureParam, userData, BURST, kFieldBurst);
}
void CameraModule::callbackToSetPhotoTimeIntervalSettings(ErrorCode::ErrorCodeType retCode,
                                                          CaptureParamData captureParam, UserData userData) {
    // After a failed read the camera is also put into INTERVAL mode; after a good read its current
    // mode stays.
    writeCaptureParam(retCode, captureParam, userData, INTERVAL, kFieldInterval);
}

namespace {
// R11 profiles of the shoot-photo modes; 0xFF for the modes it has no profile for.
uint8_t r11Profile(CameraModule::ShootPhotoMode mode) {
    switch (mode) {
        case CameraModule::SINGLE:
            return 5;
        case CameraModule::INTERVAL:
            return 8;
        case CameraModule::REGIONAL_SR:
            return 22;
        default:
            return 0xFF;
    }
}

// Fills the six bytes of the R11's time-lapse command: the type, the count, the interval time in
// bytes 2 and 3, and 0 in bytes 4 and 5. The byte order differs from the capture record, so
// putCaptureParam cannot be used for it.
void putTimelapse(uint8_t *p, const CameraModule::PhotoIntervalData &interval) {
    p[0] = CameraModule::KRO_CAMERA_CONTI_CAP_TYPE_SINGLE;
    p[1] = interval.photoNumConticap;
    le::write16(p + 2, static_cast<uint16_t>(interval.timeInterval));
    le::write16(p + 4, 0);
}
}  // namespace

void CameraModule::setShootPhotoModeAsync(ShootPhotoMode takePhotoMode, ActionCallBack cb, UserData udata) {
    if (isR11()) {
        uint8_t profile = r11Profile(takePhotoMode);
        setInterfaceAsync(Cam::setModeProfile, &profile, 1, cb, udata, kAsyncTryMs, kRetries);
        return;
    }
    auto *h = new (std::nothrow) shootPhotoParamHandler{this, CaptureParamData{}, cb, udata};
    if (h == nullptr) {
        if (cb != nullptr) cb(EC::SysCommonErr::AllocMemoryFailed, udata);
        return;
    }
    // Only this field of paramData is filled; kFieldMode later tells writeCaptureParam to take it
    // and leave the rest alone.
    h->paramData.captureMode = static_cast<uint8_t>(takePhotoMode);
    // Added before the read, since a refused read runs the continuation straight away and frees h.
    continuations().add(this, h);
    getCaptureParamDataAsync(callbackToSetShootPhotoMode, h);
}

ErrorCode::ErrorCodeType CameraModule::setShootPhotoModeSync(ShootPhotoMode takePhotoMode, int timeout) {
    if (isR11()) {
        uint8_t profile = r11Profile(takePhotoMode);
        // 0xFF only marks a mode without an R11 profile, so the call ends here instead of sending
        // it to the camera.
        if (profile == 0xFF) return EC::SysCommonErr::ReqNotSupported;
        return setInterfaceSync(Cam::setModeProfile, &profile, 1, timeout, kRetries);
    }
    CaptureParamData p{};
    // A failed read does not stop the change: the default record is used, and the write's result
    // is what the caller sees.
    if (getCaptureParamDataSync(p, kRmwReadTimeoutS) != EC::SysCommonErr::Success) p = CreateDefCaptureParamData(SINGLE);
    // The count byte is shared with burst mode and may hold a value AEB does not take. A burst
    // count of 7 becomes 5; 2 or less, including the 0 of the default record, becomes 3; 3, 4 and
    // 5 stay.
    if (takePhotoMode == AEB) {
        if (p.photoNumBurst > 5) {
            p.photoNumBurst = 5;
        } else if (p.photoNumBurst <= 2) {
            p.photoNumBurst = 3;
        }
    }
    p.captureMode = static_cast<uint8_t>(takePhotoMode);
    uint8_t data[6];
    putCaptureParam(data, p);
    return setInterfaceSync(Cam::setShotMode, data, 6, timeout, kRetries);
}

// Changes the count without touching the mode, as long as the record can be read. The count takes
// effect through the same setShotMode command that changes the mode.
void CameraModule::setPhotoBurstCountAsync(PhotoBurstCount count, ActionCallBack cb, UserData udata) {
    auto *h = new (std::nothrow) shootPhotoParamHandler{this, CaptureParamData{}, cb, udata};
    if (h == nullptr) {
        if (cb != nullptr) cb(EC::SysCommonErr::AllocMemoryFailed, udata);
        return;
    }
    h->paramData.photoNumBurst = static_cast<uint8_t>(count);
    continuations().add(this, h);
    getCaptureParamDataAsync(callbackToSetPhotoBurstCount, h);
}

ErrorCode::ErrorCodeType CameraModule::setPhotoBurstCountSync(PhotoBurstCount count, int timeout) {
    CaptureParamData p{};
    if (getCaptureParamDataSync(p, kRmwReadTimeoutS) != EC::SysCommonErr::Success) p = CreateDefCaptureParamData(RAW_BURST);
    // Replaces just the count, so a good read keeps the camera's mode, type and interval in the
    // record sent back.
    p.photoNumBurst = static_cast<uint8_t>(count);
    uint8_t data[6];
    putCaptureParam(data, p);
    return setInterfaceSync(Cam::setShotMode, data, 6, timeout, kRetries);
}

void CameraModule::setPhotoAEBCountAsync(PhotoAEBCount count, ActionCallBack cb, UserData udata) {
    // The AEB count is stored in the burst count byte, so the cast keeps the number: an AEB count
    // with value 3 is written as photoNumBurst 3. The camera's mode stays as read.
    setPhotoBurstCountAsync(static_cast<PhotoBurstCount>(count), cb, udata);
}

ErrorCode::ErrorCodeType CameraModule::setPhotoAEBCountSync(PhotoAEBCount count, int timeout) {
    return setPhotoBurstCountSync(static_cast<PhotoBurstCount>(count), timeout);
}

void CameraModule::setPhotoTimeIntervalSettingsAsync(PhotoIntervalData intervalSetting, ActionCallBack cb,
                                                     UserData udata) {
    // The R11 keeps the interval in a record of its own that is written whole, so no read is
    // needed and the capture record is left alone.
    if (isR11()) {
        uint8_t data[6];
        putTimelapse(data, intervalSetting);
        setInterfaceAsync(Cam::setTimeLapsePara, data, 6, cb, udata, kAsyncTryMs, kRetries);
        return;
    }
    auto *h = new (std::nothrow) shootPhotoParamHandler{this, CaptureParamData{}, cb, udata};
    if (h == nullptr) {
        if (cb != nullptr) cb(EC::SysCommonErr::AllocMemoryFailed, udata);
        return;
    }
    // Count and time are replaced together. A caller who wants to change one of them has to fill
    // in the other, for example from getPhotoIntervalDatasAsync.
    h->paramData.intervalSetting = intervalSetting;
    continuations().add(this, h);
    getCaptureParamDataAsync(callbackToSetPhotoTimeIntervalSettings, h);
}

ErrorCode::ErrorCodeType CameraModule::setPhotoTimeIntervalSettingsSync(PhotoIntervalData intervalSetting, int timeout) {
    if (isR11()) {
        uint8_t data[6];
        putTimelapse(data, intervalSetting);
        return setInterfaceSync(Cam::setTimeLapsePara, data, 6, timeout, kRetries);
    }
    CaptureParamData p{};
    // If the read fails, the write also selects INTERVAL mode, since the default record has to
    // name some mode. After a good read the current mode is kept.
    if (getCaptureParamDataSync(p, kRmwReadTimeoutS) != EC::SysCommonErr::Success) p = CreateDefCaptureParamData(INTERVAL);
    p.intervalSetting = intervalSetting;
    uint8_t data[6];
    putCaptureParam(data, p);
    return setInterfaceSync(Cam::setShotMode, data, 6, timeout, kRetries);
}

// ---- download right ----

ErrorCode::ErrorCodeType CameraModule::obtainDownloadRightSync(bool enable, int timeout) {
    Linker *link = getLinker();
    if (link == nullptr) return EC::SysCommonErr::UndefinedError;
    // Byte 2 is the payload position and byte 4 is 1 to ask for the right or 0 to give it up; the
    // others are sent as 0.
    uint8_t data[5] = {0, 0, static_cast<uint8_t>(getIndex()), 0, static_cast<uint8_t>(enable ? 1 : 0)};
    T_CmdInfo info = cameraRequest(link, V1ProtocolCMD::SDK::obtainDownloadRight, 5, kDownloadRightReceiver);
    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize] = {};
    // Four tries of a quarter each: a timeout of 2 seconds gives 500 ms per try. The product is
    // formed in 64 bits and capped at the 32-bit limit, and zero or a negative timeout gives 0.
    uint32_t perTry = timeout <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(timeout) * 250,
                                                                                 std::numeric_limits<uint32_t>::max()));
    E_UlkaStat ret = link->sendSync(&info, data, &ackInfo, ackData, perTry, 4);
    // The link status is translated by getLinkerErrorCode, so other link failures keep a code of
    // their own here, where the camera commands fold them into UndefinedError.
    EC::ErrorCodeType code = EC::getLinkerErrorCode(ret);
    if (code != EC::SysCommonErr::Success) return code;
    // A delivered but empty reply has no result byte. Without this check the zero-filled buffer
    // would be read as the answer.
    if (ackInfo.dataLen == 0) {
        ULKA_ERROR("ACK is exception, data len %d (expect >= %d)\n", 0, 1);
        return EC::SysCommonErr::UnpackDataMismatch;
    }
    return EC::getErrorCode(EC::CameraModule, EC::CameraCommon, ackData[0]);
}

}  // namespace ULKA
}  // namespace KRO
