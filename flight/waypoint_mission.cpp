/*
 * Sends each mission command through the vehicle's legacy linker in one of two ways: sendOrDefault
 * queues it and leaves the reply to a callback, while sendBlocking or a direct sendSync waits and
 * returns the answer. Settings and waypoint records live in info and index, which callers and the
 * receive task share under dataLock. The stored count, info.indexNumber, decides which positions
 * the array accepts, so the settings must be stored before any record. Default handlers that keep
 * a reply write it to the manager's current mission, which need not be the one that sent the
 * request.
 */
#include "flight/waypoint_mission.h"

#include <atomic>
#include <cstring>
#include <new>

#include "flight/internal/blocking_form.h"
#include "flight/mission_manager.h"
#include "link/log.h"
#include "vehicle/command_set.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/vehicle.h"
#include "vehicle/internal/wire_bytes.h"

namespace KRO {
namespace ULKA {

namespace {

using CMD = OpenProtocolCMD::CMDSet::Mission;

// Init, mission control and idle velocity use the short pair; downloads and waypoint uploads use
// the long one. Non-blocking forms take the try length as it is, while blocking forms multiply it
// by the caller's timeout, so a timeout of 2 gives tries of 1000 ms here.
constexpr int kShortTryMs = 500;
constexpr int kShortRetries = 2;
constexpr int kLongTryMs = 1000;
constexpr int kLongRetries = 4;
// Blocking downloads and uploads count their timeout in this smaller unit: a timeout of 4 gives
// tries of 1000 ms, as long as a non-blocking try.
constexpr int kBlockingLongTryMs = 250;

// The mission whose handler holds the waypoint push, so that only it unbinds it.
std::atomic<const WaypointMission *> g_waypointPushOwner{nullptr};

// Reply lengths the handlers accept, as the aircraft counts them (records with 4-byte pointers).
constexpr int kSettingsReplyMax = 68;
constexpr int kIndexReplyMax = 107;

// Signed on purpose: a frame shorter than the entry base gives a negative length, which fails the
// handlers' minimum checks instead of wrapping to a huge one.
int payloadLength(const RecvContainer &frame) { return static_cast<int>(frame.recvInfo.len) - ACK::ENTRY_LENGTH_BASE; }

// Finds the mission a default handler should update, or null when there is no vehicle, manager or
// mission yet. The pointer is loaded once, so a handler tests and uses the same mission even if
// another is made current meanwhile.
WaypointMission *currentMission(Vehicle *vehicle) {
    if (vehicle == nullptr || vehicle->missionManager == nullptr) return nullptr;
    return vehicle->missionManager->wpMission;
}

// The ack byte of a handler's reply; an empty reply reads as no response rather than success.
ACK::ErrorCode handlerAck(const RecvContainer &frame) {
    ACK::ErrorCode ack{};
    ack.info = frame.recvInfo;
    ack.data = payloadLength(frame) >= 1 ? frame.recvData.raw_ack_array[0] : ErrorCode::CommonACK::NO_RESPONSE_ERROR;
    return ack;
}

// Copies bytes out of the linker's untyped slot, so no alignment is assumed. A null slot yields a
// zeroed value.
template <typename T>
T copySlot(const void *slot) {
    T value{};
    if (slot != nullptr) std::memcpy(&value, slot, sizeof value);
    return value;
}

}  // namespace

// The zeroed settings hold a count of 0, so setIndex refuses every position until settings arrive.
// The array itself is made by the first record stored.
WaypointMission::WaypointMission(Vehicle *vehicle)
    : MissionBase(vehicle),
      RAD_2_DEGREE(57.2957795),
      wayPointEventCallback{nullptr, nullptr},
      wayPointCallback{nullptr, nullptr},
      info{},
      index(nullptr),
      indexCapacity(0) {}

// The push slot is shared by all missions in the process, so it is cleared only if this mission
// was the last to register. If mission A registers and then B does, destroying A leaves B's
// handler bound. While this mission holds the push, the vehicle and its linker must outlive it.
WaypointMission::~WaypointMission() {
    const WaypointMission *self = this;
    if (g_waypointPushOwner.compare_exchange_strong(self, nullptr) && vehicle != nullptr &&
        vehicle->legacyLinker != nullptr) {
        // Keeps the slot registered and drops its pushes.
        VehicleCallBack none = nullptr;
        UserData noData = nullptr;
        vehicle->legacyLinker->registerCMDCallback(OpenProtocolCMD::CMDSet::Broadcast::waypoint[0],
                                                   OpenProtocolCMD::CMDSet::Broadcast::waypoint[1], none, noData);
    }
    delete[] index;
}

// Without a vehicle or linker it returns silently and no callback will run. With a null callback
// the fallback gets null user data, so userData passed without a callback is dropped.
void WaypointMission::sendOrDefault(const uint8_t *cmd, void *data, size_t len, int tryMs, int retries,
                                    VehicleCallBack callback, VehicleCallBack fallback, UserData userData) {
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return;
    if (callback != nullptr) {
        vehicle->legacyLinker->sendAsync(cmd, data, len, tryMs, retries, callback, userData);
    } else {
        vehicle->legacyLinker->sendAsync(cmd, data, len, tryMs, retries, fallback, nullptr);
    }
}

// Reports SYSTEM_ERROR without sending anything when there is no link or blockingTryMs rejects the
// timeout. Otherwise the calling thread waits for the answer.
ACK::ErrorCode WaypointMission::sendBlocking(const uint8_t *cmd, void *data, size_t len, int timeout, int unitMs,
                                             int retries) {
    ACK::ErrorCode ack{};
    int tryMs = 0;
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr || !blockingTryMs(timeout, unitMs, tryMs)) {
        ack.data = ErrorCode::CommonACK::SYSTEM_ERROR;
        return ack;
    }
    return blockingAck(vehicle->legacyLinker->sendSync(cmd, data, len, tryMs, retries), cmd, 1);
}

// Passing null sends the settings already stored. New ones are stored before the send and stay
// stored even if the aircraft refuses them, because later uploads are checked against their count.
void WaypointMission::init(WayPointInitSettings *Info, VehicleCallBack callback, UserData userData) {
    if (Info != nullptr) setInfo(*Info);
    WayPointInitSettings settings = infoCopy();
    sendOrDefault(CMD::waypointInit, &settings, sizeof settings, kShortTryMs, kShortRetries, callback,
                  MissionManager::missionCallback, userData);
}

ACK::ErrorCode WaypointMission::init(WayPointInitSettings *Info, int timeout) {
    if (Info != nullptr) setInfo(*Info);
    // Sending a local copy means dataLock is not held during the wait, when the receive task may
    // need it.
    WayPointInitSettings settings = infoCopy();
    return sendBlocking(CMD::waypointInit, &settings, sizeof settings, timeout, kShortTryMs, kShortRetries);
}

void WaypointMission::start(VehicleCallBack callback, UserData userData) {
    // Start and stop share one command and differ only in this byte: 0 starts, 1 stops.
    uint8_t data = 0;
    sendOrDefault(CMD::waypointSetStart, &data, 1, kShortTryMs, kShortRetries, callback, MissionManager::missionCallback,
                  userData);
}

ACK::ErrorCode WaypointMission::start(int timeout) {
    uint8_t data = 0;
    return sendBlocking(CMD::waypointSetStart, &data, 1, timeout, kShortTryMs, kShortRetries);
}

void WaypointMission::stop(VehicleCallBack callback, UserData userData) {
    uint8_t data = 1;
    sendOrDefault(CMD::waypointSetStart, &data, 1, kShortTryMs, kShortRetries, callback, MissionManager::missionCallback,
                  userData);
}

ACK::ErrorCode WaypointMission::stop(int timeout) {
    uint8_t data = 1;
    return sendBlocking(CMD::waypointSetStart, &data, 1, timeout, kShortTryMs, kShortRetries);
}

void WaypointMission::pause(VehicleCallBack callback, UserData userData) {
    // Pause and resume also share a command: 0 pauses, 1 resumes.
    uint8_t data = 0;
    sendOrDefault(CMD::waypointSetPause, &data, 1, kShortTryMs, kShortRetries, callback, MissionManager::missionCallback,
                  userData);
}

ACK::ErrorCode WaypointMission::pause(int timeout) {
    uint8_t data = 0;
    return sendBlocking(CMD::waypointSetPause, &data, 1, timeout, kShortTryMs, kShortRetries);
}

void WaypointMission::resume(VehicleCallBack callback, UserData userData) {
    uint8_t data = 1;
    sendOrDefault(CMD::waypointSetPause, &data, 1, kShortTryMs, kShortRetries, callback, MissionManager::missionCallback,
                  userData);
}

ACK::ErrorCode WaypointMission::resume(int timeout) {
    uint8_t data = 1;
    return sendBlocking(CMD::waypointSetPause, &data, 1, timeout, kShortTryMs, kShortRetries);
}

// Returns the aircraft's settings without storing them; a caller that wants them kept passes them
// to setInfo. The non-blocking form with the default handler does store them.
ACK::WayPointInit WaypointMission::getWaypointSettings(int timer) {
    ACK::WayPointInit reply{};
    int tryMs = 0;
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr || !blockingTryMs(timer, kBlockingLongTryMs, tryMs)) {
        reply.ack.data = ErrorCode::CommonACK::SYSTEM_ERROR;
        return reply;
    }
    uint8_t data = 0;
    const void *slot = vehicle->legacyLinker->sendSync(CMD::waypointDownload, &data, 1, tryMs, kLongRetries);
    // Only a whole settings reply fills the record; a failure lands in the common slot.
    constexpr size_t kRecord = sizeof(ACK::WayPointInitInternal);
    if (blockingAnswerCovers(slot, CMD::waypointDownload, kRecord)) reply = copySlot<ACK::WayPointInit>(slot);
    // Set after the copy, which overwrites the whole reply, ack included. It also gives the caller
    // a code when the record was not filled.
    reply.ack = blockingAck(slot, CMD::waypointDownload, kRecord);
    return reply;
}

