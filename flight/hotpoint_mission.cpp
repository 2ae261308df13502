/*
 * Holds one hotpoint settings record and turns mission operations into commands on the vehicle's
 * legacy link. The plain setters change the local record only, and start sends it whole, provided
 * centreSet shows that a centre was supplied. Callback forms go through sendOrDefault, which picks
 * a logging handler when the caller gives none. Blocking forms turn the caller's timeout into a
 * wait per try and reduce the reply slot to a code; start and the settings download do this
 * themselves because they need extra checks. The update methods send without waiting for a reply,
 * for changes during flight.
 */
#include "flight/hotpoint_mission.h"

#include <cstring>

#include "flight/internal/blocking_form.h"
#include "flight/mission_manager.h"
#include "link/log.h"
#include "vehicle/command_set.h"
#include "vehicle/error_code.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/vehicle.h"
#include "vehicle/internal/wire_bytes.h"

namespace KRO {
namespace ULKA {

namespace {

using CMD = OpenProtocolCMD::CMDSet::Mission;

// Serves two purposes: the fixed wait per try of the callback forms, and the unit of the blocking
// forms' timeout, where 4 means 2000 ms a try. Changing it alters both.
constexpr int kTryMs = 500;
constexpr int kRetries = 2;
constexpr int kSettingsReplyMax = 53;
// One code byte followed by a four-byte float radius.
constexpr int kStartReplyMax = 5;

// The received length includes a fixed overhead, which is taken off here. The cast to int comes
// first so that a frame shorter than the overhead gives a negative number instead of a huge
// unsigned one; it then fails the callers' "at least 1" tests.
int payloadLength(const RecvContainer &frame) { return static_cast<int>(frame.recvInfo.len) - ACK::ENTRY_LENGTH_BASE; }

// Builds locally the answer the aircraft would give for a bad centre. The command set and id are
// filled in so that the code is interpreted as a reply to hotpointStart.
ACK::ErrorCode refusedStart() {
    ACK::ErrorCode ack{};
    ack.info.cmd_set = CMD::hotpointStart[0];
    ack.info.cmd_id = CMD::hotpointStart[1];
    ack.data = ErrorCode::MissionACK::HotPoint::INVALID_LATITUDE_OR_LONGITUTE;
    return ack;
}

}  // namespace

// The record starts zeroed and then gets the defaults. They include no centre, so centreSet stays
// false and start is refused.
HotpointMission::HotpointMission(Vehicle *vehicle)
    : MissionBase(vehicle), hotPointCallback{nullptr, nullptr}, hotPointData{}, centreSet(false) {
    initData();
}

HotpointMission::~HotpointMission() {}

// Leaves the centre and centreSet alone, so calling it on a prepared mission restores radius, yaw
// and start point but keeps the point to circle.
void HotpointMission::initData() {
    hotPointData.version = 0;
    hotPointData.radius = 10.0;
    hotPointData.yawRate = 15.0f;
    hotPointData.clockwise = 1;
    hotPointData.startPoint = VIEW_NEARBY;
    hotPointData.yawMode = YAW_INSIDE;
}

HotPointSettings HotpointMission::getData() const { return hotPointData; }

// Replaces the whole record, except that version is forced back to 0 whatever the caller had in
// it. The coordinates are taken as given and count as a centre. A null pointer changes nothing.
void HotpointMission::setData(HotPointSettings *data) {
    if (data == nullptr) return;
    std::memcpy(&hotPointData, data, sizeof hotPointData);
    hotPointData.version = 0;
    centreSet = true;
}

// With a null callback the fallback is used and userData is dropped, because the default handlers
// ignore it. Without a vehicle or link it returns silently and no callback runs.
void HotpointMission::sendOrDefault(const uint8_t *cmd, void *data, size_t len, VehicleCallBack callback,
                                    VehicleCallBack fallback, UserData userData) {
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return;
    if (callback != nullptr) {
        vehicle->legacyLinker->sendAsync(cmd, data, len, kTryMs, kRetries, callback, userData);
    } else {
        vehicle->legacyLinker->sendAsync(cmd, data, len, kTryMs, kRetries, fallback, nullptr);
    }
}

ACK::ErrorCode HotpointMission::sendBlocking(const uint8_t *cmd, void *data, size_t len, int timeout) {
    ACK::ErrorCode ack{};
    int tryMs = 0;
    // The null tests must come first, as the send below dereferences both pointers. A negative
    // timeout ends here too, so SYSTEM_ERROR means that nothing was sent.
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr || !blockingTryMs(timeout, kTryMs, tryMs)) {
        ack.data = ErrorCode::CommonACK::SYSTEM_ERROR;
        return ack;
    }
    // The final 1 demands at least the code byte, so an empty answer reads as no response instead
    // of a zero that would look like success.
    return blockingAck(vehicle->legacyLinker->sendSync(cmd, data, len, tryMs, kRetries), cmd, 1);
}

void HotpointMission::start(VehicleCallBack callback, UserData userData) {
    // A mission around a point nobody set would circle wherever the record's zeros point.
    if (!centreSet) {
        ULKA_ERROR("Hotpoint centre is not set\n");
        return;
    }
    sendOrDefault(CMD::hotpointStart, &hotPointData, sizeof hotPointData, callback, MissionManager::missionCallback,
                  userData);
}

ACK::ErrorCode HotpointMission::start(int timeout) {
    // Tested before the link, so a mission with neither centre nor vehicle reports the missing
    // centre, not SYSTEM_ERROR.
    if (!centreSet) {
        ULKA_ERROR("Hotpoint centre is not set\n");
        return refusedStart();
    }
    // The start reply has a slot of its own; its ack is the result.
    int tryMs = 0;
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr || !blockingTryMs(timeout, kTryMs, tryMs)) {
        ACK::ErrorCode ack{};
        ack.data = ErrorCode::CommonACK::SYSTEM_ERROR;
        return ack;
    }
    const void *slot =
        vehicle->legacyLinker->sendSync(CMD::hotpointStart, &hotPointData, sizeof hotPointData, tryMs, kRetries);
    // The code is the result; the radius that may follow it is not read here.
    return blockingAck(slot, CMD::hotpointStart, 1);
}

