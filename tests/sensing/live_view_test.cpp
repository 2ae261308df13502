/*
 * Tests the live view at two levels. The record, routing and camera list tests call the static
 * functions of LiveViewImpl directly and compare bytes, return codes and the tables they fill. The
 * simulated tests start a SensingBench, put a LiveView on its vehicle and compare four things: the
 * returned code, the printed text, the requests the aircraft logged and the pieces that reached a
 * VideoSink. Video and heartbeats go on beside the test, so arrivals are awaited with a limit,
 * while silence is shown by taking a count, sleeping past the next expected event and comparing
 * again.
 */
#include "sensing/live_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "link/usb_fake.h"
#include "sensing/internal/live_view_impl.h"
#include "sensing/sensing_fixture.h"
#include "support/cmd_info.h"

using namespace KRO::ULKA;
using namespace sensing_test;
using namespace std::chrono_literals;

namespace {

using Impl = LiveViewImpl;

// Collects what a stream delivers. The mutex guards pieces; calls is atomic so that a waiting test
// can poll it without the lock. The sink has to outlive the registration of its callback, since
// userData points straight at it.
struct VideoSink {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> pieces;
    std::atomic<int> calls{0};

    // Copies the piece, so the later checks do not depend on how long buf stays valid.
    static void cb(uint8_t *buf, int len, void *userData) {
        auto *self = static_cast<VideoSink *>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->pieces.emplace_back(buf, buf + len);
        // Counted only after the piece is stored: a test that has seen 20 calls will find at least
        // 20 entries in pieces once it takes the lock.
        self->calls++;
    }
};

// A vector makes one comparison cover both length and content.
std::vector<uint8_t> bytesOf(const uint8_t *p, size_t n) { return std::vector<uint8_t>(p, p + n); }

}  // namespace

// The records as the aircraft expects them, byte for byte.
TEST(LiveViewRecord, FpvSubscriptionBytes) {
    const auto bytes = Impl::encode(Impl::makeSubscribeItem(Impl::ULKA_CAMERA_TYPE_FPV, LiveView::ULKA_CAMERA_POSITION_FPV));
    // Byte 20, 0x27, is the camera type 39, and byte 21 the position bits 0x38, the same values as
    // the FPV row of SourceByCameraType. That test looks only at four offsets; this one pins the
    // whole record, so a shifted or resized field shows here.
    const std::vector<uint8_t> expected = {0x02, 0x01, 0x25, 0x00, 0x00, 0x00, 0x50, 0x00, 0x1E, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x15, 0x01, 0x00,
                                           0x27, 0x38, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytesOf(bytes.data(), bytes.size()), expected);
}

// An unsubscription names nothing but the channel, which sits at byte 6 as it does in a
// subscription. The channels do not run on evenly with the positions, so each one is listed.
TEST(LiveViewRecord, UnsubscriptionBytesByPosition) {
    struct Case {
        LiveView::LiveViewCameraPosition pos;
        uint8_t channel;
    } cases[] = {{LiveView::ULKA_CAMERA_POSITION_NO_1, 0x51},
                 {LiveView::ULKA_CAMERA_POSITION_NO_2, 0x54},
                 {LiveView::ULKA_CAMERA_POSITION_NO_3, 0x59},
                 {LiveView::ULKA_CAMERA_POSITION_FPV, 0x50}};
    for (const Case &c : cases) {
        const auto bytes = Impl::encode(Impl::makeUnsubscribeItem(c.pos));
        const std::vector<uint8_t> expected = {0x02, 0x01, 0x06, 0x00, 0x00, 0x01, c.channel, 0x00};
        EXPECT_EQ(bytesOf(bytes.data(), bytes.size()), expected) << "position " << c.pos;
    }
}