void WaypointMission::getWaypointSettings(VehicleCallBack callback, UserData userData) {
    uint8_t data = 0;
    sendOrDefault(CMD::waypointDownload, &data, 1, kLongTryMs, kLongRetries, callback, getWaypointSettingsCallback,
                  userData);
}

// Asks for one record and returns it; the local array is not changed. The index is sent as given,
// without a check against the stored count.
ACK::WayPointIndex WaypointMission::getIndex(uint8_t indexNumber, int timer) {
    ACK::WayPointIndex reply{};
    int tryMs = 0;
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr || !blockingTryMs(timer, kBlockingLongTryMs, tryMs)) {
        reply.ack.data = ErrorCode::CommonACK::SYSTEM_ERROR;
        return reply;
    }
    const void *slot = vehicle->legacyLinker->sendSync(CMD::waypointIndexDownload, &indexNumber, 1, tryMs, kLongRetries);
    constexpr size_t kRecord = sizeof(ACK::WayPointIndexInternal);
    if (blockingAnswerCovers(slot, CMD::waypointIndexDownload, kRecord)) reply = copySlot<ACK::WayPointIndex>(slot);
    reply.ack = blockingAck(slot, CMD::waypointIndexDownload, kRecord);
    return reply;
}

void WaypointMission::getIndex(uint8_t indexNumber, VehicleCallBack callback, UserData userData) {
    sendOrDefault(CMD::waypointIndexDownload, &indexNumber, 1, kLongTryMs, kLongRetries, callback, getIndexCallback,
                  userData);
}