void HotpointMission::stop(VehicleCallBack callback, UserData userData) {
    uint8_t data = 0;
    sendOrDefault(CMD::hotpointStop, &data, 1, callback, MissionManager::missionCallback, userData);
}

ACK::ErrorCode HotpointMission::stop(int timeout) {
    uint8_t data = 0;
    return sendBlocking(CMD::hotpointStop, &data, 1, timeout);
}

// Pause and resume are one command told apart by its data byte: 0 pauses, 1 resumes.
void HotpointMission::pause(VehicleCallBack callback, UserData userData) {
    uint8_t data = 0;
    sendOrDefault(CMD::hotpointSetPause, &data, 1, callback, MissionManager::missionCallback, userData);
}

ACK::ErrorCode HotpointMission::pause(int timeout) {
    uint8_t data = 0;
    return sendBlocking(CMD::hotpointSetPause, &data, 1, timeout);
}

void HotpointMission::resume(VehicleCallBack callback, UserData userData) {
    uint8_t data = 1;
    sendOrDefault(CMD::hotpointSetPause, &data, 1, callback, MissionManager::missionCallback, userData);
}

ACK::ErrorCode HotpointMission::resume(int timeout) {
    uint8_t data = 1;
    return sendBlocking(CMD::hotpointSetPause, &data, 1, timeout);
}

void HotpointMission::resetYaw(VehicleCallBack callback, UserData userData) {
    uint8_t data = 0;
    sendOrDefault(CMD::hotpointSetYaw, &data, 1, callback, MissionManager::missionCallback, userData);
}

ACK::ErrorCode HotpointMission::resetYaw(int timeout) {
    uint8_t data = 0;
    return sendBlocking(CMD::hotpointSetYaw, &data, 1, timeout);
}

// Fetches what the aircraft holds; hotPointData is not updated from it. The default handler only
// checks the code, so a caller who wants the settings must pass a callback. This command has its
// own default because its reply may run to 53 bytes, while missionCallback accepts 17.
void HotpointMission::getHotpointSettings(VehicleCallBack callback, UserData userData) {
    uint8_t data = 0;
    sendOrDefault(CMD::hotpointDownload, &data, 1, callback, getHotpointSettingsCallback, userData);
}

ACK::HotPointRead HotpointMission::getHotpointSettings(int timeout) {
    ACK::HotPointRead reply{};
    int tryMs = 0;
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr || !blockingTryMs(timeout, kTryMs, tryMs)) {
        reply.ack.data = ErrorCode::CommonACK::SYSTEM_ERROR;
        return reply;
    }
    uint8_t data = 0;
    const void *slot = vehicle->legacyLinker->sendSync(CMD::hotpointDownload, &data, 1, tryMs, kRetries);
    // A failure lands in the common slot, which holds no settings; a short answer fills none.
    // The code and the settings; the byte the aircraft may add after them is not read.
    constexpr size_t kRecord = 1 + sizeof(HotPointSettings);
    // Copied only when code and settings are all there; otherwise the settings stay zero. The next
    // line must follow the copy, which also overwrites reply.ack, so that the final code comes
    // from blockingAck in both cases.
    if (blockingAnswerCovers(slot, CMD::hotpointDownload, kRecord)) std::memcpy(&reply, slot, sizeof reply);
    reply.ack = blockingAck(slot, CMD::hotpointDownload, kRecord);
    return reply;
}

