// Stereo vision of a KX09: rectified images of one viewing direction at a time (a left and a
// right camera per direction), subscribed over the USB ACM link and delivered from the
// advanced-sensing USB bulk channel, and the calibration parameters of the stereo pairs.
#ifndef ULKA_SENSING_PERCEPTION_H
#define ULKA_SENSING_PERCEPTION_H

#include <cstddef>
#include <cstdint>

namespace KRO {
namespace ULKA {

class Vehicle;
class PerceptionImpl;

class Perception {
public:
    typedef enum : uint8_t {
        RECTIFY_DOWN = 0,
        RECTIFY_FRONT = 1,
        RECTIFY_REAR = 2,
        RECTIFY_UP = 3,
        RECTIFY_LEFT = 4,
        RECTIFY_RIGHT = 5,
    } DirectionType;

    typedef enum : uint32_t {
        RECTIFY_DOWN_LEFT = 1,
        RECTIFY_DOWN_RIGHT = 2,
        RECTIFY_FRONT_LEFT = 3,
        RECTIFY_FRONT_RIGHT = 4,
        RECTIFY_REAR_LEFT = 5,
        RECTIFY_REAR_RIGHT = 6,
        RECTIFY_UP_LEFT = 21,
        RECTIFY_UP_RIGHT = 22,
        RECTIFY_LEFT_LEFT = 23,
        RECTIFY_LEFT_RIGHT = 24,
        RECTIFY_RIGHT_LEFT = 25,
        RECTIFY_RIGHT_RIGHT = 26,
        RAW_DOWN_FRONT = 1,
        RAW_DOWN_BACK = 2,
        RAW_FRONT_LEFT = 3,
        RAW_FRONT_RIGHT = 4,
    } CamPositionType;

    typedef enum {
        ULKA_PERCEPTION_PASS = 0,
        ULKA_PERCEPTION_TIMEOUT = 1,
        ULKA_PERCEPTION_SUBSCRIBE_FAIL = 2,
        ULKA_PERCEPTION_PARAM_ERR = 3,
        ULKA_PERCEPTION_REQ_REFUSED = 4,
        ULKA_PERCEPTION_REQ_UNSUPPORT = 5,
        ULKA_LIVEVIEW_UNKNOWN = 255,
    } PerceptionErrCode;

#pragma pack(push, 1)
    typedef struct {
        uint32_t index;
        uint8_t direction;
        uint8_t bpp;
        uint32_t width;
        uint32_t height;
    } RawImageInfoType;

    // The header of an image push; the image bytes follow it.
    typedef struct {
        RawImageInfoType rawInfo;
        uint16_t dataId;
        uint16_t sequence;
        CamPositionType dataType;
        uint64_t timeStamp;
    } ImageInfoType;

    typedef struct {
        uint8_t direction;
        float leftIntrinsics[9];
        float rightIntrinsics[9];
        float rotaionLeftInRight[9];
        float translationLeftInRight[3];
    } CamParamType;

    typedef struct {
        uint32_t timeStamp;
        uint32_t directionNum;
        CamParamType cameraParam[6];
    } CamParamPacketType;
#pragma pack(pop)

    typedef void (*PerceptionImageCB)(ImageInfoType info, uint8_t *imageRawBuffer, int bufferLen, void *userData);
    typedef void (*PerceptionCamParamCB)(CamParamPacketType pack, void *userData);

    // Registers the push handlers, then after 300 ms cancels the directions still sending
    // images (subscriptions left by an earlier run).
    explicit Perception(Vehicle *vehicle);
    // Cancels the directions still sending images; no callback given to this object runs once
    // it returns. It may be deleted from inside its own image callback.
    ~Perception();
    Perception(const Perception &) = delete;
    Perception &operator=(const Perception &) = delete;

    // Both cameras of the direction; one direction at a time. The callback runs on the
    // advanced-sensing bulk receive task.
    PerceptionErrCode subscribePerceptionImage(DirectionType direction, PerceptionImageCB cb, void *userData);
    PerceptionErrCode unsubscribePerceptionImage(DirectionType direction);
    // The parameters arrive later, to the observer, on the command receive task.
    PerceptionErrCode triggerStereoCamParamsPushing();
    void setStereoCamParamsObserver(PerceptionCamParamCB cb, void *userData);
    void cancelAllSubsciptions();

private:
    Vehicle *vehicle;
    PerceptionImpl *impl;
};

static_assert(sizeof(Perception::RawImageInfoType) == 14, "raw image header");
static_assert(sizeof(Perception::ImageInfoType) == 30, "image push header");
static_assert(sizeof(Perception::CamParamType) == 121, "camera parameters of one direction");
static_assert(sizeof(Perception::CamParamPacketType) == 734, "camera-parameter push");

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SENSING_PERCEPTION_H
