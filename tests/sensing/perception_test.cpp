#include "sensing/perception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link/usb_fake.h"
#include "sensing/internal/perception_impl.h"
#include "sensing/sensing_fixture.h"

using namespace KRO::ULKA;
using namespace sensing_test;
using namespace std::chrono_literals;

namespace {

// Fields of packed records are read into a value before the assertions take references.
template <class T>
T copy(T v) {
    return v;
}

struct Image {
    Perception::ImageInfoType info;
    std::vector<uint8_t> pixels;
};

// Given to a Perception, a sink outlives it: images reach the callback until its destructor
// returns, an unsubscription included.
struct ImageSink {
    std::mutex mutex;
    std::vector<Image> images;
    std::atomic<int> calls{0};

    static void cb(Perception::ImageInfoType info, uint8_t *buf, int len, void *userData) {
        auto *self = static_cast<ImageSink *>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->images.push_back({info, std::vector<uint8_t>(buf, buf + len)});
        self->calls++;
    }
};

struct ParamSink {
    std::atomic<int> calls{0};
    Perception::CamParamPacketType last{};
    static void cb(Perception::CamParamPacketType pack, void *userData) {
        auto *self = static_cast<ParamSink *>(userData);
        self->last = pack;
        self->calls++;
    }
};

sim::Bytes namePayload(const char *name) {
    sim::Bytes out(12, 0);
    out[0] = 0x0A;
    std::copy(name, name + 10, out.begin() + 2);
    return out;
}

std::vector<std::string> namesOf(const std::vector<sim::Frame> &frames) {
    std::vector<std::string> out;
    for (const sim::Frame &f : frames) out.emplace_back(f.data.begin() + 2, f.data.end());
    return out;
}

// A perception image frame on the advanced-sensing interface, as the aircraft sends it.
void pushRaw(const sim::Bytes &payload) {
    ulka_test::FakeUsbPush(sim::kSensingEpIn, sim::encodeUsbmc(sim::kUsbChannelPerception, 1, payload));
}

}  // namespace

TEST(PerceptionRecord, NamesAndPositions) {
    struct Case {
        Perception::CamPositionType pos;
        const char *name;
    } cases[] = {{Perception::RECTIFY_DOWN_LEFT, "rectify_dl"},  {Perception::RECTIFY_DOWN_RIGHT, "rectify_dr"},
                 {Perception::RECTIFY_FRONT_LEFT, "rectify_fl"}, {Perception::RECTIFY_FRONT_RIGHT, "rectify_fr"},
                 {Perception::RECTIFY_REAR_LEFT, "rectify_bl"},  {Perception::RECTIFY_REAR_RIGHT, "rectify_br"},
                 {Perception::RECTIFY_UP_LEFT, "rectify_ul"},    {Perception::RECTIFY_UP_RIGHT, "rectify_ur"},
                 {Perception::RECTIFY_LEFT_LEFT, "rectify_ll"},  {Perception::RECTIFY_LEFT_RIGHT, "rectify_lr"},
                 {Perception::RECTIFY_RIGHT_LEFT, "rectify_rl"}, {Perception::RECTIFY_RIGHT_RIGHT, "rectify_rr"}};
    for (const Case &c : cases) {
        EXPECT_STREQ(PerceptionImpl::getSubscribeString(c.pos), c.name);
        const auto payload = PerceptionImpl::encodeName(c.name);
        EXPECT_EQ(sim::Bytes(payload.begin(), payload.end()), namePayload(c.name));
    }
    EXPECT_STREQ(PerceptionImpl::getSubscribeString(static_cast<Perception::CamPositionType>(7)), "");
}

TEST(PerceptionRecord, ImageHeaderDecodes) {
    sim::StereoImage img;
    img.index = 0x01020304;
    img.direction = 5;
    img.bpp = 8;
    img.width = 640;
    img.height = 480;
    img.dataId = 0x1122;
    img.sequence = 0x3344;
    img.dataType = 26;
    img.timeStamp = 0x0102030405060708ull;
    const sim::Bytes wire = sim::encodeStereoImage(img);
    ASSERT_EQ(wire.size(), 30u);
    const Perception::ImageInfoType info = PerceptionImpl::decodeImageInfo(wire.data());
    EXPECT_EQ(copy(info.rawInfo.index), 0x01020304u);
    EXPECT_EQ(copy(info.rawInfo.direction), 5);
    EXPECT_EQ(copy(info.rawInfo.bpp), 8);
    EXPECT_EQ(copy(info.rawInfo.width), 640u);
    EXPECT_EQ(copy(info.rawInfo.height), 480u);
    EXPECT_EQ(copy(info.dataId), 0x1122);
    EXPECT_EQ(copy(info.sequence), 0x3344);
    EXPECT_EQ(copy(info.dataType), Perception::RECTIFY_RIGHT_RIGHT);
    EXPECT_EQ(copy(info.timeStamp), 0x0102030405060708ull);
}

