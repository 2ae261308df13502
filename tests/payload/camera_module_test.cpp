// The camera module against the simulated aircraft's cameras over the USB ACM line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "payload/camera_module.h"
#include "payload/payload_fixture.h"
#include "support/watchdog.h"

using namespace payload_test;
using KRO::ULKA::CameraModule;
using KRO::ULKA::PAYLOAD_INDEX_0;
using KRO::ULKA::PAYLOAD_INDEX_1;
using KRO::ULKA::PAYLOAD_INDEX_2;
using KRO::ULKA::PayloadIndexType;
using Err = KRO::ULKA::ErrorCode::SysCommonErr;
using namespace std::chrono_literals;

namespace {

// Builds the code the module is expected to return when the camera answers with a raw return byte:
// cameraCode(0xE4) is what a call must give after setRefusal(0, 0xE4). Tests compare against this
// rather than the raw byte.
ErrorCode::ErrorCodeType cameraCode(uint8_t raw) {
    return ErrorCode::getErrorCode(ErrorCode::CameraModule, ErrorCode::CameraCommon, raw);
}

// A fault for a camera that gets requests but gives no answer. Requests still reach the log, so a
// test can count the tries and then expect the time-out.
sim::Faults silent() {
    sim::Faults f;
    f.silent = true;
    return f;
}

// Signed and truncated to whole milliseconds: positive when b arrived after a. The upper bounds on
// the gap between two tries use this one.
int64_t msBetween(const sim::Frame &a, const sim::Frame &b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count();
}

// Measures from an instant taken before the call. Lower bounds use it because a first frame
// stamped late would shrink the gap between two frames, but cannot shrink the distance from t0.
int64_t msSince(sim::Clock::time_point t0, const sim::Frame &f) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(f.at - t0).count();
}

// gtest builds a new fixture for each test, so the faults, canned answers, camera state and log
// held in the bench do not carry over. A module made in a test body is a local and is destroyed
// before the bench whose linker it points to.
class CameraModuleTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a bench
    // that did not start.
    void SetUp() override { ASSERT_TRUE(bench.start()); }

    // The module keeps working through &bench.linker, so the returned pointer must not outlive the
    // fixture. Passing enable as false gives a module that refuses camera requests itself.
    std::unique_ptr<CameraModule> module(PayloadIndexType index, bool enable = true) {
        return std::make_unique<CameraModule>(&bench.linker, index, "cam", enable);
    }
    // Waits for the version task's first answered poll, so the model's branches are settled.
    static bool waitModel(CameraModule &m, const std::string &model) {
        // Polls every 10 ms for up to 3 s and reports failure by its return value, so callers wrap
        // it in ASSERT_TRUE; going on with an unsettled model would test the wrong branch.
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (m.getCameraVersion() != model) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Copies count tries on the line, resends included, while requests() counts a resent request
    // once. The 10 s limit leaves room for four tries of one second.
    std::vector<sim::Frame> waitCopies(const sim::CommandKey &key, size_t n) { return bench.waitCopies(key, n, 10s); }
    // Payload of the latest logged request with this command, or empty when there is none, so a
    // command that was not sent shows up as a failed comparison instead of a back() on an empty
    // vector.
    sim::Bytes lastData(uint8_t cmdId) {
        auto r = bench.requests(cameraKey(cmdId));
        return r.empty() ? sim::Bytes{} : r.back().data;
    }

    Bench bench;
};

}  // namespace

TEST_F(CameraModuleTest, SetIsoSyncReachesPosition1WithThirdOfTimeoutPerTry) {
    auto cam = module(PAYLOAD_INDEX_1);
    EXPECT_EQ(cam->setISOSync(CameraModule::ISO_400, 1), Err::Success);
    auto reqs = bench.requests(cameraKey(0x2A));
    ASSERT_EQ(reqs.size(), 1u);
    // The receiver packs the position above the low six bits: (1 << 6) | 1 = 65 for position 1.
    EXPECT_EQ(reqs[0].receiver, 65);
    EXPECT_EQ(reqs[0].sender, 42);
    EXPECT_EQ(reqs[0].needAck, 2);
    EXPECT_EQ(reqs[0].data, sim::Bytes{0x05});
    EXPECT_EQ(bench.cameras->state(1).iso, 5);

    // A camera that stays silent: the request and 3 retries, 333 ms apart, then ReqTimeout.
    bench.aircraft.setFaults(cameraKey(0x2A), silent());
    // Drops the successful request above, so that copies[0] is the first try of the silent call.
    bench.clearLog();
    const auto t0 = sim::Clock::now();
    EXPECT_EQ(cam->setISOSync(CameraModule::ISO_800, 1), Err::ReqTimeout);
    auto copies = waitCopies(cameraKey(0x2A), 4);
    ASSERT_EQ(copies.size(), 4u);
    // A late reader stamps tries close together, but no try arrives before it was due.
    EXPECT_GE(msSince(t0, copies[1]), 333 - 60);
    // The third try is due two periods after the start: 2 * 333 = 666 ms, less 60 ms of timer
    // slack, gives 606 ms.
    EXPECT_GE(msSince(t0, copies[2]), 2 * 333 - 60);
    // The upper bound is loose on purpose: 2 * 393 + 1000 = 1786 ms. It catches a wrong period of
    // several seconds without failing on scheduling delays.
    EXPECT_LE(msBetween(copies[0], copies[1]), 2 * (333 + 60) + 1000);  // room for a busy machine
    EXPECT_LE(msBetween(copies[1], copies[2]), 2 * (333 + 60) + 1000);
}

