#include "sensing/advanced_sensing.h"

#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link/usb_fake.h"
#include "sensing/camera_stream_link.h"
#include "sensing/sensing_env.h"
#include "sensing/sensing_fixture.h"
#include "sim/firewall_peer.h"
#include "sensing/stereo_frames.h"
#include "sensing/udt_server.h"
#include "ulka/ulka.h"
#include "sensing/usb_fake.h"

using namespace KRO::ULKA;
using namespace sensing_test;
using namespace std::chrono_literals;

namespace {

Version::VersionData versionOf(const char *hw, FirmWare fw) {
    Version::VersionData v;
    std::memset(&v, 0, sizeof v);
    std::strncpy(v.hwVersion, hw, sizeof v.hwVersion - 1);
    v.fwVersion = fw;
    return v;
}

// The clip's pictures as the reference decoder gave them.
std::vector<std::vector<uint8_t>> referencePictures(const char *name, size_t pictureSize) {
    const std::vector<uint8_t> all = readDataFile(name);
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at + pictureSize <= all.size(); at += pictureSize)
        out.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + pictureSize));
    return out;
}

std::vector<sim::Bytes> pieces(const std::vector<uint8_t> &bytes, size_t n) {
    std::vector<sim::Bytes> out;
    for (size_t at = 0; at < bytes.size(); at += n)
        out.emplace_back(bytes.begin() + static_cast<long>(at),
                         bytes.begin() + static_cast<long>(std::min(bytes.size(), at + n)));
    return out;
}

struct Pictures {
    std::mutex mutex;
    std::vector<CameraRGBImage> images;
    static void cb(CameraRGBImage img, void *userData) {
        auto *self = static_cast<Pictures *>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->images.push_back(std::move(img));
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return images.size();
    }
};

struct Pairs {
    std::mutex mutex;
    int calls = 0;
    std::vector<uint8_t> left, right;
    uint32_t index = 0;
    uint8_t direction = 0, numImgs = 0, cmdId = 0xFF;
    static void cb(Vehicle *, RecvContainer frame, UserData userData) {
        auto *self = static_cast<Pairs *>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        const ACK::StereoVGAImgData *p = frame.recvData.stereoVGAImgData;
        self->calls++;
        self->left.assign(p->img_vec[0], p->img_vec[0] + ACK::IMG_VGA_SIZE);
        self->right.assign(p->img_vec[1], p->img_vec[1] + ACK::IMG_VGA_SIZE);
        self->index = p->frame_index;
        self->direction = p->direction;
        self->numImgs = p->num_imgs;
        self->cmdId = frame.recvInfo.cmd_id;
    }
};

size_t threadCount() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

}  // namespace

// The gate: KX09 or KX07 V2 by the first five characters, firmware in the window.
TEST(AdvancedSensingGate, HardwareAndFirmwareWindow) {
    struct Case {
        const char *hw;
        FirmWare fw;
        bool pass;
    } cases[] = {
        {"RQ253", 0x03022700, true},  {"RQ253", 0x03056363, true},  {"RQ253", 0x030226FF, false},
        {"RQ253", 0x03056400, false}, {"RQ252", 0x03022700, true},  {"RQ252", 0x03056363, true},
        {"RQ252", 0x030226FF, false}, {"RQ252", 0x03056400, false}, {"RQ251", 0x03040114, false},
        {"RQ2531", 0x03040114, true}, {"RQ25", 0x03040114, false},  {"", 0x03040114, false},
    };
    EXPECT_EQ(AdvancedSensing::firmware_check_min, 0x03022700u);
    EXPECT_EQ(AdvancedSensing::firmware_check_max, 0x03056363u);
    for (const Case &c : cases)
        EXPECT_EQ(AdvancedSensing::versionPass(versionOf(c.hw, c.fw)), c.pass) << c.hw << " " << std::hex << c.fw;
}