// Image pushes shorter than their header are refused; exactly a header is an empty image.
TEST(PerceptionPush, ImageLengthsAgainstTheHeader) {
    ImageSink sink;
    PerceptionImpl::PerceptionImageHandler handler{ImageSink::cb, &sink};
    uint8_t data[64] = {};
    data[4] = 7;  // no direction of the aircraft's: reaches the callback, counts for none
    T_CmdInfo info{};
    Stdout out;
    info.dataLen = 29;
    EXPECT_EQ(PerceptionImpl::cameraImageHandler(nullptr, &info, data, &handler), ULKA_STAT_SYS_ERR);
    EXPECT_EQ(out.count("invalid received data"), 1u);
    EXPECT_EQ(sink.calls.load(), 0);
    info.dataLen = 30;
    EXPECT_EQ(PerceptionImpl::cameraImageHandler(nullptr, &info, data, &handler), ULKA_STAT_OK);
    ASSERT_EQ(sink.calls.load(), 1);
    EXPECT_TRUE(sink.images[0].pixels.empty());
    info.dataLen = 64;
    EXPECT_EQ(PerceptionImpl::cameraImageHandler(nullptr, &info, data, &handler), ULKA_STAT_OK);
    ASSERT_EQ(sink.calls.load(), 2);
    EXPECT_EQ(sink.images[1].pixels.size(), 34u);
    EXPECT_EQ(copy(sink.images[1].info.rawInfo.direction), 7);
    EXPECT_EQ(PerceptionImpl::cameraImageHandler(nullptr, &info, nullptr, &handler), ULKA_STAT_SYS_ERR);
    EXPECT_EQ(PerceptionImpl::cameraImageHandler(nullptr, &info, data, nullptr), ULKA_STAT_ERR_PARAM);
    EXPECT_EQ(out.count("userData is a null way"), 1u);
}

TEST(PerceptionPush, CameraParameterLengths) {
    ParamSink sink;
    PerceptionImpl::PerceptionCamParamHandler handler{ParamSink::cb, &sink};
    std::vector<uint8_t> data(735, 0x11);
    T_CmdInfo info{};
    Stdout out;
    info.dataLen = 735;
    EXPECT_EQ(PerceptionImpl::cameraParamHandler(nullptr, &info, data.data(), &handler), ULKA_STAT_SYS_ERR);
    EXPECT_EQ(out.count("invalid received data"), 1u);
    EXPECT_EQ(sink.calls.load(), 0);
    info.dataLen = 100;
    EXPECT_EQ(PerceptionImpl::cameraParamHandler(nullptr, &info, data.data(), &handler), ULKA_STAT_OK);
    ASSERT_EQ(sink.calls.load(), 1);
    EXPECT_EQ(out.count("### got camera params"), 2u);
    EXPECT_EQ(copy(sink.last.timeStamp), 0x11111111u);
    // Bytes 100 on are zero: entry 0 ends at 129, so its translation is cleared and entry 1 too.
    EXPECT_EQ(copy(sink.last.cameraParam[0].direction), 0x11);
    float expected;
    const uint8_t ones[4] = {0x11, 0x11, 0x11, 0x11};
    std::memcpy(&expected, ones, 4);
    EXPECT_EQ(copy(sink.last.cameraParam[0].rotaionLeftInRight[0]), expected);   // bytes 81..84
    EXPECT_EQ(copy(sink.last.cameraParam[0].rotaionLeftInRight[5]), 0.0f);        // bytes 101..104
    EXPECT_EQ(copy(sink.last.cameraParam[1].direction), 0);
    info.dataLen = 734;
    EXPECT_EQ(PerceptionImpl::cameraParamHandler(nullptr, &info, data.data(), &handler), ULKA_STAT_OK);
    EXPECT_EQ(copy(sink.last.cameraParam[5].translationLeftInRight[2]), expected);
}

