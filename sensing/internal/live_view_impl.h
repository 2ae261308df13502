// The working part of LiveView: the live-view commands and their records, the camera list,
// the heartbeat task and the routing of received video to the callbacks by position.
#ifndef ULKA_SENSING_LIVE_VIEW_IMPL_H
#define ULKA_SENSING_LIVE_VIEW_IMPL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "link/internal/task.h"
#include "link/ulka_types.h"
#include "sensing/live_view.h"

namespace KRO {
namespace ULKA {

class Vehicle;

#pragma pack(push, 1)
typedef struct {
    uint8_t role;
    uint8_t chnNum;
} T_LiveViewHeader;

typedef struct {
    uint16_t cmdSize;
    uint8_t mode;
    uint8_t action;
    uint8_t channelId;
    uint8_t priority;
    uint8_t fps;
    uint16_t width;
    uint16_t height;
    uint8_t codecStrategy;
    uint8_t codecFormat;
    uint8_t adaptiveResolutionEnable;
    uint8_t sourceNum;
    uint8_t size;
} T_LiveViewChannelItem;

typedef struct {
    uint16_t cmdSize;
    uint8_t mode;
    uint8_t action;
    uint8_t channelId;
    uint8_t priority;
} T_LiveViewMiniChannelItem;

// The last byte packs dataIdx (bits 0-2), devicePos (bits 3-5) and two reserved bits; it is
// kept as one byte so that its layout does not depend on the compiler's bit fields.
typedef struct {
    uint8_t version;
    uint8_t major;
    uint8_t minor;
    uint8_t posBits;
} T_LiveViewUuid;

typedef struct {
    T_LiveViewUuid uuid;
    uint8_t cropEnable;
    float cropOffsetX;
    float cropOffsetY;
    float cropWidth;
    float cropHeight;
} T_LiveViewSingleSourceItem;

typedef struct {
    T_LiveViewHeader header;
    T_LiveViewChannelItem channel;
    T_LiveViewSingleSourceItem source;
} T_LiveViewSubscribeItem;

typedef struct {
    T_LiveViewHeader header;
    T_LiveViewMiniChannelItem channel;
} T_LiveViewUnsubscribeItem;
#pragma pack(pop)

static_assert(sizeof(T_LiveViewHeader) == 2, "live-view header");
static_assert(sizeof(T_LiveViewChannelItem) == 16, "live-view channel item");
static_assert(sizeof(T_LiveViewUuid) == 4, "live-view uuid");
static_assert(sizeof(T_LiveViewSingleSourceItem) == 21, "live-view source item");
static_assert(sizeof(T_LiveViewSubscribeItem) == 39, "live-view subscription record");
static_assert(sizeof(T_LiveViewUnsubscribeItem) == 8, "live-view unsubscription record");

constexpr size_t kLiveViewSubscribeSize = sizeof(T_LiveViewSubscribeItem);
constexpr size_t kLiveViewUnsubscribeSize = sizeof(T_LiveViewUnsubscribeItem);

enum : uint8_t {
    UUID_MAJOR_TYPE_CAMERA = 0,
    UUID_MAJOR_TYPE_RADAR = 1,
    UUID_MAJOR_TYPE_BREM = 2,
    UUID_MAJOR_TYPE_UNKNOWN = 255,
};

class LiveViewImpl {
public:
    typedef enum : uint8_t {
        ULKA_CAMERA_TYPE_SN101 = 0,
        ULKA_CAMERA_TYPE_SN102 = 1,
        ULKA_CAMERA_TYPE_SN103 = 2,
        ULKA_CAMERA_TYPE_SN104A = 3,
        ULKA_CAMERA_TYPE_SN104B = 4,
        ULKA_CAMERA_TYPE_SN102RAW = 5,
        ULKA_CAMERA_TYPE_SN105 = 6,
        ULKA_CAMERA_TYPE_IRC512 = 7,
        ULKA_CAMERA_TYPE_IRC256 = 8,
        ULKA_CAMERA_TYPE_SN106 = 9,
        ULKA_CAMERA_TYPE_SN104BW = 10,
        ULKA_CAMERA_TYPE_SN107 = 11,
        ULKA_CAMERA_TYPE_SN20XX = 12,
        ULKA_CAMERA_TYPE_SN2010 = 13,
        ULKA_CAMERA_TYPE_SN2020 = 14,
        ULKA_CAMERA_TYPE_SN2030 = 15,
        ULKA_CAMERA_TYPE_SN2040 = 16,
        ULKA_CAMERA_TYPE_SN2050 = 17,
        ULKA_CAMERA_TYPE_SN106L = 18,
        ULKA_CAMERA_TYPE_SN3010 = 19,
        ULKA_CAMERA_TYPE_VK340 = 20,
        ULKA_CAMERA_TYPE_SN2010A = 21,
        ULKA_CAMERA_TYPE_SN104AE = 22,
        ULKA_CAMERA_TYPE_SN108 = 23,
        ULKA_CAMERA_TYPE_SN3020 = 26,
        ULKA_CAMERA_TYPE_BREM = 31,
        ULKA_CAMERA_TYPE_FPV = 39,
        ULKA_CAMERA_TYPE_SN4010 = 41,
        ULKA_CAMERA_TYPE_VK355_DOUBLE_CAM = 42,
        ULKA_CAMERA_TYPE_VK355_TIRPLE_CAM = 43,
        ULKA_CAMERA_TYPE_UNKNOWN = 255,
    } E_ULKACameraType;