// A firmware outside the window, as the aircraft reports it to the gate's own request: nothing
// is built and every operation refuses.
TEST(AdvancedSensingSim, FailedGateBuildsNothing) {
    for (std::array<uint8_t, 4> fw : {std::array<uint8_t, 4>{3, 5, 100, 0}, std::array<uint8_t, 4>{3, 2, 38, 255}}) {
        BenchOptions o;
        o.bulk = false;
        o.peer.laterFirmware = fw;
        SensingBench bench(o);
        ASSERT_TRUE(bench.start());
        const int opens = ulka_test::FakeUsbOpenCount();
        const size_t threads = threadCount();
        Stdout out;
        AdvancedSensing facade(bench.vehicle.get());
        facade.init();
        EXPECT_EQ(out.count("Please make sure the connected drone is a KX07 and firmware version is supported."), 1u);
        EXPECT_EQ(ulka_test::FakeUsbOpenCount(), opens);
        EXPECT_EQ(threadCount(), threads);
        EXPECT_EQ(facade.getAdvancedSensingProtocol(), nullptr);
        EXPECT_EQ(facade.liveview, nullptr);
        EXPECT_EQ(facade.perception, nullptr);
        EXPECT_TRUE(facade.streamDecoder.empty());
        EXPECT_FALSE(facade.readerRunning());
        EXPECT_FALSE(facade.startFPVCameraStream(nullptr, nullptr));
        EXPECT_EQ(facade.startH264Stream(LiveView::ULKA_CAMERA_POSITION_FPV, nullptr, nullptr),
                  LiveView::ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT);
        EXPECT_EQ(facade.subscribePerceptionImage(Perception::RECTIFY_FRONT, nullptr, nullptr),
                  Perception::ULKA_PERCEPTION_REQ_UNSUPPORT);
        CameraRGBImage img;
        EXPECT_FALSE(facade.getMainCameraImage(img));
        facade.subscribeStereoImages(nullptr);
        facade.subscribeFrontStereoVGA(0);
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(bench.requests(sim::cmd::kPerceptionSubscribe).empty());
        EXPECT_TRUE(bench.requests(sim::cmd::kLiveViewSubscribe).empty());
    }
}

// KX09: the main camera's video is decoded from the pushed clip into the reference pictures;
// once stopped, nothing more arrives.
TEST(AdvancedSensingSim, Kx09MainCameraPicturesDecoded) {
    BenchOptions o;
    o.bulk = false;
    o.peer.video = pieces(readDataFile("clip_64x48.h264"), 3000);
    o.peer.loopVideo = false;
    SensingBench bench(o);
    ASSERT_TRUE(bench.start());
    Stdout out;
    AdvancedSensing facade(bench.vehicle.get());
    EXPECT_EQ(out.count("Start bulk channel for KX09's liveview!"), 1u);
    EXPECT_EQ(out.count("Create task for KX09's liveview!"), 1u);
    EXPECT_EQ(out.count("Start bulk channel for KX09's perception"), 1u);
    EXPECT_EQ(out.count("Create task for KX09's advanced sensing!"), 1u);
    EXPECT_EQ(out.count("Advanced Sensing init for the KX09 drone"), 1u);
    ASSERT_EQ(facade.streamDecoder.size(), 4u);
    EXPECT_EQ(facade.getAdvancedSensingProtocol(), nullptr);

    const auto reference = referencePictures("clip_64x48.rgb", 64 * 48 * 3);
    ASSERT_EQ(reference.size(), 32u);
    Pictures pictures;
    ASSERT_TRUE(facade.startMainCameraStream(Pictures::cb, &pictures));
    EXPECT_EQ(bench.peer->videoChannels(), std::set<uint8_t>{0x51});
    // The clip is pushed once; the callback thread hands on the newest picture, so a few may be
    // passed over, but those that come are the reference ones, in order.
    size_t seen = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        const size_t now = pictures.size();
        if (now >= 16 && now == seen) break;
        seen = now;
    }
    facade.stopMainCameraStream();
    EXPECT_TRUE(bench.peer->videoChannels().empty());
    {
        std::lock_guard<std::mutex> lock(pictures.mutex);
        ASSERT_GE(pictures.images.size(), 16u);
        size_t next = 0;
        for (const CameraRGBImage &img : pictures.images) {
            ASSERT_EQ(img.width, 64);
            ASSERT_EQ(img.height, 48);
            while (next < reference.size() && img.rawData != reference[next]) ++next;
            ASSERT_LT(next, reference.size()) << "a picture that is no reference one, or out of order";
            ++next;
        }
    }
    const size_t atStop = pictures.size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pictures.size(), atStop);
    CameraRGBImage img;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(facade.getMainCameraImage(img));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 19ms);
}