// The source identifier by camera type: payload-SDK cameras are named as such, the multi-sensor
// ones take their second data index.
TEST(LiveViewRecord, SourceByCameraType) {
    struct Case {
        uint8_t type;
        LiveView::LiveViewCameraPosition pos;
        // In posBits the position counts in steps of 8 and the data index is added to it: position
        // 3 gives 0x10, and the second data index of type 42 makes that 0x11. Type 43 at position
        // 1 gives 0x00 + 1 = 0x01, while type 20 there stays 0x00.
        uint8_t channel, major, minor, posBits;
    } cases[] = {
        {20, LiveView::ULKA_CAMERA_POSITION_NO_1, 0x51, 0, 20, 0x00},
        {31, LiveView::ULKA_CAMERA_POSITION_NO_2, 0x54, 2, 1, 0x08},
        {42, LiveView::ULKA_CAMERA_POSITION_NO_3, 0x59, 0, 42, 0x11},
        {43, LiveView::ULKA_CAMERA_POSITION_NO_1, 0x51, 0, 43, 0x01},
        {39, LiveView::ULKA_CAMERA_POSITION_FPV, 0x50, 0, 39, 0x38},
    };
    for (const Case &c : cases) {
        const auto b = Impl::encode(Impl::makeSubscribeItem(static_cast<Impl::E_ULKACameraType>(c.type), c.pos));
        EXPECT_EQ(b[6], c.channel) << "type " << int(c.type);
        // An ordinary camera has major 0 and its own type as minor; type 31 is sent as 2 and 1
        // instead, so its number does not appear in the record.
        EXPECT_EQ(b[19], c.major) << "type " << int(c.type);
        EXPECT_EQ(b[20], c.minor) << "type " << int(c.type);
        EXPECT_EQ(b[21], c.posBits) << "type " << int(c.type);
    }
}

// These command ids are a numbering of their own: command 0x54 carries FPV video, whereas channel
// 0x54 in a subscription record belongs to position 2.
TEST(LiveViewRouting, VideoGoesToThePositionOfItsCommand) {
    struct Case {
        uint8_t cmdId;
        LiveView::LiveViewCameraPosition pos;
    } cases[] = {{0x54, LiveView::ULKA_CAMERA_POSITION_FPV},
                 {0x55, LiveView::ULKA_CAMERA_POSITION_NO_1},
                 {0x56, LiveView::ULKA_CAMERA_POSITION_NO_2},
                 {0x57, LiveView::ULKA_CAMERA_POSITION_NO_3}};
    std::map<LiveView::LiveViewCameraPosition, Impl::H264CallbackHandler> map;
    VideoSink sinks[4];
    // A sink for each position, so a piece sent to the wrong one shows as a count of 2 in one sink
    // and 0 in another.
    for (int i = 0; i < 4; ++i) map[cases[i].pos] = {VideoSink::cb, &sinks[i]};
    uint8_t data[3] = {1, 2, 3};
    for (int i = 0; i < 4; ++i) {
        T_CmdInfo info = ulka_test::DeliveredInfo(0x65, cases[i].cmdId, 3);
        EXPECT_EQ(Impl::RecordStreamHandler(nullptr, &info, data, &map), ULKA_STAT_OK);
    }
    for (VideoSink &s : sinks) EXPECT_EQ(s.calls.load(), 1);

    // 0x58 is the first id past the four video commands. It must be reported as out of range and
    // leave the counts as they were.
    T_CmdInfo other = ulka_test::DeliveredInfo(0x65, 0x58, 0);
    EXPECT_EQ(Impl::RecordStreamHandler(nullptr, &other, data, &map), ULKA_STAT_ERR_OUT_OF_RANGE);
    for (VideoSink &s : sinks) EXPECT_EQ(s.calls.load(), 1);

    Stdout out;
    // A missing info gives a different code from an unknown command, and a printed line as well.
    EXPECT_EQ(Impl::RecordStreamHandler(nullptr, nullptr, data, &map), ULKA_STAT_ERR);
    EXPECT_EQ(out.count("Recv Info is a null value"), 1u);
}