// Stores first, then sends the stored copy, so the aircraft gets the record with its reserved
// bytes zeroed and the caller's record stays untouched. False means nothing was sent; true says
// that the record was stored, not that the aircraft took it.
bool WaypointMission::uploadIndexData(WayPointSettings *data, VehicleCallBack callback, UserData userData) {
    WayPointSettings stored;
    if (data == nullptr || !setIndex(data, data->index) || !getStoredIndex(data->index, stored)) return false;
    sendOrDefault(CMD::waypointAddPoint, &stored, sizeof stored, kLongTryMs, kLongRetries, callback,
                  uploadIndexDataCallback, userData);
    return true;
}

ACK::WayPointIndex WaypointMission::uploadIndexData(WayPointSettings *data, int timeout) {
    ACK::WayPointIndex reply{};
    WayPointSettings stored;
    // A null record and an array that could not grow end here too, not just an index past the
    // count. The null test must come first because the others read data->index.
    if (data == nullptr || !setIndex(data, data->index) || !getStoredIndex(data->index, stored)) {
        ULKA_ERROR("Range error\n");
        // No frame came back to name the command, so its set and id are filled in by hand.
        reply.ack.info.cmd_set = CMD::waypointAddPoint[0];
        reply.ack.info.cmd_id = CMD::waypointAddPoint[1];
        reply.ack.data = ErrorCode::MissionACK::Common::WRONG_WAYPOINT_INDEX;
        return reply;
    }
    int tryMs = 0;
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr || !blockingTryMs(timeout, kBlockingLongTryMs, tryMs)) {
        reply.ack.data = ErrorCode::CommonACK::SYSTEM_ERROR;
        return reply;
    }
    const void *slot = vehicle->legacyLinker->sendSync(CMD::waypointAddPoint, &stored, sizeof stored, tryMs,
                                                       kLongRetries);
    constexpr size_t kRecord = sizeof(ACK::WayPointAddPointInternal);
    if (blockingAnswerCovers(slot, CMD::waypointAddPoint, kRecord)) {
        // The answer to an upload carries an index but no waypoint, so the other fields of
        // reply.data stay zero.
        reply.data.index = copySlot<ACK::WayPointAddPoint>(slot).index;
    }
    reply.ack = blockingAck(slot, CMD::waypointAddPoint, kRecord);
    return reply;
}