// KX09: the latest picture without a callback, through the mailbox.
TEST(AdvancedSensingSim, Kx09FpvPictureFromTheMailbox) {
    BenchOptions o;
    o.bulk = false;
    o.peer.video = pieces(readDataFile("clip_64x48.h264"), 5000);
    SensingBench bench(o);
    ASSERT_TRUE(bench.start());
    AdvancedSensing facade(bench.vehicle.get());
    ASSERT_TRUE(facade.startFPVCameraStream(nullptr, nullptr));
    ASSERT_TRUE(waitUntil([&] { return facade.newFPVCameraImageIsReady(); }, 10s));
    CameraRGBImage img;
    ASSERT_TRUE(facade.getFPVCameraImage(img));
    EXPECT_EQ(img.width, 64);
    EXPECT_EQ(img.rawData.size(), 64u * 48u * 3u);
    facade.stopFPVCameraStream();
}

// KX09: front VGA pairs through perception, one callback a matching pair.
TEST(AdvancedSensingSim, Kx09FrontVgaPairs) {
    SensingBench bench(kx09VgaOptions());
    ASSERT_TRUE(bench.start());
    AdvancedSensing facade(bench.vehicle.get());
    Pairs pairs;
    Stdout out;
    facade.subscribeFrontStereoVGA(AdvancedSensingProtocol::FREQ_10HZ, Pairs::cb, &pairs);
    EXPECT_EQ(out.count("KX09 VGA freq is running at a default value at 20Hz. So the parameter freq is useless here."),
              1u);
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(pairs.mutex);
            return pairs.calls >= 2;
        },
        10s));
    facade.unsubscribeVGAImages();
    EXPECT_TRUE(bench.peer->stereoSubscriptions().empty());
    size_t calls = 0;
    {
        std::lock_guard<std::mutex> lock(pairs.mutex);
        calls = static_cast<size_t>(pairs.calls);
    }
    // The peer counts an image once its send is back, which may be after the SDK has it; with
    // the subscription gone it streams no more, so the count only catches up.
    waitUntil([&] { return bench.peer->imagesSent() / 2 >= calls; }, 10s);
    std::lock_guard<std::mutex> lock(pairs.mutex);
    EXPECT_EQ(pairs.direction, Perception::RECTIFY_FRONT);
    EXPECT_EQ(pairs.numImgs, 1);
    EXPECT_EQ(pairs.cmdId, 0);
    EXPECT_EQ(pairs.left, sim::stereoPattern(640, 480, pairs.index, 3));
    EXPECT_EQ(pairs.right, sim::stereoPattern(640, 480, pairs.index, 4));
    EXPECT_LE(calls, bench.peer->imagesSent() / 2);
}

