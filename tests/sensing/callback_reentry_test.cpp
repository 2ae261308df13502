// Callbacks of the advanced-sensing facade that call back into it: a perception callback that
// switches direction, a VGA-pair callback that subscribes again, a raw H.264 callback that stops
// its own stream. Each runs under a watchdog, so a deadlock fails the case instead of hanging,
// and each checks that the next image or chunk still arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "link/usb_fake.h"
#include "sensing/advanced_sensing.h"
#include "sensing/camera_stream_link.h"
#include "sensing/sensing_env.h"
#include "sensing/sensing_fixture.h"
#include "sensing/stereo_frames.h"
#include "sensing/udt_server.h"
#include "ulka/ulka.h"
#include "sensing/usb_fake.h"
#include "support/watchdog.h"

using namespace KRO::ULKA;
using namespace sensing_test;
using namespace std::chrono_literals;

namespace {

struct Switcher {
    AdvancedSensing *facade = nullptr;
    std::mutex mutex;
    std::vector<Perception::CamPositionType> types;
    std::atomic<int> switches{0};
    std::atomic<bool> switchReturned{false};
    Perception::PerceptionErrCode switchResult = Perception::ULKA_PERCEPTION_PASS;

    static void cb(Perception::ImageInfoType info, uint8_t *, int, void *ud) {
        auto *s = static_cast<Switcher *>(ud);
        const Perception::CamPositionType type = info.dataType;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->types.push_back(type);
        }
        // The first front image switches to the down pair, from inside the call.
        if (type == Perception::RECTIFY_FRONT_LEFT && s->switches++ == 0) {
            s->switchResult = s->facade->subscribePerceptionImage(Perception::RECTIFY_DOWN, cb, s);
            s->switchReturned = true;
        }
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return types.size();
    }
};

}  // namespace

TEST(SensingCallbackReentry, Kx07V2PerceptionCallbackSwitchesDirectionAndImagesGoOn) {
    ulka_test::Watchdog dog(90, "a perception callback switching direction on KX07 V2");
    Kx07V2Stereo k;
    ASSERT_TRUE(k.start());
    AdvancedSensing &facade = *k.facade;
    FakeUsbState &usb = k.usb;
    Switcher s;
    s.facade = &facade;
    ASSERT_EQ(facade.subscribePerceptionImage(Perception::RECTIFY_FRONT, Switcher::cb, &s),
              Perception::ULKA_PERCEPTION_PASS);
    {
        std::lock_guard<std::mutex> lock(usb.lock);
        usb.in.push_back({imageFrame({{1, 0}, {1, 1}}, 1, 1001), 0});
    }
    ASSERT_TRUE(waitUntil([&] { return s.switchReturned.load(); }, 20s)) << "the switch inside the callback";
    EXPECT_EQ(s.switchResult, Perception::ULKA_PERCEPTION_PASS);
    {
        std::lock_guard<std::mutex> lock(usb.lock);
        // The switch sent the down selection (entries [0][0] and [0][1]) and the start.
        std::vector<uint8_t> down(200, 0);
        put32(down, 0, 1);
        put32(down, 4, 1);
        ASSERT_GE(usb.writes.size(), 6u);
        EXPECT_EQ(usb.writes[3], header(0, 200));
        EXPECT_EQ(usb.writes[4], down);
        EXPECT_EQ(usb.writes[5], header(9, 0));
        usb.in.push_back({imageFrame({{0, 0}, {0, 1}}, 2, 1002), 0});
    }
    // Both images of the first set, then the down pair.
    ASSERT_TRUE(waitUntil([&] { return s.count() >= 4; }, 20s));
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(s.types, (std::vector<Perception::CamPositionType>{Perception::RECTIFY_FRONT_LEFT,
                                                                  Perception::RECTIFY_FRONT_RIGHT,
                                                                  Perception::RECTIFY_DOWN_RIGHT,
                                                                  Perception::RECTIFY_DOWN_LEFT}));
    EXPECT_EQ(s.switches, 1);
}