    typedef struct {
        H264Callback cb;
        void *userData;
    } H264CallbackHandler;

    typedef struct {
        E_ULKACameraType cameraType[3];
        bool isMounted[3];
    } CameraListType;

    explicit LiveViewImpl(Vehicle *vehicle);
    ~LiveViewImpl();
    LiveViewImpl(const LiveViewImpl &) = delete;
    LiveViewImpl &operator=(const LiveViewImpl &) = delete;

    LiveView::LiveViewErrCode startH264Stream(LiveView::LiveViewCameraPosition pos, H264Callback cb,
                                              void *userData);
    LiveView::LiveViewErrCode stopH264Stream(LiveView::LiveViewCameraPosition pos);
    LiveView::LiveViewErrCode changeH264Source(LiveView::LiveViewCameraPosition pos,
                                               LiveView::LiveViewCameraSource source);

    // Asks the aircraft to push its camera information for one second and collects it.
    CameraListType getCameraList();
    // 0 when the aircraft acknowledged with the single byte 0, else -1.
    int subscribeLiveViewData(E_ULKACameraType type, LiveView::LiveViewCameraPosition pos);
    int unsubscribeLiveViewData(LiveView::LiveViewCameraPosition pos);

    // One heartbeat task per live view: a second start finds it running and succeeds.
    E_UlkaStat startHeartBeatTask();
    E_UlkaStat stopHeartBeatTask();
    bool heartBeatRunning() const;

    static E_UlkaStat RecordStreamHandler(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                          void *userData);
    static E_UlkaStat getCameraPushing(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                       void *userData);
    static void heartBeatTask(void *arg);

    // The video channel of a position, 0 for a position without one.
    static uint8_t channelIdOf(LiveView::LiveViewCameraPosition pos);
    static T_LiveViewSubscribeItem makeSubscribeItem(E_ULKACameraType type, LiveView::LiveViewCameraPosition pos);
    static T_LiveViewUnsubscribeItem makeUnsubscribeItem(LiveView::LiveViewCameraPosition pos);
    static std::array<uint8_t, kLiveViewSubscribeSize> encode(const T_LiveViewSubscribeItem &item);
    static std::array<uint8_t, kLiveViewUnsubscribeSize> encode(const T_LiveViewUnsubscribeItem &item);

    // Process-wide: the callback pair of each position (0, 1, 2, 7), the flags that the
    // default pairs raise, and the video handler table.
    static std::map<LiveView::LiveViewCameraPosition, H264CallbackHandler> h264CbHandlerMap;
    static uint8_t defUserData[8];
    static T_RecvCmdItem bulkCmdList[4];
    static void defaultH264CB(uint8_t *buf, int bufLen, void *userData);
    // Held while a pair is read and its callback runs, so that a stop that returned has no
    // call of the old callback left in flight. Recursive: a callback may stop its own stream.
    static std::recursive_mutex h264CbHandlerMutex;

private:
    E_UlkaStat sendLiveViewRecord(const uint8_t *data, uint32_t len, T_CmdInfo *ackInfo, uint8_t *ackData);
    static void restoreDefaultPair(LiveView::LiveViewCameraPosition pos);

    Vehicle *vehicle;
    T_UlkaTask h264TaskHandle{};
    // Guards the started positions and the heartbeat's start and stop.
    std::mutex heartBeatMutex;
    std::set<int> startedPositions;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SENSING_LIVE_VIEW_IMPL_H