TEST_F(CameraModuleTest, CameraRefusalKeepsCallersValue) {
    auto cam = module(PAYLOAD_INDEX_0);
    bench.cameras->setRefusal(0, 0xE4);
    // Starts from a value that can be recognised afterwards: had the refused read written a
    // default or a decoded byte into iso, the comparison below would fail.
    CameraModule::ISO iso = CameraModule::ISO_1600;
    EXPECT_EQ(cam->getISOSync(iso, 1), cameraCode(0xE4));
    EXPECT_EQ(iso, CameraModule::ISO_1600);
    EXPECT_EQ(cam->setISOSync(CameraModule::ISO_100, 1), cameraCode(0xE4));
}

TEST_F(CameraModuleTest, ManualExposureAsyncWaitsOneSecondPerTry) {
    auto cam = module(PAYLOAD_INDEX_0);
    // The address of r travels as the user data of the callback, so a Result has to stay alive
    // until its callback has run; hence the waits before it leaves scope.
    Result<> r;
    cam->setExposureModeAsync(CameraModule::EXPOSURE_MANUAL, Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(10s));
    EXPECT_EQ(r.code, Err::Success);
    EXPECT_EQ(lastData(0x1E), (sim::Bytes{0x04, 0x00}));

    bench.aircraft.setFaults(cameraKey(0x1E), silent());
    bench.clearLog();
    Result<> t;
    const auto t0 = sim::Clock::now();
    cam->setExposureModeAsync(CameraModule::EXPOSURE_MANUAL, Result<>::onCode, &t);
    // Four tries of one second take about 4 s, so 20 s bounds a hang without racing the time-out
    // itself.
    ASSERT_TRUE(t.wait(20s));
    EXPECT_EQ(t.code, Err::ReqTimeout);
    auto copies = waitCopies(cameraKey(0x1E), 4);
    ASSERT_EQ(copies.size(), 4u);
    EXPECT_GE(msSince(t0, copies[1]), 1000 - 80);
    EXPECT_LE(msBetween(copies[0], copies[1]), 2 * (1000 + 80) + 1000);  // room for a busy machine
    // wait() returns on the first callback. The pause gives a second, wrong one time to arrive
    // before the count is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(t.calls.load(), 1);
}

TEST_F(CameraModuleTest, ZeroSecondTimeoutIsRefusedByTheLink) {
    auto cam = module(PAYLOAD_INDEX_0);
    // The caller's timeout is split over the tries, so zero or a negative number leaves no usable
    // period. The call must come back with UndefinedError, with nothing put on the line and the
    // output argument untouched.
    EXPECT_EQ(cam->setISOSync(CameraModule::ISO_400, 0), Err::UndefinedError);
    CameraModule::WorkMode mode = CameraModule::PLAYBACK;
    EXPECT_EQ(cam->getModeSync(mode, -3), Err::UndefinedError);
    EXPECT_EQ(mode, CameraModule::PLAYBACK);
    // A short pause before counting, so that a request sent from another thread would have reached
    // the log.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(bench.cameraCommands(), 0u);
}

TEST_F(CameraModuleTest, DisabledModuleSendsNothingAndAnswersOnce) {
    auto cam = module(PAYLOAD_INDEX_0, false);
    EXPECT_EQ(cam->setISOSync(CameraModule::ISO_400, 1), Err::ReqNotSupported);
    CameraModule::ISO iso = CameraModule::ISO_200;
    EXPECT_EQ(cam->getISOSync(iso, 1), Err::ReqNotSupported);
    EXPECT_EQ(cam->setShootPhotoModeSync(CameraModule::BURST, 1), Err::ReqNotSupported);
    EXPECT_EQ(cam->setTapZoomMultiplierSync(3, 1), Err::ReqNotSupported);
    EXPECT_EQ(cam->setOpticalZoomFactorSync(2.0f, 1), Err::ReqNotSupported);

    // The asynchronous calls cover different routes to the same code: a plain set, two
    // read-modify-writes, an action and a read. In a read-modify-write the refusal comes up inside
    // the chain, where reporting it once for the read and again for the write would be an easy
    // mistake.
    Result<> a, b, c, d;
    Result<int> e;
    cam->setISOAsync(CameraModule::ISO_400, Result<>::onCode, &a);
    cam->setPhotoBurstCountAsync(CameraModule::BURST_COUNT_5, Result<>::onCode, &b);
    cam->setTapZoomEnabledAsync(true, Result<>::onCode, &c);
    cam->startRecordVideoAsync(Result<>::onCode, &d);
    cam->getShutterSpeedAsync(Result<int>::onValue<CameraModule::ShutterSpeed>, &e);
    // A fixed sleep instead of wait(): the test has to notice a second callback or a stray
    // command, and neither can be waited for.
    std::this_thread::sleep_for(300ms);
    for (auto *r : {&a, &b, &c, &d}) {
        EXPECT_EQ(r->calls.load(), 1);
        EXPECT_EQ(r->code, Err::ReqNotSupported);
    }
    EXPECT_EQ(e.calls.load(), 1);
    EXPECT_EQ(e.code, Err::ReqNotSupported);
    EXPECT_EQ(bench.cameraCommands(), 0u);
}

TEST_F(CameraModuleTest, SilentShutterReadTimesOutWithUnknownOnce) {
    auto cam = module(PAYLOAD_INDEX_0);
    bench.aircraft.setFaults(cameraKey(0x29), silent());
    Result<int> r;
    // A marker that differs from SHUTTER_SPEED_UNKNOWN, so the value checked below must have come
    // from the callback.
    r.value = 7;
    cam->getShutterSpeedAsync(Result<int>::onValue<CameraModule::ShutterSpeed>, &r);
    ASSERT_TRUE(r.wait(3s));
    EXPECT_EQ(r.code, Err::ReqTimeout);
    EXPECT_EQ(r.value, static_cast<int>(CameraModule::SHUTTER_SPEED_UNKNOWN));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(r.calls.load(), 1);
}