TEST(LiveViewCameraList, PushesNameTheMountedPositions) {
    Impl::CameraListType list{};
    uint8_t data[34] = {};
    // The camera type is the byte at index 33, so a push has to be at least 34 bytes long to
    // contain it.
    data[33] = 42;
    T_CmdInfo info{};
    info.sender = 97;
    // One byte short of the type. The handler still returns OK, so the refusal can be seen only in
    // the printed line and the untouched list.
    info.dataLen = 33;
    {
        Stdout out;
        EXPECT_EQ(Impl::getCameraPushing(nullptr, &info, data, &list), ULKA_STAT_OK);
        EXPECT_EQ(out.count("cmdInfo is a null value"), 1u);
        EXPECT_FALSE(list.isMounted[1]);
    }
    info.dataLen = 34;
    EXPECT_EQ(Impl::getCameraPushing(nullptr, &info, data, &list), ULKA_STAT_OK);
    // Sender 97 is entered at index 1, the index that stands for position 2 in the printed
    // messages too.
    EXPECT_TRUE(list.isMounted[1]);
    EXPECT_EQ(list.cameraType[1], 42);
    EXPECT_FALSE(list.isMounted[0]);
    EXPECT_FALSE(list.isMounted[2]);
    info.sender = 2;  // not a camera
    // A type other than 42, so that an entry overwritten by this sender would be noticed.
    data[33] = 7;
    EXPECT_EQ(Impl::getCameraPushing(nullptr, &info, data, &list), ULKA_STAT_OK);
    EXPECT_EQ(list.cameraType[1], 42);
    EXPECT_EQ(Impl::getCameraPushing(nullptr, nullptr, data, &list), ULKA_STAT_SYS_ERR);
}

// Against the simulated KX09: the FPV stream subscribed, its video delivered in place, one
// heartbeat a second, then stopped: channel unsubscribed, heartbeat ended, callback dropped.
TEST(LiveViewSim, FpvStreamStartsDeliversAndStops) {
    // Declared before the live view, and so destroyed after it: the view uses the bench's vehicle
    // until its own destructor is done.
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    LiveView view(bench.vehicle.get());
    VideoSink sink;
    Stdout out;
    ASSERT_EQ(view.startH264Stream(LiveView::ULKA_CAMERA_POSITION_FPV, VideoSink::cb, &sink), LiveView::ULKA_LIVEVIEW_PASS);
    EXPECT_EQ(out.count("Getting FPV Test"), 1u);
    EXPECT_EQ(out.count("subsrcibe data success!"), 1u);

    auto subs = bench.requests(sim::cmd::kLiveViewSubscribe);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].receiver, 8);
    // Built with the same encoder that the live view uses; FpvSubscriptionBytes is what ties that
    // encoder to fixed bytes.
    const auto fpvRecord =
        Impl::encode(Impl::makeSubscribeItem(Impl::ULKA_CAMERA_TYPE_FPV, LiveView::ULKA_CAMERA_POSITION_FPV));
    EXPECT_EQ(subs[0].data, sim::Bytes(fpvRecord.begin(), fpvRecord.end()));
    EXPECT_EQ(bench.peer->videoChannels(), std::set<uint8_t>{0x50});

    ASSERT_TRUE(waitUntil([&] { return sink.calls.load() >= 20; }, 5s));
    {
        // Video is still coming in, and a callback that grows the vector would move the pieces
        // while they are being read.
        std::lock_guard<std::mutex> lock(sink.mutex);
        // The pieces arrive whole and in order: start code, channel id, running number.
        for (size_t i = 0; i < 20; ++i) {
            ASSERT_EQ(sink.pieces[i].size(), 9u);
            EXPECT_EQ(sink.pieces[i][4], 0x50);
            // The running number has to equal the index from 0 on, so a piece lost before the
            // first delivery would fail here as well.
            EXPECT_EQ(sink.pieces[i][5], static_cast<uint8_t>(i));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return bench.peer->heartbeats().size() >= 2; }, 3s));
    auto beats = bench.requests(sim::cmd::kLiveViewHeartbeat);
    ASSERT_GE(beats.size(), 2u);
    EXPECT_EQ(beats[0].data, sim::Bytes{0x02});
    EXPECT_EQ(beats[0].receiver, 8);

    EXPECT_EQ(view.stopH264Stream(LiveView::ULKA_CAMERA_POSITION_FPV), LiveView::ULKA_LIVEVIEW_PASS);
    EXPECT_EQ(out.count("unsubsrcibe data success!"), 1u);
    EXPECT_TRUE(bench.peer->videoChannels().empty());
    // Taken once the stop has returned; from here on neither count may change.
    const int callsAtStop = sink.calls.load();
    const size_t beatsAtStop = bench.peer->heartbeats().size();
    // Video still in flight for the position goes to the default pair, not to the user.
    ulka_test::FakeUsbPush(sim::kLiveViewEpIn, sim::encodeUsbmc(0x51, 1, {1, 2, 3}));
    // Long enough for two more heartbeats at one a second, and for the late piece to be handled.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(sink.calls.load(), callsAtStop);
    EXPECT_EQ(bench.peer->heartbeats().size(), beatsAtStop);
}

