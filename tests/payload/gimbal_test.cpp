// Gimbal modules and their manager against the simulated gimbals, and the older Gimbal.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "payload/gimbal.h"
#include "payload/gimbal_manager.h"
#include "payload/payload_fixture.h"

using namespace payload_test;
using KRO::ULKA::Gimbal;
using KRO::ULKA::GimbalManager;
using KRO::ULKA::GimbalModule;
using KRO::ULKA::PAYLOAD_INDEX_0;
using KRO::ULKA::PAYLOAD_INDEX_1;
using KRO::ULKA::PAYLOAD_INDEX_2;
using KRO::ULKA::PayloadIndexType;
using Err = KRO::ULKA::ErrorCode::SysCommonErr;
using namespace std::chrono_literals;

namespace {

// Wraps a raw answer byte the way the modules are expected to report it, so refusals can be
// compared as full error codes.
ErrorCode::ErrorCodeType gimbalCode(uint8_t raw) {
    return ErrorCode::getErrorCode(ErrorCode::GimbalModule, ErrorCode::GimbalCommon, raw);
}

// Pitch 12.34, roll 0, yaw -90.05, mode 1, 2.5 s.
const GimbalModule::Rotation kRotation{1, 12.34f, 0.0f, -90.05f, 2.5};
// kRotation as sent, little-endian, with yaw first, then roll and pitch. Angles are tenths of a
// degree cut toward zero: -90.05 becomes -900 (7C FC) and 12.34 becomes 123 (7B 00). The time is
// in hundredths of a second, so 2.5 becomes 250 (FA 00).
const sim::Bytes kRotationBytes{0x7C, 0xFC, 0x00, 0x00, 0x7B, 0x00, 0x0A, 0x00, 0xA0, 0x00, 0xFA, 0x00, 0x00};

// Starts the bench and gives each test a fresh manager whose positions are not yet initialised; a
// test enables the ones it needs. ASSERT_TRUE leaves SetUp early if the link fails to start, so no
// manager is built on a dead link.
class GimbalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bench.start());
        manager = std::make_unique<GimbalManager>(bench.vehicle.get());
    }
    // Counts requests of the whole gimbal command set, whatever the command id, so a zero shows
    // that no gimbal command left at all.
    size_t gimbalFrames() const {
        size_t n = 0;
        for (const sim::Frame &f : bench.aircraft.received())
            if (!f.ack && f.link == sim::Link::Acm && f.cmdSet == 0x04) ++n;
        return n;
    }
    // Declared before the manager, so it is destroyed after it: the manager was built with a raw
    // pointer to the bench's vehicle.
    Bench bench;
    std::unique_ptr<GimbalManager> manager;
};

}  // namespace

TEST_F(GimbalTest, RotationRecordAtEachPosition) {
    struct Case {
        PayloadIndexType index;
        // The receiver is 4 plus a multiple of 32 that depends on the position: 4, then 2 * 32 + 4
        // = 68, then 3 * 32 + 4 = 100.
        uint8_t receiver;
    } cases[] = {{PAYLOAD_INDEX_0, 4}, {PAYLOAD_INDEX_1, 68}, {PAYLOAD_INDEX_2, 100}};
    for (const Case &c : cases) manager->initGimbalModule(c.index, "g");
    for (const Case &c : cases) {
        bench.clearLog();
        // No simulated gimbal answers at position 2, so both forms must run out of tries there,
        // though the request still has to go out correctly.
        const bool present = c.index != PAYLOAD_INDEX_2;
        EXPECT_EQ(manager->rotateSync(c.index, kRotation, 1), present ? Err::Success : Err::ReqTimeout);
        Result<> r;
        manager->rotateAsync(c.index, kRotation, Result<>::onCode, &r);
        ASSERT_TRUE(r.wait(4s));
        EXPECT_EQ(r.code, present ? Err::Success : Err::ReqTimeout);
        // One entry per sequence number, so the repeats sent to the silent position collapse and
        // exactly two remain: the blocking call and the asynchronous one.
        auto reqs = bench.requests(gimbalKey(0x0A));
        ASSERT_EQ(reqs.size(), 2u);
        for (const auto &f : reqs) {
            EXPECT_EQ(f.receiver, c.receiver);
            EXPECT_EQ(f.data, kRotationBytes);
        }
        if (present) {
            sim::GimbalState g = bench.gimbals->state(c.index);
            EXPECT_EQ(g.pitch, 123);
            EXPECT_EQ(g.yaw, -900);
            EXPECT_EQ(g.lastTime, 250);
        }
        std::this_thread::sleep_for(100ms);
        // Read again after a pause, because wait() returns at the first call and would miss a
        // second one.
        EXPECT_EQ(r.calls.load(), 1);
    }
}