TEST_F(CameraModuleTest, ShortAsyncReadIsMismatchWithDefault) {
    // Declared before the module, so capture is running when the read logs its message and ends
    // after the module is destroyed.
    LiveStdout out;
    auto cam = module(PAYLOAD_INDEX_0);
    // One zero byte is a successful return code with the ISO byte missing. The reply passes the
    // return-code check, and its length alone makes it a mismatch: 1 byte where 2 are needed.
    bench.aircraft.setAnswerData(cameraKey(0x2B), sim::Bytes{0x00});
    Result<int> r;
    cam->getISOAsync(Result<int>::onValue<CameraModule::ISO>, &r);
    ASSERT_TRUE(r.wait(2s));
    EXPECT_EQ(r.code, Err::UnpackDataMismatch);
    EXPECT_EQ(r.value, 255);
    EXPECT_EQ(out.count("ACK is exception, data len 1 (expect >= 2)"), 1u);
}

// Every blocking read: an empty or short reply is a mismatch, never a success with zeros.
TEST_F(CameraModuleTest, BlockingReadsRejectEmptyAndShortReplies) {
    auto cam = module(PAYLOAD_INDEX_0);
    struct Case {
        uint8_t cmdId;
        size_t full;  // the reply's size
        std::function<ErrorCode::ErrorCodeType()> read;
    };
    // The lambdas below capture these variables and cam by reference, so they must outlive the
    // table of cases.
    CameraModule::WorkMode mode = CameraModule::PLAYBACK;
    CameraModule::ISO iso = CameraModule::ISO_200;
    CameraModule::ShutterSpeed shutter = CameraModule::SHUTTER_SPEED_1_50;
    CameraModule::Aperture aperture = CameraModule::F_4;
    CameraModule::FloatPoint focus{0.25f, 0.75f};
    CameraModule::PhotoIntervalData interval{7, 3};
    bool tapZoom = true;
    float zoom = 4.5f;
    std::vector<Case> cases = {
        {0x11, 2, [&] { return cam->getModeSync(mode, 1); }},
        {0x2B, 2, [&] { return cam->getISOSync(iso, 1); }},
        {0x29, 5, [&] { return cam->getShutterSpeedSync(shutter, 1); }},
        {0x27, 3, [&] { return cam->getApertureSync(aperture, 1); }},
        {0x31, 11, [&] { return cam->getFocusTargetSync(focus, 1); }},
        {0x6B, 7, [&] { return cam->getPhotoIntervalDatasSync(interval, 1); }},
        {0xC5, 3, [&] { return cam->getTapZoomEnabledSync(tapZoom, 1); }},
        {0x35, 3, [&] { return cam->getOpticalZoomFactorSync(zoom, 1); }},
    };
    for (const Case &c : cases) {
        // Tries the empty reply and the longest one that is still too short: 0 and 10 bytes for
        // the 11-byte focus target. The zero fill reads as a success code, so length is the one
        // thing left to reject.
        for (size_t len : {size_t{0}, c.full - 1}) {
            bench.aircraft.setAnswerData(cameraKey(c.cmdId), sim::Bytes(len, 0x00));
            EXPECT_EQ(c.read(), Err::UnpackDataMismatch) << std::hex << int(c.cmdId) << " length " << len;
        }
        // A longer reply is fine: the record is read from its start.
        sim::Bytes longer(c.full + 4, 0x00);
        bench.aircraft.setAnswerData(cameraKey(c.cmdId), longer);
        EXPECT_EQ(c.read(), Err::Success) << std::hex << int(c.cmdId);
        // Drops the canned answer, then puts a new camera service in place so the next command
        // starts from the simulator's own answers. Camera state set earlier is lost with the old
        // service.
        bench.aircraft.restoreDefaultAnswers();
        bench.cameras = std::make_unique<sim::CameraService>(bench.aircraft);
    }
    bench.aircraft.setAnswerData(cameraKey(0x11), sim::Bytes{});
    // The long reply in the loop succeeded and overwrote mode with its zeros, so it needs its
    // marker back before the check that a mismatch leaves it alone.
    mode = CameraModule::PLAYBACK;
    EXPECT_EQ(cam->getModeSync(mode, 1), Err::UnpackDataMismatch);
    EXPECT_EQ(mode, CameraModule::PLAYBACK);
}

TEST_F(CameraModuleTest, SetWithEmptyAcknowledgementIsUndefined) {
    auto cam = module(PAYLOAD_INDEX_0);
    bench.aircraft.setAnswerData(cameraKey(0x2A), sim::Bytes{});
    // For a set, an empty acknowledgement holds no return code to judge, and both forms report
    // UndefinedError. A blocking read given the same empty reply reports UnpackDataMismatch
    // instead.
    EXPECT_EQ(cam->setISOSync(CameraModule::ISO_400, 1), Err::UndefinedError);
    Result<> r;
    cam->setISOAsync(CameraModule::ISO_400, Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(2s));
    EXPECT_EQ(r.code, Err::UndefinedError);
}