// Against the simulated KX09: the front pair subscribed, its images delivered with their
// headers, then unsubscribed.
TEST(PerceptionSim, FrontImagesDelivered) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    ImageSink sink;
    Perception perception(bench.vehicle.get());
    Stdout out;
    ASSERT_EQ(perception.subscribePerceptionImage(Perception::RECTIFY_FRONT, ImageSink::cb, &sink),
              Perception::ULKA_PERCEPTION_PASS);
    EXPECT_EQ(out.count("Subscribe perception image rectify_fl successfully"), 1u);
    EXPECT_EQ(out.count("Subscribe perception image rectify_fr successfully"), 1u);
    auto subs = bench.requests(sim::cmd::kPerceptionSubscribe);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].data, namePayload("rectify_fl"));
    EXPECT_EQ(subs[1].data, namePayload("rectify_fr"));
    EXPECT_EQ(subs[0].receiver, 0x91);

    ASSERT_TRUE(waitUntil([&] { return sink.calls.load() >= 6; }, 5s));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        for (const Image &img : sink.images) {
            EXPECT_EQ(copy(img.info.rawInfo.direction), Perception::RECTIFY_FRONT);
            EXPECT_EQ(copy(img.info.rawInfo.width), 64u);
            EXPECT_EQ(copy(img.info.rawInfo.height), 48u);
            const Perception::CamPositionType type = img.info.dataType;
            ASSERT_TRUE(type == Perception::RECTIFY_FRONT_LEFT || type == Perception::RECTIFY_FRONT_RIGHT);
            EXPECT_EQ(img.pixels, sim::stereoPattern(64, 48, img.info.rawInfo.index, img.info.dataType));
        }
    }
    bench.aircraft.clearLog();
    EXPECT_EQ(perception.unsubscribePerceptionImage(Perception::RECTIFY_FRONT), Perception::ULKA_PERCEPTION_PASS);
    EXPECT_EQ(namesOf(bench.requests(sim::cmd::kPerceptionUnsubscribe)),
              (std::vector<std::string>{"rectify_fl", "rectify_fr"}));
    EXPECT_TRUE(bench.peer->stereoSubscriptions().empty());
}

// Once the destructor is back no image reaches the callback, while the aircraft goes on pushing.
TEST(PerceptionSim, NoImageReachesTheCallbackOnceTheDestructorReturns) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    ImageSink sink;
    auto perception = std::make_unique<Perception>(bench.vehicle.get());
    ASSERT_EQ(perception->subscribePerceptionImage(Perception::RECTIFY_FRONT, ImageSink::cb, &sink),
              Perception::ULKA_PERCEPTION_PASS);
    ASSERT_TRUE(waitUntil([&] { return sink.calls.load() >= 2; }, 5s));
    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    std::thread pusher([&] {
        while (!stop) {
            sim::StereoImage img;
            img.direction = Perception::RECTIFY_FRONT;
            bench.peer->pushImage(img);
            ++pushed;
            std::this_thread::sleep_for(10ms);
        }
    });
    perception.reset();
    const int atReturn = sink.calls.load();
    const int pushedAtReturn = pushed.load();
    ASSERT_TRUE(waitUntil([&] { return pushed.load() >= pushedAtReturn + 20; }, 20s));
    stop = true;
    pusher.join();
    // The channel keeps order: once the next Perception's callback has an image, every push
    // before it has been dealt with.
    ImageSink after;
    Perception next(bench.vehicle.get());
    // Refused while the pushes still queued on the channel come in.
    ASSERT_TRUE(waitUntil(
        [&] {
            return next.subscribePerceptionImage(Perception::RECTIFY_FRONT, ImageSink::cb, &after) ==
                   Perception::ULKA_PERCEPTION_PASS;
        },
        20s));
    ASSERT_TRUE(waitUntil([&] { return after.calls.load() >= 1; }, 20s));
    EXPECT_EQ(sink.calls.load(), atReturn);
}

TEST(PerceptionSim, DirectionOutOfRangeSendsNothing) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    Perception perception(bench.vehicle.get());
    EXPECT_EQ(perception.subscribePerceptionImage(static_cast<Perception::DirectionType>(6), nullptr, nullptr),
              Perception::ULKA_PERCEPTION_PARAM_ERR);
    EXPECT_EQ(perception.unsubscribePerceptionImage(static_cast<Perception::DirectionType>(6)),
              Perception::ULKA_PERCEPTION_PASS);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(bench.requests(sim::cmd::kPerceptionSubscribe).empty());
    EXPECT_TRUE(bench.requests(sim::cmd::kPerceptionUnsubscribe).empty());
}