// However many streams start, one heartbeat task beats once a second; it ends with the last stop.
TEST(LiveViewSim, OneHeartbeatForSeveralStreams) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    LiveView view(bench.vehicle.get());
    VideoSink fpv, main;
    ASSERT_EQ(view.startH264Stream(LiveView::ULKA_CAMERA_POSITION_FPV, VideoSink::cb, &fpv), LiveView::ULKA_LIVEVIEW_PASS);
    ASSERT_EQ(view.startH264Stream(LiveView::ULKA_CAMERA_POSITION_NO_1, VideoSink::cb, &main), LiveView::ULKA_LIVEVIEW_PASS);
    // Starting a running stream again succeeds and adds no channel: the set below still holds two.
    ASSERT_EQ(view.startH264Stream(LiveView::ULKA_CAMERA_POSITION_FPV, VideoSink::cb, &fpv), LiveView::ULKA_LIVEVIEW_PASS);
    EXPECT_EQ(bench.peer->videoChannels(), (std::set<uint8_t>{0x50, 0x51}));
    ASSERT_TRUE(waitUntil([&] { return main.calls.load() > 5 && fpv.calls.load() > 5; }, 5s));
    {
        std::lock_guard<std::mutex> lock(main.mutex);
        for (const auto &p : main.pieces) EXPECT_EQ(p[4], 0x51);
    }
    const size_t before = bench.peer->heartbeats().size();
    std::this_thread::sleep_for(4200ms);
    // In 4.2 s one task beats 4 or 5 times, and 3 leaves room for a delayed beat. A task for each
    // stream would give about 8 and break the upper limit.
    const size_t during = bench.peer->heartbeats().size() - before;
    EXPECT_GE(during, 3u);
    EXPECT_LE(during, 5u);

    // FPV was started twice and is stopped once. Starts are not counted: were they, the heartbeat
    // would outlast the stop of the main camera below.
    view.stopH264Stream(LiveView::ULKA_CAMERA_POSITION_FPV);
    const size_t afterFirstStop = bench.peer->heartbeats().size();
    std::this_thread::sleep_for(2200ms);
    // About two beats fit into 2.2 s; asking for one allows for a late beat.
    EXPECT_GE(bench.peer->heartbeats().size(), afterFirstStop + 1) << "the main camera still streams";

    view.stopH264Stream(LiveView::ULKA_CAMERA_POSITION_NO_1);
    const size_t afterLastStop = bench.peer->heartbeats().size();
    std::this_thread::sleep_for(2200ms);
    EXPECT_EQ(bench.peer->heartbeats().size(), afterLastStop);
}

// The stream is left running on purpose, so that the destructor alone has to end it. The sink
// stands outside the inner block because it must still exist while the view is being destroyed.
TEST(LiveViewSim, DestructionEndsTheHeartbeat) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    VideoSink sink;
    {
        LiveView view(bench.vehicle.get());
        ASSERT_EQ(view.startH264Stream(LiveView::ULKA_CAMERA_POSITION_FPV, VideoSink::cb, &sink),
                  LiveView::ULKA_LIVEVIEW_PASS);
        // Without a beat seen first, the silence checked below would prove nothing.
        ASSERT_TRUE(waitUntil([&] { return bench.peer->heartbeats().size() >= 1; }, 3s));
    }
    const int calls = sink.calls.load();
    const size_t beats = bench.peer->heartbeats().size();
    std::this_thread::sleep_for(2200ms);
    EXPECT_EQ(bench.peer->heartbeats().size(), beats);
    EXPECT_EQ(sink.calls.load(), calls) << "video after the live view went reached its callback";
}