TEST_F(CameraModuleTest, BurstAfterFailedReadWritesTheDefaultRecord) {
    auto cam = module(PAYLOAD_INDEX_0);
    // Only the read of the capture record is silenced. The write, 0x6A, is still answered, so the
    // call can succeed although its read timed out.
    bench.aircraft.setFaults(cameraKey(0x6B), silent());
    Result<> r;
    cam->setPhotoBurstCountAsync(CameraModule::BURST_COUNT_5, Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(10s));
    EXPECT_EQ(r.code, Err::Success);
    // The record holds mode, burst count, one further byte, interval count and a 16-bit interval,
    // low byte first. With no record read, the asynchronous form starts from mode 4 and interval
    // 255 and 10, then puts in the requested count 5.
    EXPECT_EQ(lastData(0x6A), (sim::Bytes{4, 5, 0, 255, 10, 0}));

    // The blocking form falls back to RAW_BURST and writes with its own timeout: 2 s, 666 ms a try.
    sim::Faults late;
    // The first write goes unanswered and the second is acknowledged, which makes the period
    // between write tries visible and still lets the call succeed.
    late.answerFromTry = 2;
    bench.aircraft.setFaults(cameraKey(0x6A), late);
    bench.clearLog();
    // Taken before the read that precedes the write. The second write is therefore due after 4 *
    // 333 + 666 = 1998 ms, and the check allows 70 ms less, 1928 ms.
    const auto t0 = sim::Clock::now();
    EXPECT_EQ(cam->setPhotoBurstCountSync(CameraModule::BURST_COUNT_5, 2), Err::Success);
    EXPECT_EQ(lastData(0x6A), (sim::Bytes{9, 5, 0, 255, 10, 0}));
    auto copies = bench.copies(cameraKey(0x6A));
    ASSERT_EQ(copies.size(), 2u);
    // The write follows the silent read's four tries of 333 ms; its second try is not due before
    // that and one try of its own.
    EXPECT_GE(msSince(t0, copies[1]), 4 * 333 + 666 - 70);
    EXPECT_LE(msBetween(copies[0], copies[1]), 2 * (666 + 70) + 1000);  // room for a busy machine
}

TEST_F(CameraModuleTest, ReadModifyWriteKeepsTheOtherFields) {
    auto cam = module(PAYLOAD_INDEX_0);
    sim::CameraState s = bench.cameras->state(0);
    // The fields are filled with distinct, non-default values so that a dropped, swapped or
    // defaulted one shows. The last two bytes are the interval 0x1234, low byte first.
    s.capture = {2, 7, 1, 12, 0x34, 0x12};
    s.tapZoomEnable = 1;
    s.tapZoomMultiplier = 4;
    bench.cameras->setState(0, s);

    // Only the second byte may change, from 7 to 3; mode 2, the interval count 12 and the interval
    // 0x1234 must come back as they were read.
    EXPECT_EQ(cam->setPhotoBurstCountSync(CameraModule::BURST_COUNT_3, 1), Err::Success);
    EXPECT_EQ(lastData(0x6A), (sim::Bytes{2, 3, 1, 12, 0x34, 0x12}));
    Result<> r;
    // Builds on the previous write: the count 3 must survive while the interval part becomes 20
    // and 5, stored as 20, 5, 0.
    cam->setPhotoTimeIntervalSettingsAsync(CameraModule::PhotoIntervalData{20, 5}, Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(3s));
    EXPECT_EQ(r.code, Err::Success);
    EXPECT_EQ(bench.cameras->state(0).capture, (std::array<uint8_t, 6>{2, 3, 1, 20, 5, 0}));

    // The enable flag and the multiplier share one two-byte record. Clearing the flag has to send
    // back the 4 that was read, and the later change to 5 has to send back the cleared flag.
    EXPECT_EQ(cam->setTapZoomEnabledSync(false, 1), Err::Success);
    EXPECT_EQ(lastData(0xC4), (sim::Bytes{0, 4}));
    Result<> m;
    cam->setTapZoomMultiplierAsync(5, Result<>::onCode, &m);
    ASSERT_TRUE(m.wait(3s));
    EXPECT_EQ(m.code, Err::Success);
    EXPECT_EQ(lastData(0xC4), (sim::Bytes{0, 5}));
    std::this_thread::sleep_for(300ms);
    // Both results have been waited for, so each count is at least one; a sum of 2 means neither
    // callback ran twice.
    EXPECT_EQ(r.calls.load() + m.calls.load(), 2);

    CameraModule::ShootPhotoMode mode = CameraModule::SHOOT_PHOTO_MODE_UNKNOWN;
    EXPECT_EQ(cam->getShootPhotoModeSync(mode, 1), Err::Success);
    // Mode byte 2 was set at the start and no write touched it, so reading it back as HDR confirms
    // that the mode survived both capture writes.
    EXPECT_EQ(mode, CameraModule::HDR);
    Result<int> burst;
    cam->getPhotoBurstCountAsync(Result<int>::onValue<CameraModule::PhotoBurstCount>, &burst);
    ASSERT_TRUE(burst.wait(2s));
    EXPECT_EQ(burst.value, 3);
}

// Selecting AEB reuses the count found in the camera's record, but an AEB count must lie within 3
// to 5. A stored 7 is written as 5, a stored 0 or 2 as 3, and values already in range pass
// unchanged.
TEST_F(CameraModuleTest, AebModeClampsTheCount) {
    auto cam = module(PAYLOAD_INDEX_0);
    struct Case {
        uint8_t read, written;
    } cases[] = {{7, 5}, {0, 3}, {2, 3}, {4, 4}, {5, 5}, {3, 3}};
    for (const Case &c : cases) {
        // Copies the current state and replaces only the capture record, so the camera's other
        // settings stay put between cases.
        sim::CameraState s = bench.cameras->state(0);
        s.capture = {1, c.read, 0, 255, 10, 0};
        bench.cameras->setState(0, s);
        EXPECT_EQ(cam->setShootPhotoModeSync(CameraModule::AEB, 1), Err::Success);
        EXPECT_EQ(lastData(0x6A), (sim::Bytes{5, c.written, 0, 255, 10, 0})) << int(c.read);
    }
}

