#include "sensing/camera_stream_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "link/log.h"
#include "sensing/sensing_env.h"
#include "sensing/udt_server.h"

using namespace KRO::ULKA;
using namespace sensing_test;
using Clock = std::chrono::steady_clock;

namespace {

struct Clip {
    std::vector<uint8_t> h264;
    std::vector<uint8_t> rgb;
    int width;
    int height;
    size_t frameBytes() const { return static_cast<size_t>(width) * height * 3; }
    size_t frames() const { return rgb.size() / frameBytes(); }
};

Clip clipA() { return {readDataFile("clip_64x48.h264"), readDataFile("clip_64x48.rgb"), 64, 48}; }
Clip clipB() { return {readDataFile("clip_48x32.h264"), readDataFile("clip_48x32.rgb"), 48, 32}; }

int maxDiff(const CameraRGBImage &img, const Clip &clip, size_t frame) {
    if (img.width != clip.width || img.height != clip.height || img.rawData.size() != clip.frameBytes()) {
        return 1000;
    }
    const uint8_t *ref = clip.rgb.data() + frame * clip.frameBytes();
    int worst = 0;
    for (size_t i = 0; i < img.rawData.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<int>(img.rawData[i]) - static_cast<int>(ref[i])));
    }
    return worst;
}

// The reference picture a decoded one is, or -1.
int matchFrame(const CameraRGBImage &img, const Clip &clip) {
    for (size_t k = 0; k < clip.frames(); ++k) {
        if (maxDiff(img, clip, k) <= 2) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

// Feeds the bytes in chunks of the sizes `next` gives and takes the mailbox's picture after each.
std::vector<CameraRGBImage> decodeInChunks(KROCameraStreamDecoder &d, const std::vector<uint8_t> &bytes,
                                           const std::function<size_t()> &next) {
    std::vector<CameraRGBImage> pictures;
    for (size_t at = 0, chunk = 0; at < bytes.size(); at += chunk) {
        chunk = next();
        size_t n = std::min(chunk, bytes.size() - at);
        d.decodeBuffer(bytes.data() + at, static_cast<int>(n));
        // The call decodes on this thread, so the flag tells whether it left a picture; a timed
        // wait would give the processor up on every call even with no time to wait, and a
        // byte a call on a busy machine would then take minutes.
        CameraRGBImage img;
        if (d.decodedImageHandler.newImageIsReady() && d.getNewImage(img, 0)) {
            pictures.push_back(img);
        }
    }
    return pictures;
}

std::vector<CameraRGBImage> decodeInChunks(KROCameraStreamDecoder &d, const std::vector<uint8_t> &bytes,
                                           size_t chunk) {
    return decodeInChunks(d, bytes, [chunk] { return chunk; });
}

// Where the n-th sequence parameter set (n from 0) starts, or the end: a group of pictures
// begins there.
size_t groupStart(const std::vector<uint8_t> &h264, int n) {
    for (size_t i = 0; i + 3 < h264.size(); ++i) {
        if (h264[i] == 0 && h264[i + 1] == 0 && h264[i + 2] == 1 && (h264[i + 3] & 0x1f) == 7 && n-- == 0) {
            return i;
        }
    }
    return h264.size();
}

std::vector<CameraRGBImage> quietInit(KROCameraStreamDecoder &d) {
    StdoutCapture cap;
    EXPECT_TRUE(d.init());
    cap.stop();
    return {};
}

}  // namespace

// One chunking a process, so that they run side by side. One-byte chunks take the first two
// groups of pictures (16 pictures, the parameter sets and a key frame again in the middle);
// chunks of random sizes up to 1000 bytes take the whole clip.
struct Chunking {
    const char *name;
    bool twoGroups;   // only the first two groups of pictures, else the whole clip
    size_t pictures;  // in the bytes fed
    size_t chunk;     // bytes a call; 0: random from 1 to 1000; SIZE_MAX: all at once
    bool small;       // at most 1000 bytes a chunk
};

class ClipInChunks : public ::testing::TestWithParam<Chunking> {};

TEST_P(ClipInChunks, TheClipDecodesToItsReferenceWhateverTheChunks) {
    const Chunking &c = GetParam();
    const Clip a = clipA();
    ASSERT_EQ(a.frames(), 32u);
    ASSERT_GT(a.h264.size(), 128000u);
    const size_t twoGroups = groupStart(a.h264, 2);
    ASSERT_LT(twoGroups, a.h264.size());
    const std::vector<uint8_t> bytes(
        a.h264.begin(), c.twoGroups ? a.h264.begin() + static_cast<std::ptrdiff_t>(twoGroups) : a.h264.end());
    std::mt19937 rng(23);
    std::uniform_int_distribution<size_t> upTo1000(1, 1000);
    const std::function<size_t()> next = [&]() -> size_t {
        if (c.chunk == 0) return upTo1000(rng);
        return c.chunk == SIZE_MAX ? bytes.size() : c.chunk;
    };
    KROCameraStreamDecoder d;
    quietInit(d);
    std::vector<CameraRGBImage> pictures = decodeInChunks(d, bytes, next);
    ASSERT_FALSE(pictures.empty());
    int last = -1;
    for (const CameraRGBImage &p : pictures) {
        int k = matchFrame(p, a);
        ASSERT_GE(k, 0) << "a picture unlike every reference picture";
        ASSERT_GT(k, last);
        if (c.small) {
            // Small chunks finish at most one picture each: none is missed.
            ASSERT_EQ(k, last + 1);
        }
        last = k;
    }
    // The decoder's threads hold the last few pictures until more bytes come.
    EXPECT_GE(last, static_cast<int>(c.pictures) - 8);
    if (c.small) {
        EXPECT_EQ(pictures.size(), static_cast<size_t>(last + 1));
    }
}

INSTANTIATE_TEST_SUITE_P(CameraStreamDecoder, ClipInChunks,
                         ::testing::Values(Chunking{"OneByteTwoGroups", true, 16, 1, true},
                                           Chunking{"OneTo1000Bytes", false, 32, 0, true},
                                           Chunking{"Bytes1000", false, 32, 1000, true},
                                           Chunking{"Bytes128000", false, 32, 128000, false},
                                           Chunking{"WholeClip", false, 32, SIZE_MAX, false}),
                         [](const ::testing::TestParamInfo<Chunking> &info) { return std::string(info.param.name); });

TEST(CameraStreamDecoder, TheConverterFollowsAChangeOfPictureSize) {
    const Clip a = clipA();
    const Clip b = clipB();
    std::vector<uint8_t> stream = a.h264;
    stream.insert(stream.end(), b.h264.begin(), b.h264.end());
    stream.insert(stream.end(), a.h264.begin(), a.h264.end());
    KROCameraStreamDecoder d;
    quietInit(d);
    std::vector<CameraRGBImage> pictures = decodeInChunks(d, stream, 64);
    std::vector<int> sizes;
    int small = 0;
    for (const CameraRGBImage &p : pictures) {
        const Clip &c = p.width == 48 ? b : a;
        int k = matchFrame(p, c);
        ASSERT_GE(k, 0) << p.width << "x" << p.height;
        ASSERT_EQ(p.rawData.size(), c.frameBytes());
        if (sizes.empty() || sizes.back() != p.width) {
            sizes.push_back(p.width);
        }
        small += p.width == 48 ? 1 : 0;
    }
    EXPECT_EQ(sizes, (std::vector<int>{64, 48, 64}));
    EXPECT_EQ(small, 6);
}

TEST(CameraStreamDecoder, ASecondInitKeepsTheDecoderAndACleanedUpOneDropsBytes) {
    const Clip a = clipA();
    KROCameraStreamDecoder d;
    StdoutCapture cap;
    EXPECT_TRUE(d.init());
    EXPECT_TRUE(d.init());
    auto lines = parseLog(cap.stop());
    EXPECT_EQ(countLines(lines, "STATUS", "All components for decoding initialized ...\n"), 1);
    EXPECT_EQ(countLines(lines, "STATUS", "Decoder already initialized.\n"), 1);
    EXPECT_FALSE(decodeInChunks(d, a.h264, 5000).empty());

    d.cleanup();
    CameraRGBImage img;
    d.getNewImage(img, 0);
    d.decodeBuffer(a.h264.data(), static_cast<int>(a.h264.size()));
    EXPECT_FALSE(d.getNewImage(img, 0));
    EXPECT_FALSE(d.decodedImageHandler.newImageIsReady());

    quietInit(d);
    std::vector<CameraRGBImage> again = decodeInChunks(d, a.h264, 5000);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(matchFrame(again.front(), a), 0);
}

TEST(CameraStreamDecoder, BytesThatAreNotH264DoNoHarm) {
    KROCameraStreamDecoder d;
    quietInit(d);
    std::vector<uint8_t> junk(300000);
    uint32_t x = 12345;
    for (uint8_t &b : junk) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    // Start codes inside the junk make the parser hand out packets.
    for (size_t i = 0; i + 4 < junk.size(); i += 997) {
        junk[i] = 0;
        junk[i + 1] = 0;
        junk[i + 2] = 1;
    }
    FILE *savedErr = stderr;
    (void)savedErr;
    decodeInChunks(d, junk, 4096);
    const Clip a = clipA();
    std::vector<CameraRGBImage> pictures = decodeInChunks(d, a.h264, 1000);
    ASSERT_FALSE(pictures.empty());
    EXPECT_GE(matchFrame(pictures.back(), a), 0);
}

// ---- the mailbox ----

TEST(CameraImageMailbox, APictureIsTakenOnceAndAnEmptyWaitRunsItsTime) {
    KROCameraImageHandler box;
    CameraRGBImage img;
    img.width = 7;
    auto t0 = Clock::now();
    EXPECT_FALSE(box.getNewImageWithLock(img, 20));
    double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(waited, 0.019);
    EXPECT_LT(waited, 0.5);
    EXPECT_EQ(img.width, 7);

    std::vector<uint8_t> pixels(1280 * 720 * 3, 0x42);
    box.writeNewImageWithLock(pixels.data(), static_cast<int>(pixels.size()), 1280, 720);
    EXPECT_TRUE(box.newImageIsReady());
    EXPECT_TRUE(box.getNewImageWithLock(img, 20));
    EXPECT_EQ(img.rawData.size(), 2764800u);
    EXPECT_EQ(img.width, 1280);
    EXPECT_EQ(img.height, 720);
    EXPECT_FALSE(box.newImageIsReady());
    EXPECT_FALSE(box.getNewImageWithLock(img, 20));

    // A new picture is handed over without waiting for the time-out.
    box.writeNewImageWithLock(pixels.data(), 12, 2, 2);
    t0 = Clock::now();
    EXPECT_TRUE(box.getNewImageWithLock(img, 1000));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 0.5);
    EXPECT_EQ(img.width, 2);
}

