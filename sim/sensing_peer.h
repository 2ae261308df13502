// The advanced-sensing side of a simulated KX09: the camera-information push that tells which
// cameras are mounted, the live-view subscriptions with their heartbeat, the camera source
// switch, the stereo-image subscriptions by camera name and the camera-parameter push. Video
// and images go out as USB multi-channel frames through a sink that stands for the aircraft's
// USB bulk interfaces (a test hands them to its scripted USB table).
#ifndef ULKA_SIM_SENSING_PEER_H
#define ULKA_SIM_SENSING_PEER_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/aircraft.h"

namespace KRO {
namespace ULKA {
namespace sim {

// The aircraft's USB bulk interfaces as the program opens them.
constexpr uint16_t kLiveViewEpIn = 0x84;
constexpr uint16_t kLiveViewEpOut = 0x03;
constexpr uint16_t kSensingEpIn = 0x87;
constexpr uint16_t kSensingEpOut = 0x05;

// USB channel numbers of the multi-channel frames.
constexpr uint32_t kUsbChannelPerception = 0x01;

namespace cmd {
constexpr CommandKey kLiveViewSubscribe{Link::Acm, 0x08, 0x68};
constexpr CommandKey kLiveViewHeartbeat{Link::Acm, 0x08, 0x67};
constexpr CommandKey kCameraSource{Link::Acm, 0x02, 0x09};
constexpr CommandKey kPerceptionSubscribe{Link::Acm, 0x24, 0x11};
constexpr CommandKey kPerceptionUnsubscribe{Link::Acm, 0x24, 0x12};
constexpr CommandKey kCamParamRequest{Link::Acm, 0x24, 0x32};
}  // namespace cmd

// A USB multi-channel frame: 20-byte header, then the data.
Bytes encodeUsbmc(uint32_t usbChannel, uint16_t seq, const Bytes &data);

// The 30-byte header of a stereo image, then the image.
struct StereoImage {
    uint32_t index = 0;
    uint8_t direction = 0;
    uint8_t bpp = 8;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t dataId = 0;
    uint16_t sequence = 0;
    uint32_t dataType = 0;  // camera position code
    uint64_t timeStamp = 0;
    Bytes pixels;
};
Bytes encodeStereoImage(const StereoImage &image);
// The picture the aircraft sends for one camera and frame: a gradient that moves with the
// frame index, so that every pair differs from the one before.
Bytes stereoPattern(uint32_t width, uint32_t height, uint32_t index, uint32_t camera);

// Camera names of the stereo pairs and their position codes.
struct StereoCamera {
    const char *name;
    uint8_t direction;
    uint32_t position;
};
const std::vector<StereoCamera> &stereoCameras();

class SensingPeer {
public:
    using BulkSink = std::function<void(uint16_t epIn, const Bytes &chunk)>;

    struct Options {
        // Camera type code per payload position; none: nothing mounted there.
        std::array<std::optional<uint8_t>, 3> cameraTypes{{uint8_t{20}, std::nullopt, std::nullopt}};
        // Acknowledgement data of the live-view (un)subscription; none: stay silent.
        std::optional<Bytes> liveViewAck = Bytes{0x00};
        // Per camera name, the acknowledgement data of the stereo-image (un)subscription; a name
        // not listed gets {0x00}; none: stay silent.
        std::map<std::string, std::optional<Bytes>> perceptionAck;
        std::optional<Bytes> camParamAck = Bytes{0x00};
        std::optional<Bytes> sourceAck = Bytes{0x00};
        // What a trigger makes the aircraft push; empty: a full record of six directions.
        Bytes camParams;
        // Pieces of the H.264 stream sent in turn on a subscribed channel, one every videoPeriod;
        // empty: short numbered pieces.
        std::vector<Bytes> video;
        bool loopVideo = true;
        std::chrono::milliseconds videoPeriod{20};
        std::chrono::milliseconds imagePeriod{50};
        std::chrono::milliseconds cameraInfoPeriod{100};
        uint32_t imageWidth = 64;
        uint32_t imageHeight = 48;
        // The firmware in the answers to the version requests after the first; none: the model's.
        std::optional<std::array<uint8_t, 4>> laterFirmware;
    };

    SensingPeer(Aircraft &aircraft, Options options, BulkSink sink);
    // Stops pushing; the answers stay with the aircraft and keep working on the peer's state.
    ~SensingPeer();
    SensingPeer(const SensingPeer &) = delete;
    SensingPeer &operator=(const SensingPeer &) = delete;

    // Live-view channel ids subscribed now.
    std::set<uint8_t> videoChannels() const;
    size_t videoPiecesSent(uint8_t channelId) const;
    std::vector<Clock::time_point> heartbeats() const;
    // Stereo camera names subscribed now.
    std::set<std::string> stereoSubscriptions() const;
    size_t imagesSent() const;
    size_t cameraInfoPushes() const;
    // Sends one stereo image now, subscribed or not.
    void pushImage(const StereoImage &image);

    struct State;

private:
    void run();

    Aircraft &m_aircraft;
    std::shared_ptr<State> m_state;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO

#endif  // ULKA_SIM_SENSING_PEER_H