TEST_F(CameraModuleTest, ZoomFactorLevelsPlainAndR11) {
    auto plain = module(PAYLOAD_INDEX_0);
    auto r11 = module(PAYLOAD_INDEX_1);
    // The zoom level depends on the model name, which arrives in the background. Without this wait
    // the R11 cases could be sent with the plain camera's levels.
    ASSERT_TRUE(waitModel(*r11, "R11"));
    ASSERT_TRUE(waitModel(*plain, "ulka-sim-cam"));
    // The level is the 16-bit value in bytes 1 and 2, low byte first. A factor of 2.0 gives 0x0064
    // = 100 on the plain camera and 0x0095 = 149 on the R11; 0.5 gives 0 on the plain camera but
    // 0x004A = 74 on the R11.
    struct Case {
        CameraModule *cam;
        float factor;
        sim::Bytes sent;
    } cases[] = {
        {plain.get(), 2.0f, {0x91, 0x64, 0x00, 0x64, 0x00}},
        {r11.get(), 2.0f, {0x91, 0x95, 0x00, 0x64, 0x00}},
        {plain.get(), 0.5f, {0x91, 0x00, 0x00, 0x64, 0x00}},
        {r11.get(), 0.5f, {0x91, 0x4A, 0x00, 0x64, 0x00}},
        // Beyond the 16-bit level: the longest zoom, not a wrapped one.
        {plain.get(), 1.0e6f, {0x91, 0xFF, 0xFF, 0x64, 0x00}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.cam->setOpticalZoomFactorSync(c.factor, 1), Err::Success);
        auto r = bench.requests(cameraKey(0x34));
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back().data, c.sent) << c.factor;
    }
    float f = 0;
    // The last case left level 0xFFFF in the plain camera. The read takes the level in hundredths:
    // 65535 / 100 = 655.35.
    EXPECT_EQ(plain->getOpticalZoomFactorSync(f, 1), Err::Success);
    EXPECT_FLOAT_EQ(f, 655.35f);
}

TEST_F(CameraModuleTest, NonFiniteValuesAreRefusedBeforeSending) {
    auto cam = module(PAYLOAD_INDEX_0);
    // NaN compares false with everything, so a plain range check can let it through, and
    // converting it or an infinity to an integer level is undefined in C++. Hence the separate
    // refusal, tried here on both coordinates and both signs.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(cam->setOpticalZoomFactorSync(nan, 1), Err::InstInitParamInvalid);
    EXPECT_EQ(cam->setOpticalZoomFactorSync(inf, 1), Err::InstInitParamInvalid);
    EXPECT_EQ(cam->setFocusTargetSync({nan, 0.5f}, 1), Err::InstInitParamInvalid);
    EXPECT_EQ(cam->tapZoomAtTargetSync({0.5f, -inf}, 1), Err::InstInitParamInvalid);
    Result<> a, b;
    cam->setFocusTargetAsync({0.5f, nan}, Result<>::onCode, &a);
    cam->tapZoomAtTargetAsync({inf, 0.5f}, Result<>::onCode, &b);
    // Read without a wait: an argument refusal must run the callback before the asynchronous call
    // returns.
    EXPECT_EQ(a.code, Err::InstInitParamInvalid);
    EXPECT_EQ(b.code, Err::InstInitParamInvalid);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(bench.cameraCommands(), 0u);

    // Finite values still go through after the refusals. Both are exact in binary, and they
    // differ, so swapped coordinates would be caught.
    EXPECT_EQ(cam->setFocusTargetSync({0.25f, 0.75f}, 1), Err::Success);
    CameraModule::FloatPoint p{};
    EXPECT_EQ(cam->getFocusTargetSync(p, 1), Err::Success);
    EXPECT_FLOAT_EQ(p.x, 0.25f);
    EXPECT_FLOAT_EQ(p.y, 0.75f);
}

TEST_F(CameraModuleTest, ContinuousZoomRecords) {
    auto cam = module(PAYLOAD_INDEX_0);
    EXPECT_EQ(cam->startContinuousOpticalZoomSync(1, 5, 1), Err::Success);
    EXPECT_EQ(lastData(0xB8), (sim::Bytes{0x01, 0x05, 0x01, 0x00}));
    Result<> r;
    cam->stopContinuousOpticalZoomAsync(Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(2s));
    EXPECT_EQ(r.code, Err::Success);
    // Stopping uses the same command as starting, 0xB8, with 0xFF in the first byte and zeros in
    // the rest.
    EXPECT_EQ(lastData(0xB8), (sim::Bytes{0xFF, 0x00, 0x00, 0x00}));
}

// Unlike the burst count, tap zoom has no default record to fall back on: when the read fails, its
// error becomes the result and nothing is written, so an unknown flag or multiplier is not
// overwritten with a guess.
TEST_F(CameraModuleTest, FailedTapZoomReadStopsTheWrite) {
    auto cam = module(PAYLOAD_INDEX_0);
    bench.aircraft.setFaults(cameraKey(0xC5), silent());
    EXPECT_EQ(cam->setTapZoomMultiplierSync(3, 1), Err::ReqTimeout);
    Result<> r;
    cam->setTapZoomEnabledAsync(true, Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(3s));
    EXPECT_EQ(r.code, Err::ReqTimeout);
    // Gives a write sent after the failure time to reach the log, and a second callback time to be
    // counted.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(bench.requests(cameraKey(0xC4)).empty());
    EXPECT_EQ(r.calls.load(), 1);
}

