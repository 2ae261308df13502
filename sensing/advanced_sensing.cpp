/*
 * Gives one interface to the camera and stereo functions of two aircraft families. The constructor
 * asks the aircraft for its version and, if the gate passes, builds a KX09 graph on USB bulk
 * channels, LiveView, Perception and decoders, or a KX07 V2 graph on a stereo protocol and two
 * camera streams. Later calls choose their path by aircraft and by which objects were built, so a
 * facade that failed the gate still exists but holds none of them. On the KX07 V2, init() starts a
 * reader thread that passes stereo frames to the vehicle. Two push bindings and the VGA pair
 * record are shared by the whole process, and the destructor stops the feeders and releases the
 * bindings before it deletes the graph.
 */
#include "sensing/advanced_sensing.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>

#include "link/log.h"
#include "sensing/internal/kx09_vga_pairing.h"
#include "vehicle/ack.h"
#include "vehicle/push_binding.h"
#include "vehicle/internal/thread_rule.h"
#include "vehicle/vehicle.h"
#include "vehicle/internal/wire_bytes.h"

#ifndef ULKA_USB_VENDOR_ID
// A build may define its own value; this one applies when none is given, and it reaches both bulk
// channels through kBulkVendorId.
#define ULKA_USB_VENDOR_ID 0xFFF1
#endif

