/*
 * Turns requests for a camera's H.264 stream into commands to the aircraft and passes the received
 * video to one callback per position. LiveView checks the vehicle and forwards to LiveViewImpl,
 * which on a start finds the camera type, stores the callback pair, subscribes and keeps one
 * heartbeat task running until the last started position is stopped. Video comes back through
 * RecordStreamHandler, which looks up the pair in h264CbHandlerMap, a process-wide table guarded
 * by h264CbHandlerMutex. The constructor registers that handler before anything else, since the
 * default callbacks are how it notices streams that are already running.
 */
#include "sensing/live_view.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "link/internal/command.h"
#include "link/log.h"
#include "link/request.h"
#include "sensing/internal/live_view_impl.h"
#include "vehicle/vehicle.h"
#include "vehicle/internal/wire_bytes.h"

namespace KRO {
namespace ULKA {

namespace {

constexpr uint8_t kLiveViewCmdSet = 0x08;
// Subscribing and unsubscribing share this command id; the action byte of the record (0 or 1)
// tells them apart.
constexpr uint8_t kLiveViewSubscribeCmdId = 0x68;
constexpr uint8_t kLiveViewHeartBeatCmdId = 0x67;
constexpr uint8_t kLiveViewDevice = UlkaDeviceId(0, ULKA_COMMAND_DEVICE_TYPE_AB_DM368);
constexpr uint32_t kSubscribeTimeoutMs = 2000;
constexpr uint16_t kSubscribeRetries = 3;
constexpr uint32_t kHeartBeatPeriodMs = 1000;
constexpr uint32_t kHeartBeatStackSize = 1024;

// This command switches a push on or off, and its payload names the push by command set and id.
// The camera information pair below is therefore used twice: in that payload and in
// s_cameraListItem, which receives the push.
constexpr uint8_t kPushCmdSet = 0x05;
constexpr uint8_t kPushCmdId = 0x0B;
constexpr uint8_t kCenterDevice = ULKA_COMMAND_DEVICE_TYPE_CENTER;
constexpr uint32_t kPushTimeoutMs = 250;
constexpr uint16_t kPushRetries = 4;
constexpr uint32_t kCameraListWindowMs = 1000;
constexpr uint8_t kCameraInfoCmdSet = 0x02;
constexpr uint8_t kCameraInfoCmdId = 0x80;
// Index of the camera type byte in the pushed data, so a push needs at least 34 bytes to carry it.
constexpr size_t kCameraInfoTypeOffset = 33;

constexpr uint8_t kSourceCmdSet = 0x02;
constexpr uint8_t kSourceCmdId = 0x09;
constexpr uint32_t kSourceTimeoutMs = 1000;
constexpr uint16_t kSourceRetries = 3;

constexpr uint32_t kStaleStreamWaitMs = 500;
constexpr size_t kAckBufferSize = ULKA_CMD_DATA_MAX;

// The positions that have a callback pair. Keep it in step with the keys of h264CbHandlerMap and
// the cases of channelIdOf, or the destructor leaves a pair pointing at a caller's callback.
constexpr LiveView::LiveViewCameraPosition kPositions[] = {
    LiveView::ULKA_CAMERA_POSITION_NO_1, LiveView::ULKA_CAMERA_POSITION_NO_2, LiveView::ULKA_CAMERA_POSITION_NO_3,
    LiveView::ULKA_CAMERA_POSITION_FPV};

T_CmdInfo liveViewRequest(Linker &linker, uint8_t receiver, uint8_t cmdSet, uint8_t cmdId, uint32_t dataLen) {
    return UlkaRequest_Make(ULKA_ROUTE_USB_ACM, linker.getLocalSenderId(), receiver, cmdSet, cmdId, dataLen,
                            ULKA_COMMAND_NEED_ACK_FINISH_ACK);
}

// The camera list of the last getCameraList, written by the push handler on the command
// receive task while the caller waits out the push window. Process-wide like the handler
// table that points at it, so a push after the live view is gone finds valid memory.
std::mutex s_cameraListMutex;
// Static storage starts as zero, so no camera counts as mounted before the first push. A
// cameraType entry means something only while its isMounted flag is set, because only the flags
// are cleared between queries.
LiveViewImpl::CameraListType s_cameraList{};
T_RecvCmdItem s_cameraListItem{0, 0, kCameraInfoCmdSet, kCameraInfoCmdId, MASK_HOST_XXXXXX_SET_ID, &s_cameraList,
                               LiveViewImpl::getCameraPushing};

}  // namespace

std::recursive_mutex LiveViewImpl::h264CbHandlerMutex;
// One flag per position, indexed by the position's own number. Only slots 0, 1, 2 and 7 are handed
// to default pairs, so slots 3 to 6 stay 0.
uint8_t LiveViewImpl::defUserData[8] = {0};
// The keys are fixed here: later code replaces the pair under an existing key and never inserts or
// erases one. A position that is not listed is ignored by starts, stops and the video handler.
std::map<LiveView::LiveViewCameraPosition, LiveViewImpl::H264CallbackHandler> LiveViewImpl::h264CbHandlerMap = {
    {LiveView::ULKA_CAMERA_POSITION_NO_1, {LiveViewImpl::defaultH264CB, &LiveViewImpl::defUserData[0]}},
    {LiveView::ULKA_CAMERA_POSITION_NO_2, {LiveViewImpl::defaultH264CB, &LiveViewImpl::defUserData[1]}},
    {LiveView::ULKA_CAMERA_POSITION_NO_3, {LiveViewImpl::defaultH264CB, &LiveViewImpl::defUserData[2]}},
    {LiveView::ULKA_CAMERA_POSITION_FPV, {LiveViewImpl::defaultH264CB, &LiveViewImpl::defUserData[7]}},
};
// The entries differ only in command id, and the ids must match the cases in RecordStreamHandler.
// Each passes the map's address as userData, so the handler sees whichever pair is current when
// video arrives.
T_RecvCmdItem LiveViewImpl::bulkCmdList[4] = {
    {0, 0, 0x65, 0x54, MASK_HOST_DEVICE_SET_ID, &LiveViewImpl::h264CbHandlerMap, LiveViewImpl::RecordStreamHandler},
    {0, 0, 0x65, 0x55, MASK_HOST_DEVICE_SET_ID, &LiveViewImpl::h264CbHandlerMap, LiveViewImpl::RecordStreamHandler},
    {0, 0, 0x65, 0x56, MASK_HOST_DEVICE_SET_ID, &LiveViewImpl::h264CbHandlerMap, LiveViewImpl::RecordStreamHandler},
    {0, 0, 0x65, 0x57, MASK_HOST_DEVICE_SET_ID, &LiveViewImpl::h264CbHandlerMap, LiveViewImpl::RecordStreamHandler},
};

// ---- LiveView --------------------------------------------------------------------------------

LiveView::LiveView(Vehicle *vehicle) : vehicle(vehicle), impl(new (std::nothrow) LiveViewImpl(vehicle)) {}

LiveView::~LiveView() { delete impl; }

// Only a KX09 gets past this check; a failed allocation of impl reports the same code as an
// unsupported aircraft.
LiveView::LiveViewErrCode LiveView::startH264Stream(LiveViewCameraPosition pos, H264Callback callback,
                                                    void *userData) {
    if (impl == nullptr || vehicle == nullptr || !vehicle->isKX09()) return ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT;
    return impl->startH264Stream(pos, callback, userData);
}

LiveView::LiveViewErrCode LiveView::stopH264Stream(LiveViewCameraPosition pos) {
    if (impl == nullptr || vehicle == nullptr || !vehicle->isKX09()) return ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT;
    return impl->stopH264Stream(pos);
}

// Unlike start and stop, this does not test the aircraft model; LiveViewImpl checks the vehicle,
// its linker and the position.
LiveView::LiveViewErrCode LiveView::changeH264Source(LiveViewCameraPosition pos, LiveViewCameraSource source) {
    if (impl == nullptr) return ULKA_LIVEVIEW_UNKNOWN;
    return impl->changeH264Source(pos, source);
}

// ---- LiveViewImpl ----------------------------------------------------------------------------

LiveViewImpl::LiveViewImpl(Vehicle *vehicle) : vehicle(vehicle) {
    T_RecvCmdHandle table{bulkCmdList, PROTOCOL_USBMC, static_cast<uint16_t>(sizeof bulkCmdList / sizeof bulkCmdList[0])};
    // The null tests come first because || stops at the first true operand, so the linker is never
    // reached through a null vehicle. On failure the search for running streams is skipped, as no
    // video could raise a flag.
    if (vehicle == nullptr || vehicle->linker == nullptr || !vehicle->linker->registerCmdHandler(&table)) {
        ULKA_ERROR("register h264 cmd callback handler failed, exiting.");
        return;
    }
    ULKA_STATUS("Finding if liveview stream is available now.");
    // Construction blocks for this half second. Video arriving meanwhile reaches the default
    // callbacks, which raise the flag of their position.
    UlkaOsal_TaskSleepMs(kStaleStreamWaitMs);
    for (int p = 0; p < 8; ++p) {
        uint8_t seen;
        {
            // The lock covers only the read. unsubscribeLiveViewData waits for an ack, and holding
            // the mutex through that wait would block the handling of incoming video.
            std::lock_guard<std::recursive_mutex> lock(h264CbHandlerMutex);
            seen = defUserData[p];
        }
        if (seen == 0) continue;
        ULKA_STATUS("Found liveview stream at pos [%d], cancel it now ...", p);
        unsubscribeLiveViewData(static_cast<LiveView::LiveViewCameraPosition>(p));
    }
}

LiveViewImpl::~LiveViewImpl() {
    {
        // The block releases the mutex before the heartbeat is stopped.
        std::lock_guard<std::mutex> lock(heartBeatMutex);
        startedPositions.clear();
    }
    // The heartbeat task works through this object's pointer, so it has to be stopped before the
    // members are destroyed.
    stopHeartBeatTask();
    // The handler table stays registered with the link core: whatever video still comes goes
    // to the default pairs, not to callbacks of a live view that is gone.
    for (LiveView::LiveViewCameraPosition pos : kPositions) restoreDefaultPair(pos);
}

// Discards the video and only notes that some arrived. It runs from RecordStreamHandler with
// h264CbHandlerMutex held, the same mutex the constructor takes to read the flag.
void LiveViewImpl::defaultH264CB(uint8_t *, int, void *userData) {
    if (userData != nullptr) *static_cast<uint8_t *>(userData) = 1;
}

// Waits for a callback in progress on another thread, since RecordStreamHandler holds the same
// mutex during the call. Once this returns, the previous callback and its userData are no longer
// used for this position.
void LiveViewImpl::restoreDefaultPair(LiveView::LiveViewCameraPosition pos) {
    std::lock_guard<std::recursive_mutex> lock(h264CbHandlerMutex);
    auto it = h264CbHandlerMap.find(pos);
    // The find also guards the array index: only keys of the map get here, and the largest is 7,
    // the last slot of defUserData.
    if (it != h264CbHandlerMap.end()) it->second = {defaultH264CB, &defUserData[static_cast<int>(pos)]};
}

// These channel ids go into outgoing records and are not the command ids of incoming video. 0x54
// here is the second camera, while command id 0x54 in RecordStreamHandler is the FPV camera.
uint8_t LiveViewImpl::channelIdOf(LiveView::LiveViewCameraPosition pos) {
    switch (pos) {
        case LiveView::ULKA_CAMERA_POSITION_NO_1: return 0x51;
        case LiveView::ULKA_CAMERA_POSITION_NO_2: return 0x54;
        case LiveView::ULKA_CAMERA_POSITION_NO_3: return 0x59;
        case LiveView::ULKA_CAMERA_POSITION_FPV: return 0x50;
    }
    return 0;
}

T_LiveViewSubscribeItem LiveViewImpl::makeSubscribeItem(E_ULKACameraType type, LiveView::LiveViewCameraPosition pos) {
    T_LiveViewSubscribeItem item;
    // Zeroes the fields not set below: width, height, the codec settings, adaptive resolution and
    // all cropping values go out as 0.
    std::memset(&item, 0, sizeof item);
    item.header.role = 2;
    item.header.chnNum = 1;
    // The size leaves out the two header bytes: 39 - 2 = 37.
    item.channel.cmdSize = static_cast<uint16_t>(kLiveViewSubscribeSize - sizeof(T_LiveViewHeader));
    item.channel.mode = 0;
    item.channel.action = 0;
    item.channel.channelId = channelIdOf(pos);
    item.channel.priority = 0;
    item.channel.fps = 30;
    item.channel.sourceNum = 1;
    item.channel.size = static_cast<uint8_t>(sizeof(T_LiveViewSingleSourceItem));
    item.source.uuid.version = 1;
    // A BREM camera is named by its own major type with minor 1; for other cameras the major type
    // is camera and the minor is the camera type number, such as 39 for FPV.
    const bool brem = type == ULKA_CAMERA_TYPE_BREM;
    item.source.uuid.major = brem ? UUID_MAJOR_TYPE_BREM : UUID_MAJOR_TYPE_CAMERA;
    item.source.uuid.minor = brem ? 1 : static_cast<uint8_t>(type);
    const uint8_t dataIdx =
        (type == ULKA_CAMERA_TYPE_VK355_DOUBLE_CAM || type == ULKA_CAMERA_TYPE_VK355_TIRPLE_CAM) ? 1 : 0;
    // Bits 0-2 take dataIdx and bits 3-5 the position. A VK355 type at position 1 gives 1 | (1 <<
    // 3) = 9; the FPV camera at position 7 gives 0 | (7 << 3) = 56. The masks keep either value
    // out of its neighbour's bits.
    item.source.uuid.posBits = static_cast<uint8_t>((dataIdx & 0x07u) | ((static_cast<unsigned>(pos) & 0x07u) << 3));
    return item;
}

// The short form of the subscription record: it carries no source item, has action 1 instead of 0,
// and its cmdSize is 8 - 2 = 6. The channel id alone says which stream ends.
T_LiveViewUnsubscribeItem LiveViewImpl::makeUnsubscribeItem(LiveView::LiveViewCameraPosition pos) {
    T_LiveViewUnsubscribeItem item;
    std::memset(&item, 0, sizeof item);
    item.header.role = 2;
    item.header.chnNum = 1;
    item.channel.cmdSize = static_cast<uint16_t>(kLiveViewUnsubscribeSize - sizeof(T_LiveViewHeader));
    item.channel.mode = 0;
    item.channel.action = 1;
    item.channel.channelId = channelIdOf(pos);
    item.channel.priority = 0;
    return item;
}

namespace {
// Copies the float's bit pattern into an integer with memcpy, which avoids the undefined behaviour
// of reading a float through a uint32_t pointer.
void putF32(uint8_t *p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    le::write32(p, bits);
}
}  // namespace

// Writes each field at a fixed offset, so the bytes sent do not depend on the host's struct
// layout. The header takes bytes 0-1, the channel 2-17 and the source 18-38; a changed field moves
// every offset after it.
std::array<uint8_t, kLiveViewSubscribeSize> LiveViewImpl::encode(const T_LiveViewSubscribeItem &item) {
    std::array<uint8_t, kLiveViewSubscribeSize> out{};
    uint8_t *p = out.data();
    p[0] = item.header.role;
    p[1] = item.header.chnNum;
    le::write16(p + 2, item.channel.cmdSize);
    p[4] = item.channel.mode;
    p[5] = item.channel.action;
    p[6] = item.channel.channelId;
    p[7] = item.channel.priority;
    p[8] = item.channel.fps;
    le::write16(p + 9, item.channel.width);
    le::write16(p + 11, item.channel.height);
    p[13] = item.channel.codecStrategy;
    p[14] = item.channel.codecFormat;
    p[15] = item.channel.adaptiveResolutionEnable;
    p[16] = item.channel.sourceNum;
    p[17] = item.channel.size;
    p[18] = item.source.uuid.version;
    p[19] = item.source.uuid.major;
    p[20] = item.source.uuid.minor;
    p[21] = item.source.uuid.posBits;
    p[22] = item.source.cropEnable;
    putF32(p + 23, item.source.cropOffsetX);
    putF32(p + 27, item.source.cropOffsetY);
    putF32(p + 31, item.source.cropWidth);
    putF32(p + 35, item.source.cropHeight);
    return out;
}

std::array<uint8_t, kLiveViewUnsubscribeSize> LiveViewImpl::encode(const T_LiveViewUnsubscribeItem &item) {
    std::array<uint8_t, kLiveViewUnsubscribeSize> out{};
    uint8_t *p = out.data();
    p[0] = item.header.role;
    p[1] = item.header.chnNum;
    le::write16(p + 2, item.channel.cmdSize);
    p[4] = item.channel.mode;
    p[5] = item.channel.action;
    p[6] = item.channel.channelId;
    p[7] = item.channel.priority;
    return out;
}

// Used for both record kinds and blocks until an ack, a failure or the timeout. ackData must have
// room for kAckBufferSize bytes, as both callers provide.
E_UlkaStat LiveViewImpl::sendLiveViewRecord(const uint8_t *data, uint32_t len, T_CmdInfo *ackInfo, uint8_t *ackData) {
    if (vehicle == nullptr || vehicle->linker == nullptr) return ULKA_STAT_ERR_PARAM;
    T_CmdInfo info = liveViewRequest(*vehicle->linker, kLiveViewDevice, kLiveViewCmdSet, kLiveViewSubscribeCmdId, len);
    return vehicle->linker->sendSync(&info, data, ackInfo, ackData, kSubscribeTimeoutMs, kSubscribeRetries);
}

namespace {
// Prints the outcome of a (un)subscription straight to standard output; 0 or -1.
int judgeLiveViewAck(E_UlkaStat stat, const T_CmdInfo &ackInfo, const uint8_t *ackData, bool subscribe) {
    if (stat != ULKA_STAT_OK) {
        if (stat == ULKA_STAT_ERR_TIMEOUT) std::printf("sendSync timeout, no ack receive!\n");
        std::printf("sendSync failed!\n");
        std::fflush(stdout);
        return -1;
    }
    // Caps the reported length at the buffer size, so the dump below cannot read past ackData.
    const uint32_t len = ackInfo.dataLen < kAckBufferSize ? ackInfo.dataLen : kAckBufferSize;
    // Success takes exactly one byte of value 0. An empty ack, a longer one or a single non-zero
    // byte is a refusal, even though the send itself succeeded.
    if (len == 1 && ackData[0] == 0) {
        std::printf(subscribe ? "subsrcibe data success!\n" : "unsubsrcibe data success!\n");
        std::fflush(stdout);
        return 0;
    }
    std::printf(subscribe ? "subscribe data failed!\n" : "unsubscribe data failed!\n");
    std::printf("ackData:");
    for (uint32_t i = 0; i < len; ++i) std::printf("%x", ackData[i]);
    std::printf("\nend\n");
    std::fflush(stdout);
    return -1;
}
}  // namespace

// Builds the record, encodes it, sends it and judges the ack. It touches neither the callback
// table nor the heartbeat; startH264Stream handles those around this call.
int LiveViewImpl::subscribeLiveViewData(E_ULKACameraType type, LiveView::LiveViewCameraPosition pos) {
    T_LiveViewSubscribeItem *item = new (std::nothrow) T_LiveViewSubscribeItem;
    if (item == nullptr) {
        std::printf("malloc failed!\n");
        return -1;
    }
    *item = makeSubscribeItem(type, pos);
    const std::array<uint8_t, kLiveViewSubscribeSize> bytes = encode(*item);
    T_CmdInfo ackInfo{};
    uint8_t ackData[kAckBufferSize] = {};
    E_UlkaStat stat = sendLiveViewRecord(bytes.data(), static_cast<uint32_t>(bytes.size()), &ackInfo, ackData);
    int result = judgeLiveViewAck(stat, ackInfo, ackData, true);
    delete item;
    return result;
}

// Mirrors subscribeLiveViewData with the short record. The constructor also calls it, for streams
// that no one started through this object.
int LiveViewImpl::unsubscribeLiveViewData(LiveView::LiveViewCameraPosition pos) {
    T_LiveViewUnsubscribeItem *item = new (std::nothrow) T_LiveViewUnsubscribeItem;
    if (item == nullptr) {
        std::printf("malloc failed!\n");
        return -1;
    }
    *item = makeUnsubscribeItem(pos);
    const std::array<uint8_t, kLiveViewUnsubscribeSize> bytes = encode(*item);
    T_CmdInfo ackInfo{};
    uint8_t ackData[kAckBufferSize] = {};
    E_UlkaStat stat = sendLiveViewRecord(bytes.data(), static_cast<uint32_t>(bytes.size()), &ackInfo, ackData);
    int result = judgeLiveViewAck(stat, ackInfo, ackData, false);
    delete item;
    return result;
}

// Clears the flags, registers the push handler, switches the push on, waits, switches it off and
// copies the result. The calling thread is blocked for at least the one-second window, even if
// registration or a request fails; in that case the cameras simply show as not mounted.
LiveViewImpl::CameraListType LiveViewImpl::getCameraList() {
    {
        std::lock_guard<std::mutex> lock(s_cameraListMutex);
        // Without this, a camera removed since the last query would still be reported as mounted.
        for (bool &m : s_cameraList.isMounted) m = false;
    }
    Linker *linker = vehicle != nullptr ? vehicle->linker : nullptr;
    T_RecvCmdHandle table{&s_cameraListItem, PROTOCOL_V1, 1};
    const bool registered = linker != nullptr && linker->registerCmdHandler(&table);
    ULKA_STATUS("register result of geting camera pushing : %d\n", registered ? 1 : 0);

    // The first byte is the only difference between the two payloads: 1 starts the push and 0 ends
    // it. The last two bytes name the push that s_cameraListItem listens for.
    uint8_t start[4] = {0x01, 0x00, kCameraInfoCmdSet, kCameraInfoCmdId};
    uint8_t end[4] = {0x00, 0x00, kCameraInfoCmdSet, kCameraInfoCmdId};
    T_CmdInfo ackInfo{};
    uint8_t ackData[kAckBufferSize] = {};
    E_UlkaStat stat = ULKA_STAT_ERR_PARAM;
    if (linker != nullptr) {
        T_CmdInfo info = liveViewRequest(*linker, kCenterDevice, kPushCmdSet, kPushCmdId, sizeof start);
        stat = linker->sendSync(&info, start, &ackInfo, ackData, kPushTimeoutMs, kPushRetries);
    }
    ULKA_STATUS("Request start pushing camera info ack = %d\n", static_cast<int>(stat));
    // No lock is held here, so getCameraPushing can fill the list during the wait.
    UlkaOsal_TaskSleepMs(kCameraListWindowMs);
    stat = ULKA_STAT_ERR_PARAM;
    if (linker != nullptr) {
        T_CmdInfo info = liveViewRequest(*linker, kCenterDevice, kPushCmdSet, kPushCmdId, sizeof end);
        stat = linker->sendSync(&info, end, &ackInfo, ackData, kPushTimeoutMs, kPushRetries);
    }
    ULKA_STATUS("Request end pushing camera info ack = %d\n", static_cast<int>(stat));

    CameraListType list;
    {
        // Copies under the lock, because a late push may still be writing on another thread.
        std::lock_guard<std::mutex> lock(s_cameraListMutex);
        list = s_cameraList;
    }
    ULKA_STATUS("mounted\tcam0:%d cam2:%d cam3:%d", list.isMounted[0], list.isMounted[1], list.isMounted[2]);
    ULKA_STATUS("type   \tcam0:%d cam2:%d cam3:%d", list.cameraType[0], list.cameraType[1], list.cameraType[2]);
    return list;
}

E_UlkaStat LiveViewImpl::getCameraPushing(T_CmdHandle *, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                          void *userData) {
    if (cmdInfo == nullptr) return ULKA_STAT_SYS_ERR;
    // The length test keeps the read of byte 33 in bounds: 33 bytes are refused, 34 are enough.
    if (userData == nullptr || cmdData == nullptr || cmdInfo->dataLen <= kCameraInfoTypeOffset) {
        ULKA_ERROR("cmdInfo is a null value");
        return ULKA_STAT_OK;
    }
    int pos;
    // Two sender ids map to each slot, 32 apart, and the slots are 64 apart: 65 and 97 both mean
    // slot 1. Pushes from other senders are ignored without an error.
    switch (cmdInfo->sender) {
        case 1:
        case 33: pos = 0; break;
        case 65:
        case 97: pos = 1; break;
        case 129:
        case 161: pos = 2; break;
        default: return ULKA_STAT_OK;
    }
    CameraListType *list = static_cast<CameraListType *>(userData);
    std::lock_guard<std::mutex> lock(s_cameraListMutex);
    list->isMounted[pos] = true;
    list->cameraType[pos] = static_cast<E_ULKACameraType>(cmdData[kCameraInfoTypeOffset]);
    return ULKA_STAT_OK;
}

// The order is camera type, callback pair, subscription, heartbeat. Starting a position that
// already runs replaces its pair and subscribes again, while the heartbeat and the set of started
// positions stay as they are.
LiveView::LiveViewErrCode LiveViewImpl::startH264Stream(LiveView::LiveViewCameraPosition pos, H264Callback cb,
                                                        void *userData) {
    E_ULKACameraType type;
    const int p = static_cast<int>(pos);
    if (p >= 0 && p <= 2) {
        // Positions 0 to 2 query the aircraft on every start, because the subscription record
        // needs the type of the camera mounted now. The FPV position skips the query and its
        // one-second wait.
        CameraListType list = getCameraList();
        if (!list.isMounted[p]) {
            ULKA_ERROR("camera[%d] is not mounted\n", p);
            return LiveView::ULKA_LIVEVIEW_CAM_NOT_MOUNTED;
        }
        ULKA_STATUS("camera[%d] is mounted\n", p);
        type = list.cameraType[p];
    } else if (pos == LiveView::ULKA_CAMERA_POSITION_FPV) {
        ULKA_STATUS("Getting FPV Test");
        type = ULKA_CAMERA_TYPE_FPV;
    } else {
        ULKA_ERROR("camera[%d] is not mounted\n", p);
        return LiveView::ULKA_LIVEVIEW_CAM_NOT_MOUNTED;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(h264CbHandlerMutex);
        auto it = h264CbHandlerMap.find(pos);
        // The pair is stored before subscribing so that the first video already reaches the caller
        // instead of the default callback. The block ends the lock before the wait for the ack.
        if (it != h264CbHandlerMap.end()) it->second = {cb, userData};
    }
    if (subscribeLiveViewData(type, pos) == -1) return LiveView::ULKA_LIVEVIEW_SUBSCRIBE_FAIL;
    // Held across the task start and the insert. Otherwise a stop of another position could find
    // the set empty between the two and end the heartbeat this stream needs.
    std::lock_guard<std::mutex> lock(heartBeatMutex);
    if (startHeartBeatTask() != ULKA_STAT_OK) return LiveView::ULKA_LIVEVIEW_HEART_BEAT_START_FAIL;
    startedPositions.insert(p);
    return LiveView::ULKA_LIVEVIEW_PASS;
}

// The result of the unsubscription is not passed on: the callback is detached and PASS returned
// even if the aircraft did not acknowledge.
LiveView::LiveViewErrCode LiveViewImpl::stopH264Stream(LiveView::LiveViewCameraPosition pos) {
    unsubscribeLiveViewData(pos);
    restoreDefaultPair(pos);
    std::lock_guard<std::mutex> lock(heartBeatMutex);
    startedPositions.erase(static_cast<int>(pos));
    // The positions share one heartbeat, so it ends with the last of them. With 0 and 7 started,
    // stopping 0 leaves {7} and the task goes on; stopping 7 empties the set and ends it.
    if (startedPositions.empty()) stopHeartBeatTask();
    return LiveView::ULKA_LIVEVIEW_PASS;
}

LiveView::LiveViewErrCode LiveViewImpl::changeH264Source(LiveView::LiveViewCameraPosition pos,
                                                         LiveView::LiveViewCameraSource source) {
    const int p = static_cast<int>(pos);
    // Only the three camera positions have a source to change; the FPV position, 7, is refused
    // here.
    if (p < 0 || p > 2) return LiveView::ULKA_LIVEVIEW_INDEX_ILLEGAL;
    ULKA_STATUS("Change liveview source to be %d", static_cast<int>(source));
    if (vehicle == nullptr || vehicle->linker == nullptr) return LiveView::ULKA_LIVEVIEW_UNSUPPORT_CAMERA;
    const uint8_t data = static_cast<uint8_t>(source);
    // The receiver id follows from the position: 0, 1 and 2 give 1, 65 and 129, which are also
    // sender ids that getCameraPushing assigns to those slots.
    T_CmdInfo info = liveViewRequest(*vehicle->linker, static_cast<uint8_t>(p * 64 + 1), kSourceCmdSet, kSourceCmdId, 1);
    T_CmdInfo ackInfo{};
    uint8_t ackData[kAckBufferSize] = {};
    E_UlkaStat stat = vehicle->linker->sendSync(&info, &data, &ackInfo, ackData, kSourceTimeoutMs, kSourceRetries);
    // Only the send status is judged; the content of the ack is not examined.
    if (stat == ULKA_STAT_OK) return LiveView::ULKA_LIVEVIEW_PASS;
    if (stat == ULKA_STAT_ERR_TIMEOUT) return LiveView::ULKA_LIVEVIEW_TIMEOUT;
    return LiveView::ULKA_LIVEVIEW_UNSUPPORT_CAMERA;
}

// Takes no lock itself. startH264Stream calls it with heartBeatMutex held, and as that mutex is
// not recursive, locking it again here would deadlock.
E_UlkaStat LiveViewImpl::startHeartBeatTask() {
    if (UlkaTask_IsRunning(&h264TaskHandle)) return ULKA_STAT_OK;
    return UlkaTask_Start(&h264TaskHandle, heartBeatTask, this, kHeartBeatStackSize);
}

// Stopping a task that is not running counts as success, so the destructor can call this whether
// or not a stream was ever started.
E_UlkaStat LiveViewImpl::stopHeartBeatTask() {
    if (!UlkaTask_IsRunning(&h264TaskHandle)) return ULKA_STAT_OK;
    return UlkaTask_Stop(&h264TaskHandle, nullptr, nullptr);
}

bool LiveViewImpl::heartBeatRunning() const { return UlkaTask_IsRunning(&h264TaskHandle); }

// Runs on its own task with the LiveViewImpl as argument. It sleeps before it sends, so the first
// heartbeat goes out one period after the start, and a failed send is logged but does not end the
// loop.
void LiveViewImpl::heartBeatTask(void *arg) {
    LiveViewImpl *self = static_cast<LiveViewImpl *>(arg);
    if (self == nullptr || self->vehicle == nullptr || self->vehicle->linker == nullptr) return;
    Linker *linker = self->vehicle->linker;
    const uint8_t data = 2;
    while (!UlkaTask_ShouldStop(&self->h264TaskHandle)) {
        // The stop cuts the sleep short.
        UlkaOsal_TaskSleepMs(kHeartBeatPeriodMs);
        // Tests again after the sleep, so that a stop requested meanwhile sends no further
        // heartbeat.
        if (UlkaTask_ShouldStop(&self->h264TaskHandle)) break;
        T_CmdInfo info = liveViewRequest(*linker, kLiveViewDevice, kLiveViewCmdSet, kLiveViewHeartBeatCmdId, 1);
        if (linker->send(&info, &data) != ULKA_STAT_OK) ULKA_ERROR("heart beat task send failed!\n");
    }
}

// Called for each of the four video commands in bulkCmdList. The command id selects the position,
// and the pair is looked up afresh for every piece of video, so a start or stop takes effect on
// the next one.
E_UlkaStat LiveViewImpl::RecordStreamHandler(T_CmdHandle *, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                             void *userData) {
    if (cmdInfo == nullptr || userData == nullptr) {
        ULKA_ERROR("Recv Info is a null value");
        return ULKA_STAT_ERR;
    }
    LiveView::LiveViewCameraPosition pos;
    switch (cmdInfo->cmdId) {
        case 0x54: pos = LiveView::ULKA_CAMERA_POSITION_FPV; break;
        case 0x55: pos = LiveView::ULKA_CAMERA_POSITION_NO_1; break;
        case 0x56: pos = LiveView::ULKA_CAMERA_POSITION_NO_2; break;
        case 0x57: pos = LiveView::ULKA_CAMERA_POSITION_NO_3; break;
        default: return ULKA_STAT_ERR_OUT_OF_RANGE;
    }
    auto *map = static_cast<std::map<LiveView::LiveViewCameraPosition, H264CallbackHandler> *>(userData);
    // Stays locked through the callback, so a slow callback delays video of the other positions as
    // well as any start or stop that has to swap a pair.
    std::lock_guard<std::recursive_mutex> lock(h264CbHandlerMutex);
    auto it = map->find(pos);
    // A stream started with a null callback is subscribed as usual, but its video is dropped here.
    if (it != map->end() && it->second.cb != nullptr) {
        // The engine's receive buffer is writable; callbacks take it in place.
        it->second.cb(const_cast<uint8_t *>(cmdData), static_cast<int>(cmdInfo->dataLen), it->second.userData);
    }
    return ULKA_STAT_OK;
}

}  // namespace ULKA
}  // namespace KRO