TEST_F(CameraModuleTest, R11TakesProfilesAndTimeLapse) {
    auto cam = module(PAYLOAD_INDEX_1);
    // On the R11 a photo mode is chosen by a one-byte profile, not through the capture record. The
    // model must be known first, or the module would take the read-modify-write path.
    ASSERT_TRUE(waitModel(*cam, "R11"));
    Result<> hdr;
    cam->setShootPhotoModeAsync(CameraModule::HDR, Result<>::onCode, &hdr);
    ASSERT_TRUE(hdr.wait(2s));
    EXPECT_EQ(lastData(0xE1), sim::Bytes{0xFF});
    EXPECT_EQ(cam->setShootPhotoModeSync(CameraModule::HDR, 1), Err::ReqNotSupported);
    // Still the single request of the asynchronous call, which shows that the blocking refusal
    // came from the module and sent nothing.
    EXPECT_EQ(bench.requests(cameraKey(0xE1)).size(), 1u);

    struct Case {
        CameraModule::ShootPhotoMode mode;
        uint8_t profile;
    } cases[] = {{CameraModule::SINGLE, 5}, {CameraModule::INTERVAL, 8}, {CameraModule::REGIONAL_SR, 22}};
    for (const Case &c : cases) {
        EXPECT_EQ(cam->setShootPhotoModeSync(c.mode, 1), Err::Success);
        EXPECT_EQ(lastData(0xE1), sim::Bytes{c.profile});
    }
    EXPECT_EQ(cam->setPhotoTimeIntervalSettingsSync({9, 300}, 1), Err::Success);
    // The interval 300 is 0x012C and goes out low byte first as 0x2C, 0x01, after the count 9.
    EXPECT_EQ(lastData(0x4A), (sim::Bytes{0, 9, 0x2C, 0x01, 0, 0}));
    // Neither reads nor writes the capture parameters.
    EXPECT_TRUE(bench.requests(cameraKey(0x6B)).empty());
    EXPECT_TRUE(bench.requests(cameraKey(0x6A)).empty());
}

// Each present position in both forms; the absent position stays silent.
TEST_F(CameraModuleTest, EveryPositionInBothForms) {
    for (PayloadIndexType index : {PAYLOAD_INDEX_0, PAYLOAD_INDEX_1}) {
        auto cam = module(index);
        EXPECT_EQ(cam->setModeSync(CameraModule::RECORD_VIDEO, 1), Err::Success);
        EXPECT_EQ(cam->setShutterSpeedSync(CameraModule::SHUTTER_SPEED_1_8000, 1), Err::Success);
        // The denominator 8000 is 0x1F40; with the top bit set it becomes 0x9F40, sent low byte
        // first as 0x40, 0x9F.
        EXPECT_EQ(lastData(0x28), (sim::Bytes{0x01, 0x40, 0x9F, 0x00}));
        CameraModule::ShutterSpeed s = CameraModule::SHUTTER_SPEED_UNKNOWN;
        EXPECT_EQ(cam->getShutterSpeedSync(s, 1), Err::Success);
        EXPECT_EQ(s, CameraModule::SHUTTER_SPEED_1_8000);
        EXPECT_EQ(cam->setApertureSync(CameraModule::F_22, 1), Err::Success);
        // Apertures are carried in hundredths: F_22 is 2200 = 0x0898, sent low byte first. The
        // read further down gives back the same 2200.
        EXPECT_EQ(lastData(0x26), (sim::Bytes{0x98, 0x08}));
        Result<int> mode, ap;
        // Both reads are outstanding together, so each answer has to find its own callback.
        cam->getModeAsync(Result<int>::onValue<CameraModule::WorkMode>, &mode);
        cam->getApertureAsync(Result<int>::onValue<CameraModule::Aperture>, &ap);
        ASSERT_TRUE(mode.wait(2s));
        ASSERT_TRUE(ap.wait(2s));
        EXPECT_EQ(mode.value, static_cast<int>(CameraModule::RECORD_VIDEO));
        EXPECT_EQ(ap.value, 2200);
        Result<> shot;
        cam->startShootPhotoAsync(CameraModule::SINGLE, Result<>::onCode, &shot);
        ASSERT_TRUE(shot.wait(2s));
        EXPECT_EQ(shot.code, Err::Success);
        // Photos are counted per position, so the count is 1 in both rounds; a request sent to the
        // wrong camera would leave it at 0 or raise it to 2.
        EXPECT_EQ(bench.cameras->state(index).photos, 1u);
        EXPECT_EQ(bench.requests(cameraKey(0x01)).back().receiver, (index << 6) | 1);
    }
    auto absent = module(PAYLOAD_INDEX_2);
    EXPECT_EQ(absent->startRecordVideoSync(1), Err::ReqTimeout);
    // The request still goes out, addressed to (2 << 6) | 1 = 129, and times out because no camera
    // is there to answer.
    EXPECT_EQ(bench.requests(cameraKey(0x02)).back().receiver, 129);
}

// A shoot request resent while the camera's answer is on its way is one photo; the next request
// is the next photo.
TEST_F(CameraModuleTest, AResentShootRequestTakesOnePhoto) {
    auto cam = module(PAYLOAD_INDEX_0);
    sim::Faults late;
    late.delay = 2000ms;  // every try of the one-second call goes out before the first answer
    bench.aircraft.setFaults(cameraKey(0x01), late);
    bench.clearLog();
    // The result is left unchecked: the tries end after about 4 * 333 = 1332 ms, before the first
    // answer at 2000 ms, and the test is about the number of photos taken.
    cam->startShootPhotoSync(CameraModule::SINGLE, 1);
    auto copies = waitCopies(cameraKey(0x01), 4);
    ASSERT_GE(copies.size(), 2u);
    // A resend repeats the sequence number of the first try, which is what sets it apart from a
    // new request for another photo.
    for (const sim::Frame &f : copies) EXPECT_EQ(f.seq, copies[0].seq);
    EXPECT_EQ(bench.cameras->state(0).photos, 1u);

    // A default Faults object takes the delay off this command, so the next request is answered at
    // once and counts as a second photo.
    bench.aircraft.setFaults(cameraKey(0x01), sim::Faults{});
    EXPECT_EQ(cam->startShootPhotoSync(CameraModule::SINGLE, 1), Err::Success);
    EXPECT_EQ(bench.cameras->state(0).photos, 2u);
}