void WaypointMission::readIdleVelocity(VehicleCallBack callback, UserData userData) {
    uint8_t data = 0;
    sendOrDefault(CMD::waypointGetVelocity, &data, 1, kShortTryMs, kShortRetries, callback, idleVelocityCallback,
                  userData);
}

ACK::ErrorCode WaypointMission::readIdleVelocity(int timeout) {
    uint8_t data = 0;
    ACK::ErrorCode ack = sendBlocking(CMD::waypointGetVelocity, &data, 1, timeout, kShortTryMs, kShortRetries);
    // The common slot keeps the reply's own bytes: the velocity is read from there.
    const int dataLen = static_cast<int>(ack.info.len) - ACK::ENTRY_LENGTH_BASE;
    // The set and id confirm that the slot holds the answer to this command, and the length that
    // the velocity follows the ack byte. A bare failure code is one byte long and leaves the
    // stored velocity alone.
    if (ack.info.cmd_set == CMD::waypointGetVelocity[0] && ack.info.cmd_id == CMD::waypointGetVelocity[1] &&
        ack.info.buf != nullptr && dataLen >= static_cast<int>(sizeof(ACK::WayPointVelocityInternal))) {
        std::lock_guard<std::mutex> guard(dataLock);
        info.idleVelocity = le::readF32(ack.info.buf + 1);
    }
    return ack;
}

void WaypointMission::updateIdleVelocity(float32_t meterPreSecond, VehicleCallBack callback, UserData userData) {
    sendOrDefault(CMD::waypointSetVelocity, &meterPreSecond, sizeof meterPreSecond, kShortTryMs, kShortRetries, callback,
                  idleVelocityCallback, userData);
}

// Returns the velocity from the reply but leaves info as it was, whereas the default handler of
// the non-blocking form stores it. When no full reply comes, idleVelocity stays 0 and the ack
// tells why.
ACK::WayPointVelocity WaypointMission::updateIdleVelocity(float32_t meterPreSecond, int timeout) {
    ACK::WayPointVelocity reply{};
    reply.ack = sendBlocking(CMD::waypointSetVelocity, &meterPreSecond, sizeof meterPreSecond, timeout, kShortTryMs,
                             kShortRetries);
    const int dataLen = static_cast<int>(reply.ack.info.len) - ACK::ENTRY_LENGTH_BASE;
    if (reply.ack.info.cmd_set == CMD::waypointSetVelocity[0] && reply.ack.info.cmd_id == CMD::waypointSetVelocity[1] &&
        reply.ack.info.buf != nullptr && dataLen >= static_cast<int>(sizeof(ACK::WayPointVelocityInternal))) {
        reply.idleVelocity = le::readF32(reply.ack.info.buf + 1);
    }
    return reply;
}