namespace KRO {
namespace ULKA {

namespace {

constexpr uint32_t kVersionTimeoutMs = 1000;
constexpr uint16_t kBulkProductId = 0x001F;
constexpr uint16_t kBulkVendorId = ULKA_USB_VENDOR_ID;
constexpr uint32_t kReaderPollUs = 10;
// At 100 ms a rest, a reader whose device has gone retries about ten times a second instead of
// spinning at the 10 us pace of kReaderPollUs.
constexpr uint32_t kReaderFailedReadPauseUs = 100000;
// Separates a read that failed at once from one that waited: an error after 2 ms earns the long
// rest, an error after 50 ms does not.
constexpr auto kReaderQuickFailure = std::chrono::milliseconds(5);
constexpr size_t kCommandBufferSize = 256;
// A received container with this cmd_id carries nothing to dispatch, so the reader treats it like
// a null frame.
constexpr uint8_t kNoFrame = 0xFF;
constexpr int kImageWaitMs = 20;
// Fifteen entries of four bytes. Subscribing fills entry 1, which is bytes 4 to 7; unsubscribing
// fills entries 0 to 9, which are bytes 0 to 39; the rest stays zero.
constexpr size_t kVgaSelectionSize = 60;

// Process-wide, as each kind of subscription exists once.
Version::VersionData internal_drone_version;
std::mutex s_vgaMutex;  // guards stereoVGAImg's pairing state; never held while a callback runs
// num_imgs carries the pairing state: 0 means no image is held, 1 means a first image waits for
// its partner. It stays at 1 while a complete pair is being delivered and returns to 0 afterwards.
ACK::StereoVGAImgData stereoVGAImg;
// The KX09 VGA handler's record {callback, user data, vehicle} and the KX07 V2 perception relay's
// {callback, user data}: each a push binding, so the user's callback runs with no lock held and may
// subscribe again (switch direction) from inside.
PushBinding<VehicleCallBack> kx09handler;
// Never destroyed: a reader detached by a facade deleted inside the relay's call leaves through it.
PushBinding<Perception::PerceptionImageCB> &s_relayHandler = *new PushBinding<Perception::PerceptionImageCB>;

// Flattens the matrix row by row at four bytes a cell, so cell [r][c] starts at byte 4 * (r *
// columns + c) and cell [1][0] directly follows the last cell of row 0.
void encodeSelection(const uint32_t (&sel)[IMAGE_SELECTION_ROWS][IMAGE_SELECTION_COLUMNS],
                     uint8_t (&out)[IMAGE_SELECTION_SIZE]) {
    for (size_t r = 0; r < IMAGE_SELECTION_ROWS; ++r)
        for (size_t c = 0; c < IMAGE_SELECTION_COLUMNS; ++c)
            le::write32(out + 4 * (r * IMAGE_SELECTION_COLUMNS + c), sel[r][c]);
}

// One VGA selection entry: flag in bit 0, frequency in bits 1-4, resolution in bits 5-8.
uint32_t vgaEntry(uint32_t flag, uint32_t freq, uint32_t resolution) {
    // The masks keep an oversized value from spilling into the neighbouring field: a frequency of
    // 0x12 is cut to 2. For example, flag 1, frequency 3 and resolution 1 give 1 | 6 | 32 = 39.
    return (flag & 1u) | ((freq & 0x0Fu) << 1) | ((resolution & 0x0Fu) << 5);
}

// Bridges the plain H.264 callback to a decoder object. startDecodedStream() passes the decoder as
// user data, so that decoder must outlive the stream that calls this.
void H264ToRGBCb(uint8_t *buf, int bufLen, void *userData) {
    if (userData != nullptr) static_cast<KROCameraStreamDecoder *>(userData)->decodeBuffer(buf, bufLen);
}

}  // namespace

// Collects two VGA images with the same direction, index and timestamp into stereoVGAImg, then
// delivers them to the subscriber in a single call. The user data must be the push binding given
// by subscribeFrontStereoVGA(), not the subscriber's own pointer, which lies inside the binding.
void KX09VGAHandleCB(Perception::ImageInfoType info, uint8_t *imageRawBuffer, int bufferLen, void *userData) {
    ULKA_STATUS("image info : dataId(%d) seq(%d) timestamp(%d) datatype(%d)", info.dataId, info.sequence,
                static_cast<int>(info.timeStamp), static_cast<int>(info.dataType));
    ULKA_STATUS("image info : index(%d) h(%d) w(%d) dir(%d) bpp(%d) bufferlen(%d)",
                static_cast<int>(info.rawInfo.index), static_cast<int>(info.rawInfo.height),
                static_cast<int>(info.rawInfo.width), info.rawInfo.direction, info.rawInfo.bpp, bufferLen);
    // The copies below take IMG_VGA_SIZE bytes whatever bufferLen says, so a buffer of another
    // length must be turned away here or they would read past its end.
    if (bufferLen != static_cast<int>(ACK::IMG_VGA_SIZE)) {
        ULKA_ERROR("Error image raw data len : %d, should be 480 * 640.", bufferLen);
        return;
    }
    // This entry serves the early checks. A null binding yields an empty entry, which the owner
    // check rejects, so the binding is known to be non-null by the time deliver() is called on it.
    auto *binding = static_cast<PushBinding<VehicleCallBack> *>(userData);
    const PushBinding<VehicleCallBack>::Entry handler =
        binding != nullptr ? binding->current() : PushBinding<VehicleCallBack>::Entry{};
    if (handler.owner == nullptr) {
        ULKA_ERROR("Error userdata");
        return;
    }
    if (handler.callback == nullptr) {
        ULKA_ERROR("Error callback");
        return;
    }
    // Starts a new pair from the current image, overwriting whatever was held. It writes the
    // shared record, so it must run with s_vgaMutex held, as both uses below do.
    auto storeFirst = [&] {
        stereoVGAImg.direction = info.rawInfo.direction;
        stereoVGAImg.frame_index = info.rawInfo.index;
        stereoVGAImg.time_stamp = static_cast<uint32_t>(info.timeStamp);
        std::memcpy(stereoVGAImg.img_vec[0], imageRawBuffer, ACK::IMG_VGA_SIZE);
        stereoVGAImg.num_imgs = 1;
    };
    bool paired = false;
    {
        std::lock_guard<std::mutex> lock(s_vgaMutex);
        if (stereoVGAImg.num_imgs == 0) {
            ULKA_STATUS("#### ( 1 ) get the first VGA image");
            storeFirst();
        } else if (stereoVGAImg.num_imgs == 1) {
            // An image that does not match takes the place of the waiting one, so a lost half
            // costs one pair and not the ones after it. With index 7 waiting, an image of index 8
            // replaces it, and the next image of index 8 from the same direction and time
            // completes the pair.
            if (info.rawInfo.direction == stereoVGAImg.direction && info.rawInfo.index == stereoVGAImg.frame_index &&
                info.timeStamp == static_cast<uint64_t>(stereoVGAImg.time_stamp)) {
                ULKA_STATUS("#### ( 2 ) get the second VGA image");
                std::memcpy(stereoVGAImg.img_vec[1], imageRawBuffer, ACK::IMG_VGA_SIZE);
                paired = true;
            } else {
                ULKA_STATUS("#### (1.5) replace the first VGA image");
                storeFirst();
            }
        }
    }
    if (!paired) return;
    // Images come on one receive task only, so the pair stays as it is while the callback reads
    // it; the lock is not held meanwhile, as the callback may subscribe again.
    RecvContainer container;
    std::memset(&container, 0, sizeof container);
    // The container points at the shared record rather than at a copy. A subscriber that needs the
    // pixels after its callback returns must copy them, because the next image overwrites slot 0.
    container.recvData.stereoVGAImgData = &stereoVGAImg;
    // The subscription may have changed since the checks above, so the delivery works from the
    // entry that deliver() hands it and tests the callback again.
    binding->deliver([&](const PushBinding<VehicleCallBack>::Entry &e) {
        if (e.callback != nullptr)
            e.callback(static_cast<Vehicle *>(const_cast<void *>(e.owner)), container, e.userData);
    });
    // Freeing the record after the callback, and not before it, keeps the state at "occupied" for
    // as long as the subscriber reads. The next image then begins a new pair.
    std::lock_guard<std::mutex> lock(s_vgaMutex);
    stereoVGAImg.num_imgs = 0;
}

namespace {

// Images of the set go to the callback the set began with, until the facade that bound it goes
// (deleted inside a call: the set's images lie in its protocol's record).
void relay240p(const ACK::StereoImgData &setRef, PushBinding<Perception::PerceptionImageCB> &binding,
               const PushBinding<Perception::PerceptionImageCB>::Entry &handler) {
    Perception::PerceptionImageCB cb = handler.callback;
    void *userData = handler.userData;
    const ACK::StereoImgData *set = &setRef;
    // Caps the loop at four images, the number of names in the table below, whatever count the set
    // claims.
    const uint8_t count = set->num_imgs <= 4 ? set->num_imgs : 4;
    for (uint8_t i = 0; i < count; ++i) {
        const ACK::ImageMeta &img = set->img_vec[i];
        struct Name {
            const char *text;
            Perception::DirectionType direction;
            Perception::CamPositionType position;
        };
        static const Name names[] = {
            {"front_left", Perception::RECTIFY_FRONT, Perception::RECTIFY_FRONT_LEFT},
            {"front_right", Perception::RECTIFY_FRONT, Perception::RECTIFY_FRONT_RIGHT},
            {"down_back", Perception::RECTIFY_DOWN, Perception::RECTIFY_DOWN_RIGHT},
            {"down_front", Perception::RECTIFY_DOWN, Perception::RECTIFY_DOWN_LEFT},
        };
        const Name *found = nullptr;
        for (const Name &n : names) {
            // Compares only as many characters as the table's text has, so a longer image name
            // with a known beginning still matches. No text in the table is a prefix of another,
            // so the order of the rows does not affect the result.
            if (std::strncmp(img.name, n.text, std::strlen(n.text)) == 0) {
                found = &n;
                break;
            }
        }
        // An image with an unknown name is left out on its own; the remaining images of the set
        // are still relayed.
        if (found == nullptr) {
            ULKA_STATUS("Get unknown stereo images flow");
            continue;
        }
        Perception::ImageInfoType info;
        // Zeroing the record first gives the subscriber defined values in the fields that are not
        // filled in below.
        std::memset(&info, 0, sizeof info);
        info.rawInfo.index = set->frame_index;
        info.rawInfo.direction = found->direction;
        info.rawInfo.bpp = 0;
        info.rawInfo.width = 320;
        info.rawInfo.height = 240;
        info.dataId = 0;
        // The sequence keeps the low 16 bits of the frame index and so starts again at 0 after
        // 65535. Images of one set share it and are told apart by dataType.
        info.sequence = static_cast<uint16_t>(set->frame_index);
        info.dataType = found->position;
        info.timeStamp = set->time_stamp;
        if (cb != nullptr) {
            cb(info, const_cast<uint8_t *>(img.image.data), static_cast<int>(ACK::IMG_240P_SIZE), userData);
            // Must come before the loop reads the set again, since the set's memory may have gone
            // with its facade. A direction switched by the same facade leaves the owner unchanged,
            // so the rest of the set still goes out.
            if (binding.current().owner != handler.owner) return;
        }
    }
}

// Adapts the set-based vehicle callback to the image-based perception callback:
// subscribePerceptionImage() registers it as the stereo handler on the KX07 V2, with the relay
// binding as user data. One incoming set becomes up to four calls to the subscriber.
void stereoImg240pHandlerCB(Vehicle *, RecvContainer recvFrame, UserData userData) {
    if (userData == nullptr || recvFrame.recvData.stereoImgData == nullptr) {
        ULKA_ERROR("Invalid parameters.");
        return;
    }
    const ACK::StereoImgData *set = recvFrame.recvData.stereoImgData;
    ULKA_STATUS("sample stereoCallback receive an image at frame: %d and time stamp: %d",
                static_cast<int>(set->frame_index), static_cast<int>(set->time_stamp));
    auto *binding = static_cast<PushBinding<Perception::PerceptionImageCB> *>(userData);
    // The set in progress goes to the callback it began with; a direction switched from inside
    // the call takes effect with the next set.
    binding->deliver([&](const PushBinding<Perception::PerceptionImageCB>::Entry &handler) {
        relay240p(*set, *binding, handler);
    });
}

}  // namespace

// Returns one gate shared by all facades, through which the stereo and VGA handlers are replaced.
// It is created on first use and never destroyed, so a thread still running at process exit does
// not meet a dead object.
PushCallGate &AdvancedSensing::handlerCalls() {
    static PushCallGate &gate = *new PushCallGate;
    return gate;
}

// Both bounds are inclusive in versionPass(), so firmware of exactly FW(3, 2, 39, 0) is accepted.
const FirmWare AdvancedSensing::firmware_check_min = Version::FW(3, 2, 39, 0);
const FirmWare AdvancedSensing::firmware_check_max = Version::FW(3, 5, 99, 99);

// Needs known hardware and a firmware within range at once. Hardware names are compared over five
// characters at most, so whatever follows in the reported name does not matter.
bool AdvancedSensing::versionPass(const Version::VersionData &version) {
    const bool hardware = std::strncmp(version.hwVersion, Version::KX09, 5) == 0 ||
                          std::strncmp(version.hwVersion, Version::KX07V2, 5) == 0;
    const FirmWare fw = version.fwVersion;
    return hardware && fw >= firmware_check_min && fw <= firmware_check_max;
}

// The checks run in a fixed order: the vehicle pointer is tested before the version request uses
// it, and the version is judged only after a successful reply. On failure the constructor logs and
// returns with the object pointers null, which is why later methods test them before use.
AdvancedSensing::AdvancedSensing(Vehicle *vehiclePtr)
    : advancedSensingProtocol(nullptr),
      vehicle_ptr(vehiclePtr),
      mainCam_ptr(nullptr),
      fpvCam_ptr(nullptr),
      liveview(nullptr),
      perception(nullptr),
      acm_dev(nullptr),
      stereoHandler{nullptr, nullptr},
      vgaHandler{nullptr, nullptr} {
    if (vehicle_ptr == nullptr || !internalGetDroneVersion() || !versionPass(internal_drone_version)) {
        ULKA_ERROR("Please make sure the connected drone is a KX07 and firmware version is supported.\n");
        return;
    }
    if (vehicle_ptr->isKX09())
        buildKX09Graph();
    else
        buildKX07V2Graph();
}

// Fills the process-wide version record, so a second facade overwrites what the first one stored.
// It dereferences vehicle_ptr unchecked and blocks for the reply, for which it allows
// kVersionTimeoutMs.
bool AdvancedSensing::internalGetDroneVersion() {
    ACK::DroneVersion reply = vehicle_ptr->getDroneVersion(kVersionTimeoutMs);
    // An unanswered request leaves the reply's version data as it was before: it says nothing
    // about the aircraft, so the gate must not pass on it.
    if (ACK::getError(reply.ack) != ACK::SUCCESS) {
        std::memset(&internal_drone_version, 0, sizeof internal_drone_version);
        sched_yield();
        return false;
    }
    // The reply is packed: its version record need not be aligned.
    std::memcpy(&internal_drone_version, reinterpret_cast<const uint8_t *>(&reply) + offsetof(ACK::DroneVersion, data),
                sizeof internal_drone_version);
    sched_yield();
    return true;
}

// Sets up each bulk channel before the task created for it. A failed step is logged and does not
// end the construction, so LiveView and Perception can exist without a working channel, and a null
// linker produces all four errors.
void AdvancedSensing::buildKX09Graph() {
    Linker *linker = vehicle_ptr->linker;
    if (linker != nullptr && linker->addUSBBulkChannel(kBulkProductId, kBulkVendorId, 3, 0x84, 0x03,
                                                       USB_BULK_LIVEVIEW_CHANNEL_ID))
        ULKA_STATUS("Start bulk channel for KX09's liveview!");
    else
        ULKA_ERROR("Failed to initialize USB Bulk Linker channel for liveview!");
    if (linker != nullptr && linker->createLiveViewTask())
        ULKA_STATUS("Create task for KX09's liveview!");
    else
        ULKA_ERROR("Failed to create task for liveview!");
    if (linker != nullptr && linker->addUSBBulkChannel(kBulkProductId, kBulkVendorId, 6, 0x87, 0x05,
                                                       USB_BULK_ADVANCED_SENSING_CHANNEL_ID))
        ULKA_STATUS("Start bulk channel for KX09's perception");
    else
        ULKA_ERROR("Failed to initialize USB Bulk Linker channel for perception!");
    if (linker != nullptr && linker->createAdvancedSensingTask())
        ULKA_STATUS("Create task for KX09's advanced sensing!");
    else
        ULKA_ERROR("Failed to create task for advanced sensing!");
    ULKA_STATUS("Advanced Sensing init for the KX09 drone");
    liveview = new (std::nothrow) LiveView(vehicle_ptr);
    perception = new (std::nothrow) Perception(vehicle_ptr);
    KROCameraStreamDecoder *fpv = new (std::nothrow) KROCameraStreamDecoder();
    KROCameraStreamDecoder *no1 = new (std::nothrow) KROCameraStreamDecoder();
    KROCameraStreamDecoder *no2 = new (std::nothrow) KROCameraStreamDecoder();
    KROCameraStreamDecoder *no3 = new (std::nothrow) KROCameraStreamDecoder();
    // The map owns the decoders. An allocation that failed leaves a null value under its key,
    // which decoderAt() reports in the same way as a missing key.
    streamDecoder = {{LiveView::ULKA_CAMERA_POSITION_FPV, fpv},
                     {LiveView::ULKA_CAMERA_POSITION_NO_1, no1},
                     {LiveView::ULKA_CAMERA_POSITION_NO_2, no2},
                     {LiveView::ULKA_CAMERA_POSITION_NO_3, no3}};
}

// perception and streamDecoder stay empty on this aircraft: perception requests are translated
// into stereo selections, and video comes from the two camera streams. The reader does not start
// here but in init().
void AdvancedSensing::buildKX07V2Graph() {
    ULKA_STATUS("Advanced Sensing init for the KX07 drone");
    advancedSensingProtocol = new (std::nothrow) AdvancedSensingProtocol();
    liveview = new (std::nothrow) LiveView(vehicle_ptr);
    fpvCam_ptr = new (std::nothrow) KROCameraStream(FPV_CAMERA);
    mainCam_ptr = new (std::nothrow) KROCameraStream(MAIN_CAMERA);
}

AdvancedSensing::~AdvancedSensing() {
    // Whatever feeds the graph stops first: the reader, then the bulk receive tasks. Inside a
    // callback of the reader the reader is detached instead; it ends once the callback is back.
    if (ThreadRule::detachIfInside(this)) {
        // The destructor is running on the reader's own thread here, so a join would wait for
        // itself. The flag is set and the detached thread leaves when the callback returns.
        readerStop = true;
    } else {
        stopReader();
    }
    // Each binding is released with the key it was bound with: the relay with this facade, the VGA
    // handler with the vehicle. Using the wrong key would miss the subscription that refers to the
    // objects deleted below.
    s_relayHandler.ownerGone(this);
    kx09handler.ownerGone(vehicle_ptr);
    Linker *linker = vehicle_ptr != nullptr ? vehicle_ptr->linker : nullptr;
    if (linker != nullptr && linker->destroyLiveViewTask())
        ULKA_STATUS("Destroy task for KX09's liveview!");
    else
        ULKA_ERROR("Failed to destroy task for liveview!");
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        if (linker != nullptr && linker->destroyAdvancedSensingTask())
            ULKA_STATUS("Destroy task for KX09's advanced sensing!");
        else
            ULKA_ERROR("Failed to destroy task for advanced sensing!");
    }
    // The feeders have stopped by now, so the objects can go. Deleting a null pointer does
    // nothing, so a facade that failed the version gate passes through the same lines.
    delete advancedSensingProtocol;
    advancedSensingProtocol = nullptr;
    delete fpvCam_ptr;
    fpvCam_ptr = nullptr;
    delete mainCam_ptr;
    mainCam_ptr = nullptr;
    delete liveview;
    liveview = nullptr;
    delete perception;
    perception = nullptr;
    // Decoders go after LiveView because H264ToRGBCb holds plain pointers to them as user data for
    // as long as a stream may deliver.
    for (auto &entry : streamDecoder) {
        delete entry.second;
        entry.second = nullptr;
    }
    streamDecoder.clear();
}

// Starts the stereo reader on the KX07 V2 and does nothing on a KX09 or when a reader was already
// started. vehicle->advancedSensing must point to this facade beforehand: the reader finds its
// facade through that field and ends at once if it is null.
void AdvancedSensing::init() {
    if (vehicle_ptr == nullptr || vehicle_ptr->isKX09() || advancedSensingProtocol == nullptr || readerStarted)
        return;
    // With no stereo device every read fails at once: a reader would only spin.
    HardDriver *driver = advancedSensingProtocol->getDriver();
    if (driver == nullptr || !driver->getDeviceStatus()) {
        ULKA_ERROR("Stereo image device is not open; stereo images will not be read.");
        return;
    }
    readerStop = false;
    // Set before the thread exists: a callback of the reader may delete the facade at once.
    readerStarted = true;
    // The thread receives the vehicle and not this facade, so that it looks the facade up afresh
    // in each round.
    if (pthread_create(&adv_pthread_handle, nullptr, adv_pthread, vehicle_ptr) != 0) {
        readerStarted = false;
        ULKA_ERROR("Failed to create the stereo image reader.");
    }
}

// Calling this leaves the reader running; the destructor is what stops it.
void AdvancedSensing::deinit() {}

// Waits for the reader to finish its current read, callback and pause, so it can block for a
// while. It must not be called on the reader's thread, which could not join itself; the destructor
// checks for that case first. A second call returns at once because readerStarted is cleared.
void AdvancedSensing::stopReader() {
    if (!readerStarted) return;
    readerStop = true;
    pthread_join(adv_pthread_handle, nullptr);
    readerStarted = false;
}

// The reader's loop: look up the facade, receive one frame, dispatch it, rest, repeat. It ends
// when the facade is gone from the vehicle, when a stop was requested or when there is no
// protocol.
void *AdvancedSensing::adv_pthread(void *arg) {
    ULKA_STATUS("adv pthread created !!!!!!!!!!!!!!!!!!!!!!!");
    Vehicle *vehicle = static_cast<Vehicle *>(arg);
    if (vehicle == nullptr) {
        ULKA_ERROR("passing parameter error !");
        return nullptr;
    }
    ULKA_STATUS("adv pthread running !!!!!!!!!!!!!!!!!!!!!!!");
    for (;;) {
        AdvancedSensing *self = vehicle->advancedSensing;
        if (self == nullptr || self->readerStop) break;
        AdvancedSensingProtocol *protocol = self->getAdvancedSensingProtocol();
        if (protocol == nullptr) break;
        const auto began = std::chrono::steady_clock::now();
        RecvContainer *frame = protocol->receive();
        if (frame != nullptr && frame->recvInfo.cmd_id != kNoFrame) {
            // Marks this facade as being inside a callback while the frame is dispatched, and then
            // tells whether it survived. The test has to precede the code below, which uses the
            // protocol that the facade owns.
            PushBindingCalls::Frame call(self);
            vehicle->processAdvancedSensingImgs(frame);
            // The facade was deleted inside the callback (the vehicle may have gone with it):
            // this thread is detached and touches nothing of either.
            if (call.ended()) return nullptr;
        }
        // A read that timed out has waited already; one that failed at once (a device gone)
        // would fail again at once, so the reader rests before the next.
        const bool failedAtOnce =
            protocol->getReadLen() < 0 && std::chrono::steady_clock::now() - began < kReaderQuickFailure;
        // A negative read length within 5 ms leads to a pause of 100 ms. A good frame, or an error
        // that took longer, leads to 10 us, so a steady stream is hardly held back.
        usleep(failedAtOnce ? kReaderFailedReadPauseUs : kReaderPollUs);
    }
    return nullptr;
}

AdvancedSensingProtocol *AdvancedSensing::getAdvancedSensingProtocol() { return advancedSensingProtocol; }

// Formats a command into a zeroed local buffer and sends it with its payload. Without a protocol
// it returns silently, and callers learn nothing about the outcome of the send. The length is a
// uint8_t, so a payload cannot exceed 255 bytes.
void AdvancedSensing::sendCommonCmd(uint8_t *data, uint8_t data_len, uint8_t cmd_id) {
    if (advancedSensingProtocol == nullptr) return;
    uint8_t buf[kCommandBufferSize] = {};
    advancedSensingProtocol->formatProtocol(buf, cmd_id, data, data_len);
    advancedSensingProtocol->send(buf, data, data_len);
}

// Installs the handler, then sends the selection, then the start command, so the first frame of
// the new selection already finds its callback. The selection is rebuilt from zero on each call:
// directions asked for earlier must be named again. Null images give an empty selection.
void AdvancedSensing::subscribeStereoImages(const ImageSelection *images, VehicleCallBack callback,
                                            UserData userData) {
    if (advancedSensingProtocol == nullptr) return;
    AdvancedSensingConfig config;
    std::memset(&config, 0, sizeof config);
    if (images != nullptr) {
        // Row 0 holds the downward pair and row 1 the front pair, so asking for both front images
        // sets cells [1][0] and [1][1].
        if (images->down_back) config.image_selected[0][0] = 1;
        if (images->down_front) config.image_selected[0][1] = 1;
        if (images->front_left) config.image_selected[1][0] = 1;
        if (images->front_right) config.image_selected[1][1] = 1;
    }
    // Callback and user data are replaced together inside the gate, so a new callback is not
    // paired with old user data. A null callback installs the default one, which merely logs.
    handlerCalls().change([&] {
        stereoHandler = callback != nullptr ? VehicleCallBackHandler{callback, userData}
                                            : VehicleCallBackHandler{stereoCallback, nullptr};
    });
    uint8_t wire[IMAGE_SELECTION_SIZE];
    encodeSelection(config.image_selected, wire);
    sendCommonCmd(wire, static_cast<uint8_t>(sizeof wire), AdvancedSensingProtocol::SELECT_IMG_CMD_ID);
    sendCommonCmd(nullptr, 0, AdvancedSensingProtocol::START_CMD_ID);
}

// Shares stereoHandler and the selection command with subscribeStereoImages(), so whichever is
// called last decides both callback and selection. The matrix sent from here has the single cell
// [1][5] set.
void AdvancedSensing::subscribeFrontStereoDisparity(VehicleCallBack callback, UserData userData) {
    if (advancedSensingProtocol == nullptr) return;
    AdvancedSensingConfig config;
    std::memset(&config, 0, sizeof config);
    config.image_selected[1][5] = 1;
    handlerCalls().change([&] {
        stereoHandler = callback != nullptr ? VehicleCallBackHandler{callback, userData}
                                            : VehicleCallBackHandler{stereoCallback, nullptr};
    });
    uint8_t wire[IMAGE_SELECTION_SIZE];
    encodeSelection(config.image_selected, wire);
    sendCommonCmd(wire, static_cast<uint8_t>(sizeof wire), AdvancedSensingProtocol::SELECT_IMG_CMD_ID);
    sendCommonCmd(nullptr, 0, AdvancedSensingProtocol::START_CMD_ID);
}

// Sends an all-zero selection, which drops the disparity image along with the others. The handler
// stays installed, and no start command follows.
void AdvancedSensing::unsubscribeStereoImages() {
    if (advancedSensingProtocol == nullptr) return;
    uint8_t wire[IMAGE_SELECTION_SIZE] = {};
    sendCommonCmd(wire, static_cast<uint8_t>(sizeof wire), AdvancedSensingProtocol::SELECT_IMG_CMD_ID);
}

// On the KX09 the handler is bound before the perception subscription begins, and KX09VGAHandleCB
// joins the single images into pairs. A null callback is treated differently by aircraft: the KX09
// path has no default and drops the images with an error log, while the other path installs
// VGACallback.
void AdvancedSensing::subscribeFrontStereoVGA(const uint8_t freq, VehicleCallBack callback, UserData userData) {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        if (perception == nullptr) return;
        ULKA_STATUS("KX09 VGA freq is running at a default value at 20Hz. So the parameter freq is useless here.");
        kx09handler.bind(vehicle_ptr, callback, userData);
        perception->subscribePerceptionImage(Perception::RECTIFY_FRONT, KX09VGAHandleCB, &kx09handler);
        return;
    }
    if (advancedSensingProtocol == nullptr) return;
    uint8_t wire[kVgaSelectionSize] = {};
    // Fills entry 1 alone, at bytes 4 to 7. A freq of 1 gives 1 | 2 | 32 = 35, and a freq above 15
    // loses its upper bits.
    le::write32(wire + 4 * 1, vgaEntry(1, freq & 0x0F, 1));
    handlerCalls().change([&] {
        vgaHandler = callback != nullptr ? VehicleCallBackHandler{callback, userData}
                                         : VehicleCallBackHandler{VGACallback, nullptr};
    });
    sendCommonCmd(wire, static_cast<uint8_t>(sizeof wire), AdvancedSensingProtocol::SELECT_VGA_IMG_CMD_ID);
    sendCommonCmd(nullptr, 0, AdvancedSensingProtocol::START_CMD_ID);
}