TEST(CameraImageMailbox, AWaitBegunLateInASecondWaitsItsFullTime) {
    KROCameraImageHandler box;
    for (int i = 0; i < 3; ++i) {
        struct timespec now;
        do {
            clock_gettime(CLOCK_REALTIME, &now);
        } while (now.tv_nsec < 985000000L);
        auto t0 = Clock::now();
        CameraRGBImage img;
        EXPECT_FALSE(box.getNewImageWithLock(img, 20));
        EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.019);
    }
}

TEST(CameraImageMailbox, AWaiterIsWokenByAPictureThatArrivesDuringItsWait) {
    KROCameraImageHandler box;
    std::vector<uint8_t> pixels(12, 9);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        box.writeNewImageWithLock(pixels.data(), 12, 2, 2);
    });
    CameraRGBImage img;
    auto t0 = Clock::now();
    EXPECT_TRUE(box.getNewImageWithLock(img, 5000));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.0);
    writer.join();
    EXPECT_EQ(img.rawData, pixels);
}

// ---- the callback thread ----

namespace {

struct Seen {
    std::mutex lock;
    int calls = 0;
    int matched = 0;
    const Clip *clip = nullptr;
};

void countPicture(CameraRGBImage img, void *user) {
    Seen *s = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> g(s->lock);
    ++s->calls;
    if (s->clip != nullptr && matchFrame(img, *s->clip) >= 0) {
        ++s->matched;
    }
}

int callsOf(Seen &s) {
    std::lock_guard<std::mutex> g(s.lock);
    return s.calls;
}

}  // namespace