// Changes the count but not the array, which grows when a record is next stored. After a drop from
// 10 to 5, setIndex refuses position 7, yet a record stored there earlier can still be read.
void WaypointMission::setInfo(const WayPointInitSettings &value) {
    std::lock_guard<std::mutex> guard(dataLock);
    std::memcpy(&info, &value, sizeof info);
    std::memset(info.reserved, 0, sizeof info.reserved);
}

WayPointInitSettings WaypointMission::getInfo() const { return infoCopy(); }

WayPointInitSettings WaypointMission::infoCopy() const {
    std::lock_guard<std::mutex> guard(dataLock);
    return info;
}

// The slot is chosen by pos, not by the record's own index field, which is kept as given. Callers
// here pass the same number for both.
bool WaypointMission::setIndex(WayPointSettings *value, size_t pos) {
    if (value == nullptr) return false;
    WayPointSettings record;
    std::memcpy(&record, value, sizeof record);
    std::lock_guard<std::mutex> guard(dataLock);
    return storeIndexLocked(record, pos);
}

// The caller must hold dataLock; it is not recursive, so it cannot be taken again here.
bool WaypointMission::storeIndexLocked(const WayPointSettings &value, size_t pos) {
    if (pos >= info.indexNumber) return false;
    // Grows to the full count at once, so filling a mission costs one allocation. With capacity 3
    // and count 5, storing at 4 makes room for 5, copies 3 records and leaves position 3 zeroed.
    if (indexCapacity < info.indexNumber) {
        // The count grew since the array was made: grow it, keeping what is stored.
        auto *grown = new (std::nothrow) WayPointSettings[info.indexNumber];
        if (grown == nullptr) {
            ULKA_ERROR("Lack of memory\n");
            // The old array and its capacity are still intact at this point, so a failed
            // allocation loses no record.
            return false;
        }
        std::memset(static_cast<void *>(grown), 0, sizeof(WayPointSettings) * info.indexNumber);
        if (index != nullptr) std::memcpy(static_cast<void *>(grown), index, sizeof(WayPointSettings) * indexCapacity);
        delete[] index;
        index = grown;
        indexCapacity = info.indexNumber;
    }
    std::memcpy(&index[pos], &value, sizeof(WayPointSettings));
    std::memset(index[pos].reserved, 0, sizeof index[pos].reserved);
    return true;
}

bool WaypointMission::getStoredIndex(size_t pos, WayPointSettings &value) const {
    std::lock_guard<std::mutex> guard(dataLock);
    // Checked against the capacity rather than the count. A position inside the array that was
    // never stored reads as zeros.
    if (index == nullptr || pos >= indexCapacity) return false;
    std::memcpy(&value, &index[pos], sizeof value);
    return true;
}

// Without a link the callback is only remembered, not bound. Ownership is taken after a successful
// registration, so a mission whose registration failed cannot later clear another's handler.
void WaypointMission::setWaypointEventCallback(VehicleCallBack callback, UserData userData) {
    wayPointEventCallback.callback = callback;
    wayPointEventCallback.userData = userData;
    if (vehicle == nullptr || vehicle->legacyLinker == nullptr) return;
    if (vehicle->legacyLinker->registerCMDCallback(OpenProtocolCMD::CMDSet::Broadcast::waypoint[0],
                                                   OpenProtocolCMD::CMDSet::Broadcast::waypoint[1],
                                                   wayPointEventCallback.callback, wayPointEventCallback.userData)) {
        g_waypointPushOwner = this;
    }
}

void WaypointMission::setWaypointCallback(VehicleCallBack callback, UserData userData) {
    wayPointCallback.callback = callback;
    wayPointCallback.userData = userData;
}