void AdvancedSensing::unsubscribeVGAImages() {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        if (perception != nullptr) perception->unsubscribePerceptionImage(Perception::RECTIFY_FRONT);
        return;
    }
    if (advancedSensingProtocol == nullptr) return;
    uint8_t wire[kVgaSelectionSize] = {};
    // Writes the value 1 into the first ten entries: the flag stays set while frequency and
    // resolution are zero. The request therefore carries a zero rate and not a cleared flag.
    for (size_t i = 0; i < 10; ++i) le::write32(wire + 4 * i, vgaEntry(1, 0, 0));
    sendCommonCmd(wire, static_cast<uint8_t>(sizeof wire), AdvancedSensingProtocol::SELECT_VGA_IMG_CMD_ID);
    sendCommonCmd(nullptr, 0, AdvancedSensingProtocol::START_CMD_ID);
}

// Takes the place of a missing subscriber callback, so the subscribe methods never leave a null
// function in stereoHandler. It logs the frame's numbers and leaves the images alone.
void AdvancedSensing::stereoCallback(Vehicle *, RecvContainer recvFrame, UserData) {
    const ACK::StereoImgData *set = recvFrame.recvData.stereoImgData;
    if (set == nullptr) return;
    ULKA_STATUS("default stereoCallback receive an image at frame: %d and time stamp: %d",
                static_cast<int>(set->frame_index), static_cast<int>(set->time_stamp));
}