namespace {
struct Resubscriber {
    AdvancedSensing *facade = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> resubscribed{false};
    static void cb(Vehicle *, RecvContainer frame, UserData ud) {
        auto *r = static_cast<Resubscriber *>(ud);
        if (frame.recvData.stereoVGAImgData == nullptr) return;
        if (r->calls++ == 0) {
            r->facade->subscribeFrontStereoVGA(AdvancedSensingProtocol::FREQ_20HZ, cb, r);
            r->resubscribed = true;
        }
    }
};
}  // namespace

TEST(SensingCallbackReentry, Kx09VgaPairCallbackSubscribesAgainAndPairsGoOn) {
    ulka_test::Watchdog dog(90, "a VGA-pair callback subscribing again on KX09");
    SensingBench bench(kx09VgaOptions());
    ASSERT_TRUE(bench.start());
    AdvancedSensing facade(bench.vehicle.get());
    Resubscriber r;
    r.facade = &facade;
    facade.subscribeFrontStereoVGA(AdvancedSensingProtocol::FREQ_20HZ, Resubscriber::cb, &r);
    ASSERT_TRUE(waitUntil([&] { return r.resubscribed.load(); }, 20s)) << "the subscribe inside the callback";
    // Pairs after the one whose callback subscribed again.
    ASSERT_TRUE(waitUntil([&] { return r.calls >= 3; }, 20s));
    facade.unsubscribeVGAImages();
    EXPECT_TRUE(bench.peer->stereoSubscriptions().empty());
}

namespace {
// Two streams, one after the other: each connects once on an idle machine, and every further
// connection must be a reconnection the link reported (its reads starved on a busy machine).
void expectEveryFurtherConnectionReported(const std::string &out, int accepts) {
    const auto lines = parseLog(out);
    const int connects = countLines(lines, "STATUS", "Connect to MAIN_CAMERA successful\n");
    EXPECT_GE(connects, 2);
    EXPECT_GE(accepts, 2);
    EXPECT_EQ(countLines(lines, "STATUS", "Unable to read from MAIN_CAMERA lost, retry connecting ...\n"), connects - 2);
}

struct SelfStopper {
    AdvancedSensing *facade = nullptr;
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    std::atomic<int> chunks{0};
    std::atomic<bool> stopReturned{false};
    LiveView::LiveViewErrCode stopResult = LiveView::ULKA_LIVEVIEW_UNKNOWN;
    static void cb(uint8_t *buf, int len, void *ud) {
        auto *s = static_cast<SelfStopper *>(ud);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->bytes.insert(s->bytes.end(), buf, buf + len);
        }
        if (s->chunks++ == 0) {
            s->stopResult = s->facade->stopH264Stream(LiveView::ULKA_CAMERA_POSITION_NO_1);
            s->stopReturned = true;
        }
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes.size();
    }
};
}  // namespace

