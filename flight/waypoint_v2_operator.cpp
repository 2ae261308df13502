/*
 * Drives waypoint missions on an aircraft over a request and reply link, and routes three kinds of
 * push messages back to the operator or its callbacks. A command builds its payload, goes through
 * request, which blocks until a reply or a failure, and then checks the reply's length and content
 * itself. init must come before uploadMission, because it stores the waypoints that the upload
 * sends in chunks. Pushes take the other way: a process-wide slot leads to pushTrampoline, which
 * calls the bound callback or stores the takeoff altitude that the next init sends.
 */
#include "flight/waypoint_v2_operator.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "flight/internal/blocking_form.h"
#include "flight/internal/waypoint_v2_encoding.h"
#include "link/linker.h"
#include "link/log.h"
#include "link/request.h"
#include "vehicle/command_set.h"
#include "vehicle/push_binding.h"
#include "vehicle/vehicle.h"
#include "vehicle/internal/wire_bytes.h"

namespace KRO {
namespace ULKA {

namespace {

using WP2 = V1ProtocolCMD::waypointV2;

constexpr uint8_t kWaypointV2Receiver = 0xB1;
constexpr uint16_t kRetries = 4;
constexpr uint32_t kTryMs = 250;
constexpr uint32_t kUploadTryMs = 1000;
constexpr size_t kReplyBufferSize = 1024;
// Replies that carry a result code hold it in their first four bytes, little-endian, so further
// fields start at offset 4. The memory query is the exception: its reply has no code.
constexpr size_t kResultSize = 4;
// Number of waypoints in one full download request, both ends included: start index 0 goes with
// end index 9.
constexpr uint32_t kMaxDownloadNum = 10;
constexpr uint8_t kGroundStationPush[2] = {0x03, 0x6C};

// One process-wide handler table per push. The link core keeps pointers to the item, so the
// item never changes once wired; what it leads to is a push binding, so a push never reaches an
// operator or a handler that has been unbound, and a callback may register again or delete its
// operator from inside.
struct PushSlot {
    PushBinding<PushCallback> binding;  // {callback, user data, operator}
    T_RecvCmdItem item{};
};

// The values index both PushSlots::slot and the commands array in its constructor. A new push
// needs its entry at the same position in both, with kPushCount staying last.
enum PushIndex { kStatePush = 0, kEventPush = 1, kGroundStation = 2, kPushCount = 3 };

// Declared ahead because the PushSlots constructor stores its address, while its body in turn
// needs pushSlots().
E_UlkaStat pushTrampoline(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData);

// Each item carries the address of its own slot as user data, so the table must stay where it was
// built. A copy would still point into the first table.
struct PushSlots {
    PushSlot slot[kPushCount];
    PushSlots() {
        const uint8_t *commands[kPushCount] = {WP2::waypointGetStatePushDataV2, WP2::waypointGetEventPushDataV2,
                                               kGroundStationPush};
        for (int i = 0; i < kPushCount; ++i) {
            T_RecvCmdItem &item = slot[i].item;
            item.host = 0;
            item.device = 0;
            item.cmdSet = commands[i][0];
            item.cmdId = commands[i][1];
            item.mask = MASK_HOST_DEVICE_SET_ID;
            item.userData = &slot[i];
            item.pFunc = pushTrampoline;
        }
    }
};

// Built on first use, which C++ makes thread-safe, so an operator constructed during static
// initialisation of another source file still finds a complete table.
PushSlots &pushSlots() {
    static PushSlots slots;
    return slots;
}

// Shared receive function of all three pushes; userData tells which slot the message belongs to.
// When nothing is bound, or the bound callback is null, the push is dropped and ULKA_STAT_OK
// returned.
E_UlkaStat pushTrampoline(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData, void *userData) {
    auto *slot = static_cast<PushSlot *>(userData);
    if (slot == nullptr) return ULKA_STAT_ERR_PARAM;
    E_UlkaStat ret = ULKA_STAT_OK;
    // The ground station slot is bound without a callback. It is recognised by its address, and
    // the operator itself is handed on as the user data of updateOSDbrodcast.
    if (slot == &pushSlots().slot[kGroundStation]) {
        // The operator cannot go while the altitude is stored: its destructor waits for this call.
        slot->binding.deliver([&](const PushBinding<PushCallback>::Entry &e) {
            // The binding holds its owner as a pointer to const, but storing the altitude changes
            // the operator, hence the const_cast.
            if (e.owner != nullptr)
                ret = updateOSDbrodcast(cmdHandle, cmdInfo, cmdData,
                                        const_cast<WaypointV2MissionOperator *>(
                                            static_cast<const WaypointV2MissionOperator *>(e.owner)));
        });
        return ret;
    }
    slot->binding.deliver([&](const PushBinding<PushCallback>::Entry &e) {
        if (e.callback != nullptr) ret = e.callback(cmdHandle, cmdInfo, cmdData, e.userData);
    });
    return ret;
}

// Returns false without a vehicle or linker, otherwise what the linker answers. The handle is a
// temporary on the stack, while the item it points to lives in the static table and outlasts the
// call.
bool registerPush(Vehicle *vehicle, PushIndex index) {
    if (vehicle == nullptr || vehicle->linker == nullptr) return false;
    T_RecvCmdHandle handle{&pushSlots().slot[index].item, PROTOCOL_V1, 1};
    return vehicle->linker->registerCmdHandler(&handle);
}

// NaN fails every ordered comparison, so an ordinary range check would not catch it, and it has no
// integer value to put into a speed field. One NaN, in the mission-wide speeds or in a single
// waypoint, is enough for init to refuse the mission.
bool hasNaNSpeed(const WayPointV2InitSettings &info) {
    if (std::isnan(info.maxFlightSpeed) || std::isnan(info.autoFlightSpeed)) return true;
    for (const WaypointV2 &wp : info.mission) {
        if (std::isnan(wp.maxFlightSpeed) || std::isnan(wp.autoFlightSpeed)) return true;
    }
    return false;
}

// Callers must first know that the reply holds four bytes. request clears the buffer beforehand,
// so a reply of two zero bytes would otherwise read as code 0, the value that stands for no
// failure.
ErrorCode::ErrorCodeType resultOf(const uint8_t *ackData) {
    return ErrorCode::getErrorCode(ErrorCode::MissionV2Module, ErrorCode::MissionV2Common, le::read32(ackData));
}

// A reply too short for its record: the aircraft's failure code when it sent one, otherwise a
// mismatch. Either way the caller's record is left as it was.
ErrorCode::ErrorCodeType shortReply(const T_CmdInfo &ackInfo, const uint8_t *ackData) {
    // A four-byte reply with code 5 returns the error for 5. The same reply with code 0 claims
    // success without delivering the record, so it ends as a mismatch.
    if (ackInfo.dataLen >= kResultSize && le::read32(ackData) != 0) return resultOf(ackData);
    return ErrorCode::SysCommonErr::UnpackDataMismatch;
}

}  // namespace

// Builds the header for one request: cmd[0] is the command set, cmd[1] the command id, and len the
// number of payload bytes that follow. A missing vehicle or linker gives sender 0, and a missing
// vehicle also gives encryption type 0, instead of a null access.
T_CmdInfo setCmdInfoDefault(Vehicle *vehicle, const uint8_t cmd[], uint16_t len) {
    const uint8_t sender = (vehicle != nullptr && vehicle->linker != nullptr) ? vehicle->linker->getLocalSenderId() : 0;
    T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, sender, kWaypointV2Receiver, cmd[0], cmd[1], len,
                                      ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    info.encType = (vehicle != nullptr && vehicle->getEncryption()) ? 1 : 0;
    return info;
}

// Covers only the link's own outcome. What the aircraft thinks of a delivered request is in the
// reply and goes through resultOf. A status not listed here becomes UndefinedError, so its
// original value is lost to the caller.
ErrorCode::ErrorCodeType getWP2LinkerErrorCode(E_UlkaStat ulkaStat) {
    switch (ulkaStat) {
    case ULKA_STAT_OK:
        return ErrorCode::SysCommonErr::Success;
    case ULKA_STAT_ERR_ALLOC:
        return ErrorCode::SysCommonErr::AllocMemoryFailed;
    case ULKA_STAT_ERR_TIMEOUT:
        return ErrorCode::SysCommonErr::ReqTimeout;
    default:
        return ErrorCode::SysCommonErr::UndefinedError;
    }
}

// userData must be the WaypointV2MissionOperator that is to receive the altitude. A push that is
// not believed still returns ULKA_STAT_OK and leaves the last stored altitude in place.
E_UlkaStat updateOSDbrodcast(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                             void *userData) {
    (void)cmdHandle;
    if (cmdInfo == nullptr) return ULKA_STAT_SYS_ERR;
    if (userData == nullptr) {
        ULKA_ERROR("cmdInfo is a null value");
        return ULKA_STAT_OK;
    }
    // The altitude flies in the next init record: only the flight controller's own, whole
    // record is believed.
    if ((cmdInfo->sender & 0x1F) != ULKA_COMMAND_DEVICE_TYPE_FC || cmdData == nullptr ||
        cmdInfo->dataLen < sizeof(FCGroundStationDataPush)) {
        return ULKA_STAT_OK;
    }
    const float altitude = le::readF32(cmdData + offsetof(FCGroundStationDataPush, takeoff_alti));
    static_cast<WaypointV2MissionOperator *>(userData)->setTakeoffAltitude(altitude);
    return ULKA_STAT_OK;
}

// Registration is the last step because a push can arrive as soon as the slot is bound, and it
// then stores into takeoffAltitude. Until a ground station push is accepted the altitude stays 0,
// and init would send that value.
WaypointV2MissionOperator::WaypointV2MissionOperator(Vehicle *vehiclePtr)
    : MAX_WAYPOINT_NUM_SIGNAL_PUSH(260),
      currentState(KROWaypointV2MissionStateUnWaypointActionActuatorknown),
      prevState(KROWaypointV2MissionStateUnWaypointActionActuatorknown),
      vehiclePtr(vehiclePtr),
      takeoffAltitude(0.0f) {
    RegisterOSDInfoCallback(vehiclePtr);
}

// Runs before the members are destroyed: once ownerGone has returned for each slot, no push can
// reach this object. Leaving out a slot would let a later push use a dangling owner.
WaypointV2MissionOperator::~WaypointV2MissionOperator() {
    for (PushSlot &slot : pushSlots().slot) slot.binding.ownerGone(this);
}

// The binding is set before the linker is told, so the first push already finds its callback. A
// failed registration is only logged, not returned. The slot is shared by the whole process, so a
// second operator registering here binds the same slot.
void WaypointV2MissionOperator::RegisterMissionStateCallback(void *userData, PushCallback cb) {
    pushSlots().slot[kStatePush].binding.bind(this, cb, userData);
    bool ok = registerPush(vehiclePtr, kStatePush);
    ULKA_STATUS("register result of geting mission state pushing : %d\n", ok ? 1 : 0);
}

// Works like the state registration but on its own slot, so the two callbacks can be set and
// replaced independently.
void WaypointV2MissionOperator::RegisterMissionEventCallback(void *userData, PushCallback cb) {
    pushSlots().slot[kEventPush].binding.bind(this, cb, userData);
    bool ok = registerPush(vehiclePtr, kEventPush);
    ULKA_STATUS("register result of geting mission event pushing : %d\n", ok ? 1 : 0);
}

// No callback is given because pushTrampoline serves this slot through its owner. Called by the
// constructor, so altitudes are gathered before the first init.
void WaypointV2MissionOperator::RegisterOSDInfoCallback(Vehicle *vehicle) {
    pushSlots().slot[kGroundStation].binding.bind(this, nullptr, nullptr);
    bool ok = registerPush(vehicle, kGroundStation);
    // The literal is split on purpose: a hex escape takes in as many hex digits as follow, so an F
    // and C directly after \x80 would become part of the escape.
    ULKA_STATUS("register result of geting\xE3\x80\x80" "FC ground station status pushing : %d\n", ok ? 1 : 0);
}

// Gives back what setCurrentState last stored, or the constructor's value. A state push goes to
// the registered callback, which has to call setCurrentState itself if the two are to agree.
KROWaypointV2MissionState WaypointV2MissionOperator::getCurrentState() { return currentState.load(); }

void WaypointV2MissionOperator::setCurrentState(KROWaypointV2MissionState state) { currentState.store(state); }

float WaypointV2MissionOperator::getTakeoffAltitude() { return takeoffAltitude.load(); }

void WaypointV2MissionOperator::setTakeoffAltitude(float altitude) { takeoffAltitude.store(altitude); }

// Sends one request and applies the common reply check: the link's status, then a reply that
// must hold at least its result code.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::request(const uint8_t *cmd, const void *data, uint16_t len,
                                                            int timeout, int unitMs, T_CmdInfo &ackInfo,
                                                            uint8_t *ackData) {
    ackInfo = T_CmdInfo{};
    std::memset(ackData, 0, kReplyBufferSize);
    int tryMs = 0;
    // Turns the caller's timeout into the wait for a single try, using unitMs. A timeout it
    // refuses ends the call before anything is sent.
    if (!blockingTryMs(timeout, unitMs, tryMs)) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    if (vehiclePtr == nullptr || vehiclePtr->linker == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    T_CmdInfo info = setCmdInfoDefault(vehiclePtr, cmd, len);
    // The link core wants a data pointer also for a request without data.
    static const uint8_t kNoData = 0;
    const uint8_t *bytes = data != nullptr ? static_cast<const uint8_t *>(data) : &kNoData;
    E_UlkaStat ret =
        vehiclePtr->linker->sendSync(&info, bytes, &ackInfo, ackData, static_cast<uint32_t>(tryMs), kRetries);
    if (ret != ULKA_STAT_OK) return getWP2LinkerErrorCode(ret);
    // Callers use dataLen as the bound for decoding, so it is limited to what the buffer can hold.
    if (ackInfo.dataLen > kReplyBufferSize) ackInfo.dataLen = kReplyBufferSize;
    if (ackInfo.dataLen == 0) return ErrorCode::SysCommonErr::UnpackDataMismatch;
    return ErrorCode::SysCommonErr::Success;
}

// For commands whose whole payload is one byte and whose reply is just a result code. The address
// of the parameter can be passed on because request does not return before the exchange is over.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::simpleCommand(const uint8_t *cmd, uint8_t value, int timeout) {
    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize];
    ErrorCode::ErrorCodeType ret = request(cmd, &value, sizeof value, timeout, kTryMs, ackInfo, ackData);
    if (ret != ErrorCode::SysCommonErr::Success) return ret;
    if (ackInfo.dataLen < kResultSize) return ErrorCode::SysCommonErr::UnpackDataMismatch;
    return resultOf(ackData);
}

