/*
 * Turns reset and rotate calls into acknowledged requests to one gimbal and turns the answers into
 * error codes. Each public method first checks the enable flag, then builds its payload, then goes
 * through sendAsync or sendSync, which share gimbalRequest for the addressing. The blocking path
 * decodes the acknowledgement itself, while the callback path carries the user's callback in a
 * heap handler that callbackWrapperFunc decodes for and frees.
 */
#include "payload/gimbal_module.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "link/request.h"
#include "vehicle/command_set.h"
#include "vehicle/internal/wire_bytes.h"

namespace KRO {
namespace ULKA {

namespace {

using EC = ErrorCode;

constexpr uint32_t kAsyncTryMs = 500;
constexpr uint16_t kRetries = 4;
constexpr uint32_t kReplyBufferSize = 1024;
constexpr int16_t kAllowance = 10;

uint8_t gimbalAddress(PayloadIndexType index) {
    // The numbering skips 1: positions 0, 1 and 2 become n = 0, 2 and 3, giving the addresses
    // 0x04, 0x44 and 0x64.
    uint32_t n = index == PAYLOAD_INDEX_0 ? 0 : static_cast<uint32_t>(index) + 1;
    return static_cast<uint8_t>((n << 5) | 4);
}

// Tenths of a degree, clamped to the 16-bit field instead of wrapping round.
int16_t tenths(float angle) {
    // The cast drops the fraction towards zero, so 12.34 gives 123, and 4000 degrees is held at
    // 32767. NaN has to be rejected beforehand, which encodeRotation does.
    float v = angle * 10.0f;
    v = std::max(-32768.0f, std::min(32767.0f, v));
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

// Hundredths of a second; negative gives 0 and anything past 655.35 s the longest time.
uint16_t hundredths(double seconds) {
    double v = seconds * 100.0;
    if (v <= 0.0) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<uint16_t>(static_cast<uint32_t>(v));
}

T_CmdInfo gimbalRequest(Linker *linker, const uint8_t *cmd, uint32_t len, PayloadIndexType index) {
    return UlkaRequest_Make(ULKA_ROUTE_USB_ACM, linker->getLocalSenderId(), gimbalAddress(index), cmd[0], cmd[1], len,
                            ULKA_COMMAND_NEED_ACK_FINISH_ACK);
}

}  // namespace

// Owns the handler passed as userData and frees it after the callback, so it must run only once
// for each request.
void callbackWrapperFunc(const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData, E_UlkaStat status) {
    auto *h = static_cast<GimbalModule::callbackWarpperHandler *>(userData);
    if (h == nullptr) return;
    if (h->cb != nullptr) {
        // The link status is judged first; the gimbal's result byte is read only when the exchange
        // itself succeeded.
        EC::ErrorCodeType code = EC::getLinkerErrorCode(status);
        if (code == EC::SysCommonErr::Success) {
            // An answer without its result byte is a failure, as in the blocking form.
            code = (cmdInfo != nullptr && cmdInfo->dataLen > 0 && cmdData != nullptr)
                       ? EC::getErrorCode(EC::GimbalModule, EC::GimbalCommon, cmdData[0])
                       : EC::SysCommonErr::UnpackDataMismatch;
        }
        h->cb(code, h->udata);
    }
    delete h;
}

GimbalModule::GimbalModule(Linker *linker, PayloadIndexType index, std::string name, bool enable)
    : PayloadBase(linker, index, std::move(name), enable) {}

bool GimbalModule::encodeRotation(const Rotation &r, uint8_t out[13]) {
    // Checked before anything is written, so out is untouched when this returns false.
    if (!std::isfinite(r.pitch) || !std::isfinite(r.roll) || !std::isfinite(r.yaw) || !std::isfinite(r.time)) {
        return false;
    }
    // The wire order is yaw, roll, pitch, the reverse of the struct. A yaw of -90 degrees becomes
    // -900, sent as 0xFC7C.
    le::write16(out + 0, static_cast<uint16_t>(tenths(r.yaw)));
    le::write16(out + 2, static_cast<uint16_t>(tenths(r.roll)));
    le::write16(out + 4, static_cast<uint16_t>(tenths(r.pitch)));
    le::write16(out + 6, static_cast<uint16_t>(kAllowance));
    // Only bit 0 of rotationMode counts: mode 1 gives 0xA0, modes 0 and 2 both give 0x80.
    out[8] = static_cast<uint8_t>(0x80 | ((r.rotationMode & 0x01) << 5));  // is_control, coordinate
    out[9] = 0;
    le::write16(out + 10, hundredths(r.time));
    out[12] = 0;
    return true;
}

void GimbalModule::sendAsync(const uint8_t *cmd, const uint8_t *data, uint32_t len, UserCallBack userCB,
                             UserData userData) {
    Linker *link = getLinker();
    // A null link skips the allocation, so a null h covers both failures and the branch below
    // tells them apart by link. Either way the callback runs before this method returns.
    auto *h = link != nullptr ? new (std::nothrow) callbackWarpperHandler{userCB, userData} : nullptr;
    if (h == nullptr) {
        if (userCB != nullptr) {
            userCB(link == nullptr ? EC::SysCommonErr::UndefinedError : EC::SysCommonErr::AllocMemoryFailed, userData);
        }
        return;
    }
    T_CmdInfo info = gimbalRequest(link, cmd, len, getIndex());
    link->sendAsync(&info, data, callbackWrapperFunc, h, kAsyncTryMs, kRetries);
}

ErrorCode::ErrorCodeType GimbalModule::sendSync(const uint8_t *cmd, const uint8_t *data, uint32_t len, int timeout) {
    Linker *link = getLinker();
    if (link == nullptr) return EC::SysCommonErr::UndefinedError;
    T_CmdInfo info = gimbalRequest(link, cmd, len, getIndex());
    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize] = {};
    // The product is taken in 64 bits and capped: 1 gives 250 ms, 17179870 and above would pass 32
    // bits and give the maximum, and zero or a negative value gives 0.
    uint32_t perTry = timeout <= 0 ? 0
                                   : static_cast<uint32_t>(std::min<int64_t>(static_cast<int64_t>(timeout) * 250,
                                                                             std::numeric_limits<uint32_t>::max()));
    E_UlkaStat ret = link->sendSync(&info, data, &ackInfo, ackData, perTry, kRetries);
    EC::ErrorCodeType code = EC::getLinkerErrorCode(ret);
    if (code != EC::SysCommonErr::Success) return code;
    // ackData starts zeroed, so without this check an empty acknowledgement would be read as
    // result byte 0.
    if (ackInfo.dataLen == 0) return EC::SysCommonErr::UnpackDataMismatch;
    return EC::getErrorCode(EC::GimbalModule, EC::GimbalCommon, ackData[0]);
}

void GimbalModule::resetAsync(UserCallBack userCB, UserData userData) {
    if (!getEnable()) {
        if (userCB != nullptr) userCB(EC::SysCommonErr::ReqNotSupported, userData);
        return;
    }
    // Sends the bytes 254 and 3: the work mode stays as it is while pitch and yaw are recentred.
    uint8_t data[2] = {WORK_MODE_DONT_CHANGE, PITCH_AND_YAW};
    sendAsync(V1ProtocolCMD::Gimbal::resetAngle, data, 2, userCB, userData);
}

ErrorCode::ErrorCodeType GimbalModule::resetSync(int timeout) {
    if (!getEnable()) return EC::SysCommonErr::ReqNotSupported;
    uint8_t data[2] = {WORK_MODE_DONT_CHANGE, PITCH_AND_YAW};
    return sendSync(V1ProtocolCMD::Gimbal::resetAngle, data, 2, timeout);
}

void GimbalModule::rotateAsync(Rotation rotation, UserCallBack userCB, UserData userData) {
    // Being disabled takes precedence over bad input: a NaN angle on a disabled module answers
    // ReqNotSupported.
    if (!getEnable()) {
        if (userCB != nullptr) userCB(EC::SysCommonErr::ReqNotSupported, userData);
        return;
    }
    uint8_t data[13];
    if (!encodeRotation(rotation, data)) {
        if (userCB != nullptr) userCB(EC::SysCommonErr::InstInitParamInvalid, userData);
        return;
    }
    sendAsync(V1ProtocolCMD::Gimbal::rotateAngle, data, 13, userCB, userData);
}

ErrorCode::ErrorCodeType GimbalModule::rotateSync(Rotation rotation, int timeout) {
    if (!getEnable()) return EC::SysCommonErr::ReqNotSupported;
    uint8_t data[13];
    // An unencodable rotation ends here, before the link is touched, so InstInitParamInvalid means
    // nothing was sent.
    if (!encodeRotation(rotation, data)) return EC::SysCommonErr::InstInitParamInvalid;
    return sendSync(V1ProtocolCMD::Gimbal::rotateAngle, data, 13, timeout);
}

}  // namespace ULKA
}  // namespace KRO