TEST(LiveViewSim, UnmountedPositionsAreRefused) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    LiveView view(bench.vehicle.get());
    Stdout out;
    // 5 is not a position at all, so it is turned down before the aircraft is asked which cameras
    // it has. The check for requests has to come before the next start, which does ask.
    EXPECT_EQ(view.startH264Stream(static_cast<LiveView::LiveViewCameraPosition>(5), nullptr, nullptr),
              LiveView::ULKA_LIVEVIEW_CAM_NOT_MOUNTED);
    EXPECT_EQ(out.count("camera[5] is not mounted"), 1u);
    EXPECT_TRUE(bench.requests(sim::cmd::kLensStart).empty());

    EXPECT_EQ(view.startH264Stream(LiveView::ULKA_CAMERA_POSITION_NO_2, nullptr, nullptr),
              LiveView::ULKA_LIVEVIEW_CAM_NOT_MOUNTED);
    EXPECT_EQ(out.count("camera[1] is not mounted"), 1u);
    // A valid position is judged by the camera information the aircraft pushes, so the refusal
    // comes only after several pushes were received.
    EXPECT_GE(bench.peer->cameraInfoPushes(), 5u);
    EXPECT_TRUE(bench.requests(sim::cmd::kLiveViewSubscribe).empty());
    EXPECT_EQ(out.count("mounted\tcam0:1 cam2:0 cam3:0"), 1u);
    EXPECT_EQ(out.count("type   \tcam0:20 cam2:0 cam3:0"), 1u);
    // Start and end of the camera-information push, one per sequence number: on a busy machine a
    // request can be resent, and a copy is the same request.
    auto push = bench.ulka_test::SimBench::requests(sim::cmd::kLensStart);
    ASSERT_EQ(push.size(), 2u);
    // The two requests differ in their first byte alone: 0x01 starts the push and 0x00 ends it.
    EXPECT_EQ(push[0].data, (sim::Bytes{0x01, 0x00, 0x02, 0x80}));
    EXPECT_EQ(push[1].data, (sim::Bytes{0x00, 0x00, 0x02, 0x80}));
    EXPECT_EQ(push[0].receiver, 5);
}

// A multi-sensor camera at position 3 is subscribed with its type and second data index.
TEST(LiveViewSim, MountedCameraIsSubscribedWithItsType) {
    BenchOptions o;
    // One entry for each position in order, nullopt meaning no camera; only position 3 has one, of
    // type 43.
    o.peer.cameraTypes = {std::nullopt, std::nullopt, uint8_t{43}};
    SensingBench bench(o);
    ASSERT_TRUE(bench.start());
    LiveView view(bench.vehicle.get());
    VideoSink sink;
    ASSERT_EQ(view.startH264Stream(LiveView::ULKA_CAMERA_POSITION_NO_3, VideoSink::cb, &sink),
              LiveView::ULKA_LIVEVIEW_PASS);
    auto subs = bench.requests(sim::cmd::kLiveViewSubscribe);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].data[6], 0x59);
    EXPECT_EQ(subs[0].data[20], 43);
    EXPECT_EQ(subs[0].data[21], 0x11);
    ASSERT_TRUE(waitUntil([&] { return sink.calls.load() > 2; }, 3s));
    // The sink is declared after the view and is therefore destroyed before it, so the stream must
    // be stopped while the sink still exists.
    view.stopH264Stream(LiveView::ULKA_CAMERA_POSITION_NO_3);
}

// Only a single 0 byte acknowledges a subscription: more bytes or none at all are a failure.
TEST(LiveViewSim, NegativeOrEmptyAcknowledgementFails) {
    struct Case {
        sim::Bytes ack;
        // The dump prints each byte in hexadecimal without padding: 0x00 0x01 comes out as 01 and
        // 0x05 as 5.
        const char *dump;
    } cases[] = {{{0x00, 0x01}, "ackData:01\nend"}, {{}, "ackData:\nend"}, {{0x05}, "ackData:5\nend"}};
    for (const Case &c : cases) {
        BenchOptions o;
        o.peer.liveViewAck = c.ack;
        SensingBench bench(o);
        ASSERT_TRUE(bench.start());
        LiveView view(bench.vehicle.get());
        Stdout out;
        EXPECT_EQ(view.startH264Stream(LiveView::ULKA_CAMERA_POSITION_FPV, nullptr, nullptr),
                  LiveView::ULKA_LIVEVIEW_SUBSCRIBE_FAIL);
        EXPECT_EQ(out.count("subscribe data failed!\n"), 1u);
        EXPECT_EQ(out.count(c.dump), 1u) << c.dump;
        // Longer than one heartbeat period, so a heartbeat started in spite of the failure would
        // be seen.
        std::this_thread::sleep_for(1200ms);
        EXPECT_TRUE(bench.peer->heartbeats().empty());
    }
}

