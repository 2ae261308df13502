/*
 * Turns flight requests into small byte records and sends them through the vehicle's legacyLinker.
 * Tasks, arming, authority and the kill switch exist in a blocking form, which returns the answer
 * as an ErrorCode, and a callback form, which falls back on a default handler in most cases when
 * given no callback. Set-points are sent without waiting for an answer. Named tasks such as
 * takeoff pick a command number by aircraft and pass through action(), which adds a sequence byte
 * for legacy aircraft. An authority request answered with "in progress" is sent again, up to a
 * fixed number of times.
 */
#include "flight/control.h"

#include <cstring>
#include <mutex>

#include "flight/internal/blocking_form.h"
#include "link/log.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/command_set.h"
#include "vehicle/vehicle.h"
#include "vehicle/version.h"

namespace KRO {
namespace ULKA {

namespace {

using CMD = OpenProtocolCMD::CMDSet::Control;

// These two codes are not final answers: they make the blocking exchange and the default authority
// handler ask again.
constexpr uint32_t kObtainInProgress = ErrorCode::ControlACK::SetControl::OBTAIN_CONTROL_IN_PROGRESS;
constexpr uint32_t kReleaseInProgress = ErrorCode::ControlACK::SetControl::RELEASE_CONTROL_IN_PROGRESS;

// Least significant byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34
// 12.
void putU32(uint8_t *out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

// Copying the bits through memcpy avoids an aliasing violation and keeps the value exact: 1.0f has
// the bits 0x3F800000 and goes out as 00 00 80 3F.
void putF32(uint8_t *out, float f) {
    static_assert(sizeof(float) == 4, "set-points are 32-bit floats");
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof(bits));
    putU32(out, bits);
}

// The default authority handler reaches its Control through vehicle->control on the receive
// task; the Control takes itself out of there under this lock before it goes.
std::mutex g_authorityHandlerLock;

uint16_t getU16(const uint8_t *in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

// A default handler takes replies of at most two data bytes; anything longer is not an answer
// to these commands.
bool replyTooLong(const RecvContainer &recvFrame) { return static_cast<uint16_t>(recvFrame.recvInfo.len - 16) > 2; }

// Every reply read here is the code byte, so only an empty answer falls short of it.
ACK::ErrorCode copyReply(const void *slot, const uint8_t *cmd) { return blockingAck(slot, cmd, 1); }

// The result for a wait that blockingTryMs rejects, such as a negative timeout. Nothing has been
// sent by then, so the command fields in info stay zero.
ACK::ErrorCode refusedWait() {
    ACK::ErrorCode ack{};
    ack.data = ErrorCode::CommonACK::SYSTEM_ERROR;
    return ack;
}

}  // namespace

Control::CtrlData::CtrlData(uint8_t flag, float x, float y, float z, float yaw)
    : flag(flag), x(x), y(y), z(z), yaw(yaw) {}

Control::AdvancedCtrlData::AdvancedCtrlData(uint8_t flag, float x, float y, float z, float yaw,
                                            float xFeedforward, float yFeedforward)
    : flag(flag), advFlag(1), x(x), y(y), z(z), yaw(yaw), xFeedforward(xFeedforward),
      yFeedforward(yFeedforward) {}

Control::Control(Vehicle *vehicle) : wait_timeout(10), vehicle(vehicle), authorityRepeats(0) {
    // The sequence has no defined start on the aircraft's side; start from 0.
    legacyCMDData.sequence = 0;
    legacyCMDData.cmd = 0;
}

Control::~Control() {
    std::lock_guard<std::mutex> guard(g_authorityHandlerLock);
    // The comparison matters when the vehicle already points to another Control: that one must
    // stay reachable.
    if (vehicle != nullptr && vehicle->control == this) vehicle->control = nullptr;
}

// The record is packed without padding: the flag at byte 0, then four floats at 1, 5, 9 and 13, 17
// bytes in all. Copying the struct itself would let the compiler's alignment into the frame.
void Control::encode(const CtrlData &data, uint8_t (&out)[ctrlDataSize]) {
    out[0] = data.flag;
    putF32(out + 1, data.x);
    putF32(out + 5, data.y);
    putF32(out + 9, data.z);
    putF32(out + 13, data.yaw);
}

// The second flag byte shifts the floats by one compared with the plain record: they start at 2,
// 6, 10, 14, 18 and 22, which makes 26 bytes.
void Control::encode(const AdvancedCtrlData &data, uint8_t (&out)[advancedCtrlDataSize]) {
    out[0] = data.flag;
    out[1] = data.advFlag;
    putF32(out + 2, data.x);
    putF32(out + 6, data.y);
    putF32(out + 10, data.z);
    putF32(out + 14, data.yaw);
    putF32(out + 18, data.xFeedforward);
    putF32(out + 22, data.yFeedforward);
}

void Control::encode(const KillSwitchData &data, uint8_t (&out)[killSwitchDataSize]) {
    out[0] = data.high_version;
    out[1] = data.low_version;
    std::memcpy(out + 2, data.debug_description, sizeof(data.debug_description));
    // The command takes the low two bits and reserved the upper six, so cmd 2 with reserved 1
    // gives 0x06. The masks keep either value from spilling into the other.
    out[12] = static_cast<uint8_t>((data.cmd & 0x03) | ((data.reserved & 0x3F) << 2));
}

// ---- control authority ----

ACK::ErrorCode Control::authorityExchange(uint8_t data, uint32_t inProgressCode, int timeout) {
    ACK::ErrorCode ack{};
    int tryMs = 0;
    // The timeout counts units of 500 ms for one try: 3 means 1500 ms. It is checked before the
    // first request goes out.
    if (!blockingTryMs(timeout, 500, tryMs)) return refusedWait();
    // One first request plus maxInProgressRepeats further ones. Any other code, success or
    // failure, ends the loop; if the aircraft is still busy at the last one, the caller gets the
    // in-progress code back.
    for (int request = 0; request <= maxInProgressRepeats; ++request) {
        ack = copyReply(vehicle->legacyLinker->sendSync(CMD::setControl, &data, sizeof(data), tryMs, 2),
                        CMD::setControl);
        if (ack.data != inProgressCode) {
            break;
        }
    }
    return ack;
}

ACK::ErrorCode Control::obtainCtrlAuthority(int timeout) { return authorityExchange(1, kObtainInProgress, timeout); }

ACK::ErrorCode Control::releaseCtrlAuthority(int timeout) {
    return authorityExchange(0, kReleaseInProgress, timeout);
}

void Control::sendAuthorityAsync(uint8_t data, VehicleCallBack callback, UserData userData) {
    vehicle->legacyLinker->sendAsync(CMD::setControl, &data, sizeof(data), 500, 2, callback, userData);
}

void Control::obtainCtrlAuthority(VehicleCallBack callback, UserData userData) {
    // Each new request starts with the full number of repeats; without the reset, those used up by
    // an earlier one would count against it.
    authorityRepeats.store(0);
    if (callback != nullptr) {
        sendAuthorityAsync(1, callback, userData);
    } else {
        // Only this default handler repeats a request that is in progress. A caller's own callback
        // receives the in-progress code and has to decide for itself.
        sendAuthorityAsync(1, controlAuthorityCallback, nullptr);
    }
}

void Control::releaseCtrlAuthority(VehicleCallBack callback, UserData userData) {
    authorityRepeats.store(0);
    sendAuthorityAsync(0, callback, userData);
}

void Control::controlAuthorityCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData) {
    (void)userData;
    if (replyTooLong(recvFrame)) {
        ULKA_ERROR("ACK is exception, sequence %d\n", recvFrame.recvInfo.seqNumber);
        return;
    }
    ACK::ErrorCode ack{};
    ack.info = recvFrame.recvInfo;
    ack.data = getU16(recvFrame.recvData.raw_ack_array);
    ACK::getErrorCodeMessage(ack, __func__);

    // Any final code has been reported by the message call above and needs no further step.
    if (ack.data != kObtainInProgress && ack.data != kReleaseInProgress) {
        return;
    }
    // Held until the repeat has been sent, so that the destructor, which takes the same lock,
    // cannot finish while the Control is in use here.
    std::lock_guard<std::mutex> guard(g_authorityHandlerLock);
    // A null control means that it was destroyed while the reply was under way; the repeat is then
    // dropped.
    if (vehiclePtr == nullptr || vehiclePtr->control == nullptr) {
        return;
    }
    Control *control = vehiclePtr->control;
    // fetch_add returns the count before the increment, so counting from 0 exactly
    // maxInProgressRepeats replies lead to another send, and the next one ends the chain.
    if (control->authorityRepeats.fetch_add(1) >= maxInProgressRepeats) {
        return;
    }
    // The repeat sends the same byte as the request it follows, 1 to obtain or 0 to release, and
    // returns to this handler with its answer.
    control->sendAuthorityAsync(ack.data == kObtainInProgress ? 1 : 0, controlAuthorityCallback, nullptr);
}

// ---- flight tasks ----

bool Control::isLegacyTaskAircraft() const { return vehicle->isLegacyKX02() || vehicle->isKX04(); }

ACK::ErrorCode Control::action(const int cmd, int timeout) {
    (void)timeout;
    if (isLegacyTaskAircraft()) {
        legacyCMDData.cmd = static_cast<uint8_t>(cmd);
        // The sequence advances with every legacy task, blocking or not, and wraps from 255 to 0.
        // It precedes the command in the record.
        legacyCMDData.sequence = static_cast<uint8_t>(legacyCMDData.sequence + 1);
        uint8_t data[2] = {legacyCMDData.sequence, legacyCMDData.cmd};
        // A vehicle that reports both kinds counts as legacy KX02 and keeps the 500 and 2 of the
        // other aircraft.
        const bool kx04 = !vehicle->isLegacyKX02() && vehicle->isKX04();
        return copyReply(vehicle->legacyLinker->sendSync(CMD::task, data, sizeof(data), kx04 ? 100 : 500,
                                                         kx04 ? 3 : 2),
                         CMD::task);
    }
    // Other aircraft take the command byte alone, without a sequence.
    uint8_t data = static_cast<uint8_t>(cmd);
    return copyReply(vehicle->legacyLinker->sendSync(CMD::task, &data, sizeof(data), 500, 2), CMD::task);
}

void Control::action(const int cmd, VehicleCallBack callback, UserData userData) {
    // The default handler ignores user data, so the caller's pointer is not passed along with it.
    if (callback == nullptr) {
        callback = actionCallback;
        userData = nullptr;
    }
    if (isLegacyTaskAircraft()) {
        legacyCMDData.cmd = static_cast<uint8_t>(cmd);
        legacyCMDData.sequence = static_cast<uint8_t>(legacyCMDData.sequence + 1);
        uint8_t data[2] = {legacyCMDData.sequence, legacyCMDData.cmd};
        vehicle->legacyLinker->sendAsync(CMD::task, data, sizeof(data), 500, 2, callback, userData);
        return;
    }
    uint8_t data = static_cast<uint8_t>(cmd);
    vehicle->legacyLinker->sendAsync(CMD::task, &data, sizeof(data), 500, 2, callback, userData);
}

ACK::ErrorCode Control::setArm(bool armSetting, int timeout) {
    uint8_t data = armSetting ? 1 : 0;
    int tryMs = 0;
    // The unit here is 100 ms, not the 500 ms of the authority and kill switch calls: a timeout of
    // 10 gives 1000 ms for one try.
    if (!blockingTryMs(timeout, 100, tryMs)) return refusedWait();
    return copyReply(vehicle->legacyLinker->sendSync(CMD::setArm, &data, sizeof(data), tryMs, 10), CMD::setArm);
}

void Control::setArm(bool armSetting, VehicleCallBack callback, UserData userData) {
    if (callback == nullptr) {
        callback = actionCallback;
        userData = nullptr;
    }
    uint8_t data = armSetting ? 1 : 0;
    vehicle->legacyLinker->sendAsync(CMD::setArm, &data, sizeof(data), 10, 10, callback, userData);
}

ACK::ErrorCode Control::takeoff(int wait_timeout) {
    // The two families number the same task differently, so the number must be chosen by the same
    // test that action() uses for the record's form. int{} gives both branches one type.
    return action(isLegacyTaskAircraft() ? int{LEGACY_TAKE_OFF} : int{TAKE_OFF}, wait_timeout);
}

void Control::takeoff(VehicleCallBack callback, UserData userData) {
    action(isLegacyTaskAircraft() ? int{LEGACY_TAKE_OFF} : int{TAKE_OFF}, callback, userData);
}

ACK::ErrorCode Control::goHome(int wait_timeout) {
    return action(isLegacyTaskAircraft() ? int{LEGACY_GO_HOME} : int{GO_HOME}, wait_timeout);
}

void Control::goHome(VehicleCallBack callback, UserData userData) {
    action(isLegacyTaskAircraft() ? int{LEGACY_GO_HOME} : int{GO_HOME}, callback, userData);
}

ACK::ErrorCode Control::land(int wait_timeout) {
    return action(isLegacyTaskAircraft() ? int{LEGACY_LANDING} : int{LANDING}, wait_timeout);
}

void Control::land(VehicleCallBack callback, UserData userData) {
    action(isLegacyTaskAircraft() ? int{LEGACY_LANDING} : int{LANDING}, callback, userData);
}

ACK::ErrorCode Control::armMotors(int wait_timeout) {
    // Legacy aircraft arm through the separate setArm command; the others treat starting the
    // motors as one more task. disArmMotors mirrors this choice and must stay in step with it.
    return isLegacyTaskAircraft() ? setArm(true, wait_timeout) : action(START_MOTOR, wait_timeout);
}

void Control::armMotors(VehicleCallBack callback, UserData userData) {
    if (isLegacyTaskAircraft()) {
        setArm(true, callback, userData);
    } else {
        action(START_MOTOR, callback, userData);
    }
}

ACK::ErrorCode Control::disArmMotors(int wait_timeout) {
    return isLegacyTaskAircraft() ? setArm(false, wait_timeout) : action(STOP_MOTOR, wait_timeout);
}

void Control::disArmMotors(VehicleCallBack callback, UserData userData) {
    if (isLegacyTaskAircraft()) {
        setArm(false, callback, userData);
    } else {
        action(STOP_MOTOR, callback, userData);
    }
}

// Works from the reply alone and touches no Control, so it needs no lock against the destructor.
// Success leaves no trace; only a code that getError rates as FAIL is logged.
void Control::actionCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData) {
    (void)vehiclePtr;
    (void)userData;
    if (replyTooLong(recvFrame)) {
        ULKA_ERROR("ACK is exception, sequence %d\n", recvFrame.recvInfo.seqNumber);
        return;
    }
    ACK::ErrorCode ack{};
    ack.info = recvFrame.recvInfo;
    ack.data = recvFrame.recvData.raw_ack_array[0];
    if (ACK::getError(ack) == ACK::FAIL) {
        ACK::getErrorCodeMessage(ack, __func__);
    }
}

// ---- set-points ----

void Control::flightCtrl(CtrlData data) {
    uint8_t bytes[ctrlDataSize];
    encode(data, bytes);
    vehicle->legacyLinker->send(CMD::control, bytes, sizeof(bytes));
}

void Control::flightCtrl(AdvancedCtrlData data) {
    // A version equal to extendedVersionBase is refused too. The set-point is then dropped with a
    // log line, and the void return tells the caller nothing.
    if (vehicle->getFwVersion() <= extendedVersionBase) {
        if (std::strcmp(vehicle->getHwVersion(), Version::KX04) == 0) {
            ULKA_ERROR("Advanced flight control not supported on KX04!\n");
        } else {
            ULKA_ERROR("This advanced Flight Control feature is only supported on newer version of firmware.\n");
        }
        return;
    }
    uint8_t bytes[advancedCtrlDataSize];
    encode(data, bytes);
    vehicle->legacyLinker->send(CMD::control, bytes, sizeof(bytes));
}

void Control::positionAndYawCtrl(float x, float y, float z, float yaw) {
    // The flag byte tells the aircraft how to read the four numbers after it, so the modes joined
    // here must match the arguments: positions in the ground frame and yaw as an angle.
    uint8_t flag = HORIZONTAL_POSITION | VERTICAL_POSITION | YAW_ANGLE | HORIZONTAL_GROUND | STABLE_ENABLE;
    flightCtrl(CtrlData(flag, x, y, z, yaw));
}

void Control::velocityAndYawRateCtrl(float Vx, float Vy, float Vz, float yawRate) {
    uint8_t flag = HORIZONTAL_VELOCITY | VERTICAL_VELOCITY | YAW_RATE | HORIZONTAL_GROUND | STABLE_DISABLE;
    flightCtrl(CtrlData(flag, Vx, Vy, Vz, yawRate));
}

void Control::attitudeAndVertPosCtrl(float roll, float pitch, float yaw, float z) {
    uint8_t flag = HORIZONTAL_ANGLE | VERTICAL_POSITION | YAW_ANGLE | HORIZONTAL_BODY | STABLE_DISABLE;
    // The parameters end in yaw, z but the record wants z, yaw. With roll 0, pitch 0, yaw 90 and z
    // 5, the record holds x 0, y 0, z 5, yaw 90.
    flightCtrl(CtrlData(flag, roll, pitch, z, yaw));
}

void Control::angularRateAndVertPosCtrl(float rollRate, float pitchRate, float yawRate, float z) {
    if (vehicle->getFwVersion() <= extendedVersionBase) {
        if (std::strcmp(vehicle->getHwVersion(), Version::KX04) == 0) {
            ULKA_ERROR("angularRateAndVertPosCtrl not supported on KX04!\n");
        } else {
            ULKA_ERROR("angularRateAndVertPosCtrl is only supported on newer firmware.\n");
        }
        return;
    }
    // As in attitudeAndVertPosCtrl, z goes ahead of the yaw value, which here is a rate.
    uint8_t flag = HORIZONTAL_ANGULAR_RATE | VERTICAL_POSITION | YAW_RATE | HORIZONTAL_BODY | STABLE_DISABLE;
    flightCtrl(CtrlData(flag, rollRate, pitchRate, z, yawRate));
}

void Control::emergencyBrake() {
    if (vehicle->getFwVersion() <= extendedVersionBase) {
        if (std::strcmp(vehicle->getHwVersion(), Version::KX04) == 0) {
            ULKA_ERROR("emergencyBrake not supported on KX04!\n");
        } else {
            ULKA_ERROR("emergencyBrake is only supported on newer firmware for your product.\n");
        }
        return;
    }
    uint8_t flag = HORIZONTAL_VELOCITY | VERTICAL_VELOCITY | YAW_RATE | HORIZONTAL_GROUND | STABLE_DISABLE;
    // Braking is a velocity set-point of zero on every axis, with zero yaw rate and zero
    // feedforward. It uses the advanced record, whose own version check the test above repeats
    // with a message of its own.
    flightCtrl(AdvancedCtrlData(flag, 0, 0, 0, 0, 0, 0));
}

// ---- kill switch ----

Control::KillSwitchGate Control::buildKillSwitch(KillSwitch cmd, const char *debugMsg,
                                                 uint8_t (&out)[killSwitchDataSize]) const {
    // Unlike the set-point checks, this one accepts the base version itself. It comes before the
    // text check, so old firmware is the reason reported even when the text is null too. The
    // output bytes are written only for Ready.
    if (vehicle->getFwVersion() < versionBase33) {
        return KillSwitchGate::OldFirmware;
    }
    if (debugMsg == nullptr) {
        return KillSwitchGate::NoText;
    }
    // Zeroed first, so that a short text is followed by zeros: "stop" fills four bytes and leaves
    // the rest 0. A text that fills the field has no terminator, and a longer one is cut.
    KillSwitchData data{};
    data.high_version = 1;
    data.low_version = 1;
    // At most the caller's text, so a short text is never read past its end.
    std::size_t n = strnlen(debugMsg, sizeof(data.debug_description));
    std::memcpy(data.debug_description, debugMsg, n);
    data.cmd = static_cast<uint8_t>(cmd & 0x03);
    data.reserved = 0;
    encode(data, out);
    return KillSwitchGate::Ready;
}

ACK::ErrorCode Control::killSwitch(KillSwitch cmd, int wait_timeout, char *debugMsg) {
    uint8_t bytes[killSwitchDataSize];
    switch (buildKillSwitch(cmd, debugMsg, bytes)) {
    case KillSwitchGate::Ready: {
        int tryMs = 0;
        // Checked after the gate, so an unsuitable firmware or a null text is reported ahead of a
        // negative timeout.
        if (!blockingTryMs(wait_timeout, 500, tryMs)) return refusedWait();
        return copyReply(vehicle->legacyLinker->sendSync(CMD::killSwitch, bytes, sizeof(bytes), tryMs, 2),
                         CMD::killSwitch);
    }
    case KillSwitchGate::OldFirmware:
        ULKA_ERROR("killSwitch() is not supported for this version of FW.\n");
        break;
    case KillSwitchGate::NoText:
        ULKA_ERROR("killSwitch() needs a debug text.\n");
        break;
    }
    // A local refusal is shaped like a failed kill switch answer, with the command's own set and
    // id, so the caller can handle it like one from the aircraft.
    ACK::ErrorCode ack{};
    ack.info.cmd_set = CMD::killSwitch[0];
    ack.info.cmd_id = CMD::killSwitch[1];
    ack.data = ACK::FAIL;
    return ack;
}

// A refusal here is only logged: the callback is not called, so a caller must not wait for it
// unconditionally.
void Control::killSwitch(KillSwitch cmd, char *debugMsg, VehicleCallBack callback, UserData userData) {
    uint8_t bytes[killSwitchDataSize];
    switch (buildKillSwitch(cmd, debugMsg, bytes)) {
    case KillSwitchGate::Ready:
        break;
    case KillSwitchGate::OldFirmware:
        ULKA_ERROR("killSwitch() is not supported for this version of FW.\n");
        return;
    case KillSwitchGate::NoText:
        ULKA_ERROR("killSwitch() needs a debug text.\n");
        return;
    }
    if (callback == nullptr) {
        callback = actionCallback;
        userData = nullptr;
    }
    vehicle->legacyLinker->sendAsync(CMD::killSwitch, bytes, sizeof(bytes), 500, 2, callback, userData);
}

}  // namespace ULKA
}  // namespace KRO