TEST(CameraStreamDecoder, TheCallbackThreadHandsPicturesToTheCallbackRegisteredLast) {
    const Clip a = clipA();
    KROCameraStreamDecoder d;
    quietInit(d);
    Seen first;
    first.clip = &a;
    Seen second;
    second.clip = &a;
    StdoutCapture cap;
    ASSERT_TRUE(d.registerCallback(countPicture, &first));
    size_t half = a.h264.size() / 2;
    for (size_t at = 0; at < half; at += 2000) {
        d.decodeBuffer(a.h264.data() + at, static_cast<int>(std::min<size_t>(2000, half - at)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(waitFor([&] { return callsOf(first) > 0; }, 5));
    ASSERT_TRUE(d.registerCallback(countPicture, &second));
    int firstCalls = callsOf(first);
    for (size_t at = half; at < a.h264.size(); at += 2000) {
        d.decodeBuffer(a.h264.data() + at, static_cast<int>(std::min<size_t>(2000, a.h264.size() - at)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(waitFor([&] { return callsOf(second) > 0; }, 5));
    ASSERT_TRUE(d.registerCallback(nullptr, nullptr));
    auto lines = parseLog(cap.stop());
    EXPECT_LE(callsOf(first), firstCalls + 1);
    EXPECT_EQ(first.matched, first.calls);
    EXPECT_EQ(second.matched, second.calls);
    EXPECT_EQ(countLines(lines, "STATUS", "User callback thread created successfully!\n"), 1);
    EXPECT_EQ(countLines(lines, "ERRORLOG", "Callback thread already running!\n"), 1);
    EXPECT_EQ(countLines(lines, "STATUS", "****** Decoder Callback Thread Start ******\n"), 1);
    EXPECT_EQ(countLines(lines, "STATUS", "Decoder Callback Thread Stopped...\n"), 1);
}

// ---- a camera stream over UDT ----

namespace {

struct H264Sink {
    std::mutex lock;
    std::vector<uint8_t> bytes;
};

void collectH264(uint8_t *buf, int len, void *user) {
    H264Sink *s = static_cast<H264Sink *>(user);
    std::lock_guard<std::mutex> g(s->lock);
    s->bytes.insert(s->bytes.end(), buf, buf + len);
}

}  // namespace

TEST(CameraStream, ADecodedStreamFromTheServerReachesTheCallback) {
    const Clip a = clipA();
    Seen seen;  // these outlive the server, whose thread asks them
    seen.clip = &a;
    std::atomic<bool> connected{false};
    UdtServer server;
    // What is sent before the link's connect returns can reach it only after the link gave the
    // connection up on a busy machine: the clip goes out once the start has returned, and is
    // played again on a reconnection until a picture came. Twice over and paced, so that it
    // still streams when the second start is made.
    std::vector<uint8_t> twice = a.h264;
    twice.insert(twice.end(), a.h264.begin(), a.h264.end());
    UdtSession session{twice, 4000, 15, false};
    session.taken = [&] { return callsOf(seen) > 0; };
    session.ready = [&] { return connected.load(); };
    server.add(session);
    KROCameraStream cam(FPV_CAMERA);
    cam.getStreamLink()->setPeer("127.0.0.1", server.port());
    StdoutCapture cap;
    ASSERT_TRUE(cam.startCameraStream(countPicture, &seen));
    connected = true;
    EXPECT_TRUE(waitFor([&] { return callsOf(seen) >= 5; }, 20));
    // A second start while streaming changes nothing under the running thread.
    EXPECT_FALSE(cam.startCameraStream(countPicture, &seen));
    int before = callsOf(seen);
    EXPECT_TRUE(waitFor([&] { return callsOf(seen) > before; }, 20));
    cam.stopCameraStream();
    auto lines = parseLog(cap.stop());
    EXPECT_EQ(seen.matched, seen.calls);
    // One connection on an idle machine; each further one is a reconnection the link reported
    // (a start while streaming would be a connection without one).
    const int connects = countLines(lines, "STATUS", "Connect to FPV_CAMERA successful\n");
    EXPECT_GE(connects, 1);
    EXPECT_GE(server.accepts(), 1);
    EXPECT_EQ(countLines(lines, "STATUS", "Unable to read from FPV_CAMERA lost, retry connecting ...\n"), connects - 1);
    EXPECT_EQ(countLines(lines, "STATUS", "Already reading data from FPV_CAMERA\n"), 1);
    EXPECT_EQ(countLines(lines, "STATUS", "Decoder already initialized.\n"), 1);
    EXPECT_FALSE(cam.getStreamLink()->isThreadRunning());
}

TEST(CameraStream, PolledPicturesComeInOrderAndEachIsTakenOnce) {
    const Clip a = clipA();
    std::atomic<int> last{-1};  // these outlive the server, whose thread asks them
    std::atomic<bool> connected{false};
    UdtServer server;
    // Sent once connected. A busy machine can still hold the stream up for longer than the link
    // waits for a byte, and the link connects again: each connection then plays the clip from
    // its start, until the pictures reached the end.
    UdtSession session{a.h264, 150000, 0, false};
    session.taken = [&] { return last.load() >= 24; };
    session.ready = [&] { return connected.load(); };
    server.add(session);
    KROCameraStream cam(MAIN_CAMERA);
    cam.getStreamLink()->setPeer("127.0.0.1", server.port());
    StdoutCapture cap;
    ASSERT_TRUE(cam.startCameraStream(nullptr, nullptr));
    connected = true;
    int taken = 0;
    // Going back, or a picture of no clip frame (a stream cut in the middle of one), is only
    // allowed once per connection after the first.
    int restarts = 0;
    auto end = Clock::now() + std::chrono::seconds(60);
    while (last < 24 && Clock::now() < end) {
        CameraRGBImage img;
        if (cam.getCurrentImage(img)) {
            int k = matchFrame(img, a);
            if (k <= last) {
                ++restarts;
                const int reconnections = static_cast<int>(cap.count("Connect to MAIN_CAMERA successful")) - 1;
                ASSERT_LE(restarts, reconnections) << "picture " << k << " after " << last;
            }
            last = k;
            ++taken;
        }
    }
    cam.stopCameraStream();
    cap.stop();
    EXPECT_GE(last, 24);
    EXPECT_GT(taken, 1);
    CameraRGBImage img;
    if (cam.newImageIsReady()) {
        EXPECT_TRUE(cam.getCurrentImage(img));
    }
    EXPECT_FALSE(cam.newImageIsReady());
    auto t0 = Clock::now();
    EXPECT_FALSE(cam.getCurrentImage(img));
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.019);
}

TEST(CameraStream, TheRawExportHandsOnTheStreamUnchanged) {
    const Clip a = clipA();
    H264Sink sink;  // these outlive the server, whose thread asks them
    std::atomic<bool> connected{false};
    UdtServer server;
    // Sent once connected, and played again until bytes came (see
    // ADecodedStreamFromTheServerReachesTheCallback).
    UdtSession session{a.h264, 30000, 0, false};
    session.ready = [&] { return connected.load(); };
    session.taken = [&] {
        std::lock_guard<std::mutex> g(sink.lock);
        return !sink.bytes.empty();
    };
    server.add(session);
    KROCameraStream cam(MAIN_CAMERA);
    cam.getStreamLink()->setPeer("127.0.0.1", server.port());
    StdoutCapture cap;
    ASSERT_TRUE(cam.startCameraH264(collectH264, &sink));
    connected = true;
    // A second export while the first runs is refused and leaves the running one as it is.
    H264Sink other;
    EXPECT_FALSE(cam.startCameraH264(collectH264, &other));
    EXPECT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> g(sink.lock);
            return sink.bytes.size() >= a.h264.size();
        },
        20));
    cam.stopCameraH264();
    auto lines = parseLog(cap.stop());
    EXPECT_EQ(sink.bytes, a.h264);
    EXPECT_TRUE(other.bytes.empty());
    // One connection on an idle machine; each further one is a reconnection the link reported
    // (a start while streaming would be a connection without one).
    const int connects = countLines(lines, "STATUS", "Connect to MAIN_CAMERA successful\n");
    EXPECT_GE(connects, 1);
    EXPECT_GE(server.accepts(), 1);
    EXPECT_EQ(countLines(lines, "STATUS", "Unable to read from MAIN_CAMERA lost, retry connecting ...\n"), connects - 1);
}

TEST(CameraStream, AStreamWhoseLinkCannotConnectFailsWithTheCamerasName) {
    struct Case {
        CameraType type;
        const char *line;
    } cases[] = {{FPV_CAMERA, "Initialize FPV_CAMERA failed"}, {MAIN_CAMERA, "Initialize MAIN_CAMERA failed"}};
    for (const Case &c : cases) {
        KROCameraStream cam(c.type);
        cam.getStreamLink()->setPeer("not an address", "1");
        StdoutCapture cap;
        EXPECT_FALSE(cam.startCameraStream(countPicture, nullptr));
        EXPECT_FALSE(cam.startCameraH264(collectH264, nullptr));
        auto lines = parseLog(cap.stop());
        EXPECT_EQ(countLines(lines, "ERRORLOG", c.line), 2);
    }
}