TEST(SensingCallbackReentry, Kx07V2H264CallbackStopsItsStreamAndAStartAgainDelivers) {
    ulka_test::Watchdog dog(120, "a raw H.264 callback stopping its own stream on KX07 V2");
    SelfStopper s;  // these outlive the server, whose thread asks them
    std::atomic<bool> restarted{false};
    UdtServer server;
    const std::vector<uint8_t> clip = readDataFile("clip_64x48.h264");
    // The first session keeps sending after the stop; the second serves the restart, whole, so
    // it goes out once the restart has connected. Each is played again on a reconnection until
    // its stream has had something.
    UdtSession first{clip, 2000, 50, false, false, {}};
    first.taken = [&] { return s.chunks.load() > 0; };
    UdtSession second{clip, 20000, 0, false, false, {}};
    second.taken = [&] { return s.chunks.load() > 1; };
    second.ready = [&] { return restarted.load(); };
    server.add(first);
    server.add(second);
    KROCameraStreamLink::setDefaultPeer(MAIN_CAMERA, "127.0.0.1", server.port());
    StdoutCapture cap;
    SensingBench bench(kx07v2Options());
    installFakeUsb();
    ASSERT_TRUE(bench.start());
    AdvancedSensing facade(bench.vehicle.get());
    s.facade = &facade;
    ASSERT_EQ(facade.startH264Stream(LiveView::ULKA_CAMERA_POSITION_NO_1, SelfStopper::cb, &s),
              LiveView::ULKA_LIVEVIEW_PASS);
    ASSERT_TRUE(waitUntil([&] { return s.stopReturned.load(); }, 30s)) << "the stop inside the callback";
    EXPECT_EQ(s.stopResult, LiveView::ULKA_LIVEVIEW_PASS);
    // Stopped: no chunk after the one that stopped it, though the peer goes on sending.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.chunks, 1);
    const size_t firstBytes = s.size();

    ASSERT_EQ(facade.startH264Stream(LiveView::ULKA_CAMERA_POSITION_NO_1, SelfStopper::cb, &s),
              LiveView::ULKA_LIVEVIEW_PASS);
    restarted = true;
    ASSERT_TRUE(waitUntil([&] { return s.size() >= firstBytes + clip.size(); }, 30s));
    EXPECT_EQ(facade.stopH264Stream(LiveView::ULKA_CAMERA_POSITION_NO_1), LiveView::ULKA_LIVEVIEW_PASS);
    expectEveryFurtherConnectionReported(cap.stop(), server.accepts());
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(std::vector<uint8_t>(s.bytes.begin() + static_cast<long>(firstBytes), s.bytes.end()), clip);
}

namespace {
struct PictureStopper {
    AdvancedSensing *facade = nullptr;
    std::atomic<int> pictures{0};
    std::atomic<bool> stopReturned{false};
    static void cb(CameraRGBImage, void *ud) {
        auto *s = static_cast<PictureStopper *>(ud);
        if (s->pictures++ == 0) {
            s->facade->stopMainCameraStream();
            s->stopReturned = true;
        }
    }
};
}  // namespace

TEST(SensingCallbackReentry, Kx07V2PictureCallbackStopsItsStreamAndAStartAgainDelivers) {
    ulka_test::Watchdog dog(120, "a decoded-picture callback stopping its own stream on KX07 V2");
    PictureStopper s;  // outlives the server, whose thread asks it
    UdtServer server;
    const std::vector<uint8_t> clip = readDataFile("clip_64x48.h264");
    // Each session is played again on a reconnection until its stream has what it waits for.
    UdtSession first{clip, 4000, 20, false, false, {}};
    first.taken = [&] { return s.pictures.load() > 0; };
    UdtSession second{clip, 4000, 20, false, false, {}};
    second.taken = [&] { return s.pictures.load() >= 3; };
    server.add(first);
    server.add(second);
    KROCameraStreamLink::setDefaultPeer(MAIN_CAMERA, "127.0.0.1", server.port());
    StdoutCapture cap;
    SensingBench bench(kx07v2Options());
    installFakeUsb();
    ASSERT_TRUE(bench.start());
    AdvancedSensing facade(bench.vehicle.get());
    s.facade = &facade;
    ASSERT_TRUE(facade.startMainCameraStream(PictureStopper::cb, &s));
    ASSERT_TRUE(waitUntil([&] { return s.stopReturned.load(); }, 30s)) << "the stop inside the callback";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.pictures, 1);

    ASSERT_TRUE(facade.startMainCameraStream(PictureStopper::cb, &s));
    ASSERT_TRUE(waitUntil([&] { return s.pictures >= 3; }, 30s));
    facade.stopMainCameraStream();
    expectEveryFurtherConnectionReported(cap.stop(), server.accepts());
}

