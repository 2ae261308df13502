// The older interface's vocabulary: callback types, the received-frame container handed to
// every VehicleCallBack, the payload layouts of replies and pushes, and the typed reply records
// that blocking sends return.
//
// Records that hold a pointer (ACK::Entry and everything that embeds it) are in-memory records,
// not wire records: their sizes follow the platform's pointer size. Payload layouts are read
// from and written to the wire with explicit little-endian helpers, never by casting.
#ifndef ULKA_REPLY_TYPES_H
#define ULKA_REPLY_TYPES_H

#include <cstddef>
#include <cstdint>

#include "vehicle/ack.h"
#include "vehicle/version.h"

namespace KRO {
namespace ULKA {

class Vehicle;
struct RecvContainer;

typedef void *UserData;
typedef void (*VehicleCallBack)(Vehicle *vehicle, RecvContainer recvFrame, UserData userData);

typedef struct VehicleCallBackHandler {
    VehicleCallBack callback;
    UserData userData;
} VehicleCallBackHandler;

typedef struct CommonCallBackHandler {
    void *callback;
    UserData userData;
} CommonCallBackHandler;

#pragma pack(push, 1)

// The older missions' records (the waypoint and hotpoint missions of the flight folder send
// them); their replies embed them, so they live with the reply types.
typedef struct WayPointInitSettings {
    uint8_t indexNumber;  // the number of waypoints
    float maxVelocity;
    float idleVelocity;  // metres per second
    uint8_t finishAction;
    uint8_t executiveTimes;
    uint8_t yawMode;
    uint8_t traceMode;
    uint8_t RCLostAction;
    uint8_t gimbalPitch;
    double latitude;
    double longitude;
    float altitude;
    uint8_t reserved[16];
} WayPointInitSettings;

typedef struct WayPointSettings {
    uint8_t index;
    double latitude;
    double longitude;
    float altitude;
    float damping;
    int16_t yaw;
    int16_t gimbalPitch;
    uint8_t turnMode;
    uint8_t reserved[8];
    uint8_t hasAction;
    uint16_t actionTimeLimit;
    uint8_t actionNumber : 4;
    uint8_t actionRepeat : 4;
    uint8_t commandList[16];
    int16_t commandParameter[16];
} WayPointSettings;

typedef struct HotPointSettings {
    uint8_t version;
    double latitude;  // radians
    double longitude;
    double height;  // metres
    double radius;  // metres
    float yawRate;  // degrees per second
    uint8_t clockwise;
    uint8_t startPoint;
    uint8_t yawMode;
    uint8_t reserved[11];
} HotPointSettings;

#pragma pack(pop)

static_assert(sizeof(WayPointInitSettings) == 51, "mission record");
static_assert(sizeof(WayPointSettings) == 90, "mission record");
static_assert(sizeof(HotPointSettings) == 51, "mission record");

namespace ACK {

inline constexpr size_t IMG_240P_SIZE = 76800;
inline constexpr size_t IMG_VGA_SIZE = 307200;

// The part of a reply payload a RecvContainer keeps; longer payloads are cut here.
inline constexpr size_t MAX_RECV_DATA_SIZE = 300;
// The older interface counts a frame's length as its payload plus this.
inline constexpr uint16_t ENTRY_LENGTH_BASE = 16;
inline constexpr size_t VERSION_ACK_SIZE = 107;

#pragma pack(push, 1)

// Payload layouts, byte 0 first.
typedef struct HotPointStartInternal {
    uint8_t ack;
    float maxRadius;
} HotPointStartInternal;

typedef struct HotPointReadInternal {
    uint8_t ack;
    HotPointSettings data;
    uint8_t extraByte;
} HotPointReadInternal;

typedef struct WayPointInitInternal {
    uint8_t ack;
    WayPointInitSettings data;
} WayPointInitInternal;

typedef struct WayPointIndexInternal {
    uint8_t ack;
    WayPointSettings data;
} WayPointIndexInternal;

typedef struct WayPointAddPointInternal {
    uint8_t ack;
    uint8_t index;
} WayPointAddPointInternal;

typedef struct WayPointVelocityInternal {
    uint8_t ack;
    float idleVelocity;
} WayPointVelocityInternal;

typedef struct MFIOGetInternal {
    uint8_t result;
    uint32_t value;
} MFIOGetInternal;

typedef struct ParamAckInternal {
    uint8_t retCode;
    uint32_t hashValue;
    uint8_t paramValue[8];
} ParamAckInternal;

typedef struct SetHomeLocationAckInternal {
    uint8_t result;
    uint8_t retCode;
} SetHomeLocationAckInternal;

typedef struct WayPointReachedData {
    uint8_t incident_type;
    uint8_t waypoint_index;
    uint8_t current_status;
    uint8_t reserved_1;
    uint8_t reserved_2;
} WayPointReachedData;

typedef struct WayPointStatusPushData {
    uint8_t mission_type;
    uint8_t waypoint_index;
    uint8_t current_status;
    uint8_t error_notification;
    uint16_t reserved_1;
} WayPointStatusPushData;

typedef struct FCTimeInUTC {
    uint32_t fc_timestamp_us;
    uint32_t utc_yymmdd;
    uint32_t utc_hhmmss;
} FCTimeInUTC;

// Stereo image sets, filled by advanced sensing; the older interface carries pointers to them.
typedef struct Image {
    uint8_t data[IMG_240P_SIZE];
} Image;

typedef struct ImageMeta {
    Image image;
    char name[12];
} ImageMeta;

typedef struct StereoImgData {
    uint32_t frame_index;
    uint32_t time_stamp;
    uint8_t num_imgs;
    uint64_t img_desc;
    ImageMeta img_vec[4];
} StereoImgData;

typedef struct StereoVGAImgData {
    uint32_t frame_index;
    uint32_t time_stamp;
    uint8_t num_imgs;
    uint8_t direction;
    uint8_t img_vec[2][IMG_VGA_SIZE];
} StereoVGAImgData;

// Views of a received payload, all starting at its first byte.
typedef union TypeUnion {
    uint8_t raw_ack_array[MAX_RECV_DATA_SIZE];
    uint8_t versionACK[VERSION_ACK_SIZE];
    uint16_t ack;
    uint8_t commandACK;
    uint8_t missionACK;
    uint8_t subscribeACK;
    uint8_t mfioACK;
    HotPointStartInternal hpStartACK;
    HotPointReadInternal hpReadACK;
    WayPointInitInternal wpInitACK;
    WayPointAddPointInternal wpAddPointACK;
    WayPointIndexInternal wpIndexACK;
    WayPointVelocityInternal wpVelocityACK;
    MFIOGetInternal mfioGetACK;
    ParamAckInternal paramAckData;
    SetHomeLocationAckInternal setHomeLocationACK;
    WayPointReachedData wayPointReachedData;
    WayPointStatusPushData wayPointStatusPushData;
    StereoImgData *stereoImgData;
    StereoVGAImgData *stereoVGAImgData;
    FCTimeInUTC fcTimeInUTC;
    uint8_t ppsSourceType;
    HeartBeatPack heartbeatpack;
} TypeUnion;

// Typed reply records: the slots a blocking send returns a pointer to.
typedef struct DroneVersion {
    ACK::ErrorCode ack;
    Version::VersionData data;
} DroneVersion;

typedef struct HotPointStart {
    ACK::ErrorCode ack;
    float maxRadius;
} HotPointStart;

typedef struct HotPointRead {
    ACK::ErrorCode ack;
    HotPointSettings data;
    uint8_t extraByte;
} HotPointRead;

typedef struct WayPointInit {
    ACK::ErrorCode ack;
    WayPointInitSettings data;
} WayPointInit;

typedef struct WayPointIndex {
    ACK::ErrorCode ack;
    WayPointSettings data;
} WayPointIndex;

typedef struct WayPointAddPoint {
    ACK::ErrorCode ack;
    uint8_t index;
} WayPointAddPoint;

typedef struct WayPointVelocity {
    ACK::ErrorCode ack;
    float idleVelocity;
} WayPointVelocity;

typedef struct MFIOGet {
    ACK::ErrorCode ack;
    uint32_t value;
} MFIOGet;

typedef struct WayPoint2CommonRsp {
    ACK::Entry info;
    bool updated = false;
} WayPoint2CommonRsp;

typedef struct ExtendedFunctionRsp {
    ACK::Entry info;
    bool updated = false;
} ExtendedFunctionRsp;

typedef struct ParamAck {
    ACK::Entry info;
    ParamAckInternal data;
    bool updated = false;
} ParamAck;

typedef struct SetHomeLocationAck {
    ACK::Entry info;
    SetHomeLocationAckInternal data;
    bool updated = false;
} SetHomeLocationAck;

typedef struct HeartBeatAck {
    ACK::Entry info;
    HeartBeatPack data;
} HeartBeatAck;

#pragma pack(pop)

static_assert(sizeof(HotPointStartInternal) == 5, "payload layout");
static_assert(sizeof(HotPointReadInternal) == 53, "payload layout");
static_assert(sizeof(WayPointInitInternal) == 52, "payload layout");
static_assert(sizeof(WayPointIndexInternal) == 91, "payload layout");
static_assert(sizeof(WayPointAddPointInternal) == 2, "payload layout");
static_assert(sizeof(WayPointVelocityInternal) == 5, "payload layout");
static_assert(sizeof(MFIOGetInternal) == 5, "payload layout");
static_assert(sizeof(ParamAckInternal) == 13, "payload layout");
static_assert(sizeof(SetHomeLocationAckInternal) == 2, "payload layout");
static_assert(sizeof(WayPointReachedData) == 5, "payload layout");
static_assert(sizeof(WayPointStatusPushData) == 6, "payload layout");
static_assert(sizeof(FCTimeInUTC) == 12, "payload layout");
static_assert(sizeof(ImageMeta) == 76812, "image record");
static_assert(sizeof(StereoImgData) == 307265, "image record");
static_assert(sizeof(StereoVGAImgData) == 614410, "image record");
static_assert(sizeof(TypeUnion) == MAX_RECV_DATA_SIZE, "a container keeps 300 payload bytes");
static_assert(sizeof(DroneVersion) == sizeof(ACK::ErrorCode) + 72, "typed reply");
static_assert(sizeof(HotPointStart) == sizeof(ACK::ErrorCode) + 4, "typed reply");
static_assert(sizeof(HotPointRead) == sizeof(ACK::ErrorCode) + 52, "typed reply");
static_assert(sizeof(WayPointInit) == sizeof(ACK::ErrorCode) + 51, "typed reply");
static_assert(sizeof(WayPointIndex) == sizeof(ACK::ErrorCode) + 90, "typed reply");
static_assert(sizeof(WayPointAddPoint) == sizeof(ACK::ErrorCode) + 1, "typed reply");
static_assert(sizeof(WayPointVelocity) == sizeof(ACK::ErrorCode) + 4, "typed reply");
static_assert(sizeof(MFIOGet) == sizeof(ACK::ErrorCode) + 4, "typed reply");
static_assert(sizeof(WayPoint2CommonRsp) == sizeof(ACK::Entry) + 1, "typed reply");
static_assert(sizeof(ExtendedFunctionRsp) == sizeof(ACK::Entry) + 1, "typed reply");
static_assert(sizeof(ParamAck) == sizeof(ACK::Entry) + 14, "typed reply");
static_assert(sizeof(SetHomeLocationAck) == sizeof(ACK::Entry) + 3, "typed reply");
static_assert(sizeof(HeartBeatAck) == sizeof(ACK::Entry) + 14, "typed reply");

}  // namespace ACK

#pragma pack(push, 1)

typedef struct DispatchInfo {
    bool isAck;
    bool isCallback;
    uint8_t callbackID;
} DispatchInfo;

// A received frame as the older interface sees it; passed by value to every VehicleCallBack.
typedef struct RecvContainer {
    ACK::Entry recvInfo;
    ACK::TypeUnion recvData;
    DispatchInfo dispatchInfo;
} RecvContainer;

#pragma pack(pop)

static_assert(sizeof(DispatchInfo) == 3, "dispatch record");
static_assert(sizeof(RecvContainer) == sizeof(ACK::Entry) + ACK::MAX_RECV_DATA_SIZE + 3, "container");

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_REPLY_TYPES_H