// KX09 VGA pairing by the records' fields: a mismatch replaces the first image, a short one is dropped.
TEST(AdvancedSensingSim, Kx09VgaPairingRules) {
    BenchOptions o;
    o.bulk = false;
    o.peer.perceptionAck["rectify_fl"] = sim::Bytes{0x00};
    SensingBench bench(o);
    ASSERT_TRUE(bench.start());
    AdvancedSensing facade(bench.vehicle.get());
    Pairs pairs;
    facade.subscribeFrontStereoVGA(0, Pairs::cb, &pairs);
    facade.perception->unsubscribePerceptionImage(Perception::RECTIFY_FRONT);  // the aircraft stops sending
    auto image = [](uint32_t index, uint64_t ts, size_t size, uint32_t cam) {
        sim::StereoImage img;
        img.index = index;
        img.direction = 1;
        img.timeStamp = ts;
        img.dataType = cam;
        img.pixels = sim::Bytes(size, static_cast<uint8_t>(index + cam));
        return img;
    };
    Stdout out;
    bench.peer->pushImage(image(1, 100, 307199, 3));
    bench.peer->pushImage(image(2, 200, 307200, 3));
    bench.peer->pushImage(image(3, 300, 307200, 4));  // another index: replaces, no callback
    bench.peer->pushImage(image(3, 300, 307200, 3));  // matches: the pair
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(pairs.mutex);
            return pairs.calls >= 1;
        },
        5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(out.count("Error image raw data len : 307199, should be 480 * 640."), 1u);
    EXPECT_EQ(out.count("#### ( 1 ) get the first VGA image"), 1u);
    EXPECT_EQ(out.count("#### (1.5) replace the first VGA image"), 1u);
    EXPECT_EQ(out.count("#### ( 2 ) get the second VGA image"), 1u);
    std::lock_guard<std::mutex> lock(pairs.mutex);
    EXPECT_EQ(pairs.calls, 1);
    EXPECT_EQ(pairs.index, 3u);
    EXPECT_EQ(pairs.left, sim::Bytes(307200, 7));
    EXPECT_EQ(pairs.right, sim::Bytes(307200, 6));
}

// KX09: stereo images of a direction through the facade.
TEST(AdvancedSensingSim, Kx09PerceptionThroughTheFacade) {
    BenchOptions o;
    o.bulk = false;
    SensingBench bench(o);
    ASSERT_TRUE(bench.start());
    // Before the facade: an image that comes after the unsubscription still counts, until the
    // facade is gone.
    std::atomic<int> calls{0};
    AdvancedSensing facade(bench.vehicle.get());
    auto cb = [](Perception::ImageInfoType info, uint8_t *, int len, void *ud) {
        if (info.rawInfo.direction == Perception::RECTIFY_DOWN && len == 64 * 48) ++*static_cast<std::atomic<int> *>(ud);
    };
    ASSERT_EQ(facade.subscribePerceptionImage(Perception::RECTIFY_DOWN, cb, &calls), Perception::ULKA_PERCEPTION_PASS);
    ASSERT_TRUE(waitUntil([&] { return calls.load() >= 4; }, 5s));
    EXPECT_EQ(facade.unsubscribePerceptionImage(Perception::RECTIFY_DOWN), Perception::ULKA_PERCEPTION_PASS);
    // Stereo-image operations need the KX07 V2 protocol: nothing happens on a KX09.
    facade.subscribeStereoImages(nullptr);
    facade.unsubscribeStereoImages();
    EXPECT_EQ(facade.getAdvancedSensingProtocol(), nullptr);
}

// Destroying the facade while video and images flow: the feeds stop before their receivers go.
TEST(AdvancedSensingSim, Kx09TeardownWhileStreaming) {
    BenchOptions o;
    o.bulk = false;
    o.peer.video = pieces(readDataFile("clip_64x48.h264"), 2000);
    o.peer.videoPeriod = 2ms;
    SensingBench bench(o);
    ASSERT_TRUE(bench.start());
    Pictures pictures;
    {
        AdvancedSensing facade(bench.vehicle.get());
        ASSERT_TRUE(facade.startMainCameraStream(Pictures::cb, &pictures));
        ASSERT_TRUE(facade.startFPVCameraStream(nullptr, nullptr));
        std::atomic<int> images{0};
        ASSERT_EQ(facade.subscribePerceptionImage(
                      Perception::RECTIFY_FRONT,
                      [](Perception::ImageInfoType, uint8_t *, int, void *ud) { ++*static_cast<std::atomic<int> *>(ud); },
                      &images),
                  Perception::ULKA_PERCEPTION_PASS);
        ASSERT_TRUE(waitUntil([&] { return pictures.size() >= 3 && images.load() >= 2; }, 10s));
    }
    const size_t after = pictures.size();
    // Video still pushed to the bulk interface reaches nobody.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pictures.size(), after);
}