// One direction at a time: while front images arrive, the down direction is refused.
TEST(PerceptionSim, SecondDirectionRefusedWhileOneUpdates) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    ImageSink sink;
    Perception perception(bench.vehicle.get());
    ASSERT_EQ(perception.subscribePerceptionImage(Perception::RECTIFY_FRONT, ImageSink::cb, &sink),
              Perception::ULKA_PERCEPTION_PASS);
    ASSERT_TRUE(waitUntil([&] { return sink.calls.load() >= 2; }, 5s));
    // A direction counts as updating for 100 ms after its last image, judged before each camera's
    // subscription. On a busy machine two front images can be further apart: the down direction's
    // left camera is then subscribed, and undone once the right one is refused. Such a run shows
    // nothing of the refusal, so it is made again, just after a front image has arrived.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const int before = sink.calls.load();
        ASSERT_TRUE(waitUntil([&] { return sink.calls.load() > before; }, 10s));
        bench.aircraft.clearLog();
        Stdout out;
        const Perception::PerceptionErrCode result =
            perception.subscribePerceptionImage(Perception::RECTIFY_DOWN, ImageSink::cb, &sink);
        if (out.count("Subscribe perception image rectify_dl successfully") != 0 &&
            std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1s);  // any down image of that run is stale by then
            continue;
        }
        EXPECT_EQ(result, Perception::ULKA_PERCEPTION_SUBSCRIBE_FAIL);
        EXPECT_EQ(out.count("Now the direction [(DirectionType)1] images are updating."), 1u);
        EXPECT_EQ(out.count("Only the SINGLE direction subscription is allowed in current ULKA version. "), 1u);
        EXPECT_EQ(out.count("Please do unsubscription firstly before do new subscribing"), 1u);
        EXPECT_TRUE(bench.requests(sim::cmd::kPerceptionSubscribe).empty());
        break;
    }
}

// A refusal of the right camera undoes the left one; an empty acknowledgement is no success.
TEST(PerceptionSim, RefusedRightCameraUnsubscribesTheLeft) {
    for (const sim::Bytes &ack : {sim::Bytes{0x01}, sim::Bytes{}}) {
        BenchOptions o;
        o.peer.perceptionAck["rectify_dr"] = ack;
        SensingBench bench(o);
        ASSERT_TRUE(bench.start());
        ImageSink sink;
        Perception perception(bench.vehicle.get());
        Stdout out;
        EXPECT_EQ(perception.subscribePerceptionImage(Perception::RECTIFY_DOWN, ImageSink::cb, &sink),
                  Perception::ULKA_PERCEPTION_SUBSCRIBE_FAIL);
        EXPECT_EQ(out.count("Subscribe perception image rectify_dr failed"), 1u);
        EXPECT_EQ(out.count("Now unsubscribePerceptionImage perception image : rectify_dl"), 1u);
        EXPECT_EQ(namesOf(bench.requests(sim::cmd::kPerceptionUnsubscribe)), std::vector<std::string>{"rectify_dl"});
        EXPECT_TRUE(bench.peer->stereoSubscriptions().empty());
        // No callback was stored: a pushed image reaches nobody.
        sim::StereoImage img;
        img.direction = 0;
        bench.peer->pushImage(img);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(sink.calls.load(), 0);
    }
}

TEST(PerceptionSim, EmptyAcknowledgementOfLeftCameraFails) {
    BenchOptions o;
    o.peer.perceptionAck["rectify_bl"] = sim::Bytes{};
    SensingBench bench(o);
    ASSERT_TRUE(bench.start());
    Perception perception(bench.vehicle.get());
    EXPECT_EQ(perception.subscribePerceptionImage(Perception::RECTIFY_REAR, nullptr, nullptr),
              Perception::ULKA_PERCEPTION_SUBSCRIBE_FAIL);
    EXPECT_EQ(bench.requests(sim::cmd::kPerceptionSubscribe).size(), 1u);
}

// An image of a direction the aircraft does not have reaches the callback, updating nothing;
// a header-only image is an empty one.
TEST(PerceptionSim, ImagesThroughTheBulkChannel) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    ImageSink sink;
    Perception perception(bench.vehicle.get());
    ASSERT_EQ(perception.subscribePerceptionImage(Perception::RECTIFY_UP, ImageSink::cb, &sink),
              Perception::ULKA_PERCEPTION_PASS);
    ASSERT_EQ(perception.unsubscribePerceptionImage(Perception::RECTIFY_UP), Perception::ULKA_PERCEPTION_PASS);
    sim::StereoImage odd;
    odd.direction = 7;
    odd.index = 99;
    odd.pixels = {1, 2, 3};
    bench.peer->pushImage(odd);
    sim::StereoImage empty;
    empty.direction = 7;
    empty.index = 100;
    bench.peer->pushImage(empty);
    pushRaw(sim::Bytes(29, 0));  // shorter than its header
    // The channel keeps order, so once this one is in the short one has been dealt with.
    sim::StereoImage after;
    after.direction = 7;
    after.index = 101;
    after.pixels = {4};
    bench.peer->pushImage(after);
    // An image the aircraft streamed while the subscription lasted may still come in late;
    // only the pushed ones are counted.
    auto pushed = [&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        std::vector<Image> odd;
        for (const Image &img : sink.images) {
            if (img.info.rawInfo.direction == 7) odd.push_back(img);
        }
        return odd;
    };
    ASSERT_TRUE(waitUntil([&] { return pushed().size() >= 3; }, 20s));
    std::this_thread::sleep_for(200ms);
    const std::vector<Image> got = pushed();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].pixels, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(got[1].pixels.empty());
    EXPECT_EQ(got[2].pixels, (std::vector<uint8_t>{4}));
    EXPECT_TRUE(PerceptionImpl(bench.vehicle.get()).getUpdatingDiretcion().empty());
}

