// The working part of Perception: subscriptions by camera name, the updating-direction test
// and the handlers of the image and camera-parameter pushes.
#ifndef ULKA_SENSING_PERCEPTION_IMPL_H
#define ULKA_SENSING_PERCEPTION_IMPL_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "link/ulka_types.h"
#include "sensing/perception.h"
#include "vehicle/push_binding.h"

namespace KRO {
namespace ULKA {

constexpr size_t kPerceptionImageHeaderSize = sizeof(Perception::ImageInfoType);
constexpr size_t kPerceptionCamParamSize = sizeof(Perception::CamParamPacketType);
constexpr size_t kPerceptionNameLen = 10;
constexpr size_t kPerceptionSubscribeSize = 2 + kPerceptionNameLen;

class PerceptionImpl {
public:
    typedef struct {
        Perception::PerceptionImageCB cb;
        void *userData;
    } PerceptionImageHandler;

    typedef struct {
        Perception::PerceptionCamParamCB cb;
        void *userData;
    } PerceptionCamParamHandler;

    explicit PerceptionImpl(Vehicle *vehicle);
    ~PerceptionImpl() {}
    PerceptionImpl(const PerceptionImpl &) = delete;
    PerceptionImpl &operator=(const PerceptionImpl &) = delete;

    E_UlkaStat subscribePerceptionImage(const char *cameraName);
    E_UlkaStat unsubscribePerceptionImage(const char *cameraName);
    E_UlkaStat subscribePerceptionImage(Perception::CamPositionType position);
    E_UlkaStat unsubscribePerceptionImage(Perception::CamPositionType position);
    E_UlkaStat subscribePerceptionImage(Perception::DirectionType direction);
    E_UlkaStat unsubscribePerceptionImage(Perception::DirectionType direction);
    E_UlkaStat subscribeCameraParam();
    void cancelAllSubsciptions();
    std::vector<Perception::DirectionType> getUpdatingDiretcion();
    // Empty for a value that names no camera.
    static const char *getSubscribeString(Perception::CamPositionType position);

    static E_UlkaStat cameraImageHandler(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                         void *userData);
    static E_UlkaStat cameraParamHandler(T_CmdHandle *cmdHandle, const T_CmdInfo *cmdInfo, const uint8_t *cmdData,
                                         void *userData);

    // Wire forms, little-endian, with no padding.
    static Perception::ImageInfoType decodeImageInfo(const uint8_t *data);
    static Perception::CamParamPacketType decodeCamParam(const uint8_t *data, size_t len);
    static std::array<uint8_t, kPerceptionSubscribeSize> encodeName(const char *cameraName);

    static void setImageHandler(Perception::PerceptionImageCB cb, void *userData);
    static void setCamParamHandler(Perception::PerceptionCamParamCB cb, void *userData);

    // Process-wide records, each read under its gate by its handler, which then calls with no
    // lock held: a callback may change its own record (the next push sees it) or wait for the
    // other push, and a change made on another thread returns once no call of the old callback
    // is in flight. The handlers take the record they are given the same way.
    static PerceptionImageHandler imageHandler;
    static PerceptionCamParamHandler camParamHandler;
    static PushCallGate imageCalls;
    static PushCallGate camParamCalls;
    static std::atomic<uint32_t> imageUpdateSysMs[6];
    static const uint32_t updateJudgingInMs;
    static const char rectifyDownLeft[11], rectifyDownRight[11], rectifyFrontLeft[11], rectifyFrontRight[11],
        rectifyRearLeft[11], rectifyRearRight[11], rectifyUpLeft[11], rectifyUpRight[11], rectifyLeftLeft[11],
        rectifyLeftRight[11], rectifyRightLeft[11], rectifyRightRight[11];

private:
    E_UlkaStat sendByName(uint8_t cmdId, const char *cameraName);

    Vehicle *vehicle;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SENSING_PERCEPTION_IMPL_H