// Video of a position that nobody started marks it; the next live view cancels that stream.
TEST(LiveViewSim, StaleStreamIsCancelledAtConstruction) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    { LiveView first(bench.vehicle.get()); }
    // Position 2's video (USB channel 0x55) while no start stored a callback for it.
    ulka_test::FakeUsbPush(sim::kLiveViewEpIn, sim::encodeUsbmc(0x55, 1, {0, 0, 0, 1, 0x65}));
    // The mark is static and so outlasts the first live view, which is already gone. The second
    // one must not be built until the mark is set, or it would find nothing to cancel.
    ASSERT_TRUE(waitUntil(
        [] {
            std::lock_guard<std::recursive_mutex> lock(LiveViewImpl::h264CbHandlerMutex);
            return LiveViewImpl::defUserData[1] == 1;
        },
        2s));
    // Leaves only the requests of the second construction to be counted.
    bench.aircraft.clearLog();
    Stdout out;
    LiveView second(bench.vehicle.get());
    EXPECT_EQ(out.count("Found liveview stream at pos [1], cancel it now ..."), 1u);
    auto unsubs = bench.requests(sim::cmd::kLiveViewSubscribe);
    ASSERT_EQ(unsubs.size(), 1u);
    // Subscribing and unsubscribing share one command, so the bytes have to tell them apart.
    // Channel 0x54 is position 2's, one below the USB channel 0x55 its video came in on.
    EXPECT_EQ(unsubs[0].data, (sim::Bytes{0x02, 0x01, 0x06, 0x00, 0x00, 0x01, 0x54, 0x00}));
}

TEST(LiveViewSim, SourceChange) {
    SensingBench bench;
    ASSERT_TRUE(bench.start());
    LiveView view(bench.vehicle.get());
    // The FPV camera has no source to choose, so the call fails on its index and sends nothing.
    EXPECT_EQ(view.changeH264Source(LiveView::ULKA_CAMERA_POSITION_FPV, LiveView::ULKA_CAMERA_SOURCE_R11T_IR),
              LiveView::ULKA_LIVEVIEW_INDEX_ILLEGAL);
    EXPECT_TRUE(bench.requests(sim::cmd::kCameraSource).empty());
    EXPECT_EQ(view.changeH264Source(LiveView::ULKA_CAMERA_POSITION_NO_1, LiveView::ULKA_CAMERA_SOURCE_R11T_IR),
              LiveView::ULKA_LIVEVIEW_PASS);
    auto req = bench.requests(sim::cmd::kCameraSource);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].receiver, 1);
    EXPECT_EQ(req[0].data, sim::Bytes{0x03});
    // Nobody answers at position 2.
    EXPECT_EQ(view.changeH264Source(LiveView::ULKA_CAMERA_POSITION_NO_2, LiveView::ULKA_CAMERA_SOURCE_DEF),
              LiveView::ULKA_LIVEVIEW_TIMEOUT);
    // The request that timed out was sent all the same. It is the last in the log, after the one
    // for position 1, and went to receiver 65 instead of 1.
    EXPECT_EQ(bench.requests(sim::cmd::kCameraSource).back().receiver, 65);
}

TEST(LiveViewSim, Kx07V2DoesNotStream) {
    SensingBench bench(kx07v2Options());
    ASSERT_TRUE(bench.start());
    LiveView view(bench.vehicle.get());
    // Drops what start-up and construction sent, so the checks below see only the two refused
    // calls.
    bench.aircraft.clearLog();
    EXPECT_EQ(view.startH264Stream(LiveView::ULKA_CAMERA_POSITION_FPV, nullptr, nullptr),
              LiveView::ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT);
    EXPECT_EQ(view.stopH264Stream(LiveView::ULKA_CAMERA_POSITION_FPV), LiveView::ULKA_LIVEVIEW_UNSUPPORT_AIRCRAFT);
    // Gives a request sent by mistake time to reach the log before the log is found empty.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(bench.requests(sim::cmd::kLiveViewSubscribe).empty());
    EXPECT_TRUE(bench.requests(sim::cmd::kLensStart).empty());
}
