/*
 * Turns stereo-camera requests into named commands and routes the pushes that answer them to user
 * callbacks. Perception checks arguments, maps status codes and undoes half-made subscriptions;
 * PerceptionImpl builds the requests, waits for their acknowledgements and decodes the pushes.
 * Images and calibration come back through two static handlers, which find the callback in static
 * handler pairs, so these are shared by all Perception objects. Each valid image push also stamps
 * its direction with the arrival time. Those stamps, not a record of requests, decide which
 * direction counts as active, both when a new subscription is refused and when everything is
 * cancelled.
 */
#include "sensing/perception.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "link/internal/command.h"
#include "link/log.h"
#include "link/request.h"
#include "sensing/internal/perception_impl.h"
#include "vehicle/vehicle.h"
#include "vehicle/internal/wire_bytes.h"

namespace KRO {
namespace ULKA {

namespace {

constexpr uint8_t kPerceptionCmdSet = 0x24;
constexpr uint8_t kSubscribeCmdId = 0x11;
constexpr uint8_t kUnsubscribeCmdId = 0x12;
constexpr uint8_t kImagePushCmdId = 0x13;
constexpr uint8_t kCamParamRequestCmdId = 0x32;
constexpr uint8_t kCamParamPushCmdId = 0x33;
constexpr uint8_t kMonocularDevice = UlkaDeviceId(4, ULKA_COMMAND_DEVICE_TYPE_MONOCULAR);
constexpr uint8_t kBinocularFirstDevice = UlkaDeviceId(5, ULKA_COMMAND_DEVICE_TYPE_BINOCULAR);
constexpr uint8_t kBinocularSecondDevice = UlkaDeviceId(4, ULKA_COMMAND_DEVICE_TYPE_BINOCULAR);
// Pins the packed device ids, so a change to UlkaDeviceId or to the device type values stops the
// build instead of sending requests to another receiver.
static_assert(kMonocularDevice == 0x91 && kBinocularFirstDevice == 0xB2 && kBinocularSecondDevice == 0x92,
              "perception devices");
constexpr uint32_t kPerceptionTimeoutMs = 2000;
constexpr uint16_t kPerceptionRetries = 3;
constexpr uint32_t kStaleSubscriptionWaitMs = 300;
// Must match DirectionType, whose values run from 0 to 5, and the size of imageUpdateSysMs, which
// is indexed by direction after a check against this count.
constexpr uint8_t kDirectionCount = 6;

// The item carries the address of the static handler pair, which comes back as userData in
// cameraImageHandler. A callback can therefore be exchanged by rewriting the pair, without
// registering again.
T_RecvCmdItem s_imageItem{0,
                          0,
                          kPerceptionCmdSet,
                          kImagePushCmdId,
                          MASK_HOST_DEVICE_SET_ID,
                          &PerceptionImpl::imageHandler,
                          PerceptionImpl::cameraImageHandler};
T_RecvCmdItem s_camParamItem{0,
                             0,
                             kPerceptionCmdSet,
                             kCamParamPushCmdId,
                             MASK_HOST_DEVICE_SET_ID,
                             &PerceptionImpl::camParamHandler,
                             PerceptionImpl::cameraParamHandler};

// A table is needed because the camera numbers are not evenly spaced: down, front and rear start
// at 1, 3 and 5, but up, left and right at 21, 23 and 25.
Perception::CamPositionType leftCameraOf(Perception::DirectionType direction) {
    switch (direction) {
        case Perception::RECTIFY_DOWN: return Perception::RECTIFY_DOWN_LEFT;
        case Perception::RECTIFY_FRONT: return Perception::RECTIFY_FRONT_LEFT;
        case Perception::RECTIFY_REAR: return Perception::RECTIFY_REAR_LEFT;
        case Perception::RECTIFY_UP: return Perception::RECTIFY_UP_LEFT;
        case Perception::RECTIFY_LEFT: return Perception::RECTIFY_LEFT_LEFT;
        case Perception::RECTIFY_RIGHT: return Perception::RECTIFY_RIGHT_LEFT;
    }
    return static_cast<Perception::CamPositionType>(0);
}

// Relies on each right camera being numbered one above its left one, as in front 3 and 4 or right
// 25 and 26. Callers check the direction first: an unknown one would give 0 + 1 = 1, which is
// RECTIFY_DOWN_LEFT.
Perception::CamPositionType rightCameraOf(Perception::DirectionType direction) {
    return static_cast<Perception::CamPositionType>(static_cast<uint32_t>(leftCameraOf(direction)) + 1);
}

uint32_t nowMs() {
    uint32_t ms = 0;
    UlkaOsal_GetTimeMs(&ms);
    return ms;
}

// 0 from the first data byte is success; an acknowledgement without data is not.
E_UlkaStat judgeAck(const T_CmdInfo &ackInfo, const uint8_t *ackData) {
    return ackInfo.dataLen >= 1 && ackData[0] == 0 ? ULKA_STAT_OK : ULKA_STAT_SYS_ERR;
}

}  // namespace

// Static because the registered receive functions are static too. There is one pair per push kind
// for the whole process, so a callback set through one Perception object replaces that of another.
PerceptionImpl::PerceptionImageHandler PerceptionImpl::imageHandler = {nullptr, nullptr};
PerceptionImpl::PerceptionCamParamHandler PerceptionImpl::camParamHandler = {nullptr, nullptr};
// Handler pairs are rewritten inside change() and copied inside run() of the same gate. New code
// that touches a pair has to go through its gate as well.
PushCallGate PerceptionImpl::imageCalls;
PushCallGate PerceptionImpl::camParamCalls;
// Arrival time of the latest image per direction, indexed by DirectionType. Atomic because the
// receive task writes it while calling threads read it in getUpdatingDiretcion.
std::atomic<uint32_t> PerceptionImpl::imageUpdateSysMs[6] = {};
const uint32_t PerceptionImpl::updateJudgingInMs = 100;
// These names go out in the subscribe and unsubscribe requests. Each has ten characters plus the
// terminator, hence 11. The rear pair is spelled with b, which keeps it apart from rl and rr of
// the right direction.
const char PerceptionImpl::rectifyDownLeft[11] = "rectify_dl";
const char PerceptionImpl::rectifyDownRight[11] = "rectify_dr";
const char PerceptionImpl::rectifyFrontLeft[11] = "rectify_fl";
const char PerceptionImpl::rectifyFrontRight[11] = "rectify_fr";
const char PerceptionImpl::rectifyRearLeft[11] = "rectify_bl";
const char PerceptionImpl::rectifyRearRight[11] = "rectify_br";
const char PerceptionImpl::rectifyUpLeft[11] = "rectify_ul";
const char PerceptionImpl::rectifyUpRight[11] = "rectify_ur";
const char PerceptionImpl::rectifyLeftLeft[11] = "rectify_ll";
const char PerceptionImpl::rectifyLeftRight[11] = "rectify_lr";
const char PerceptionImpl::rectifyRightLeft[11] = "rectify_rl";
const char PerceptionImpl::rectifyRightRight[11] = "rectify_rr";

// ---- Perception ------------------------------------------------------------------------------

Perception::Perception(Vehicle *vehicle) : vehicle(vehicle), impl(new (std::nothrow) PerceptionImpl(vehicle)) {
    // The impl constructor has already registered the image handler, so pushes from older
    // subscriptions stamp their directions during this sleep. Cancelling without the wait would
    // find no fresh stamps and send nothing. The wait is longer than the 100 ms window in which a
    // stamp counts as fresh.
    UlkaOsal_TaskSleepMs(kStaleSubscriptionWaitMs);
    cancelAllSubsciptions();
}

Perception::~Perception() {
    // Comes first because the unsubscribe requests need impl.
    cancelAllSubsciptions();
    // The handler tables stay registered; later pushes find no callback of this object.
    PerceptionImpl::setImageHandler(nullptr, nullptr);
    PerceptionImpl::setCamParamHandler(nullptr, nullptr);
    // The receive functions use static state and never impl, so a push that arrives after this
    // does not reach the deleted object.
    delete impl;
}

// Subscribes left, then right, by camera name, and reports success only if both are acknowledged.
// Each request blocks until it is answered or its retries run out.
Perception::PerceptionErrCode Perception::subscribePerceptionImage(DirectionType direction, PerceptionImageCB cb,
                                                                   void *userData) {
    if (static_cast<uint8_t>(direction) >= kDirectionCount) return ULKA_PERCEPTION_PARAM_ERR;
    if (impl == nullptr) return ULKA_PERCEPTION_SUBSCRIBE_FAIL;
    const char *left = PerceptionImpl::getSubscribeString(leftCameraOf(direction));
    const char *right = PerceptionImpl::getSubscribeString(rightCameraOf(direction));
    if (impl->subscribePerceptionImage(left) != ULKA_STAT_OK) return ULKA_PERCEPTION_SUBSCRIBE_FAIL;
    ULKA_STATUS("Subscribe perception image %s successfully", left);
    if (impl->subscribePerceptionImage(right) == ULKA_STAT_OK) {
        ULKA_STATUS("Subscribe perception image %s successfully", right);
        // Installed only once both cameras are acknowledged, so a failed call leaves the earlier
        // callback and its userData in place. Images that arrive before this line go to the
        // earlier callback, or to none.
        PerceptionImpl::setImageHandler(cb, userData);
        return ULKA_PERCEPTION_PASS;
    }
    ULKA_ERROR("Subscribe perception image %s failed", right);
    ULKA_ERROR("Now unsubscribePerceptionImage perception image : %s", left);
    // Takes back the left camera so that a failed call does not leave half a pair streaming. Its
    // result is not looked at; the caller gets the subscribe failure either way.
    impl->unsubscribePerceptionImage(left);
    return ULKA_PERCEPTION_SUBSCRIBE_FAIL;
}

// Leaves the image callback registered; it is replaced by the next successful subscription or
// cleared by the destructor. A timeout is reported here as ULKA_PERCEPTION_REQ_REFUSED, unlike in
// triggerStereoCamParamsPushing.
Perception::PerceptionErrCode Perception::unsubscribePerceptionImage(DirectionType direction) {
    if (impl == nullptr) return ULKA_PERCEPTION_SUBSCRIBE_FAIL;
    switch (impl->unsubscribePerceptionImage(direction)) {
        case ULKA_STAT_OK: return ULKA_PERCEPTION_PASS;
        case ULKA_STAT_ERR_PARAM: return ULKA_PERCEPTION_PARAM_ERR;
        case ULKA_STAT_ERR_TIMEOUT: return ULKA_PERCEPTION_REQ_REFUSED;
        default: return ULKA_PERCEPTION_SUBSCRIBE_FAIL;
    }
}

// A pass means that the request was acknowledged, not that parameters have arrived. Set the
// observer first: a parameter push that finds no callback is dropped.
Perception::PerceptionErrCode Perception::triggerStereoCamParamsPushing() {
    if (impl == nullptr) return ULKA_PERCEPTION_REQ_REFUSED;
    switch (impl->subscribeCameraParam()) {
        case ULKA_STAT_OK: return ULKA_PERCEPTION_PASS;
        case ULKA_STAT_ERR_TIMEOUT: return ULKA_PERCEPTION_TIMEOUT;
        default: return ULKA_PERCEPTION_REQ_REFUSED;
    }
}

void Perception::setStereoCamParamsObserver(PerceptionCamParamCB cb, void *userData) {
    PerceptionImpl::setCamParamHandler(cb, userData);
}

void Perception::cancelAllSubsciptions() {
    if (impl != nullptr) impl->cancelAllSubsciptions();
}

// ---- PerceptionImpl --------------------------------------------------------------------------

PerceptionImpl::PerceptionImpl(Vehicle *vehicle) : vehicle(vehicle) {
    // A null vehicle or linker does not stop construction. It is logged twice, once per handler,
    // and later requests return ULKA_STAT_ERR_PARAM.
    Linker *linker = vehicle != nullptr ? vehicle->linker : nullptr;
    // Images and parameters are registered separately because they arrive under different
    // protocols, USBMC and V1. A failure of one does not keep the other from being tried.
    T_RecvCmdHandle imageTable{&s_imageItem, PROTOCOL_USBMC, 1};
    if (linker == nullptr || !linker->registerCmdHandler(&imageTable))
        ULKA_ERROR("Register perception image callback failed!");
    T_RecvCmdHandle paramTable{&s_camParamItem, PROTOCOL_V1, 1};
    if (linker == nullptr || !linker->registerCmdHandler(&paramTable))
        ULKA_ERROR("Register perception parameters callback failed!");
}

void PerceptionImpl::setImageHandler(Perception::PerceptionImageCB cb, void *userData) {
    // Callback and userData change together inside the gate, so that cameraImageHandler does not
    // pair a new function with old data.
    imageCalls.change([&] { imageHandler = {cb, userData}; });
}

void PerceptionImpl::setCamParamHandler(Perception::PerceptionCamParamCB cb, void *userData) {
    camParamCalls.change([&] { camParamHandler = {cb, userData}; });
}

// The RAW_ positions share the values 1 to 4 with rectified ones, so they yield rectified names:
// RAW_DOWN_FRONT is 1 and gives "rectify_dl".
const char *PerceptionImpl::getSubscribeString(Perception::CamPositionType position) {
    switch (position) {
        case Perception::RECTIFY_DOWN_LEFT: return rectifyDownLeft;
        case Perception::RECTIFY_DOWN_RIGHT: return rectifyDownRight;
        case Perception::RECTIFY_FRONT_LEFT: return rectifyFrontLeft;
        case Perception::RECTIFY_FRONT_RIGHT: return rectifyFrontRight;
        case Perception::RECTIFY_REAR_LEFT: return rectifyRearLeft;
        case Perception::RECTIFY_REAR_RIGHT: return rectifyRearRight;
        case Perception::RECTIFY_UP_LEFT: return rectifyUpLeft;
        case Perception::RECTIFY_UP_RIGHT: return rectifyUpRight;
        case Perception::RECTIFY_LEFT_LEFT: return rectifyLeftLeft;
        case Perception::RECTIFY_LEFT_RIGHT: return rectifyLeftRight;
        case Perception::RECTIFY_RIGHT_LEFT: return rectifyRightLeft;
        case Perception::RECTIFY_RIGHT_RIGHT: return rectifyRightRight;
    }
    return "";
}

// Builds a fixed-size payload: a 16-bit length, then the name from offset 2. The length is the
// size of the name field, not of the text. Shorter names are padded with zeros from the
// initialised array; longer ones are cut, and a name that fills the field has no terminator.
std::array<uint8_t, kPerceptionSubscribeSize> PerceptionImpl::encodeName(const char *cameraName) {
    std::array<uint8_t, kPerceptionSubscribeSize> out{};
    le::write16(out.data(), static_cast<uint16_t>(kPerceptionNameLen));
    const size_t n = cameraName != nullptr ? std::strlen(cameraName) : 0;
    std::memcpy(out.data() + 2, cameraName, n < kPerceptionNameLen ? n : kPerceptionNameLen);
    return out;
}

std::vector<Perception::DirectionType> PerceptionImpl::getUpdatingDiretcion() {
    std::vector<Perception::DirectionType> out;
    for (uint8_t d = 0; d < kDirectionCount; ++d) {
        const uint32_t diff = nowMs() - imageUpdateSysMs[d].load();
        // Unsigned subtraction keeps the age right when the millisecond counter wraps. At time
        // 1000 a stamp of 950 gives 50 and counts, while 900 gives 100 and does not. The second
        // test accepts a stamp slightly ahead of the clock reading, which happens when the receive
        // task stores it in between: 1003 gives 0xFFFFFFFD, above the limit 0xFFFFFF9B.
        if (diff < updateJudgingInMs || diff > 0xFFFFFFFFu - updateJudgingInMs)
            out.push_back(static_cast<Perception::DirectionType>(d));
    }
    return out;
}

// Common path of subscribe and unsubscribe, which differ only in the command id. It blocks the
// caller for the exchange. A transport error is returned as it is; an acknowledgement that arrives
// but signals refusal becomes ULKA_STAT_SYS_ERR through judgeAck, so callers can tell a timeout
// from a refusal.
E_UlkaStat PerceptionImpl::sendByName(uint8_t cmdId, const char *cameraName) {
    if (vehicle == nullptr || vehicle->linker == nullptr) return ULKA_STAT_ERR_PARAM;
    const std::array<uint8_t, kPerceptionSubscribeSize> payload = encodeName(cameraName);
    T_CmdInfo info =
        UlkaRequest_Make(ULKA_ROUTE_USB_ACM, vehicle->linker->getLocalSenderId(), kMonocularDevice, kPerceptionCmdSet,
                         cmdId, static_cast<uint32_t>(payload.size()), ULKA_COMMAND_NEED_ACK_FINISH_ACK);
    T_CmdInfo ackInfo{};
    uint8_t ackData[ULKA_CMD_DATA_MAX] = {};
    E_UlkaStat stat = UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, payload.data(), &ackInfo, ackData,
                                           kPerceptionTimeoutMs, kPerceptionRetries);
    if (stat != ULKA_STAT_OK) {
        if (stat == ULKA_STAT_ERR_TIMEOUT) std::printf("timeout, no ack receive!\n");
        std::printf("command test failed!\n");
        std::fflush(stdout);
        return stat;
    }
    return judgeAck(ackInfo, ackData);
}

E_UlkaStat PerceptionImpl::subscribePerceptionImage(const char *cameraName) {
    // Activity is judged by arriving images, so a direction that was just unsubscribed still
    // blocks a new subscription until its last image is 100 ms old. Nothing is sent in that case.
    std::vector<Perception::DirectionType> updating = getUpdatingDiretcion();
    if (!updating.empty()) {
        ULKA_ERROR("Now the direction [(DirectionType)%d] images are updating.", static_cast<int>(updating[0]));
        ULKA_ERROR("Only the SINGLE direction subscription is allowed in current ULKA version. ");
        ULKA_ERROR("Please do unsubscription firstly before do new subscribing");
        return ULKA_STAT_NOT_READY;
    }
    return sendByName(kSubscribeCmdId, cameraName);
}

E_UlkaStat PerceptionImpl::unsubscribePerceptionImage(const char *cameraName) {
    return sendByName(kUnsubscribeCmdId, cameraName);
}

E_UlkaStat PerceptionImpl::subscribePerceptionImage(Perception::CamPositionType position) {
    const char *name = getSubscribeString(position);
    if (name[0] == '\0') return ULKA_STAT_ERR_PARAM;
    return subscribePerceptionImage(name);
}

E_UlkaStat PerceptionImpl::unsubscribePerceptionImage(Perception::CamPositionType position) {
    const char *name = getSubscribeString(position);
    if (name[0] == '\0') return ULKA_STAT_ERR_PARAM;
    return unsubscribePerceptionImage(name);
}

E_UlkaStat PerceptionImpl::subscribePerceptionImage(Perception::DirectionType direction) {
    if (static_cast<uint8_t>(direction) >= kDirectionCount) return ULKA_STAT_OK;
    E_UlkaStat left = subscribePerceptionImage(leftCameraOf(direction));
    E_UlkaStat right = subscribePerceptionImage(rightCameraOf(direction));
    // Both cameras are tried and the left error wins. The left camera stays subscribed if the
    // right one fails, so a caller that needs both or none has to undo it.
    return left != ULKA_STAT_OK ? left : right;
}

E_UlkaStat PerceptionImpl::unsubscribePerceptionImage(Perception::DirectionType direction) {
    if (static_cast<uint8_t>(direction) >= kDirectionCount) return ULKA_STAT_OK;
    // The right camera is released even if the left request failed, so one lost acknowledgement
    // does not keep the other stream running.
    E_UlkaStat left = unsubscribePerceptionImage(leftCameraOf(direction));
    E_UlkaStat right = unsubscribePerceptionImage(rightCameraOf(direction));
    return left != ULKA_STAT_OK ? left : right;
}

E_UlkaStat PerceptionImpl::subscribeCameraParam() {
    if (vehicle == nullptr || vehicle->linker == nullptr) return ULKA_STAT_ERR_PARAM;
    E_UlkaStat stat = ULKA_STAT_ERR;
    T_CmdInfo ackInfo{};
    uint8_t ackData[ULKA_CMD_DATA_MAX] = {};
    // Both binocular devices are asked, even if the first does not answer. The status and
    // acknowledgement judged after the loop are those of the second.
    for (uint8_t receiver : {kBinocularFirstDevice, kBinocularSecondDevice}) {
        const uint8_t data = 0;
        T_CmdInfo info = UlkaRequest_Make(ULKA_ROUTE_USB_ACM, vehicle->linker->getLocalSenderId(), receiver,
                                          kPerceptionCmdSet, kCamParamRequestCmdId, 1, ULKA_COMMAND_NEED_ACK_FINISH_ACK);
        // Cleared per request so that the data length of the first reply cannot be taken for that
        // of the second.
        ackInfo = T_CmdInfo{};
        stat = UlkaCommand_SendSync(UlkaCommand_GetInstance(), &info, &data, &ackInfo, ackData, kPerceptionTimeoutMs,
                                    kPerceptionRetries);
        if (stat != ULKA_STAT_OK) {
            if (stat == ULKA_STAT_ERR_TIMEOUT) ULKA_ERROR("timeout, no ack receive!\n");
            ULKA_ERROR("command test failed!\n");
        }
    }
    if (stat != ULKA_STAT_OK) return stat;
    return judgeAck(ackInfo, ackData);
}

void PerceptionImpl::cancelAllSubsciptions() {
    // The list is taken once, before the first blocking request, so directions that fall silent
    // during the loop are still cancelled. Failures are not reported, and a direction without an
    // image in the last 100 ms is passed over.
    for (Perception::DirectionType d : getUpdatingDiretcion()) {
        ULKA_STATUS("Unsubscribing stereo camera images (DirectionType : %d)", static_cast<int>(d));
        unsubscribePerceptionImage(d);
    }
}

// Reads the packed 30-byte header field by field: 14 bytes of raw image data, then id, sequence,
// camera and time stamp. The caller must have checked the length. The camera number is cast
// unchecked, so dataType may hold a value without an enumerator.
Perception::ImageInfoType PerceptionImpl::decodeImageInfo(const uint8_t *p) {
    Perception::ImageInfoType info;
    info.rawInfo.index = le::read32(p);
    info.rawInfo.direction = p[4];
    info.rawInfo.bpp = p[5];
    info.rawInfo.width = le::read32(p + 6);
    info.rawInfo.height = le::read32(p + 10);
    info.dataId = le::read16(p + 14);
    info.sequence = le::read16(p + 16);
    info.dataType = static_cast<Perception::CamPositionType>(le::read32(p + 18));
    info.timeStamp = le::read64(p + 22);
    return info;
}

Perception::CamParamPacketType PerceptionImpl::decodeCamParam(const uint8_t *data, size_t len) {
    // A shorter push leaves the rest of the record zero.
    uint8_t raw[kPerceptionCamParamSize] = {};
    std::memcpy(raw, data, len < sizeof raw ? len : sizeof raw);
    Perception::CamParamPacketType pack;
    pack.timeStamp = le::read32(raw);
    pack.directionNum = le::read32(raw + 4);
    for (size_t i = 0; i < 6; ++i) {
        // Entries of 121 bytes follow an 8-byte head: entry 2 starts at 8 + 242 = 250, and entry 5
        // ends at 734, the full record. Inside an entry, one direction byte is followed by three
        // 9-float matrices at 1, 37 and 73 and a 3-float vector at 109.
        const uint8_t *e = raw + 8 + 121 * i;
        Perception::CamParamType &c = pack.cameraParam[i];
        c.direction = e[0];
        for (size_t k = 0; k < 9; ++k) {
            c.leftIntrinsics[k] = le::readF32(e + 1 + 4 * k);
            c.rightIntrinsics[k] = le::readF32(e + 37 + 4 * k);
            c.rotaionLeftInRight[k] = le::readF32(e + 73 + 4 * k);
        }
        for (size_t k = 0; k < 3; ++k) c.translationLeftInRight[k] = le::readF32(e + 109 + 4 * k);
    }
    return pack;
}

E_UlkaStat PerceptionImpl::cameraImageHandler(T_CmdHandle *, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                              void *userData) {
    if (userData == nullptr) {
        ULKA_ERROR("userData is a null way");
        return ULKA_STAT_ERR_PARAM;
    }
    // The minimum length protects the header decoding and also the subtraction below, which would
    // wrap for a shorter push. A push of exactly the header size passes and gives an image length
    // of 0.
    if (cmdInfo == nullptr || cmdData == nullptr || cmdInfo->dataLen < kPerceptionImageHeaderSize) {
        ULKA_ERROR("invalid received data");
        return ULKA_STAT_SYS_ERR;
    }
    const Perception::ImageInfoType info = decodeImageInfo(cmdData);
    // Stamped before and regardless of any callback, because the cancelling at start-up depends on
    // images nobody listens to yet. The check keeps a bad direction byte from indexing past the
    // array; such an image is still delivered.
    if (info.rawInfo.direction < kDirectionCount) imageUpdateSysMs[info.rawInfo.direction].store(nowMs());
    const PerceptionImageHandler *handler = static_cast<const PerceptionImageHandler *>(userData);
    PerceptionImageHandler call{nullptr, nullptr};
    imageCalls.run(
        [&] {
            // The call works on a local copy, so a callback that replaces the handler or deletes
            // its Perception object does not change the values in use. Returning false skips the
            // call.
            call = *handler;
            return call.cb != nullptr;
        },
        [&] {
            // Passes a pointer into the received push, just behind the header, without copying:
            // with the 30-byte header, a push of 1030 bytes gives 1000 image bytes.
            call.cb(info, const_cast<uint8_t *>(cmdData) + kPerceptionImageHeaderSize,
                    static_cast<int>(cmdInfo->dataLen - kPerceptionImageHeaderSize), call.userData);
        });
    return ULKA_STAT_OK;
}

E_UlkaStat PerceptionImpl::cameraParamHandler(T_CmdHandle *, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                              void *userData) {
    ULKA_STATUS("### got camera params");
    if (userData == nullptr) {
        ULKA_ERROR("userData is a null way");
        return ULKA_STAT_ERR_PARAM;
    }
    // Here the length has an upper bound, the opposite of the image check: a shorter record is
    // accepted and filled with zeros, a longer one is rejected.
    if (cmdInfo == nullptr || cmdData == nullptr || cmdInfo->dataLen > kPerceptionCamParamSize) {
        ULKA_ERROR("invalid received data");
        return ULKA_STAT_SYS_ERR;
    }
    // Decoded before the gate is entered, and even if no observer is set. The observer receives
    // the record by value and may keep it.
    const Perception::CamParamPacketType pack = decodeCamParam(cmdData, cmdInfo->dataLen);
    const PerceptionCamParamHandler *handler = static_cast<const PerceptionCamParamHandler *>(userData);
    PerceptionCamParamHandler call{nullptr, nullptr};
    camParamCalls.run(
        [&] {
            call = *handler;
            return call.cb != nullptr;
        },
        [&] { call.cb(pack, call.userData); });
    return ULKA_STAT_OK;
}

}  // namespace ULKA
}  // namespace KRO