namespace {
// Deletes the vehicle's facade from inside its first call, then counts the calls that still come.
struct FacadeDeleter {
    Vehicle *vehicle = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> deleted{false};
    void once() {
        if (calls++ != 0) return;
        delete vehicle->advancedSensing;
        vehicle->advancedSensing = nullptr;
        deleted = true;
    }
    static void stereo(Vehicle *, RecvContainer, UserData ud) { static_cast<FacadeDeleter *>(ud)->once(); }
    static void image(Perception::ImageInfoType, uint8_t *, int, void *ud) { static_cast<FacadeDeleter *>(ud)->once(); }
};

struct StereoSets {
    std::atomic<int> sets{0};
    std::atomic<uint32_t> lastIndex{0};
    static void cb(Vehicle *, RecvContainer frame, UserData ud) {
        auto *s = static_cast<StereoSets *>(ud);
        if (frame.recvData.stereoImgData == nullptr) return;
        s->lastIndex = frame.recvData.stereoImgData->frame_index;
        ++s->sets;
    }
};

// After the facade went inside a call: nothing more reaches the deleter, and a new facade's reader
// delivers the next set.
void expectANewFacadeReceives(Kx07V2Stereo &k, FacadeDeleter &d) {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.calls.load(), 1);
    Vehicle &v = *k.bench.vehicle;
    v.advancedSensing = new AdvancedSensing(&v);
    v.advancedSensing->init();
    ASSERT_TRUE(v.advancedSensing->readerRunning());
    StereoSets sets;
    AdvancedSensing::ImageSelection front{};
    front.front_left = 1;
    front.front_right = 1;
    v.advancedSensing->subscribeStereoImages(&front, StereoSets::cb, &sets);
    k.feed(imageFrame({{1, 0}, {1, 1}}, 2, 1002));
    ASSERT_TRUE(waitUntil([&] { return sets.sets.load() >= 1; }, 20s));
    EXPECT_EQ(sets.lastIndex.load(), 2u);
    EXPECT_EQ(d.calls.load(), 1);
    delete v.advancedSensing;
    v.advancedSensing = nullptr;
}
}  // namespace

TEST(SensingCallbackReentry, Kx07V2StereoCallbackThatDeletesTheFacadeEndsAndANewFacadeReceives) {
    Kx07V2Stereo k;
    ASSERT_TRUE(k.start());
    FacadeDeleter d;
    d.vehicle = k.bench.vehicle.get();
    AdvancedSensing::ImageSelection front{};
    front.front_left = 1;
    front.front_right = 1;
    k.bench.vehicle->advancedSensing->subscribeStereoImages(&front, FacadeDeleter::stereo, &d);
    {
        ulka_test::Watchdog dog(60, "a KX07 V2 stereo callback deleting the facade");
        k.feed(imageFrame({{1, 0}, {1, 1}}, 1, 1001));
        ASSERT_TRUE(waitUntil([&] { return d.deleted.load(); }, 30s));
    }
    expectANewFacadeReceives(k, d);
}

// Through the perception relay: the set's second image lies in the protocol that went with the
// facade, so it is not relayed.
TEST(SensingCallbackReentry, Kx07V2PerceptionCallbackThatDeletesTheFacadeEndsTheSetAndANewFacadeReceives) {
    Kx07V2Stereo k;
    ASSERT_TRUE(k.start());
    FacadeDeleter d;
    d.vehicle = k.bench.vehicle.get();
    ASSERT_EQ(k.bench.vehicle->advancedSensing->subscribePerceptionImage(Perception::RECTIFY_FRONT,
                                                                         FacadeDeleter::image, &d),
              Perception::ULKA_PERCEPTION_PASS);
    {
        ulka_test::Watchdog dog(60, "a KX07 V2 perception callback deleting the facade");
        k.feed(imageFrame({{1, 0}, {1, 1}}, 1, 1001));
        ASSERT_TRUE(waitUntil([&] { return d.deleted.load(); }, 30s));
    }
    expectANewFacadeReceives(k, d);
}

namespace {
// Asks for the camera parameters from inside the first image and waits there for them, as a
// program that needs the calibration of what it sees would.
struct ParameterAsker {
    Perception *perception = nullptr;
    std::atomic<int> images{0};
    std::atomic<int> params{0};
    std::atomic<bool> answered{false};
    bool gotThem = false;
    Perception::PerceptionErrCode trigger = Perception::ULKA_LIVEVIEW_UNKNOWN;
    static void image(Perception::ImageInfoType, uint8_t *, int, void *ud) {
        auto *a = static_cast<ParameterAsker *>(ud);
        if (a->images++ != 0) return;
        a->trigger = a->perception->triggerStereoCamParamsPushing();
        a->gotThem = waitUntil([a] { return a->params.load() > 0; }, 10s);
        a->answered = true;
    }
    static void param(Perception::CamParamPacketType, void *ud) { ++static_cast<ParameterAsker *>(ud)->params; }
};
}  // namespace