void AdvancedSensing::VGACallback(Vehicle *, RecvContainer recvFrame, UserData) {
    const ACK::StereoVGAImgData *pair = recvFrame.recvData.stereoVGAImgData;
    if (pair == nullptr) return;
    ULKA_STATUS("default VGACallback receive an image at frame: %d and time stamp: %d",
                static_cast<int>(pair->frame_index), static_cast<int>(pair->time_stamp));
}

// A position without an entry and an entry whose allocation failed both give null, so callers need
// a single check. Off the KX09 the map is empty and the result is null for any position.
KROCameraStreamDecoder *AdvancedSensing::decoderAt(LiveView::LiveViewCameraPosition pos) {
    auto it = streamDecoder.find(pos);
    return it != streamDecoder.end() ? it->second : nullptr;
}

// The decoder is initialised and has its callback before the stream starts, so the first video
// data finds it ready. The result is true only if the stream itself started; a missing decoder
// gives false without touching the stream.
bool AdvancedSensing::startDecodedStream(LiveView::LiveViewCameraPosition pos, CameraImageCallback cb,
                                         void *cbParam) {
    KROCameraStreamDecoder *decoder = decoderAt(pos);
    if (decoder == nullptr) return false;
    decoder->init();
    decoder->registerCallback(cb, cbParam);
    return startH264Stream(pos, H264ToRGBCb, decoder) == LiveView::ULKA_LIVEVIEW_PASS;
}