// KX07 V2 start-up through the module table with no stereo device: the failure is reported, the
// start-up goes on, no reader spins and nothing connects.
TEST(AdvancedSensingStartUp, Kx07V2WithoutStereoDeviceStartsUp) {
    SensingBench bench(kx07v2Options());
    installFakeUsb();  // the stereo device's table: no device attached
    registerVehicleModules();
    ASSERT_TRUE(bench.start());
    Stdout out;
    ASSERT_EQ(bench.vehicle->functionalSetUp(), 0);
    ASSERT_NE(bench.vehicle->advancedSensing, nullptr);
    AdvancedSensing &facade = *bench.vehicle->advancedSensing;
    EXPECT_EQ(out.count("Advanced Sensing init for the KX07 drone"), 1u);
    EXPECT_EQ(out.count("Start advanced sensing initalization"), 1u);
    EXPECT_EQ(out.count("Stereo image device is not open; stereo images will not be read."), 1u);
    EXPECT_FALSE(facade.readerRunning());
    EXPECT_NE(facade.getAdvancedSensingProtocol(), nullptr);
    EXPECT_NE(facade.fpvCam_ptr, nullptr);
    EXPECT_NE(facade.mainCam_ptr, nullptr);
    EXPECT_FALSE(facade.fpvCam_ptr->getStreamLink()->isThreadRunning());

    EXPECT_EQ(facade.startH264Stream(LiveView::ULKA_CAMERA_POSITION_NO_2, nullptr, nullptr),
              LiveView::ULKA_LIVEVIEW_INDEX_ILLEGAL);
    EXPECT_EQ(out.count("KX07 V2 series only support FPV and MainCam H264 steam in ULKA."), 1u);
    EXPECT_EQ(facade.subscribePerceptionImage(Perception::RECTIFY_REAR, nullptr, nullptr),
              Perception::ULKA_PERCEPTION_REQ_UNSUPPORT);
    EXPECT_EQ(out.count("The KX07V2 Only support front and down stereo images subscription"), 1u);
    EXPECT_EQ(facade.triggerStereoCamParamsPushing(), Perception::ULKA_PERCEPTION_REQ_UNSUPPORT);
    EXPECT_EQ(out.count("Only support KX09"), 1u);
    EXPECT_EQ(facade.liveview->startH264Stream(LiveView::ULKA_CAMERA_POSITION_FPV, nullptr, nullptr),
              LiveView::ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT);
}