TEST_F(CameraModuleTest, DownloadRightIgnoresEnableFlag) {
    auto cam = module(PAYLOAD_INDEX_1, false);
    EXPECT_EQ(cam->obtainDownloadRightSync(true, 1), Err::Success);
    // This request has its own command key and goes to receiver 8, not to the camera's address 65,
    // so cameraKey() does not apply.
    auto r = bench.requests(sim::CommandKey{sim::Link::Acm, 0x49, 0x20});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].receiver, 8);
    EXPECT_EQ(r[0].data, (sim::Bytes{0, 0, 1, 0, 1}));
    // Compared with a filled optional, so the check also fails when the simulator recorded no
    // download right for position 1.
    EXPECT_EQ(bench.cameras->state(1).downloadRight, std::optional<uint8_t>(1));

    bench.aircraft.setAnswerData(sim::CommandKey{sim::Link::Acm, 0x49, 0x20}, sim::Bytes{});
    // An empty reply is a mismatch here, where the ISO set reports UndefinedError for the same
    // reply.
    EXPECT_EQ(cam->obtainDownloadRightSync(false, 1), Err::UnpackDataMismatch);
}

// Every asynchronous read: an empty acknowledgement is undefined, a short one a mismatch with
// the read's default value, a longer one is read from its start; each reports once.
TEST_F(CameraModuleTest, AsyncReadsOfEmptyShortAndLongReplies) {
    auto cam = module(PAYLOAD_INDEX_0);
    struct Case {
        uint8_t cmdId;
        size_t full;
        int defaultValue;
        std::function<void(Result<int> &)> read;
    };
    std::vector<Case> cases = {
        {0x11, 2, 255, [&](Result<int> &r) { cam->getModeAsync(Result<int>::onValue<CameraModule::WorkMode>, &r); }},
        {0x1F, 3, 255, [&](Result<int> &r) { cam->getExposureModeAsync(Result<int>::onValue<CameraModule::ExposureMode>, &r); }},
        {0x25, 2, 255, [&](Result<int> &r) { cam->getFocusModeAsync(Result<int>::onValue<CameraModule::FocusMode>, &r); }},
        {0x2F, 2, 255, [&](Result<int> &r) { cam->getExposureCompensationAsync(Result<int>::onValue<CameraModule::ExposureCompensation>, &r); }},
        {0x2B, 2, 255, [&](Result<int> &r) { cam->getISOAsync(Result<int>::onValue<CameraModule::ISO>, &r); }},
        {0x29, 5, 255, [&](Result<int> &r) { cam->getShutterSpeedAsync(Result<int>::onValue<CameraModule::ShutterSpeed>, &r); }},
        {0x27, 3, 0xFFFF, [&](Result<int> &r) { cam->getApertureAsync(Result<int>::onValue<CameraModule::Aperture>, &r); }},
        {0x6B, 7, 0, [&](Result<int> &r) { cam->getShootPhotoModeAsync(Result<int>::onValue<CameraModule::ShootPhotoMode>, &r); }},
        {0xC5, 3, 0, [&](Result<int> &r) { cam->getTapZoomMultiplierAsync(Result<int>::onValue<CameraModule::TapZoomMultiplierData>, &r); }},
    };
    for (const Case &c : cases) {
        // For the 5-byte shutter reply the lengths are 0, 4 and 25. The zero fill counts as a
        // success code, so the two failures come from length alone.
        struct Reply {
            sim::Bytes data;
            ErrorCode::ErrorCodeType code;
        } replies[] = {
            {sim::Bytes{}, Err::UndefinedError},
            {sim::Bytes(c.full - 1, 0x00), Err::UnpackDataMismatch},
            {sim::Bytes(c.full + 20, 0x00), Err::Success},
        };
        for (const Reply &reply : replies) {
            bench.aircraft.setAnswerData(cameraKey(c.cmdId), reply.data);
            Result<int> r;
            // Some defaults are 0, so the marker is -1: it tells a default passed to the callback
            // from a value nobody wrote.
            r.value = -1;
            c.read(r);
            ASSERT_TRUE(r.wait(2s));
            EXPECT_EQ(r.code, reply.code) << std::hex << int(c.cmdId) << " length " << reply.data.size();
            // On success the value is whatever the zero bytes decode to for that type, so only the
            // failures are held to the default.
            if (reply.code != Err::Success) {
                EXPECT_EQ(r.value, c.defaultValue) << std::hex << int(c.cmdId);
            }
            // The Result is destroyed at the end of this round, so a repeated callback should show
            // up now, while its target still exists.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(r.calls.load(), 1);
        }
    }
}

// A refusal of a read: the camera's code with the default value.
TEST_F(CameraModuleTest, AsyncReadRefusalPassesTheDefault) {
    auto cam = module(PAYLOAD_INDEX_0);
    bench.cameras->setRefusal(0, 0xE7);
    Result<int> r;
    cam->getApertureAsync(Result<int>::onValue<CameraModule::Aperture>, &r);
    ASSERT_TRUE(r.wait(2s));
    EXPECT_EQ(r.code, cameraCode(0xE7));
    // The callback gets the default with the error, while a blocking read that is refused leaves
    // the caller's variable as it was.
    EXPECT_EQ(r.value, 0xFFFF);
}