// Sends the mission's settings and keeps its waypoints for uploadMission. All checks on the input
// come before missionV2 is touched, so a refused mission leaves the previously kept one intact.
// Once sending starts the new one stays kept, even when the aircraft rejects the settings.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::init(WayPointV2InitSettings *info, int timeout) {
    if (info == nullptr) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    // Exactly two waypoints are accepted; none or one is refused. This also guarantees that
    // front() below has an element.
    if (info->mission.size() < 2) {
        ULKA_ERROR("Mission's waypoint number must larger than 2 ");
        return ErrorCode::SysCommonErr::ReqNotSupported;
    }
    if (info->mission.size() > kWaypointV2MaxEntries) return ErrorCode::SysCommonErr::ReqNotSupported;
    if (hasNaNSpeed(*info)) return ErrorCode::SysCommonErr::InstInitParamInvalid;

    WayPointV2InitSettingsInternal record;
    record.missionID = info->missionID;
    record.missTotalLen = info->missTotalLen;
    record.waypointCount = 2;
    record.repeatTimes = info->repeatTimes;
    record.finishedAction = info->finishedAction;
    record.maxFlightSpeed = speedToCentimetres(info->maxFlightSpeed);
    record.autoFlightSpeed = speedToCentimetres(info->autoFlightSpeed);
    record.startIndex = 0;
    record.exitMissionOnRCSignalLost = info->exitMissionOnRCSignalLost;
    record.gotoFirstWaypointMode = info->gotoFirstWaypointMode;
    // The first waypoint is the reference position of the mission. downloadMission reads it back
    // from the aircraft to turn downloaded waypoints into coordinates again.
    record.refLati = info->mission.front().latitude;
    record.refLong = info->mission.front().longitude;
    // Kept before sending, so that a lost reply does not lose the mission.
    missionV2 = info->mission;
    // Read through load because a ground station push may store a new altitude while this runs.
    // The record takes whichever value is current at this moment.
    record.refAlti = takeoffAltitude.load();

    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize];
    ErrorCode::ErrorCodeType ret =
        request(WP2::waypointInitV2, &record, sizeof record, timeout, kTryMs, ackInfo, ackData);
    if (ret != ErrorCode::SysCommonErr::Success) return ret;
    if (ackInfo.dataLen < kResultSize) return ErrorCode::SysCommonErr::UnpackDataMismatch;
    return resultOf(ackData);
}