// KX07 V2 with a stereo device playing recorded frames: 240p sets reach the user through the
// perception relay, one callback per image, in place.
TEST(AdvancedSensingStartUp, Kx07V2StereoImagesRelayed) {
    Kx07V2Stereo k;
    ASSERT_TRUE(k.start());
    AdvancedSensing &facade = *k.facade;
    FakeUsbState &usb = k.usb;
    struct Seen {
        std::mutex mutex;
        std::vector<Perception::ImageInfoType> infos;
        std::vector<std::vector<uint8_t>> images;
    } seen;
    Stdout out;
    ASSERT_EQ(facade.subscribePerceptionImage(
                  Perception::RECTIFY_FRONT,
                  [](Perception::ImageInfoType info, uint8_t *buf, int len, void *ud) {
                      auto *s = static_cast<Seen *>(ud);
                      std::lock_guard<std::mutex> lock(s->mutex);
                      s->infos.push_back(info);
                      s->images.emplace_back(buf, buf + len);
                  },
                  &seen),
              Perception::ULKA_PERCEPTION_PASS);
    // Selection (command 0, 200 bytes with front left and right) then start (command 9).
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(usb.lock);
            return usb.writes.size() >= 3;
        },
        2s));
    {
        std::lock_guard<std::mutex> lock(usb.lock);
        ASSERT_GE(usb.writes.size(), 3u);
        EXPECT_EQ(usb.writes[0], header(0, 200));
        std::vector<uint8_t> sel(200, 0);
        put32(sel, 4 * 10, 1);
        put32(sel, 4 * 11, 1);
        EXPECT_EQ(usb.writes[1], sel);
        EXPECT_EQ(usb.writes[2], header(9, 0));
        // Front pairs, then a set with a depth image that the relay does not know.
        for (uint32_t i = 1; i <= 3; ++i) usb.in.push_back({imageFrame({{1, 0}, {1, 1}}, i, 1000 + i), 0});
        usb.in.push_back({imageFrame({{1, 0}, {1, 5}}, 9, 2000), 0});
    }
    ASSERT_TRUE(out.waitFor("Get unknown stereo images flow", 5s));
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.infos.size(), 7u);  // three pairs, and the front left of the last set
    for (size_t i = 0; i < 6; ++i) {
        const Perception::ImageInfoType &info = seen.infos[i];
        const uint32_t index = info.rawInfo.index;
        EXPECT_EQ(index, i / 2 + 1);
        const uint64_t ts = info.timeStamp;
        EXPECT_EQ(ts, 1000 + index);
        const uint32_t w = info.rawInfo.width, h = info.rawInfo.height;
        EXPECT_EQ(w, 320u);
        EXPECT_EQ(h, 240u);
        const Perception::CamPositionType type = info.dataType;
        EXPECT_EQ(type, i % 2 == 0 ? Perception::RECTIFY_FRONT_LEFT : Perception::RECTIFY_FRONT_RIGHT);
        ASSERT_EQ(seen.images[i].size(), kImg240);
        EXPECT_EQ(seen.images[i][5], imageByte(i % 2, 5));
    }
}

// KX07 V2 with a stereo device whose reads fail at once: the reader rests between them instead
// of spinning.
TEST(AdvancedSensingStartUp, Kx07V2ReaderRestsAfterFailingReads) {
    SensingBench bench(kx07v2Options());
    FakeUsbState &usb = installFakeUsb();
    {
        std::lock_guard<std::mutex> lock(usb.lock);
        usb.devices.push_back({0xFFF0, 0x001F});
        usb.emptyReadRc = -1;  // LIBUSB_ERROR_IO, answered at once
    }
    ASSERT_TRUE(bench.start());
    {
        // The reader finds the facade through the vehicle, as in a start-up.
        AdvancedSensing facade(bench.vehicle.get());
        bench.vehicle->advancedSensing = &facade;
        facade.init();
        ASSERT_TRUE(facade.readerRunning());
        auto reads = [&] {
            std::lock_guard<std::mutex> lock(usb.lock);
            return usb.reads;
        };
        const int before = reads();
        std::this_thread::sleep_for(1s);
        const int during = reads() - before;
        EXPECT_GE(during, 3);
        EXPECT_LE(during, 15);
    }
    bench.vehicle->advancedSensing = nullptr;
}