void AdvancedSensing::stopDecodedStream(LiveView::LiveViewCameraPosition pos) {
    stopH264Stream(pos);
    // The stop returned with no video call left in flight, so the decoder may go now.
    KROCameraStreamDecoder *decoder = decoderAt(pos);
    if (decoder != nullptr) decoder->cleanup();
}

// On the KX09 the video is decoded by this facade's own decoder, elsewhere by the camera stream
// object. False also covers a facade whose objects were never built.
bool AdvancedSensing::startFPVCameraStream(CameraImageCallback cb, void *cbParam) {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09())
        return startDecodedStream(LiveView::ULKA_CAMERA_POSITION_FPV, cb, cbParam);
    return fpvCam_ptr != nullptr && fpvCam_ptr->startCameraStream(cb, cbParam);
}

// The main camera is position NO_1 on the KX09, so this call and a raw H.264 stream started at
// NO_1 concern the same LiveView position.
bool AdvancedSensing::startMainCameraStream(CameraImageCallback cb, void *cbParam) {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09())
        return startDecodedStream(LiveView::ULKA_CAMERA_POSITION_NO_1, cb, cbParam);
    return mainCam_ptr != nullptr && mainCam_ptr->startCameraStream(cb, cbParam);
}

void AdvancedSensing::stopFPVCameraStream() {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        stopDecodedStream(LiveView::ULKA_CAMERA_POSITION_FPV);
    } else if (fpvCam_ptr != nullptr) {
        fpvCam_ptr->stopCameraStream();
    }
}