// Sends the waypoints that init kept, one chunk at a time, and goes on only after the aircraft has
// accepted the previous one. Without an earlier init the list is empty and the call is refused. A
// failed chunk ends the upload, and a new call starts again from the first waypoint.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::uploadMission(int timeout) {
    if (missionV2.empty() || missionV2.size() > kWaypointV2MaxEntries) {
        ULKA_ERROR("Mission's waypoint number must larger than 2 ");
        return ErrorCode::SysCommonErr::ReqNotSupported;
    }
    const std::vector<WaypointV2Internal> internal = transformMission2MisssionInternal(missionV2);
    // A position left over from an abandoned upload would skip waypoints.
    missionEncodeReset();
    bool last = false;
    while (!last) {
        std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kWaypointV2ChunkBufferSize]);
        if (!chunk) {
            missionEncodeReset();
            return ErrorCode::SysCommonErr::AllocMemoryFailed;
        }
        uint16_t len = 0;
        // The encoder continues where its last call stopped, fills len with the bytes written and
        // returns true for the final chunk, which still has to be sent. That is why last is tested
        // only at the top of the loop.
        last = missionEncode(internal, chunk.get(), len);
        if (len <= kMissionUploadHeaderSize) {
            // A chunk without a waypoint would be taken for an upload that arrived.
            missionEncodeReset();
            return ErrorCode::SysCommonErr::InstInitParamInvalid;
        }
        T_CmdInfo ackInfo{};
        uint8_t ackData[kReplyBufferSize];
        ErrorCode::ErrorCodeType ret =
            request(WP2::waypointUploadV2, chunk.get(), len, timeout, kUploadTryMs, ackInfo, ackData);
        if (ret == ErrorCode::SysCommonErr::Success) {
            ret = ackInfo.dataLen < kResultSize ? ErrorCode::SysCommonErr::UnpackDataMismatch : resultOf(ackData);
        }
        if (ret != ErrorCode::SysCommonErr::Success) {
            // Every early exit resets the encoder, so no half-finished position outlives this
            // call.
            missionEncodeReset();
            return ret;
        }
    }
    return ErrorCode::SysCommonErr::Success;
}