// KX07 V2: the main camera's H.264 comes over UDT from the peer named in the settings.
TEST(AdvancedSensingStartUp, Kx07V2H264OverUdtFromLoopback) {
    struct Sink {
        std::mutex mutex;
        std::vector<uint8_t> bytes;
    } sink;  // these outlive the server, whose thread asks them
    std::atomic<bool> started{false};
    UdtServer server;
    const std::vector<uint8_t> clip = readDataFile("clip_64x48.h264");
    // On a busy machine the stream link may reconnect before its first byte (see the camera
    // stream link's tests): the clip goes out once the start has returned, and is played again
    // until bytes came.
    UdtSession session{clip, 20000, 0, false};
    session.ready = [&] { return started.load(); };
    session.taken = [&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return !sink.bytes.empty();
    };
    server.add(session);
    KROCameraStreamLink::setDefaultPeer(MAIN_CAMERA, "127.0.0.1", server.port());
    SensingBench bench(kx07v2Options());
    installFakeUsb();
    ASSERT_TRUE(bench.start());
    AdvancedSensing facade(bench.vehicle.get());
    EXPECT_EQ(server.accepts(), 0) << "nothing connects before a start";
    StdoutCapture cap;
    ASSERT_EQ(facade.startH264Stream(
                  LiveView::ULKA_CAMERA_POSITION_NO_1,
                  [](uint8_t *buf, int len, void *ud) {
                      auto *s = static_cast<Sink *>(ud);
                      std::lock_guard<std::mutex> lock(s->mutex);
                      s->bytes.insert(s->bytes.end(), buf, buf + len);
                  },
                  &sink),
              LiveView::ULKA_LIVEVIEW_PASS);
    started = true;
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(sink.mutex);
            return sink.bytes.size() >= clip.size();
        },
        20s));
    EXPECT_EQ(facade.stopH264Stream(LiveView::ULKA_CAMERA_POSITION_NO_1), LiveView::ULKA_LIVEVIEW_PASS);
    auto lines = parseLog(cap.stop());
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.bytes, clip);
    // One connection on an idle machine; each further one is a reconnection the link reported.
    const int connects = countLines(lines, "STATUS", "Connect to MAIN_CAMERA successful\n");
    EXPECT_GE(connects, 1);
    EXPECT_GE(server.accepts(), 1);
    EXPECT_EQ(countLines(lines, "STATUS", "Unable to read from MAIN_CAMERA lost, retry connecting ...\n"), connects - 1);
}

// KX09 start-up through the module table with no aircraft on USB: the channels and their
// tasks fail and are reported, the start-up goes on, and the facade adds no thread.
TEST(AdvancedSensingStartUp, Kx09WithoutUsbDeviceAddsNoThread) {
    BenchOptions o;
    o.bulk = false;
    o.realUsb = true;
    o.firewall = true;
    SensingBench bench(o);
    registerVehicleModules();
    ASSERT_TRUE(bench.start());
    Stdout out;
    ASSERT_EQ(bench.vehicle->functionalSetUp(), 0);
    ASSERT_NE(bench.vehicle->advancedSensing, nullptr);
    EXPECT_EQ(out.count("Failed to initialize USB Bulk Linker channel for liveview!"), 1u);
    EXPECT_EQ(out.count("Failed to create task for liveview!"), 1u);
    EXPECT_EQ(out.count("Failed to initialize USB Bulk Linker channel for perception!"), 1u);
    EXPECT_EQ(out.count("Failed to create task for advanced sensing!"), 1u);
    EXPECT_EQ(out.count("Advanced Sensing init for the KX09 drone"), 1u);
    // The facade made alone again: the same threads before and after.
    const size_t before = threadCount();
    {
        AdvancedSensing facade(bench.vehicle.get());
        EXPECT_EQ(threadCount(), before);
    }
    EXPECT_EQ(threadCount(), before);
}

namespace {
std::vector<uint8_t> words(size_t n, const std::vector<std::pair<size_t, uint32_t>> &set) {
    std::vector<uint8_t> v(4 * n, 0);
    for (const auto &w : set) put32(v, 4 * w.first, w.second);
    return v;
}
}  // namespace