// Replaces the current mission's settings with those in the reply. Length alone decides this: too
// long is dropped, too short is only logged when it carries an error.
void WaypointMission::getWaypointSettingsCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData) {
    (void)userData;
    const int dataLen = payloadLength(recvFrame);
    if (dataLen > kSettingsReplyMax) {
        ULKA_ERROR("ACK is exception, sequence %d\n", recvFrame.recvInfo.seqNumber);
        return;
    }
    ACK::ErrorCode ack = handlerAck(recvFrame);
    if (ACK::getError(ack)) ACK::getErrorCodeMessage(ack, "getWaypointSettingsCallback");
    // A reply too short for the settings (a failure code alone) leaves them as they are.
    WaypointMission *mission = currentMission(vehiclePtr);
    if (mission == nullptr || dataLen < static_cast<int>(sizeof(ACK::WayPointInitInternal))) return;
    uint8_t count = 0;
    {
        std::lock_guard<std::mutex> guard(mission->dataLock);
        // Byte 0 is the ack code, so the settings start at byte 1. The count is copied under the
        // same lock and logged after it is released.
        std::memcpy(&mission->info, recvFrame.recvData.raw_ack_array + 1, sizeof mission->info);
        count = mission->info.indexNumber;
    }
    ULKA_STATUS("Index number: %d\n", count);
}

// Stores a downloaded record in the current mission. The settings must be in place first: with a
// count of 0 setIndex refuses the record, though its index is still logged.
void WaypointMission::getIndexCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData) {
    (void)userData;
    const int dataLen = payloadLength(recvFrame);
    if (dataLen > kIndexReplyMax) {
        ULKA_ERROR("ACK is exception, sequence %d\n", recvFrame.recvInfo.seqNumber);
        return;
    }
    ACK::ErrorCode ack = handlerAck(recvFrame);
    if (ACK::getError(ack)) ACK::getErrorCodeMessage(ack, "getIndexCallback");
    if (dataLen < static_cast<int>(sizeof(ACK::WayPointIndexInternal))) return;
    WayPointSettings waypoint;
    std::memcpy(&waypoint, recvFrame.recvData.raw_ack_array + 1, sizeof waypoint);
    // The index comes from the wire: setIndex keeps it inside the mission's array.
    WaypointMission *mission = currentMission(vehiclePtr);
    if (mission != nullptr) mission->setIndex(&waypoint, waypoint.index);
    ULKA_STATUS("Index number: %d\n", waypoint.index);
}

// Serves both reading and setting the velocity, whose replies have the same layout. Since the
// record size is also the upper limit, just a reply of exactly that size updates the settings.
void WaypointMission::idleVelocityCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData) {
    (void)userData;
    const int dataLen = payloadLength(recvFrame);
    if (dataLen > static_cast<int>(sizeof(ACK::WayPointVelocityInternal))) {
        ULKA_ERROR("ACK is exception, sequence %d\n", recvFrame.recvInfo.seqNumber);
        return;
    }
    ACK::ErrorCode ack = handlerAck(recvFrame);
    if (ACK::getError(ack)) ACK::getErrorCodeMessage(ack, "idleVelocityCallback");
    WaypointMission *mission = currentMission(vehiclePtr);
    if (mission == nullptr || dataLen < static_cast<int>(sizeof(ACK::WayPointVelocityInternal))) return;
    const float velocity = le::readF32(recvFrame.recvData.raw_ack_array + 1);
    {
        std::lock_guard<std::mutex> guard(mission->dataLock);
        mission->info.idleVelocity = velocity;
    }
    ULKA_STATUS("Current idle velocity: %f\n", static_cast<double>(velocity));
}

// Only logs: uploadIndexData stored the record before sending it, so the reply brings nothing to
// keep.
void WaypointMission::uploadIndexDataCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData) {
    (void)vehiclePtr;
    (void)userData;
    const int dataLen = payloadLength(recvFrame);
    if (dataLen > static_cast<int>(sizeof(ACK::WayPointAddPointInternal))) {
        ULKA_ERROR("ACK is exception, sequence %d\n", recvFrame.recvInfo.seqNumber);
        return;
    }
    ACK::ErrorCode ack = handlerAck(recvFrame);
    if (ACK::getError(ack)) ACK::getErrorCodeMessage(ack, "uploadIndexDataCallback");
    if (dataLen >= static_cast<int>(sizeof(ACK::WayPointAddPointInternal))) {
        ULKA_STATUS("Index number: %d\n", recvFrame.recvData.wpAddPointACK.index);
    }
}

}  // namespace ULKA
}  // namespace KRO