// Follows the same chunk and reply cycle as uploadMission, but takes the actions from the caller
// and keeps no copy. An empty list counts as success and sends nothing.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::uploadAction(std::vector<KROWaypointV2Action> &actions,
                                                                 int timeout) {
    if (actions.empty()) {
        ULKA_ERROR("Action number is zero, please reset actions vector");
        return ErrorCode::SysCommonErr::Success;
    }
    if (actions.size() > kWaypointV2MaxEntries) return ErrorCode::SysCommonErr::ReqNotSupported;
    actionsEncodeReset();
    bool last = false;
    while (!last) {
        uint16_t len = 0;
        std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kWaypointV2ChunkBufferSize]);
        if (!chunk) {
            actionsEncodeReset();
            return ErrorCode::SysCommonErr::AllocMemoryFailed;
        }
        last = ActionsEncode(actions, chunk.get(), len);
        // An encoder that wrote nothing has made no progress. Stopping here avoids sending an
        // empty request and possibly repeating it without end.
        if (len == 0) {
            actionsEncodeReset();
            return ErrorCode::SysCommonErr::InstInitParamInvalid;
        }
        T_CmdInfo ackInfo{};
        uint8_t ackData[kReplyBufferSize];
        ErrorCode::ErrorCodeType ret =
            request(WP2::waypointUploadActionV2, chunk.get(), len, timeout, kTryMs, ackInfo, ackData);
        if (ret == ErrorCode::SysCommonErr::Success) {
            ret = ackInfo.dataLen < kResultSize ? ErrorCode::SysCommonErr::UnpackDataMismatch : resultOf(ackData);
        }
        if (ret != ErrorCode::SysCommonErr::Success) {
            actionsEncodeReset();
            return ret;
        }
    }
    return ErrorCode::SysCommonErr::Success;
}