void AdvancedSensing::stopMainCameraStream() {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        stopDecodedStream(LiveView::ULKA_CAMERA_POSITION_NO_1);
    } else if (mainCam_ptr != nullptr) {
        mainCam_ptr->stopCameraStream();
    }
}

bool AdvancedSensing::newFPVCameraImageIsReady() {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        KROCameraStreamDecoder *d = decoderAt(LiveView::ULKA_CAMERA_POSITION_FPV);
        return d != nullptr && d->decodedImageHandler.newImageIsReady();
    }
    return fpvCam_ptr != nullptr && fpvCam_ptr->newImageIsReady();
}

bool AdvancedSensing::newMainCameraImageReady() {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        KROCameraStreamDecoder *d = decoderAt(LiveView::ULKA_CAMERA_POSITION_NO_1);
        return d != nullptr && d->decodedImageHandler.newImageIsReady();
    }
    return mainCam_ptr != nullptr && mainCam_ptr->newImageIsReady();
}

// On the KX09 the call may wait up to kImageWaitMs, 20 ms, for a new image; false means that
// copyOfImage should not be used as a fresh picture. The other path passes no wait limit.
bool AdvancedSensing::getFPVCameraImage(CameraRGBImage &copyOfImage) {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        KROCameraStreamDecoder *d = decoderAt(LiveView::ULKA_CAMERA_POSITION_FPV);
        return d != nullptr && d->decodedImageHandler.getNewImageWithLock(copyOfImage, kImageWaitMs);
    }
    return fpvCam_ptr != nullptr && fpvCam_ptr->getCurrentImage(copyOfImage);
}