TEST_F(GimbalTest, ResetKeepsTheModeAndCentresPitchAndYaw) {
    manager->initGimbalModule(PAYLOAD_INDEX_1, "g");
    // Moves the gimbal off centre first, to a pitch of 123, so the later zero can only come from
    // the reset.
    ASSERT_EQ(manager->rotateSync(PAYLOAD_INDEX_1, kRotation, 1), Err::Success);
    EXPECT_EQ(manager->resetSync(PAYLOAD_INDEX_1, 2), Err::Success);
    auto reqs = bench.requests(gimbalKey(0x4C));
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].receiver, 68);
    EXPECT_EQ(reqs[0].data, (sim::Bytes{0xFE, 0x03}));
    EXPECT_EQ(bench.gimbals->state(1).pitch, 0);
    Result<> r;
    manager->resetAsync(PAYLOAD_INDEX_1, Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(3s));
    EXPECT_EQ(r.code, Err::Success);
    // One reset from the blocking form and one from the asynchronous form; a repeated or lost
    // command would change the count.
    EXPECT_EQ(bench.gimbals->state(1).resets, 2u);
}

TEST_F(GimbalTest, BlockingFormWaitsAQuarterOfTheTimeoutPerTry) {
    manager->initGimbalModule(PAYLOAD_INDEX_0, "g");
    sim::Faults silent;
    silent.silent = true;
    // Only the reset command goes unanswered, which forces the sender through all its tries.
    bench.aircraft.setFaults(gimbalKey(0x4C), silent);
    const auto t0 = sim::Clock::now();
    // A timeout of 2 s gives 500 ms per try. Five tries are made, so the call takes longer than
    // the timeout it was given.
    EXPECT_EQ(manager->resetSync(PAYLOAD_INDEX_0, 2), Err::ReqTimeout);
    auto copies = bench.waitCopies(gimbalKey(0x4C), 5, 10s);
    ASSERT_EQ(copies.size(), 5u);
    // A late reader stamps tries close together, but the second never arrives before it was due.
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(copies[1].at - t0).count();
    // The lower bound is measured from t0, taken before the call, because a late arrival of the
    // first copy would shorten the gap between copies. The gap itself is only checked from above.
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(copies[1].at - copies[0].at).count();
    EXPECT_GE(since, 500 - 60);
    EXPECT_LE(gap, 2 * (500 + 60) + 1000);  // room for a busy machine
}

TEST_F(GimbalTest, EmptyAcknowledgementFailsBothForms) {
    manager->initGimbalModule(PAYLOAD_INDEX_0, "g");
    sim::GimbalState g = bench.gimbals->state(0);
    // The state is read, changed and written back, so the gimbal's other settings stay as they
    // were.
    g.emptyAnswer = true;
    bench.gimbals->setState(0, g);
    // An acknowledgement did arrive, so the result is an unpacking error and not a time-out: there
    // is no answer byte to read a code from.
    EXPECT_EQ(manager->rotateSync(PAYLOAD_INDEX_0, kRotation, 1), Err::UnpackDataMismatch);
    Result<> r;
    manager->rotateAsync(PAYLOAD_INDEX_0, kRotation, Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(3s));
    EXPECT_EQ(r.code, Err::UnpackDataMismatch);
}

TEST_F(GimbalTest, RefusalIsTheGimbalsCode) {
    manager->initGimbalModule(PAYLOAD_INDEX_0, "g");
    sim::GimbalState g = bench.gimbals->state(0);
    g.refusal = 0xE4;
    bench.gimbals->setState(0, g);
    // The gimbal's own byte must reach the caller as a gimbal error, from both forms, and not be
    // folded into a general failure.
    EXPECT_EQ(manager->resetSync(PAYLOAD_INDEX_0, 1), gimbalCode(0xE4));
    Result<> r;
    manager->resetAsync(PAYLOAD_INDEX_0, Result<>::onCode, &r);
    ASSERT_TRUE(r.wait(3s));
    EXPECT_EQ(r.code, gimbalCode(0xE4));
}