// Asks for the index range, fetches the waypoints in windows of up to ten, then fetches the
// settings for the reference position. The caller's list is assigned only at the very end, so a
// failure on the way leaves it unchanged. Indexes 0 to 25 take five requests: one for the range,
// three for waypoints and one for the settings.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::downloadMission(std::vector<WaypointV2> &mission, int timeout) {
    GetWaypontStartEndIndexAck range{};
    ErrorCode::ErrorCodeType ret = getWaypointIndexInList(range, timeout);
    if (ret != ErrorCode::SysCommonErr::Success) return ret;
    // Must be ruled out before the unsigned subtraction below, which would wrap to a huge distance
    // if the end lay before the start.
    if (range.endIndex < range.startIndex) return ErrorCode::SysCommonErr::UnpackDataMismatch;

    // 32-bit indexes, so a range that ends at 65535 ends the download instead of wrapping.
    const uint32_t last = range.endIndex;
    uint32_t startIndex = range.startIndex;
    // Both ends are included. From 0 to 25 the distance 25 exceeds 8, so the first window is 0 to
    // 9. From 0 to 8 it does not, and the window ends at 8. A single waypoint gives distance 0 and
    // a window of one.
    uint32_t endIndex = (last - startIndex > kMaxDownloadNum - 2) ? startIndex + kMaxDownloadNum - 1 : last;
    std::vector<WaypointV2Internal> local;
    for (;;) {
        DownloadMissionRsp req{static_cast<uint16_t>(startIndex), static_cast<uint16_t>(endIndex)};
        T_CmdInfo ackInfo{};
        uint8_t ackData[kReplyBufferSize];
        ret = request(WP2::waypointDownloadPtV2, &req, sizeof req, timeout, kTryMs, ackInfo, ackData);
        if (ret == ErrorCode::SysCommonErr::Success) {
            ret = ackInfo.dataLen < kResultSize ? ErrorCode::SysCommonErr::UnpackDataMismatch : resultOf(ackData);
        }
        if (ret != ErrorCode::SysCommonErr::Success) return ret;
        // A chunk of other waypoints than those asked for would leave holes or duplicates.
        if (ackInfo.dataLen < kMissionDownloadHeaderSize || le::read16(ackData + 4) != req.startIndex ||
            le::read16(ackData + 6) != req.endIndex) {
            return ErrorCode::SysCommonErr::UnpackDataMismatch;
        }
        if (!missionDecode(local, ackData, static_cast<uint16_t>(ackInfo.dataLen))) {
            return ErrorCode::SysCommonErr::UnpackDataMismatch;
        }
        const uint32_t nextStart = endIndex + 1;
        if (last < nextStart) break;
        // With last at 25, the window after 0 to 9 starts at 10 with 16 waypoints left, so it ends
        // at 19. The next starts at 20 with 6 left and ends at 25. After that nextStart is 26 and
        // the loop stops above.
        endIndex = (last - nextStart + 1 < kMaxDownloadNum) ? last : endIndex + kMaxDownloadNum;
        startIndex = nextStart;
    }

    WayPointV2InitSettingsInternal settings;
    // The waypoints just decoded are not yet in the caller's form: the conversion needs the
    // reference latitude and longitude held in these settings.
    ret = downloadInitSetting(settings, timeout);
    if (ret != ErrorCode::SysCommonErr::Success) return ret;
    mission = transformMisssionInternal2Mission(local, settings.refLati, settings.refLong);
    return ErrorCode::SysCommonErr::Success;
}

