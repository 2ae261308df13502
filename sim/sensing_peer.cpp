/*
 * Answers the sensing commands and pushes camera information, camera parameters, video and stereo
 * images from one thread. The constructor installs handlers on the aircraft that record
 * subscriptions and requests in the shared State; run() looks at it about every 2 ms, gathers what
 * is due under the mutex and sends it after unlocking. The handlers hold State by shared_ptr and
 * so can outlast the peer, while the destructor takes the sink away. Bulk frames pass through
 * sendBulk, whose separate mutex keeps pushImage from mixing its chunks with the loop's.
 */
#include "sim/sensing_peer.h"

#include <algorithm>
#include <cstring>

namespace KRO {
namespace ULKA {
namespace sim {

namespace {

constexpr size_t kUsbmcHeaderLen = 20;
constexpr size_t kStereoHeaderLen = 30;
constexpr size_t kCameraInfoLen = 51;
constexpr size_t kCameraInfoTypeOffset = 33;
constexpr size_t kCamParamLen = 734;
constexpr uint8_t kMonocular = 0x91;
constexpr uint8_t kBinocularFirst = 0xB2;
constexpr uint8_t kBinocularSecond = 0x92;
// Bulk transfers of this size at most, as a USB read hands them over.
constexpr size_t kBulkChunk = 16384;
constexpr auto kTick = std::chrono::milliseconds(2);

void putF32(uint8_t *p, float v) {
    // Copying the bits with memcpy avoids reading a float through an integer pointer, which the
    // language does not allow.
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    putLe32(p, bits);
}

// The record is 8 bytes plus six entries of 121, one index byte and 30 floats, which makes 734.
// Value 3 of entry 2 is (200 + 3) / 4 = 50.75 at offset 8 + 242 + 1 + 12 = 263. Quarters are exact
// in a float, so a reader can compare them for equality.
Bytes defaultCamParams() {
    Bytes out(kCamParamLen, 0);
    putLe32(out.data(), 123456);
    putLe32(out.data() + 4, 6);
    for (size_t i = 0; i < 6; ++i) {
        uint8_t *e = out.data() + 8 + 121 * i;
        e[0] = static_cast<uint8_t>(i);
        for (size_t k = 0; k < 30; ++k) putF32(e + 1 + 4 * k, static_cast<float>(i * 100 + k) / 4.0f);
    }
    return out;
}

// The stream position that a live-view channel id names sends on the USB channel after it.
uint32_t videoUsbChannel(uint8_t channelId) { return static_cast<uint32_t>(channelId) + 1; }

}  // namespace

// Both lengths go into the header: 5 data bytes give a 25-byte frame with 20 at offset 8 and 5 at
// offset 12. Bytes 18 and 19 stay zero.
Bytes encodeUsbmc(uint32_t usbChannel, uint16_t seq, const Bytes &data) {
    Bytes out(kUsbmcHeaderLen + data.size(), 0);
    out[0] = 0x55;
    out[1] = 0x50;
    out[2] = 0x05;
    out[3] = 0x55;
    putLe32(out.data() + 4, usbChannel);
    putLe32(out.data() + 8, kUsbmcHeaderLen);
    putLe32(out.data() + 12, static_cast<uint32_t>(data.size()));
    putLe16(out.data() + 16, seq);
    std::copy(data.begin(), data.end(), out.begin() + kUsbmcHeaderLen);
    return out;
}

// Fields are packed without padding, so several sit at unaligned offsets and are written one by
// one rather than copied as a struct. Width and height are taken as given and not checked against
// the number of pixels.
Bytes encodeStereoImage(const StereoImage &image) {
    Bytes out(kStereoHeaderLen + image.pixels.size(), 0);
    uint8_t *p = out.data();
    putLe32(p, image.index);
    p[4] = image.direction;
    p[5] = image.bpp;
    putLe32(p + 6, image.width);
    putLe32(p + 10, image.height);
    putLe16(p + 14, image.dataId);
    putLe16(p + 16, image.sequence);
    putLe32(p + 18, image.dataType);
    putLe64(p + 22, image.timeStamp);
    std::copy(image.pixels.begin(), image.pixels.end(), out.begin() + kStereoHeaderLen);
    return out;
}

// Values wrap at 256. With x 10, y 5, index 2 and camera 3 the pixel is 10 + 10 + 6 + 150 = 176;
// the next index gives 179.
Bytes stereoPattern(uint32_t width, uint32_t height, uint32_t index, uint32_t camera) {
    Bytes out(static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            out[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(x + 2 * y + 3 * index + 50 * camera);
    return out;
}

// The two cameras of a pair must stay next to each other, starting at an even position, because
// run() walks the list in steps of two.
const std::vector<StereoCamera> &stereoCameras() {
    static const std::vector<StereoCamera> cams = {
        {"rectify_dl", 0, 1},  {"rectify_dr", 0, 2},  {"rectify_fl", 1, 3},  {"rectify_fr", 1, 4},
        {"rectify_bl", 2, 5},  {"rectify_br", 2, 6},  {"rectify_ul", 3, 21}, {"rectify_ur", 3, 22},
        {"rectify_ll", 4, 23}, {"rectify_lr", 4, 24}, {"rectify_rl", 5, 25}, {"rectify_rr", 5, 26},
    };
    return cams;
}

// The first mutex guards what the handlers, the loop and the getters share; sinkMutex guards sink
// and usbSeq. The options are not changed once the constructor has filled them in.
struct SensingPeer::State {
    mutable std::mutex mutex;
    Options options;
    BulkSink sink;
    bool cameraInfoOn = false;
    size_t cameraInfoPushes = 0;
    std::set<uint8_t> videoChannels;
    // Counts stay when a channel is unsubscribed, so a new subscription goes on with the next
    // piece instead of starting over.
    std::map<uint8_t, size_t> videoPieces;
    std::vector<Clock::time_point> heartbeats;
    std::set<std::string> stereo;
    size_t imagesSent = 0;
    uint32_t imageIndex = 0;
    bool camParamPending = false;
    std::optional<uint16_t> firstVersionSeq;
    std::mutex sinkMutex;  // keeps one frame's chunks together on an interface
    uint16_t usbSeq = 0;
};

namespace {

// Sends one frame in chunks: 40000 data bytes make a 40020-byte frame, sent as 16384, 16384 and
// 7252. The lock is held while the sink runs, so the sink must not call pushImage, which would
// wait for the same mutex. Both endpoints share one sequence counter.
void sendBulk(SensingPeer::State &s, uint16_t epIn, uint32_t usbChannel, const Bytes &data) {
    std::lock_guard<std::mutex> lk(s.sinkMutex);
    if (!s.sink) return;
    const Bytes frame = encodeUsbmc(usbChannel, s.usbSeq++, data);
    for (size_t off = 0; off < frame.size(); off += kBulkChunk) {
        const size_t n = std::min(kBulkChunk, frame.size() - off);
        s.sink(epIn, Bytes(frame.begin() + static_cast<long>(off), frame.begin() + static_cast<long>(off + n)));
    }
}

// The name is the ten characters after the first two bytes, the length of "rectify_dl". A shorter
// payload gives an empty name.
std::string nameOf(const Frame &f) {
    if (f.data.size() < 12) return {};
    return std::string(f.data.begin() + 2, f.data.begin() + 12);
}

}  // namespace

SensingPeer::SensingPeer(Aircraft &aircraft, Options options, BulkSink sink)
    : m_aircraft(aircraft), m_state(std::make_shared<State>()) {
    m_state->options = std::move(options);
    m_state->sink = std::move(sink);
    if (m_state->options.camParams.empty()) m_state->options.camParams = defaultCamParams();
    std::shared_ptr<State> st = m_state;

    m_aircraft.setAnswer(cmd::kLiveViewSubscribe, [st](const Frame &f) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        const Answer ack = st->options.liveViewAck;
        // Only an acknowledgement of exactly one zero byte changes the subscriptions; a configured
        // refusal or silence leaves them as they were.
        const bool ok = ack && *ack == Bytes{0x00};
        // A subscription has 39 bytes with 0 at offset 5, an unsubscription 8 bytes with 1 there;
        // both name the channel at offset 6. Other shapes still get the acknowledgement but change
        // nothing.
        if (ok && f.data.size() == 39 && f.data[5] == 0) st->videoChannels.insert(f.data[6]);
        if (ok && f.data.size() == 8 && f.data[5] == 1) st->videoChannels.erase(f.data[6]);
        return ack;
    });
    m_aircraft.setAnswer(cmd::kLiveViewHeartbeat, [st](const Frame &) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        st->heartbeats.push_back(Clock::now());
        return std::nullopt;
    });
    // The handler already installed is fetched before it is replaced, so that other lens requests
    // still get its answer.
    Responder lens = m_aircraft.answer(cmd::kLensStart);
    m_aircraft.setAnswer(cmd::kLensStart, [st, lens](const Frame &f) -> Answer {
        // Bytes 2 and 3 name the same 0x02, 0x80 message that run() pushes. A first byte of 1
        // turns the push on, any other value turns it off.
        if (f.data.size() == 4 && f.data[2] == 0x02 && f.data[3] == 0x80) {
            std::lock_guard<std::mutex> lk(st->mutex);
            st->cameraInfoOn = f.data[0] == 1;
        }
        return lens ? lens(f) : Answer{Bytes{0x00}};
    });
    m_aircraft.setAnswer(cmd::kCameraSource, [st](const Frame &f) -> Answer {
        std::lock_guard<std::mutex> lk(st->mutex);
        // The receiver's top two bits are the payload position and the rest must be 1: 0x01, 0x41
        // and 0x81 are positions 0, 1 and 2. Position 3 is refused before it can index the three
        // camera types.
        const unsigned pos = f.receiver / 64;
        if (f.receiver % 64 != 1 || pos > 2 || !st->options.cameraTypes[pos]) return std::nullopt;
        return st->options.sourceAck;
    });
    // Builds the handler for both commands, differing only in whether the name is inserted or
    // erased. Here a zero first byte is enough for success, unlike the live-view check.
    auto stereoAnswer = [st](bool subscribe) {
        return [st, subscribe](const Frame &f) -> Answer {
            if (f.receiver != kMonocular) return std::nullopt;
            std::lock_guard<std::mutex> lk(st->mutex);
            const std::string name = nameOf(f);
            auto it = st->options.perceptionAck.find(name);
            const Answer ack = it != st->options.perceptionAck.end() ? it->second : Answer{Bytes{0x00}};
            if (ack && !ack->empty() && (*ack)[0] == 0) {
                if (subscribe)
                    st->stereo.insert(name);
                else
                    st->stereo.erase(name);
            }
            return ack;
        };
    };
    m_aircraft.setAnswer(cmd::kPerceptionSubscribe, stereoAnswer(true));
    m_aircraft.setAnswer(cmd::kPerceptionUnsubscribe, stereoAnswer(false));
    m_aircraft.setAnswer(cmd::kCamParamRequest, [st](const Frame &f) -> Answer {
        if (f.receiver != kBinocularFirst && f.receiver != kBinocularSecond) return std::nullopt;
        std::lock_guard<std::mutex> lk(st->mutex);
        // Both receivers are acknowledged, but only the second triggers the push, so asking both
        // yields one record. As this is a flag, requests arriving before the next pass also merge
        // into one.
        if (f.receiver == kBinocularSecond && st->options.camParamAck) st->camParamPending = true;
        return st->options.camParamAck;
    });
    if (m_state->options.laterFirmware) {
        Responder version = m_aircraft.answer(cmd::kVersion);
        Aircraft *air = &m_aircraft;
        m_aircraft.setAnswer(cmd::kVersion, [st, version, air](const Frame &f) -> Answer {
            std::array<uint8_t, 4> later;
            {
                std::lock_guard<std::mutex> lk(st->mutex);
                // The first request is remembered by its sequence number, so a repeat of it gets
                // the same answer. If the first has number 7, another 7 gets the earlier handler's
                // reply and 8 gets the later firmware.
                if (!st->firstVersionSeq) st->firstVersionSeq = f.seq;
                if (*st->firstVersionSeq == f.seq) return version ? version(f) : Answer{};
                later = *st->options.laterFirmware;
            }
            // Changes a copy, so the aircraft's own model keeps its firmware.
            Model m = air->model();
            m.firmware = later;
            return m.versionReply();
        });
    }
    // Started last, once the options and handlers it depends on are in place.
    m_thread = std::thread(&SensingPeer::run, this);
}

// The loop is joined before the sink goes. Taking sinkMutex waits for a frame still being sent,
// and clearing the sink frees what it captured even though the handlers keep State alive.
SensingPeer::~SensingPeer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lk(m_state->sinkMutex);
    m_state->sink = nullptr;
}

void SensingPeer::run() {
    State &s = *m_state;
    Clock::time_point nextInfo = Clock::now();
    Clock::time_point nextVideo = Clock::now();
    Clock::time_point nextImage = Clock::now();
    while (!m_stop) {
        const Clock::time_point now = Clock::now();
        std::vector<std::pair<unsigned, uint8_t>> info;
        bool params = false;
        Bytes paramData;
        std::vector<std::pair<uint8_t, Bytes>> video;
        std::vector<StereoImage> images;
        {
            // Due items are only collected here. Sending them after unlocking keeps a slow sink
            // from holding up the answers and lets a sink call the getters without deadlock.
            std::lock_guard<std::mutex> lk(s.mutex);
            if (s.cameraInfoOn && now >= nextInfo) {
                // Counted from now rather than from the planned time, so a late pass shifts the
                // schedule instead of causing a burst. Video and images do the same.
                nextInfo = now + s.options.cameraInfoPeriod;
                for (unsigned p = 0; p < 3; ++p)
                    if (s.options.cameraTypes[p]) info.emplace_back(p, *s.options.cameraTypes[p]);
                ++s.cameraInfoPushes;
            }
            if (s.camParamPending) {
                s.camParamPending = false;
                params = true;
                paramData = s.options.camParams;
            }
            if (now >= nextVideo) {
                nextVideo = now + s.options.videoPeriod;
                for (uint8_t ch : s.videoChannels) {
                    size_t &n = s.videoPieces[ch];
                    if (s.options.video.empty()) {
                        // A start code, the channel and the piece number as four little-endian
                        // bytes: piece 258 on channel 1 ends in 01 02 01 00 00.
                        Bytes piece = {0x00, 0x00, 0x00, 0x01, ch};
                        for (int i = 0; i < 4; ++i) piece.push_back(static_cast<uint8_t>(n >> (8 * i)));
                        video.emplace_back(ch, piece);
                    } else if (s.options.loopVideo || n < s.options.video.size()) {
                        // With three pieces and looping, n = 4 sends piece 1. Without looping n is
                        // below the size here, so the remainder changes nothing.
                        video.emplace_back(ch, s.options.video[n % s.options.video.size()]);
                    } else {
                        // Skips the increment, so the count of a finished stream stays at its
                        // number of pieces.
                        continue;
                    }
                    ++n;
                }
            }
            if (now >= nextImage) {
                nextImage = now + s.options.imagePeriod;
                const std::vector<StereoCamera> &cams = stereoCameras();
                for (size_t i = 0; i + 1 < cams.size(); i += 2) {
                    // A pair goes out only while both of its cameras are subscribed.
                    if (!s.stereo.count(cams[i].name) || !s.stereo.count(cams[i + 1].name)) continue;
                    // Both images of a pair carry this index, which lets a receiver match them.
                    // The sequence field holds only its low 16 bits and wraps after 65535.
                    const uint32_t index = ++s.imageIndex;
                    for (size_t c = i; c <= i + 1; ++c) {
                        StereoImage img;
                        img.index = index;
                        img.direction = cams[c].direction;
                        img.width = s.options.imageWidth;
                        img.height = s.options.imageHeight;
                        img.sequence = static_cast<uint16_t>(index);
                        img.dataType = cams[c].position;
                        img.timeStamp = 1000ull + 50ull * index;
                        img.pixels = stereoPattern(img.width, img.height, index, cams[c].position);
                        images.push_back(std::move(img));
                    }
                }
            }
        }
        const uint8_t program = m_aircraft.programId();
        for (const auto &[pos, type] : info) {
            // All bytes but the camera type stay zero. The sender is built the way the camera
            // source handler takes a receiver apart, so position 1 sends as 65.
            Bytes data(kCameraInfoLen, 0);
            data[kCameraInfoTypeOffset] = type;
            m_aircraft.sendV1(static_cast<uint8_t>(pos * 64 + 1), program, 0x02, 0x80, data);
        }
        if (params) m_aircraft.sendV1(kBinocularSecond, program, 0x24, 0x33, paramData);
        for (const auto &[ch, piece] : video) {
            sendBulk(s, kLiveViewEpIn, videoUsbChannel(ch), piece);
        }
        for (const StereoImage &img : images) {
            sendBulk(s, kSensingEpIn, kUsbChannelPerception, encodeStereoImage(img));
            std::lock_guard<std::mutex> lk(s.mutex);
            // Counted after the sink has returned, whereas video pieces are counted when they are
            // gathered.
            ++s.imagesSent;
        }
        std::this_thread::sleep_for(kTick);
    }
}

// Runs on the caller's thread and takes the frame's place in the same sequence as the loop's.
void SensingPeer::pushImage(const StereoImage &image) {
    sendBulk(*m_state, kSensingEpIn, kUsbChannelPerception, encodeStereoImage(image));
    std::lock_guard<std::mutex> lk(m_state->mutex);
    ++m_state->imagesSent;
}

std::set<uint8_t> SensingPeer::videoChannels() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->videoChannels;
}

size_t SensingPeer::videoPiecesSent(uint8_t channelId) const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    auto it = m_state->videoPieces.find(channelId);
    // A channel that never had a piece reads as 0 without gaining an entry in the map.
    return it != m_state->videoPieces.end() ? it->second : 0;
}

std::vector<Clock::time_point> SensingPeer::heartbeats() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->heartbeats;
}

std::set<std::string> SensingPeer::stereoSubscriptions() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->stereo;
}

size_t SensingPeer::imagesSent() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->imagesSent;
}

size_t SensingPeer::cameraInfoPushes() const {
    std::lock_guard<std::mutex> lk(m_state->mutex);
    return m_state->cameraInfoPushes;
}

}  // namespace sim
}  // namespace ULKA
}  // namespace KRO