namespace {

// A user callback that deletes the module its request went through, as an application tearing
// down on a failure would.
struct DeletesItsModule {
    CameraModule *module = nullptr;
    // The callback may run on a thread of the link while the test polls, so the count and the code
    // are atomic.
    std::atomic<int> calls{0};
    std::atomic<ErrorCode::ErrorCodeType> code{-1};

    // The order matters. The count goes up last, so once the test sees it, the deletion has
    // finished and the code is stored, and the callback no longer touches the object, which lives
    // on the test's stack.
    static void onCode(ErrorCode::ErrorCodeType c, KRO::ULKA::UserData u) {
        auto *d = static_cast<DeletesItsModule *>(u);
        delete d->module;
        d->module = nullptr;
        d->code = c;
        d->calls.fetch_add(1);
    }
};

}  // namespace

// Read-modify-writes whose module is deleted while their reads are outstanding: the late
// answers find the continuations orphaned, so no write is sent and no callback runs (under
// AddressSanitizer a continuation reaching the freed module would end the case).
TEST_F(CameraModuleTest, AnAnswerAfterTheModuleWentCallsNothing) {
    // Four tries of 333 ms: the first copy's answer comes well within them.
    sim::Faults late;
    // 800 ms lies inside the 4 * 333 = 1332 ms that a read stays open, so the answers arrive while
    // the link still holds the requests but after the module is gone.
    late.lateAck = 800ms;
    bench.aircraft.setFaults(cameraKey(0xC5), late);
    bench.aircraft.setFaults(cameraKey(0x6B), late);
    auto cam = module(PAYLOAD_INDEX_0);
    Result<> zoom, burst, interval;
    cam->setTapZoomEnabledAsync(true, Result<>::onCode, &zoom);
    cam->setPhotoBurstCountAsync(CameraModule::BURST_COUNT_5, Result<>::onCode, &burst);
    cam->setPhotoTimeIntervalSettingsAsync(CameraModule::PhotoIntervalData{3, 4}, Result<>::onCode, &interval);
    // Destroys the module straight after three requests were queued. The Results stay alive, so a
    // callback that wrongly ran would be counted rather than write to dead memory.
    cam.reset();
    EXPECT_EQ(bench.waitRequests(cameraKey(0xC5), 1, 5000ms).size(), 1u);
    // The link belongs to the bench, so the reads go out without their module. Two use 0x6B, one
    // for the burst count and one for the interval settings.
    EXPECT_EQ(bench.waitRequests(cameraKey(0x6B), 2, 5000ms).size(), 2u);
    // Past the late answers and the reads' own time-outs.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(zoom.calls.load() + burst.calls.load() + interval.calls.load(), 0);
    EXPECT_TRUE(bench.requests(cameraKey(0xC4)).empty());
    EXPECT_TRUE(bench.requests(cameraKey(0x6A)).empty());

    bench.aircraft.clearFaults();
    // A new module on the same link and position must work normally, which shows that the orphaned
    // requests left nothing blocking behind.
    auto fresh = module(PAYLOAD_INDEX_0);
    Result<> again;
    fresh->setTapZoomEnabledAsync(true, Result<>::onCode, &again);
    ASSERT_TRUE(again.wait(5000ms));
    EXPECT_EQ(again.code, Err::Success);
    EXPECT_EQ(lastData(0xC4).size(), 2u);
}

// A continuation's callback that deletes its own module: the destruction does not wait for the
// continuation it runs in, and the continuation touches nothing of the module afterwards.
TEST_F(CameraModuleTest, ACallbackThatDeletesItsModuleReturns) {
    struct Case {
        const char *name;
        bool enable;      // a disabled module refuses the write inside the continuation
        bool shootPhoto;  // the capture-record write, else the tap-zoom one
    };
    // The three cases end the chain at different points. Enabled with a silent camera, the read
    // times out; disabled, the tap-zoom read is refused; disabled with the burst count, the
    // refused read falls back to the default record and the write is the step that reports.
    const Case cases[] = {
        {"tap zoom, failed read", true, false},
        {"tap zoom, refused read", false, false},
        {"burst count, refused write", false, true},
    };
    bench.aircraft.setFaults(cameraKey(0xC5), silent());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The callback can run inside the asynchronous call on this thread. If the destructor then
        // waited for its own continuation, the polling deadline below would not be reached; the
        // watchdog covers that hang.
        ulka_test::Watchdog watchdog(30, c.name);
        DeletesItsModule d;
        // A raw pointer, because the callback deletes the module; a smart pointer here would
        // delete it a second time.
        d.module = new CameraModule(&bench.linker, PAYLOAD_INDEX_0, "cam", c.enable);
        if (c.shootPhoto) {
            d.module->setPhotoBurstCountAsync(CameraModule::BURST_COUNT_5, DeletesItsModule::onCode, &d);
        } else {
            d.module->setTapZoomEnabledAsync(true, DeletesItsModule::onCode, &d);
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (d.calls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(d.calls.load(), 1);
        // The code shows which route was taken: an enabled module reports the read's time-out, a
        // disabled one its own refusal.
        EXPECT_EQ(d.code.load(), c.enable ? Err::ReqTimeout : Err::ReqNotSupported);
        watchdog.disarm();
    }
    bench.aircraft.clearFaults();
    auto fresh = module(PAYLOAD_INDEX_0);
    Result<> again;
    // The link outlives the deleted modules and must still carry a full read and write for a new
    // one.
    fresh->setTapZoomEnabledAsync(false, Result<>::onCode, &again);
    ASSERT_TRUE(again.wait(5000ms));
    EXPECT_EQ(again.code, Err::Success);
}