// The request carries a default-constructed record as payload. A reply too short leaves info
// alone, but one of full length overwrites it even if its result code reports a failure, so info
// may be used only after Success.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::downloadInitSetting(WayPointV2InitSettingsInternal &info,
                                                                        int timeout) {
    WayPointV2InitSettingsInternal blank;
    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize];
    ErrorCode::ErrorCodeType ret =
        request(WP2::waypointDownloadInitV2, &blank, sizeof blank, timeout, kTryMs, ackInfo, ackData);
    if (ret != ErrorCode::SysCommonErr::Success) return ret;
    if (ackInfo.dataLen < sizeof(DownloadInitSettingRawAck)) return shortReply(ackInfo, ackData);
    std::memcpy(&info, ackData + kResultSize, sizeof info);
    return resultOf(ackData);
}

// The reply holds the result code, then the first index at offset 4 and the last at offset 6. A
// full-length reply fills the caller's record before its code is judged, and the order of the two
// indexes is left for the caller to check.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::getWaypointIndexInList(GetWaypontStartEndIndexAck &startEndIndexAck,
                                                                           int timeout) {
    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize];
    ErrorCode::ErrorCodeType ret =
        request(WP2::waypointGetWayptIdxInListV2, nullptr, 0, timeout, kTryMs, ackInfo, ackData);
    if (ret != ErrorCode::SysCommonErr::Success) return ret;
    if (ackInfo.dataLen < sizeof(GetWaypontStartEndIndexAck)) return shortReply(ackInfo, ackData);
    startEndIndexAck.result = le::read32(ackData);
    startEndIndexAck.startIndex = le::read16(ackData + 4);
    startEndIndexAck.endIndex = le::read16(ackData + 6);
    return resultOf(ackData);
}

