// Live H.264 video of a KX09's cameras. A start subscribes the video channel of one camera
// position over the USB ACM link and keeps it alive with a heartbeat; the video then arrives on
// the live-view USB bulk channel and is handed, frame by frame and in place, to the callback
// given for that position. Other aircraft refuse to stream.
#ifndef ULKA_SENSING_LIVE_VIEW_H
#define ULKA_SENSING_LIVE_VIEW_H

#include <cstdint>

namespace KRO {
namespace ULKA {

class Vehicle;
class LiveViewImpl;

// One piece of the H.264 stream; the buffer is valid only during the call.
typedef void (*H264Callback)(uint8_t *buf, int bufLen, void *userData);

class LiveView {
public:
    typedef enum {
        ULKA_CAMERA_POSITION_NO_1 = 0,
        ULKA_CAMERA_POSITION_NO_2 = 1,
        ULKA_CAMERA_POSITION_NO_3 = 2,
        ULKA_CAMERA_POSITION_FPV = 7,
    } LiveViewCameraPosition;

    typedef enum {
        ULKA_CAMERA_SOURCE_DEF = 0,
        ULKA_CAMERA_SOURCE_R11_WIDE = 1,
        ULKA_CAMERA_SOURCE_R11T_WIDE = 1,
        ULKA_CAMERA_SOURCE_R11_ZOOM = 2,
        ULKA_CAMERA_SOURCE_R11T_ZOOM = 2,
        ULKA_CAMERA_SOURCE_R11T_IR = 3,
    } LiveViewCameraSource;

    typedef enum {
        ULKA_LIVEVIEW_PASS = 0,
        ULKA_LIVEVIEW_TIMEOUT = 1,
        ULKA_LIVEVIEW_SUBSCRIBE_FAIL = 2,
        ULKA_LIVEVIEW_INDEX_ILLEGAL = 3,
        ULKA_LIVEVIEW_HEART_BEAT_START_FAIL = 4,
        ULKA_LIVEVIEW_CAM_NOT_MOUNTED = 5,
        ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT = 6,
        ULKA_LIVEVIEW_UNSUPPORT_CAMERA = 7,
        ULKA_LIVEVIEW_UNKNOWN = 255,
    } LiveViewErrCode;

    // Blocks about 500 ms while streams left subscribed by an earlier run show themselves;
    // those are cancelled.
    explicit LiveView(Vehicle *vehicle);
    // Ends the heartbeat; no callback given to this object runs once it returns.
    ~LiveView();
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // KX09 only. Positions 0 to 2 first collect the camera list (about one second) and need a
    // camera mounted there. The callback runs on the live-view bulk receive task.
    LiveViewErrCode startH264Stream(LiveViewCameraPosition pos, H264Callback callback, void *userData);
    // KX09 only. Unsubscribes the channel and drops the position's callback; the heartbeat ends
    // with the last started position.
    LiveViewErrCode stopH264Stream(LiveViewCameraPosition pos);
    // Positions 0 to 2 on every aircraft: switches the video source of a multi-sensor camera.
    LiveViewErrCode changeH264Source(LiveViewCameraPosition pos, LiveViewCameraSource source);

private:
    Vehicle *vehicle;
    LiveViewImpl *impl;
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SENSING_LIVE_VIEW_H