// The KX07 V2 selection commands as the facade sends them: each command's header, its payload,
// then the start command 9 where the operation starts the images.
TEST(AdvancedSensingStartUp, Kx07V2SelectionCommandsThroughTheFacade) {
    Kx07V2Stereo k;
    ASSERT_TRUE(k.start());
    AdvancedSensing::ImageSelection backLeftOnly;
    std::memset(&backLeftOnly, 0, sizeof backLeftOnly);
    backLeftOnly.back_left = 1;
    std::vector<std::pair<size_t, uint32_t>> allTen;
    for (size_t i = 0; i < 10; ++i) allTen.push_back({i, 0x01});
    struct Case {
        const char *name;
        std::function<void(AdvancedSensing &)> call;
        std::vector<std::vector<uint8_t>> expected;
    };
    const Case cases[] = {
        // Frequency 0x11 keeps its low four bits: flag 1, frequency 1 (bits 1-4), resolution 1 (bits 5-8).
        {"subscribeFrontStereoVGA 0x11",
         [](AdvancedSensing &f) { f.subscribeFrontStereoVGA(0x11, AdvancedSensing::VGACallback, nullptr); },
         {header(49, 60), words(15, {{1, 0x23}}), header(9, 0)}},
        {"unsubscribeVGAImages", [](AdvancedSensing &f) { f.unsubscribeVGAImages(); },
         {header(49, 60), words(15, allTen), header(9, 0)}},
        {"subscribeFrontStereoDisparity", [](AdvancedSensing &f) { f.subscribeFrontStereoDisparity(); },
         {header(0, 200), words(50, {{1 * 10 + 5, 1}}), header(9, 0)}},
        // The back cameras have no place in the selection: nothing is selected, the start follows.
        {"subscribeStereoImages back_left only",
         [&](AdvancedSensing &f) { f.subscribeStereoImages(&backLeftOnly); },
         {header(0, 200), words(50, {}), header(9, 0)}},
    };
    for (const Case &c : cases) {
        const size_t before = k.writes();
        c.call(*k.facade);
        ASSERT_TRUE(waitUntil([&] { return k.writes() >= before + c.expected.size(); }, 5s)) << c.name;
        EXPECT_EQ(k.writesFrom(before), c.expected) << c.name;
    }
}

// KX07 V2 VGA frames (command 47) reach the VGA handler that subscribeFrontStereoVGA stored.
TEST(AdvancedSensingStartUp, Kx07V2VgaFramesReachTheVgaHandler) {
    Kx07V2Stereo k;
    ASSERT_TRUE(k.start());
    struct Seen {
        std::mutex mutex;
        int calls = 0;
        uint32_t index = 0, timeStamp = 0;
        uint8_t cmdId = 0;
        bool imagesMatch = false;
    } seen;
    k.facade->subscribeFrontStereoVGA(
        AdvancedSensingProtocol::FREQ_20HZ,
        [](Vehicle *, RecvContainer frame, UserData ud) {
            auto *s = static_cast<Seen *>(ud);
            const ACK::StereoVGAImgData *p = frame.recvData.stereoVGAImgData;
            if (p == nullptr) return;
            bool match = true;
            for (size_t k = 0; k < kImgVga && match; k += 997)
                match = p->img_vec[0][k] == vgaByte(0, k) && p->img_vec[1][k] == vgaByte(1, k);
            std::lock_guard<std::mutex> lock(s->mutex);
            s->calls++;
            s->index = p->frame_index;
            s->timeStamp = p->time_stamp;
            s->cmdId = frame.recvInfo.cmd_id;
            s->imagesMatch = match;
        },
        &seen);
    {
        std::lock_guard<std::mutex> lock(k.usb.lock);
        k.usb.in.push_back({vgaFrame(7, 7007, 0), 0});
        k.usb.in.push_back({vgaFrame(8, 7008, 0), 0});
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(seen.mutex);
            return seen.calls >= 2;
        },
        10s));
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.index, 8u);
    EXPECT_EQ(seen.timeStamp, 7008u);
    EXPECT_EQ(seen.cmdId, 47);
    EXPECT_TRUE(seen.imagesMatch);
}
