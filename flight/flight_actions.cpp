/*
 * Sends flight tasks, the emergency brake, the kill switch and joystick set-points to the flight
 * controller and turns replies into 64-bit result codes. FlightActions and FlightJoystick each own
 * a FlightLink, which passes requests on to the vehicle's LegacyLinker. A blocking task checks its
 * timeout, waits in sendSync and has the reply slot read by decodeBlocking. An asynchronous task
 * parks the user's callback in a table shared by all FlightActions objects, and the slot travels
 * as the link's user data until a decoder reads it back. The joystick setters only change a stored
 * record; joystickAction encodes and sends it.
 */
#include "flight/flight_actions.h"

#include <cstring>
#include <new>

#include "flight/internal/blocking_form.h"
#include "link/log.h"
#include "vehicle/command_set.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/vehicle.h"
#include "vehicle/internal/wire_bytes.h"

namespace KRO {
namespace ULKA {

namespace {

using CMD = OpenProtocolCMD::CMDSet::Control;

constexpr int kSyncTryMs = 500;
constexpr int kSyncRetries = 2;

// The code of a blocking reply: its first data byte, or nothing when no data came (a time-out
// or link failure included).
bool replyCode(const void *slot, uint32_t &code) {
    if (slot == nullptr) return false;
    ACK::ErrorCode ack{};
    std::memcpy(&ack, slot, sizeof ack);
    // A length equal to the base means that no data came. Without this check a leftover zero in
    // ack.data would pass for the success code.
    if (ack.info.len <= ACK::ENTRY_LENGTH_BASE || ack.info.buf == nullptr) return false;
    code = ack.data & 0xFF;
    return true;
}

// A reply without a data byte, whatever the cause, becomes UnpackDataMismatch; otherwise the byte
// is tagged with the flight-controller module and the caller's function.
ErrorCode::ErrorCodeType decodeBlocking(const void *slot, ErrorCode::FunctionIDType function) {
    uint32_t code = 0;
    if (!replyCode(slot, code)) return ErrorCode::SysCommonErr::UnpackDataMismatch;
    return ErrorCode::getErrorCode(ErrorCode::FCModule, function, code);
}

// Goes through the float's bit pattern so that write32 can fix the byte order: 1.0f is 0x3F800000
// and leaves as 00 00 80 3F.
void putF32(uint8_t *out, float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    le::write32(out, bits);
}

}  // namespace

// ---- FlightLink ----

FlightLink::FlightLink(Vehicle *vehicle) : vehicle(vehicle) {}

// The callback comes as void * so that decoders taking a slot pointer and plain VehicleCallBacks
// share one entry. Without a linker nothing is sent and no callback runs from here.
void FlightLink::sendAsync(const uint8_t *cmd, void *pdata, size_t len, void *callBack, UserData userData,
                           int timeout, int retryTime) {
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return;
    vehicle->legacyLinker->sendAsync(cmd, pdata, len, timeout, retryTime, reinterpret_cast<VehicleCallBack>(callBack),
                                     userData);
}

void *FlightLink::sendSync(const uint8_t *cmd, void *pdata, size_t len, int timeout) {
    int tryMs = 0;
    // Null stands for a missing linker, a refused timeout and a failed exchange alike, so callers
    // ask timeoutAccepted first to report a bad timeout on its own. A timeout of 2 gives tries of
    // 1000 ms.
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr || !blockingTryMs(timeout, kSyncTryMs, tryMs)) {
        return nullptr;
    }
    return vehicle->legacyLinker->sendSync(cmd, pdata, len, tryMs, kSyncRetries);
}

bool FlightLink::timeoutAccepted(int timeout) {
    int tryMs = 0;
    return blockingTryMs(timeout, kSyncTryMs, tryMs);
}

void FlightLink::sendDirectly(const uint8_t *cmd, void *pdata, size_t len) {
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return;
    vehicle->legacyLinker->send(cmd, pdata, len);
}

// ---- FlightActions ----

UCBSlotTable &FlightActions::slotTable() {
    static UCBSlotTable table;
    return table;
}

FlightActions::FlightActions(Vehicle *vehicle) : flightLink(new (std::nothrow) FlightLink(vehicle)) {}

FlightActions::~FlightActions() {
    // Replies still on their way find their slots empty.
    slotTable().releaseOwner(this);
    delete flightLink;
}

void FlightActions::commonAckDecoder(Vehicle *vehicle, RecvContainer recvFrame, UCBRetCodeHandler *ucb) {
    (void)vehicle;
    UserCallBack callback = nullptr;
    UserData userData = nullptr;
    if (ucb == nullptr || !slotTable().read(ucb, callback, userData)) return;
    ErrorCode::ErrorCodeType ret;
    // Kept signed, like the size it is compared with: a length below the base gives a negative
    // count, which is then too short instead of wrapping to a huge value.
    const int dataLen = recvFrame.recvInfo.len - ACK::ENTRY_LENGTH_BASE;
    if (dataLen < static_cast<int>(sizeof(CommonAck))) {
        ULKA_ERROR("ACK is exception, data len %d (expect >= %d)\n", dataLen, static_cast<int>(sizeof(CommonAck)));
        ret = ErrorCode::SysCommonErr::UnpackDataMismatch;
    } else {
        ret = ErrorCode::getErrorCode(ErrorCode::FCModule, ErrorCode::FCControlTask, recvFrame.recvData.raw_ack_array[0]);
    }
    callback(ret, userData);
}

ErrorCode::ErrorCodeType FlightActions::actionSync(uint8_t req, int timeout) {
    if (!FlightLink::timeoutAccepted(timeout)) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    if (flightLink == nullptr) return ErrorCode::SysCommonErr::AllocMemoryFailed;
    return decodeBlocking(flightLink->sendSync(CMD::task, &req, sizeof req, timeout), ErrorCode::FCControlTask);
}

// Without a link the user's callback runs inside this call, on the caller's thread; otherwise the
// result comes through ackDecoderCB.
void FlightActions::actionAsync(FlightCommand req, AckDecoderCallBack ackDecoderCB, UserCallBack userCB,
                                UserData userData, int timeout, int retryTime) {
    if (flightLink == nullptr) {
        if (userCB != nullptr) userCB(ErrorCode::SysCommonErr::AllocMemoryFailed, userData);
        return;
    }
    uint8_t data = req;
    // The slot goes out as the link's user data, so ackDecoderCB receives it as its third
    // argument.
    UCBRetCodeHandler *slot = allocUCBHandler(userCB, userData);
    flightLink->sendAsync(CMD::task, &data, sizeof data, reinterpret_cast<void *>(ackDecoderCB), slot, timeout,
                          retryTime);
}

ErrorCode::ErrorCodeType FlightActions::EmergencyBrakeActionSync(uint8_t req, int timeout) {
    if (!FlightLink::timeoutAccepted(timeout)) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    if (flightLink == nullptr) return ErrorCode::SysCommonErr::AllocMemoryFailed;
    return decodeBlocking(flightLink->sendSync(CMD::emergencyBrake, &req, sizeof req, timeout),
                          ErrorCode::FCEmergencyBrake);
}

ErrorCode::ErrorCodeType FlightActions::killSwitch(KillSwitch cmd, int wait_timeout, char *debugMsg) {
    if (!FlightLink::timeoutAccepted(wait_timeout)) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    if (flightLink == nullptr) return ErrorCode::SysCommonErr::AllocMemoryFailed;
    // Zeroing pads a short text and clears the six reserved bits: "stop" fills bytes 2 to 5 and
    // leaves 6 to 11 at zero, while a ten-character text fills them all with no terminator.
    uint8_t record[sizeof(KillSwitchData)] = {};
    record[0] = 1;
    record[1] = 1;
    // Never more of the caller's text than it holds.
    if (debugMsg != nullptr) std::memcpy(record + 2, debugMsg, strnlen(debugMsg, 10));
    record[12] = static_cast<uint8_t>(cmd & 0x03);
    return decodeBlocking(flightLink->sendSync(CMD::killSwitch, record, sizeof record, wait_timeout),
                          ErrorCode::FCEmergencyBrake);
}

// ---- FlightJoystick ----

FlightJoystick::FlightJoystick(Vehicle *vehicle) : ctrlData{}, flightLink(new (std::nothrow) FlightLink(vehicle)) {
    // Once packed by modeByte these choices give 2 << 6, 1 << 4 and 1, together 0x91.
    setHorizontalLogic(HORIZONTAL_POSITION);
    setVerticalLogic(VERTICAL_POSITION);
    setYawLogic(YAW_ANGLE);
    setHorizontalCoordinate(HORIZONTAL_GROUND);
    setStableMode(STABLE_ENABLE);
}

FlightJoystick::~FlightJoystick() { delete flightLink; }

void FlightJoystick::setHorizontalLogic(HorizontalLogic horizontalLogic) {
    ctrlData.controlMode.horizMode = static_cast<uint8_t>(horizontalLogic & 0x03);
}

void FlightJoystick::setVerticalLogic(VerticalLogic verticalLogic) {
    ctrlData.controlMode.vertiMode = static_cast<uint8_t>(verticalLogic & 0x03);
}

void FlightJoystick::setYawLogic(YawLogic yawLogic) { ctrlData.controlMode.yawMode = static_cast<uint8_t>(yawLogic & 0x01); }

void FlightJoystick::setHorizontalCoordinate(HorizontalCoordinate horizontalCoordinate) {
    ctrlData.controlMode.horizFrame = static_cast<uint8_t>(horizontalCoordinate & 0x03);
}

void FlightJoystick::setStableMode(StableMode stableMode) {
    ctrlData.controlMode.stableMode = static_cast<uint8_t>(stableMode & 0x01);
}

void FlightJoystick::setControlCommand(const ControlCommand &controlCommand) {
    std::memcpy(&ctrlData.controlCommand, &controlCommand, sizeof(ControlCommand));
}

void FlightJoystick::getControlCommand(ControlCommand &controlCommand) {
    std::memcpy(&controlCommand, &ctrlData.controlCommand, sizeof(ControlCommand));
}

void FlightJoystick::getControlMode(ControlMode &controlMode) {
    std::memcpy(&controlMode, &ctrlData.controlMode, sizeof(ControlMode));
}

// Packs with shifts, so the wire layout does not depend on how a compiler orders bit-fields.
// Horizontal velocity, body frame, yaw rate, vertical velocity and stable mode give 0x40 | 0x02 |
// 0x08 | 0x00 | 0x01 = 0x4B.
uint8_t FlightJoystick::modeByte(const ControlMode &mode) {
    return static_cast<uint8_t>((mode.stableMode & 0x01) | ((mode.horizFrame & 0x03) << 1) | ((mode.yawMode & 0x01) << 3) |
                                ((mode.vertiMode & 0x03) << 4) | ((mode.horizMode & 0x03) << 6));
}

void FlightJoystick::encode(const CtrlData &data, uint8_t (&out)[ctrlDataSize]) {
    out[0] = modeByte(data.controlMode);
    ControlCommand c;
    std::memcpy(&c, &data.controlCommand, sizeof c);
    // Four bytes a float after the mode byte: the last one starts at 13 and ends the record at 17.
    putF32(out + 1, c.x);
    putF32(out + 5, c.y);
    putF32(out + 9, c.z);
    putF32(out + 13, c.yaw);
}

void FlightJoystick::joystickAction() {
    if (flightLink == nullptr) {
        ULKA_ERROR(" flight Link is NULL");
        return;
    }
    uint8_t out[ctrlDataSize];
    encode(ctrlData, out);
    flightLink->sendDirectly(CMD::control, out, sizeof out);
}

}  // namespace ULKA
}  // namespace KRO