// Construction cancels the directions that an earlier run left sending.
TEST(PerceptionSim, LeftOverDirectionCancelledAtConstruction) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        while (!stop) {
            sim::StereoImage img;
            img.direction = Perception::RECTIFY_REAR;
            bench.peer->pushImage(img);
            std::this_thread::sleep_for(20ms);
        }
    });
    Stdout out;
    // A direction counts as sending while its last image is under 100 ms old, and on a busy
    // machine two pushes can be further apart than that when the construction looks. Then it
    // rightly cancels nothing, and the object is made again (30 s at most) until a
    // construction finds the direction sending. Only a construction's own requests count: the
    // destructor cancels too.
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::vector<std::string> names;
    for (;;) {
        const size_t before = bench.requests(sim::cmd::kPerceptionUnsubscribe).size();
        Perception perception(bench.vehicle.get());
        names = namesOf(bench.requests(sim::cmd::kPerceptionUnsubscribe));
        names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before));
        if (!names.empty() || std::chrono::steady_clock::now() > until) break;
    }
    stop = true;
    pusher.join();
    EXPECT_GE(out.count("Unsubscribing stereo camera images (DirectionType : 2)"), 1u);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "rectify_bl");
    EXPECT_EQ(names[1], "rectify_br");
}

TEST(PerceptionSim, CameraParametersPushedOnTrigger) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    ParamSink sink;
    Perception perception(bench.vehicle.get());
    perception.setStereoCamParamsObserver(ParamSink::cb, &sink);
    EXPECT_EQ(perception.triggerStereoCamParamsPushing(), Perception::ULKA_PERCEPTION_PASS);
    auto req = bench.requests(sim::cmd::kCamParamRequest);
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].receiver, 0xB2);
    EXPECT_EQ(req[1].receiver, 0x92);
    EXPECT_EQ(req[0].data, sim::Bytes{0x00});
    ASSERT_TRUE(waitUntil([&] { return sink.calls.load() == 1; }, 3s));
    EXPECT_EQ(copy(sink.last.timeStamp), 123456u);
    EXPECT_EQ(copy(sink.last.directionNum), 6u);
    EXPECT_EQ(copy(sink.last.cameraParam[3].direction), 3);
    EXPECT_FLOAT_EQ(copy(sink.last.cameraParam[3].leftIntrinsics[1]), 301.0f / 4.0f);
    EXPECT_FLOAT_EQ(copy(sink.last.cameraParam[3].translationLeftInRight[2]), 329.0f / 4.0f);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.calls.load(), 1);
}

TEST(PerceptionSim, EmptyParameterAcknowledgementIsRefused) {
    BenchOptions o;
    o.peer.camParamAck = sim::Bytes{};
    SensingBench bench(o);
    ASSERT_TRUE(bench.start());
    Perception perception(bench.vehicle.get());
    EXPECT_EQ(perception.triggerStereoCamParamsPushing(), Perception::ULKA_PERCEPTION_REQ_REFUSED);
}

// Time-outs: an unsubscription reports a refusal, the parameter trigger a time-out.
TEST(PerceptionSim, SilentAircraftTimesOut) {
    BenchOptions o;
    o.peer.perceptionAck["rectify_fl"] = std::nullopt;
    o.peer.camParamAck = std::nullopt;
    SensingBench bench(o);
    ASSERT_TRUE(bench.start());
    Perception perception(bench.vehicle.get());
    Stdout out;
    EXPECT_EQ(perception.unsubscribePerceptionImage(Perception::RECTIFY_FRONT), Perception::ULKA_PERCEPTION_REQ_REFUSED);
    EXPECT_EQ(out.count("timeout, no ack receive!"), 1u);
    EXPECT_EQ(out.count("command test failed!"), 1u);
    EXPECT_EQ(perception.triggerStereoCamParamsPushing(), Perception::ULKA_PERCEPTION_TIMEOUT);
}