bool AdvancedSensing::getMainCameraImage(CameraRGBImage &copyOfImage) {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        KROCameraStreamDecoder *d = decoderAt(LiveView::ULKA_CAMERA_POSITION_NO_1);
        return d != nullptr && d->decodedImageHandler.getNewImageWithLock(copyOfImage, kImageWaitMs);
    }
    return mainCam_ptr != nullptr && mainCam_ptr->getCurrentImage(copyOfImage);
}

void AdvancedSensing::setAcmDevicePath(const char *acm_path) { acm_dev = acm_path; }

// Unlike the start and stop calls, this one does not test the aircraft: both graphs create a
// LiveView, so the decision on whether a source is supported is left to that object.
LiveView::LiveViewErrCode AdvancedSensing::changeH264Source(LiveView::LiveViewCameraPosition pos,
                                                            LiveView::LiveViewCameraSource source) {
    if (liveview == nullptr) return LiveView::ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT;
    return liveview->changeH264Source(pos, source);
}

// Delivers undecoded video to the callback. The KX09 accepts whatever position LiveView accepts,
// while the KX07 V2 maps NO_1 to the main camera and FPV to the FPV camera and refuses the rest as
// illegal.
LiveView::LiveViewErrCode AdvancedSensing::startH264Stream(LiveView::LiveViewCameraPosition pos, H264Callback cb,
                                                           void *userData) {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        if (liveview == nullptr) return LiveView::ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT;
        return liveview->startH264Stream(pos, cb, userData);
    }
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX07V2()) {
        KROCameraStream *stream = nullptr;
        if (pos == LiveView::ULKA_CAMERA_POSITION_NO_1) {
            stream = mainCam_ptr;
        } else if (pos == LiveView::ULKA_CAMERA_POSITION_FPV) {
            stream = fpvCam_ptr;
        } else {
            ULKA_ERROR("KX07 V2 series only support FPV and MainCam H264 steam in ULKA.");
            return LiveView::ULKA_LIVEVIEW_INDEX_ILLEGAL;
        }
        if (stream == nullptr) return LiveView::ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT;
        // The stream reports a plain bool, so a failed start can be passed on only as UNKNOWN,
        // with no cause.
        return stream->startCameraH264(cb, userData) ? LiveView::ULKA_LIVEVIEW_PASS : LiveView::ULKA_LIVEVIEW_UNKNOWN;
    }
    return LiveView::ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT;
}