TEST(SensingCallbackReentry, Kx09PerceptionImageCallbackWaitsForTheCameraParametersAndGetsThem) {
    ulka_test::Watchdog dog(120, "a KX09 image callback waiting for the camera parameters");
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    ParameterAsker a;
    Perception perception(bench.vehicle.get());
    a.perception = &perception;
    perception.setStereoCamParamsObserver(ParameterAsker::param, &a);
    ASSERT_EQ(perception.subscribePerceptionImage(Perception::RECTIFY_FRONT, ParameterAsker::image, &a),
              Perception::ULKA_PERCEPTION_PASS);
    ASSERT_TRUE(waitUntil([&] { return a.answered.load(); }, 60s));
    EXPECT_EQ(a.trigger, Perception::ULKA_PERCEPTION_PASS);
    EXPECT_TRUE(a.gotThem) << "the parameter push waited for the image callback";
    const int seen = a.images;
    ASSERT_TRUE(waitUntil([&] { return a.images.load() >= seen + 2; }, 20s));
    EXPECT_EQ(perception.unsubscribePerceptionImage(Perception::RECTIFY_FRONT), Perception::ULKA_PERCEPTION_PASS);
}

namespace {
struct PerceptionDeleter {
    Perception *perception = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> deleted{false};
    static void image(Perception::ImageInfoType, uint8_t *, int, void *ud) {
        auto *d = static_cast<PerceptionDeleter *>(ud);
        if (d->calls++ != 0) return;
        delete d->perception;
        d->deleted = true;
    }
};
struct ImageCount {
    std::atomic<int> images{0};
    static void cb(Perception::ImageInfoType, uint8_t *, int, void *ud) { ++static_cast<ImageCount *>(ud)->images; }
};
}  // namespace

TEST(SensingCallbackReentry, Kx09PerceptionImageCallbackThatDeletesItsPerceptionEndsAndANewOneReceives) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    PerceptionDeleter d;
    d.perception = new Perception(bench.vehicle.get());
    ASSERT_EQ(d.perception->subscribePerceptionImage(Perception::RECTIFY_FRONT, PerceptionDeleter::image, &d),
              Perception::ULKA_PERCEPTION_PASS);
    {
        ulka_test::Watchdog dog(60, "a KX09 image callback deleting its perception");
        ASSERT_TRUE(waitUntil([&] { return d.deleted.load(); }, 30s));
    }
    // Its destructor cancelled the front pair; what still comes reaches nobody.
    ASSERT_TRUE(waitUntil([&] { return bench.peer->stereoSubscriptions().empty(); }, 20s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d.calls.load(), 1);

    Perception again(bench.vehicle.get());
    ImageCount count;
    ASSERT_EQ(again.subscribePerceptionImage(Perception::RECTIFY_FRONT, ImageCount::cb, &count),
              Perception::ULKA_PERCEPTION_PASS);
    ASSERT_TRUE(waitUntil([&] { return count.images.load() >= 2; }, 20s));
    EXPECT_EQ(d.calls.load(), 1);
    EXPECT_EQ(again.unsubscribePerceptionImage(Perception::RECTIFY_FRONT), Perception::ULKA_PERCEPTION_PASS);
}

