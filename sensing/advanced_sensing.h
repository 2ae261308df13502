// AdvancedSensing: the one door to the aircraft's cameras for the Vehicle and the user.
//
// Construction checks the aircraft and its firmware (3.2.39.0 to 3.5.99.99), then builds one
// of two graphs:
//  - KX09: two USB bulk channels of the link core with their receive tasks; live H.264 video
//    (LiveView), stereo perception images and camera parameters (Perception), and four stream
//    decoders that turn a position's video into RGB pictures on request.
//  - KX07 V2: the USB stereo-image protocol, read by a thread that init() starts, and the two
//    cameras as UDT camera streams; the LiveView refuses to stream there.
// Every operation is forwarded to the object serving it on the aircraft at hand; one whose
// object was not built does nothing and reports failure.
//
// Nothing connects or subscribes anything until a user asks: without subscriptions the facade
// costs a few idle threads (the bulk receive tasks, and the reader while a stereo device is open).
#ifndef ULKA_SENSING_ADVANCED_SENSING_H
#define ULKA_SENSING_ADVANCED_SENSING_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "sensing/advanced_sensing_protocol.h"
#include "sensing/camera_stream_decoder.h"
#include "sensing/live_view.h"
#include "sensing/perception.h"
#include "vehicle/push_binding.h"
#include "vehicle/reply_types.h"
#include "vehicle/version.h"

namespace KRO {
namespace ULKA {

class Vehicle;

typedef struct AdvancedSensingConfig {
    bool is_stereo_img_subscribed;
    uint32_t image_selected[IMAGE_SELECTION_ROWS][IMAGE_SELECTION_COLUMNS];
    bool is_vga_img_subscribed;
    VGAConfig vga_subscription;
} AdvancedSensingConfig;

// What the KX09 VGA pairing hands back to: the user's callback and the vehicle it names.
typedef struct KX09VGAHandlerData {
    VehicleCallBackHandler handler;
    Vehicle *vehicle;
} KX09VGAHandlerData;

class AdvancedSensing {
public:
    typedef struct ImageSelection {
        uint16_t front_left : 1;
        uint16_t front_right : 1;
        uint16_t down_front : 1;
        uint16_t down_back : 1;
        uint16_t back_left : 1;
        uint16_t back_right : 1;
        uint16_t reserved : 10;
    } ImageSelection;

    // Firmware window of the gate, both ends included.
    static const FirmWare firmware_check_min;
    static const FirmWare firmware_check_max;

    explicit AdvancedSensing(Vehicle *vehiclePtr);
    // Stops the reader and the bulk receive tasks first, so no frame reaches an object that is
    // being deleted, then deletes the graph. Called from inside a callback of the reader (a
    // stereo callback that deletes the facade), the reader ends once the callback is back.
    ~AdvancedSensing();
    AdvancedSensing(const AdvancedSensing &) = delete;
    AdvancedSensing &operator=(const AdvancedSensing &) = delete;

    // KX07 V2: starts the stereo-image reader when the device is open.
    void init();
    void deinit();

    // KX07 V2 stereo images (240p): a null callback selects stereoCallback. The callbacks run
    // on the reader thread; the image record is overwritten by the next set.
    void subscribeStereoImages(const ImageSelection *images, VehicleCallBack callback = nullptr,
                               UserData userData = nullptr);
    void subscribeFrontStereoDisparity(VehicleCallBack callback = nullptr, UserData userData = nullptr);
    void unsubscribeStereoImages();
    // Front VGA pairs: on KX07 V2 at freq (AdvancedSensingProtocol::FREQ), on KX09 at the
    // aircraft's 20 Hz through perception.
    void subscribeFrontStereoVGA(const uint8_t freq, VehicleCallBack callback = nullptr, UserData userData = nullptr);
    void unsubscribeVGAImages();
    static void stereoCallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);
    static void VGACallback(Vehicle *vehiclePtr, RecvContainer recvFrame, UserData userData);

    // Decoded RGB pictures of the FPV and the main camera.
    bool startFPVCameraStream(CameraImageCallback cb = nullptr, void *cbParam = nullptr);
    bool startMainCameraStream(CameraImageCallback cb = nullptr, void *cbParam = nullptr);
    void stopFPVCameraStream();
    void stopMainCameraStream();
    bool newFPVCameraImageIsReady();
    bool newMainCameraImageReady();
    bool getFPVCameraImage(CameraRGBImage &copyOfImage);
    bool getMainCameraImage(CameraRGBImage &copyOfImage);

    void setAcmDevicePath(const char *acm_path);

    // Raw H.264 per camera position.
    LiveView::LiveViewErrCode changeH264Source(LiveView::LiveViewCameraPosition pos,
                                               LiveView::LiveViewCameraSource source);
    LiveView::LiveViewErrCode startH264Stream(LiveView::LiveViewCameraPosition pos, H264Callback cb, void *userData);
    LiveView::LiveViewErrCode stopH264Stream(LiveView::LiveViewCameraPosition pos);

    // Stereo images of a direction: KX09 through perception, KX07 V2 front and down only.
    Perception::PerceptionErrCode subscribePerceptionImage(Perception::DirectionType direction,
                                                           Perception::PerceptionImageCB cb, void *userData);
    Perception::PerceptionErrCode unsubscribePerceptionImage(Perception::DirectionType direction);
    Perception::PerceptionErrCode triggerStereoCamParamsPushing();
    void setStereoCamParamsObserver(Perception::PerceptionCamParamCB cb, void *userData);

    // KX07 V2: frames and sends one stereo-image command.
    void sendCommonCmd(uint8_t *data, uint8_t data_len, uint8_t cmd_id);
    AdvancedSensingProtocol *getAdvancedSensingProtocol();

    // The gate on the version data: a KX09 or KX07 V2 with firmware in the window.
    static bool versionPass(const Version::VersionData &version);
    // Whether the reader thread runs.
    bool readerRunning() const { return readerStarted; }

    // The handler records are written by callers and read by the reader thread under this gate,
    // which calls with no lock held: a callback may subscribe again (the next frame sees it) or
    // delete the facade, and a subscription made on another thread returns once no call of the
    // old callback is in flight. Process-wide and never destroyed, as the facade may go inside a
    // call and its detached reader still passes the gate on its way out.
    static PushCallGate &handlerCalls();

    AdvancedSensingProtocol *advancedSensingProtocol;
    Vehicle *vehicle_ptr;
    KROCameraStream *mainCam_ptr;
    KROCameraStream *fpvCam_ptr;
    LiveView *liveview;
    Perception *perception;
    const char *acm_dev;
    std::map<LiveView::LiveViewCameraPosition, KROCameraStreamDecoder *> streamDecoder;
    VehicleCallBackHandler stereoHandler;
    VehicleCallBackHandler vgaHandler;

private:
    bool internalGetDroneVersion();
    void buildKX09Graph();
    void buildKX07V2Graph();
    void stopReader();
    bool startDecodedStream(LiveView::LiveViewCameraPosition pos, CameraImageCallback cb, void *cbParam);
    void stopDecodedStream(LiveView::LiveViewCameraPosition pos);
    KROCameraStreamDecoder *decoderAt(LiveView::LiveViewCameraPosition pos);
    static void *adv_pthread(void *arg);

    pthread_t adv_pthread_handle{};
    bool readerStarted = false;
    std::atomic<bool> readerStop{false};
};

}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SENSING_ADVANCED_SENSING_H