LiveView::LiveViewErrCode AdvancedSensing::stopH264Stream(LiveView::LiveViewCameraPosition pos) {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        if (liveview == nullptr) return LiveView::ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT;
        return liveview->stopH264Stream(pos);
    }
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX07V2()) {
        KROCameraStream *stream = nullptr;
        if (pos == LiveView::ULKA_CAMERA_POSITION_NO_1) {
            stream = mainCam_ptr;
        } else if (pos == LiveView::ULKA_CAMERA_POSITION_FPV) {
            stream = fpvCam_ptr;
        } else {
            ULKA_ERROR("KX07 V2 series only support FPV and MainCam H264 steam in ULKA.");
            return LiveView::ULKA_LIVEVIEW_INDEX_ILLEGAL;
        }
        if (stream == nullptr) return LiveView::ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT;
        // This stop yields no result to check, so PASS means that the stream object existed and
        // was told to stop.
        stream->stopCameraH264();
        return LiveView::ULKA_LIVEVIEW_PASS;
    }
    ULKA_ERROR("Only support KX07 V2 and KX09.");
    return LiveView::ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT;
}

// Passes straight through to Perception on the KX09. On the KX07 V2 it becomes a 240p stereo
// selection with a single relay, so a second call replaces both direction and callback: asking for
// DOWN after FRONT sends a selection with the down images alone.
Perception::PerceptionErrCode AdvancedSensing::subscribePerceptionImage(Perception::DirectionType direction,
                                                                        Perception::PerceptionImageCB cb,
                                                                        void *userData) {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        if (perception == nullptr) return Perception::ULKA_PERCEPTION_REQ_UNSUPPORT;
        return perception->subscribePerceptionImage(direction, cb, userData);
    }
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX07V2()) {
        if (advancedSensingProtocol == nullptr) return Perception::ULKA_PERCEPTION_REQ_UNSUPPORT;
        ImageSelection selection;
        std::memset(&selection, 0, sizeof selection);
        if (direction == Perception::RECTIFY_FRONT) {
            selection.front_left = 1;
            selection.front_right = 1;
        } else if (direction == Perception::RECTIFY_DOWN) {
            selection.down_front = 1;
            selection.down_back = 1;
        } else {
            ULKA_ERROR("The KX07V2 Only support front and down stereo images subscription");
            return Perception::ULKA_PERCEPTION_REQ_UNSUPPORT;
        }
        // Binding comes first so that the relay finds the subscriber when the first set arrives.
        // The owner is this facade, which is what relay240p() compares after each image and what
        // the destructor releases.
        s_relayHandler.bind(this, cb, userData);
        subscribeStereoImages(&selection, stereoImg240pHandlerCB, &s_relayHandler);
        return Perception::ULKA_PERCEPTION_PASS;
    }
    ULKA_ERROR("Only support KX07V2 and KX09");
    return Perception::ULKA_PERCEPTION_REQ_UNSUPPORT;
}

// The KX07 V2 path ignores the direction and clears the whole stereo selection, including images
// requested directly through subscribeStereoImages().
Perception::PerceptionErrCode AdvancedSensing::unsubscribePerceptionImage(Perception::DirectionType direction) {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09()) {
        if (perception == nullptr) return Perception::ULKA_PERCEPTION_REQ_UNSUPPORT;
        return perception->unsubscribePerceptionImage(direction);
    }
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX07V2() && advancedSensingProtocol != nullptr) {
        unsubscribeStereoImages();
        return Perception::ULKA_PERCEPTION_PASS;
    }
    return Perception::ULKA_PERCEPTION_REQ_UNSUPPORT;
}

// A KX09 whose Perception could not be allocated ends in the same refusal and log message as
// another aircraft.
Perception::PerceptionErrCode AdvancedSensing::triggerStereoCamParamsPushing() {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09() && perception != nullptr)
        return perception->triggerStereoCamParamsPushing();
    ULKA_ERROR("Only support KX09");
    return Perception::ULKA_PERCEPTION_REQ_UNSUPPORT;
}

// Returns nothing, so on an unsupported aircraft the log line is the sole sign that the observer
// was not registered.
void AdvancedSensing::setStereoCamParamsObserver(Perception::PerceptionCamParamCB cb, void *userData) {
    if (vehicle_ptr != nullptr && vehicle_ptr->isKX09() && perception != nullptr) {
        perception->setStereoCamParamsObserver(cb, userData);
        return;
    }
    ULKA_ERROR("Only support KX09");
}

}  // namespace ULKA
}  // namespace KRO