namespace {
// Deletes its camera stream from inside the first raw H.264 chunk or decoded picture.
struct StreamDeleter {
    KROCameraStream *stream = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> deleted{false};
    void once() {
        if (calls++ != 0) return;
        delete stream;
        deleted = true;
    }
    static void chunk(uint8_t *, int, void *ud) { static_cast<StreamDeleter *>(ud)->once(); }
    static void picture(CameraRGBImage, void *ud) { static_cast<StreamDeleter *>(ud)->once(); }
};
struct Chunks {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    static void cb(uint8_t *buf, int len, void *ud) {
        auto *c = static_cast<Chunks *>(ud);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->bytes.insert(c->bytes.end(), buf, buf + len);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes.size();
    }
};
struct Pictures {
    std::atomic<int> count{0};
    static void cb(CameraRGBImage, void *ud) { ++static_cast<Pictures *>(ud)->count; }
};

}  // namespace

TEST(SensingCallbackReentry, Kx07V2H264CallbackThatDeletesItsCameraStreamEndsAndANewStreamDelivers) {
    StreamDeleter d;  // these outlive the server, whose thread asks them
    Chunks chunks;
    std::atomic<bool> againStarted{false};
    UdtServer server;
    const std::vector<uint8_t> clip = readDataFile("clip_64x48.h264");
    // The first session keeps sending after the delete; the second serves the new stream, whole,
    // so it goes out once that stream has connected. Each is played again on a reconnection until
    // its stream has had something.
    UdtSession first{clip, 2000, 50, false, false, {}};
    first.taken = [&] { return d.calls.load() > 0; };
    UdtSession second{clip, 20000, 0, false, false, {}};
    second.taken = [&] { return chunks.size() > 0; };
    second.ready = [&] { return againStarted.load(); };
    server.add(first);
    server.add(second);
    KROCameraStreamLink::setDefaultPeer(MAIN_CAMERA, "127.0.0.1", server.port());
    StdoutCapture cap;
    d.stream = new KROCameraStream(MAIN_CAMERA);
    ASSERT_TRUE(d.stream->startCameraH264(StreamDeleter::chunk, &d));
    {
        ulka_test::Watchdog dog(60, "a raw H.264 callback deleting its camera stream");
        ASSERT_TRUE(waitUntil([&] { return d.deleted.load(); }, 30s));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.calls.load(), 1);

    KROCameraStream again(MAIN_CAMERA);
    ASSERT_TRUE(again.startCameraH264(Chunks::cb, &chunks));
    againStarted = true;
    ASSERT_TRUE(waitUntil([&] { return chunks.size() >= clip.size(); }, 30s));
    again.stopCameraH264();
    expectEveryFurtherConnectionReported(cap.stop(), server.accepts());
    std::lock_guard<std::mutex> lock(chunks.mutex);
    EXPECT_EQ(chunks.bytes, clip);
}

TEST(SensingCallbackReentry, Kx07V2PictureCallbackThatDeletesItsCameraStreamEndsAndANewStreamDelivers) {
    StreamDeleter d;  // these outlive the server, whose thread asks them
    Pictures pictures;
    UdtServer server;
    const std::vector<uint8_t> clip = readDataFile("clip_64x48.h264");
    // Each session is played again on a reconnection until its stream has what it waits for.
    UdtSession first{clip, 4000, 20, false, false, {}};
    first.taken = [&] { return d.calls.load() > 0; };
    UdtSession second{clip, 4000, 20, false, false, {}};
    second.taken = [&] { return pictures.count.load() >= 2; };
    server.add(first);
    server.add(second);
    KROCameraStreamLink::setDefaultPeer(MAIN_CAMERA, "127.0.0.1", server.port());
    StdoutCapture cap;
    d.stream = new KROCameraStream(MAIN_CAMERA);
    ASSERT_TRUE(d.stream->startCameraStream(StreamDeleter::picture, &d));
    {
        ulka_test::Watchdog dog(60, "a decoded-picture callback deleting its camera stream");
        ASSERT_TRUE(waitUntil([&] { return d.deleted.load(); }, 30s));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.calls.load(), 1);

    KROCameraStream again(MAIN_CAMERA);
    ASSERT_TRUE(again.startCameraStream(Pictures::cb, &pictures));
    ASSERT_TRUE(waitUntil([&] { return pictures.count.load() >= 2; }, 30s));
    again.stopCameraStream();
    expectEveryFurtherConnectionReported(cap.stop(), server.accepts());
}