TEST_F(GimbalTest, AnglesAndTimesAreClampedNotWrapped) {
    // Runs the encoder directly, without sending. Pitch 5000 would be 50000 tenths, which a 16-bit
    // field would wrap to -15536; it is held at 32767 (FF 7F) instead, and roll -5000 at -32768
    // (00 80). Times stop at 65535 hundredths, which 655.35 s just reaches, and a negative time
    // becomes zero. Pitch -0.05 is half a tenth and is cut to zero.
    struct Case {
        GimbalModule::Rotation rotation;
        sim::Bytes bytes;
    } cases[] = {
        // mode bit 0 clear: flags 0x80
        {{2, 0.0f, 0.0f, 0.0f, 1.0}, {0, 0, 0, 0, 0, 0, 0x0A, 0, 0x80, 0, 0x64, 0, 0}},
        // past the 16-bit fields: the extreme values
        {{1, 5000.0f, -5000.0f, 1.0e9f, 1000.0}, {0xFF, 0x7F, 0x00, 0x80, 0xFF, 0x7F, 0x0A, 0, 0xA0, 0, 0xFF, 0xFF, 0}},
        {{1, 0.0f, 0.0f, 0.0f, 655.35}, {0, 0, 0, 0, 0, 0, 0x0A, 0, 0xA0, 0, 0xFF, 0xFF, 0}},
        {{1, -0.05f, 0.0f, 0.0f, -3.0}, {0, 0, 0, 0, 0, 0, 0x0A, 0, 0xA0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        uint8_t out[13];
        ASSERT_TRUE(GimbalModule::encodeRotation(c.rotation, out));
        EXPECT_EQ(sim::Bytes(out, out + 13), c.bytes);
    }
    uint8_t out[13];
    EXPECT_TRUE(GimbalModule::encodeRotation(kRotation, out));
    EXPECT_EQ(sim::Bytes(out, out + 13), kRotationBytes);
}

// Clamping has no sensible answer for NaN or infinity, so one such value in an angle or in the
// time rejects the whole rotation.
TEST_F(GimbalTest, NonFiniteRotationIsRefusedBeforeSending) {
    manager->initGimbalModule(PAYLOAD_INDEX_0, "g");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    GimbalModule::Rotation bad[] = {
        {1, nan, 0, 0, 1.0},
        {1, 0, std::numeric_limits<float>::infinity(), 0, 1.0},
        {1, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()},
        {1, 0, 0, 0, std::numeric_limits<double>::infinity()},
    };
    for (const auto &r : bad) {
        EXPECT_EQ(manager->rotateSync(PAYLOAD_INDEX_0, r, 1), Err::InstInitParamInvalid);
        Result<> res;
        manager->rotateAsync(PAYLOAD_INDEX_0, r, Result<>::onCode, &res);
        // Checked without waiting: the refusal calls the callback before rotateAsync returns.
        EXPECT_EQ(res.calls.load(), 1);
        EXPECT_EQ(res.code, Err::InstInitParamInvalid);
    }
    // Gives a frame sent by mistake time to reach the aircraft before the count is read.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gimbalFrames(), 0u);
}

TEST_F(GimbalTest, DisabledAndMissingPositionsSendNothing) {
    // Position 0 exists but was never initialised, which gives ReqNotSupported. Index 3 has no
    // module behind it and gives AllocMemoryFailed, even from initGimbalModule.
    EXPECT_EQ(manager->rotateSync(PAYLOAD_INDEX_0, kRotation, 1), Err::ReqNotSupported);
    Result<> a, b, c;
    manager->resetAsync(PAYLOAD_INDEX_0, Result<>::onCode, &a);
    const auto none = static_cast<PayloadIndexType>(3);
    EXPECT_EQ(manager->resetSync(none, 1), Err::AllocMemoryFailed);
    manager->rotateAsync(none, kRotation, Result<>::onCode, &b);
    // An error with no callback to report it to must be dropped quietly.
    manager->resetAsync(none, nullptr, nullptr);
    EXPECT_EQ(manager->initGimbalModule(none, "x"), Err::AllocMemoryFailed);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.calls.load(), 1);
    EXPECT_EQ(a.code, Err::ReqNotSupported);
    EXPECT_EQ(b.calls.load(), 1);
    EXPECT_EQ(b.code, Err::AllocMemoryFailed);
    EXPECT_EQ(c.calls.load(), 0);
    EXPECT_EQ(gimbalFrames(), 0u);
}

TEST_F(GimbalTest, NullCallbackOnSilentGimbalIsDroppedAfterTheLastTry) {
    manager->initGimbalModule(PAYLOAD_INDEX_2, "absent");
    manager->resetAsync(PAYLOAD_INDEX_2, nullptr, nullptr);
    auto copies = bench.waitRequests(gimbalKey(0x4C), 1, 1s);
    ASSERT_EQ(copies.size(), 1u);
    // Five tries of 500 ms; then the last one's time-out drops the request with nothing to call.
    EXPECT_EQ(bench.waitCopies(gimbalKey(0x4C), 5, 10s).size(), 5u);
    // Longer than one 500 ms try, so the last time-out has passed and a sixth copy would have
    // shown up.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(bench.copies(gimbalKey(0x4C)).size(), 5u);
}

TEST_F(GimbalTest, NamesAndIndexes) {
    // Starts outside the valid positions, so the 0 expected next proves that the lookup wrote it.
    uint8_t index = 9;
    // Modules not yet initialised carry this default name, and the lookup returns position 0 for
    // it.
    EXPECT_EQ(manager->getGimbalModuleIndex("uninitialized_gimbal", index), Err::Success);
    EXPECT_EQ(index, 0);
    manager->initGimbalModule(PAYLOAD_INDEX_1, "left");
    EXPECT_EQ(manager->getGimbalModuleIndex("left", index), Err::Success);
    EXPECT_EQ(index, 1);
    std::string name;
    bool enable = false;
    EXPECT_EQ(manager->getGimbalModuleName(PAYLOAD_INDEX_1, name), Err::Success);
    EXPECT_EQ(name, "left");
    EXPECT_EQ(manager->getGimbalModuleEnable(PAYLOAD_INDEX_1, enable), Err::Success);
    EXPECT_TRUE(enable);
    manager->deinitGimbalModule(PAYLOAD_INDEX_1);
    EXPECT_EQ(manager->getGimbalModuleEnable(PAYLOAD_INDEX_1, enable), Err::Success);
    EXPECT_FALSE(enable);
    manager->initGimbalModule(PAYLOAD_INDEX_2, "right");
    manager->deinitAllGimbalModule();
    EXPECT_EQ(manager->getGimbalModuleName(PAYLOAD_INDEX_2, name), Err::Success);
    // Deinitialising also puts the default name back, so the old name no longer finds the module.
    EXPECT_EQ(name, "uninitialized_gimbal");
}

TEST_F(GimbalTest, OlderGimbalSendsItsRecordsToTheFlightController) {
    // This class sends through the legacy linker, so the vehicle needs one before the first
    // command.
    bench.addLegacyLinker();
    Gimbal gimbal(bench.vehicle.get());
    Gimbal::AngleData angle{-900, 5, 123, 1, 20};
    gimbal.setAngle(&angle);
    Gimbal::SpeedData speed{};
    speed.yaw = 100;
    speed.pitch = -50;
    speed.gimbal_control_authority = 1;
    speed.ignore_aircraft_motion = 1;
    gimbal.setSpeed(&speed);
    auto a = bench.waitRequests(sim::CommandKey{sim::Link::Serial, 0x01, 0x1B}, 1, 1s);
    auto s = bench.waitRequests(sim::CommandKey{sim::Link::Serial, 0x01, 0x1A}, 1, 1s);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(s.size(), 1u);
    // The angles are already in tenths and go out unscaled in the order given: -900 is 7C FC, 5 is
    // 05 00, 123 is 7B 00, followed by the single bytes 1 and 20.
    EXPECT_EQ(a[0].data, (sim::Bytes{0x7C, 0xFC, 0x05, 0x00, 0x7B, 0x00, 0x01, 0x14}));
    // Yaw 100 is 64 00 and pitch -50 is CE FF, with the untouched field between them zero. The two
    // flags share the last byte, 0x90.
    EXPECT_EQ(s[0].data, (sim::Bytes{0x64, 0x00, 0x00, 0x00, 0xCE, 0xFF, 0x90}));
    // The command is sent once without asking for an answer, so a loss would go unnoticed by the
    // sender.
    EXPECT_FALSE(a[0].wantsAck());
}