// The two 16-bit sizes start at offset 0, since this reply has no result code: bytes 00 10 00 08
// mean 4096 in total and 2048 remaining. For the same reason a short reply is a plain mismatch and
// does not go through shortReply, which would take sizes for an error code.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::getActionRemainMemory(GetRemainRamAck &remainRamAck, int timeout) {
    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize];
    ErrorCode::ErrorCodeType ret =
        request(WP2::waypointGetRemainSpaceV2, nullptr, 0, timeout, kTryMs, ackInfo, ackData);
    if (ret != ErrorCode::SysCommonErr::Success) return ret;
    if (ackInfo.dataLen < sizeof(GetRemainRamAck)) return ErrorCode::SysCommonErr::UnpackDataMismatch;
    remainRamAck.totalMemory = le::read16(ackData);
    remainRamAck.remainMemory = le::read16(ackData + 2);
    ULKA_STATUS("Total memory is:%d\n", remainRamAck.totalMemory);
    ULKA_STATUS("Remain memory is:%d\n", remainRamAck.remainMemory);
    return ErrorCode::SysCommonErr::Success;
}

// cruiseSpeed works in both directions: its current bytes are the request's payload, and the
// reply's 16-bit value at offset 4 replaces it. With a short reply or a failed link it keeps the
// caller's value.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::getGlobalCruiseSpeed(GlobalCruiseSpeed &cruiseSpeed, int timeout) {
    uint8_t data[sizeof(GlobalCruiseSpeed)];
    std::memcpy(data, &cruiseSpeed, sizeof data);
    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize];
    ErrorCode::ErrorCodeType ret =
        request(WP2::waypointGetGlobVelocityV2, data, sizeof data, timeout, kTryMs, ackInfo, ackData);
    if (ret != ErrorCode::SysCommonErr::Success) return ret;
    if (ackInfo.dataLen < sizeof(GetGlobalCruiseVelAck)) return shortReply(ackInfo, ackData);
    cruiseSpeed = centimetresToSpeed(le::read16(ackData + 4));
    return resultOf(ackData);
}

// The speed travels as a 16-bit little-endian number, the form getGlobalCruiseSpeed reads back: a
// converted value of 500 is sent as F4 01. NaN is refused before the conversion.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::setGlobalCruiseSpeed(const GlobalCruiseSpeed &cruiseSpeed,
                                                                         int timeout) {
    if (std::isnan(cruiseSpeed)) return ErrorCode::SysCommonErr::InstInitParamInvalid;
    uint8_t data[2];
    le::write16(data, speedToCentimetres(cruiseSpeed));
    T_CmdInfo ackInfo{};
    uint8_t ackData[kReplyBufferSize];
    ErrorCode::ErrorCodeType ret =
        request(WP2::waypointSetGlobVelocityV2, data, sizeof data, timeout, kTryMs, ackInfo, ackData);
    if (ret != ErrorCode::SysCommonErr::Success) return ret;
    if (ackInfo.dataLen < kResultSize) return ErrorCode::SysCommonErr::UnpackDataMismatch;
    return resultOf(ackData);
}

// start and stop share one command and differ only in its byte: 1 starts, 2 stops.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::start(int timeout) {
    return simpleCommand(WP2::waypointStartStopV2, 1, timeout);
}

ErrorCode::ErrorCodeType WaypointV2MissionOperator::stop(int timeout) {
    return simpleCommand(WP2::waypointStartStopV2, 2, timeout);
}

// pause and resume are the same kind of pair on a command of their own: 1 pauses, 2 resumes. The
// values match those of start and stop, so the command bytes must not be mixed up.
ErrorCode::ErrorCodeType WaypointV2MissionOperator::pause(int timeout) {
    return simpleCommand(WP2::waypointBreakRestoreV2, 1, timeout);
}

ErrorCode::ErrorCodeType WaypointV2MissionOperator::resume(int timeout) {
    return simpleCommand(WP2::waypointBreakRestoreV2, 2, timeout);
}

}  // namespace ULKA
}  // namespace KRO