// Stores the rate and direction even without a link, so a later start carries them too.
void HotpointMission::updateYawRate(YawRate &Data) {
    hotPointData.yawRate = Data.yawRate;
    hotPointData.clockwise = Data.clockwise != 0 ? 1 : 0;
    uint8_t record[sizeof(YawRate)];
    record[0] = Data.clockwise;
    uint32_t bits;
    // The rate is copied out of the packed struct and its bits moved with memcpy, which avoids
    // misaligned and type-punned access. The bytes are then written low first: 15.0f is 0x41700000
    // and goes out as 00 00 70 41 after the direction byte.
    const float rate = Data.yawRate;
    std::memcpy(&bits, &rate, sizeof bits);
    le::write32(record + 1, bits);
    if (vehicle != nullptr && vehicle->legacyLinker != nullptr) {
        vehicle->legacyLinker->send(CMD::hotpointYawRate, record, sizeof record);
    }
}

void HotpointMission::updateYawRate(float32_t yawRate, bool isClockwise) {
    YawRate record{static_cast<uint8_t>(isClockwise ? 1 : 0), yawRate};
    updateYawRate(record);
}

// Sends the new radius but leaves hotPointData.radius as it was; setRadius is the call that
// changes what the next start sends.
void HotpointMission::updateRadius(float32_t meter) {
    if (vehicle != nullptr && vehicle->legacyLinker != nullptr) {
        vehicle->legacyLinker->send(CMD::hotpointRadius, &meter, sizeof meter);
    }
}

// Both coordinates have the same type, so the compiler will not notice swapped arguments. Setting
// the centre is what unlocks start.
void HotpointMission::setHotPoint(float64_t longitude, float64_t latitude, float64_t altitude) {
    hotPointData.longitude = longitude;
    hotPointData.latitude = latitude;
    hotPointData.height = altitude;
    centreSet = true;
}

void HotpointMission::setHotPoint(Telemetry::GlobalPosition gps) {
    hotPointData.latitude = gps.latitude;
    hotPointData.longitude = gps.longitude;
    hotPointData.height = static_cast<double>(gps.altitude);
    centreSet = true;
}

void HotpointMission::setRadius(float64_t meter) { hotPointData.radius = meter; }

void HotpointMission::setYawRate(float32_t degree) { hotPointData.yawRate = degree; }

void HotpointMission::setClockwise(bool isClockwise) { hotPointData.clockwise = isClockwise ? 1 : 0; }

// Despite the name, this sets startPoint, the place on the circle where the mission begins. The
// enum's number goes into the record unchanged, so the View values must not be renumbered.
void HotpointMission::setCameraView(View view) { hotPointData.startPoint = static_cast<uint8_t>(view); }

void HotpointMission::setYawMode(YawMode mode) { hotPointData.yawMode = static_cast<uint8_t>(mode); }

void HotpointMission::setHotpointCallback(VehicleCallBack callback, UserData userData) {
    hotPointCallback.callback = callback;
    hotPointCallback.userData = userData;
}

void HotpointMission::getHotpointSettingsCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData) {
    (void)vehiclePtr;
    (void)userData;
    const int dataLen = payloadLength(recvFrame);
    if (dataLen > kSettingsReplyMax) {
        ULKA_ERROR("ACK is exception, sequence %d\n", recvFrame.recvInfo.seqNumber);
        return;
    }
    ACK::ErrorCode ack{};
    ack.info = recvFrame.recvInfo;
    // An empty reply becomes NO_RESPONSE_ERROR, since the zero in an unfilled buffer would pass
    // for success.
    ack.data = dataLen >= 1 ? recvFrame.recvData.hpReadACK.ack : ErrorCode::CommonACK::NO_RESPONSE_ERROR;
    if (ACK::getError(ack)) {
        ACK::getErrorCodeMessage(ack, "getHotpointSettingsCallback");
        ULKA_ERROR("Decod ACK error 0x%X\n", static_cast<unsigned>(ack.data));
    }
}

void HotpointMission::startCallback(RecvContainer recvFrame, UserData userData) {
    (void)userData;
    const int dataLen = payloadLength(recvFrame);
    if (dataLen > kStartReplyMax) {
        ULKA_ERROR("ACK is exception, sequence %d\n", recvFrame.recvInfo.seqNumber);
        return;
    }
    // The radius is read only when all five bytes arrived; with just a code byte the log shows
    // 0.0, which then means "not reported".
    const float radius = dataLen >= kStartReplyMax ? le::readF32(recvFrame.recvData.raw_ack_array + 1) : 0.0f;
    ULKA_STATUS("Start ack has max radius: %f, ACK 0x%X\n", static_cast<double>(radius),
                static_cast<unsigned>(recvFrame.recvData.raw_ack_array[0]));
}

}  // namespace ULKA
}  // namespace KRO
