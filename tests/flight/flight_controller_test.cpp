/*
 * These tests drive the flight controller, its action, assistant and joystick modules in two ways:
 * without a vehicle, by calling encoders, slot allocation and decoders directly, and over a
 * simulated link. In the simulated tests a call goes out through the vehicle, the aircraft answers
 * with its normal or a scripted reply, and the test compares the bytes sent, the code returned and
 * what the callback stored. Most of these share one fixture, which builds bench, controller and
 * services in that order. Scripted answers and faults stay set for a command until they are
 * replaced or cleared, so the order of cases inside a test can matter.
 */
#include "flight/flight_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <type_traits>

#include "flight/control_fixture.h"
#include "flight/mission_manager.h"
#include "flight/waypoint_v2_operator.h"
#include "sim/flight_services.h"
#include "sim/telemetry_service.h"
#include "vehicle/data_subscription.h"
#include "vehicle/telemetry_topics.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;
using namespace flight_test;
using sim::Bytes;
using std::chrono::milliseconds;

namespace {

constexpr ErrorCode::ErrorCodeType kOk = ErrorCode::SysCommonErr::Success;
// For tasks this code covers both a reply of the wrong length and no reply at all. A blocking
// parameter write reports silence as ReqTimeout instead.
const auto kMismatch = ErrorCode::SysCommonErr::UnpackDataMismatch;
const auto kInvalid = ErrorCode::FlightControllerErr::ParamReadWriteErr::InvalidParameter;

// Polls every 10 ms. The condition is tested before the clock, so a condition that already holds
// succeeds even with a zero timeout, and a failing wait can overrun the timeout by about one
// sleep.
bool waitUntil(const std::function<bool()> &cond, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// What a callback received, and how often.
struct Result {
    // The fields are atomic because replies reach the callback on another thread while the test
    // polls. The -1 start values differ from success and from a delivered value of 0, so an
    // untouched Result can be told apart.
    std::atomic<int> calls{0};
    std::atomic<int64_t> code{-1};
    std::atomic<int> value{-1};
};

void onResult(ErrorCode::ErrorCodeType code, UserData user) {
    auto *r = static_cast<Result *>(user);
    // The code is stored before the count goes up. Tests wait for calls > 0 and then read the
    // code, so the reverse order could let them read the old -1.
    r->code = code;
    ++r->calls;
}

template <typename T>
void onValue(ErrorCode::ErrorCodeType code, T value, UserData user) {
    auto *r = static_cast<Result *>(user);
    r->code = code;
    // Value and code are both written before the count, for the same reason as in onResult. The
    // cast lets one Result hold enums and integers alike.
    r->value = static_cast<int>(value);
    ++r->calls;
}

// Takes its argument by value and returns it, so an assertion macro binds its reference to a
// temporary copy and not to the member of the reply structure.
template <typename T>
T v(T x) {
    return x;
}

// Time from a to b, truncated to whole milliseconds; it is negative when b arrived first.
long gapMs(const sim::Frame &a, const sim::Frame &b) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(b.at - a.at).count());
}

class FlightSim : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here ends SetUp and skips the test body, but TearDown still runs.
        // Resetting a pointer that was not yet filled is harmless.
        bench = std::make_unique<ControlBench>(sim::Model::kx07v2());
        ASSERT_TRUE(bench->ready()) << bench->error;
        fc = bench->vehicle->flightController;
        ASSERT_NE(fc, nullptr);
        services = std::make_unique<sim::FlightServices>(bench->aircraft);
        // Drops the traffic of the start-up, so that request counts in a test begin with its own
        // calls.
        bench->clearLog();
    }
    void TearDown() override {
        // The services were built on the bench's aircraft, so they have to go before the bench
        // that owns it.
        services.reset();
        bench.reset();
    }
    // The one request of the call just made. A copy of an earlier call's request, resent while
    // the aircraft's answer was on its way, can arrive after the log was cleared: the requests
    // this has returned before are not counted again.
    sim::Frame onlyRequest(const sim::CommandKey &key) {
        std::vector<sim::Frame> fresh;
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
        for (;;) {
            // Each pass reads the whole log again, so the list is emptied first; otherwise the
            // same frame would be counted once per pass.
            fresh.clear();
            for (const sim::Frame &f : bench->requests(key))
                if (returned.count({f.cmdSet, f.cmdId, f.seq}) == 0) fresh.push_back(f);
            // Stops at the first pass that finds something new, or after 10 s. The count below
            // therefore covers what had arrived by that pass, not a request that comes later.
            if (!fresh.empty() || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(milliseconds(5));
        }
        EXPECT_EQ(fresh.size(), 1u);
        // All new requests are remembered even when the count was wrong, so one failure does not
        // spill into the next call. With no request an empty frame is returned, and the caller's
        // comparison fails without reading past an empty list.
        for (const sim::Frame &f : fresh) returned.insert({f.cmdSet, f.cmdId, f.seq});
        return fresh.empty() ? sim::Frame{} : fresh.front();
    }
    // The aircraft still receives and logs the requests but does not answer them, which is what
    // lets the resend test count copies. The setting lasts until the faults are cleared.
    void silence(const sim::CommandKey &key) {
        sim::Faults f;
        f.silent = true;
        bench->aircraft.setFaults(key, f);
    }

    std::unique_ptr<ControlBench> bench;
    std::unique_ptr<sim::FlightServices> services;
    FlightController *fc = nullptr;
    // Command set, command id and sequence number together identify a request; a resent copy
    // carries the same three and is recognised by them.
    std::set<std::tuple<uint8_t, uint8_t, uint16_t>> returned;  // the requests onlyRequest handed out
};

}  // namespace

// ---- without a link ----

TEST(FlightJoystickRecords, FreshJoystickHoldsModeByte0x91AndZeros) {
    // No vehicle is needed, since encoding works on the record alone: one mode byte followed by 16
    // bytes for the four float commands, 17 in all.
    FlightJoystick joystick(nullptr);
    uint8_t out[FlightJoystick::ctrlDataSize];
    FlightJoystick::encode(joystick.ctrlData, out);
    EXPECT_EQ(sim::hex(Bytes(out, out + sizeof out)), "91 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(FlightJoystickRecords, ModeSettersWriteOnlyTheirBits) {
    // The expected bytes fit fields packed from the top: two bits horizontal, two vertical, one
    // yaw, two coordinate, one stable. 0x4A is then 01 00 1 01 0 and 0xE8 is 11 10 1 00 0. In the
    // last case 6, 5, 2, 4 and 3 keep 10, 01, 0, 00 and 1, which gives 0x91 again.
    struct Case {
        FlightController::JoystickMode mode;
        uint8_t byte;
    } cases[] = {
        {{FlightJoystick::HORIZONTAL_VELOCITY, FlightJoystick::VERTICAL_VELOCITY, FlightJoystick::YAW_RATE,
          FlightJoystick::HORIZONTAL_BODY, FlightJoystick::STABLE_DISABLE},
         0x4A},
        {{FlightJoystick::HORIZONTAL_POSITION, FlightJoystick::VERTICAL_POSITION, FlightJoystick::YAW_ANGLE,
          FlightJoystick::HORIZONTAL_GROUND, FlightJoystick::STABLE_ENABLE},
         0x91},
        {{FlightJoystick::HORIZONTAL_ANGULAR_RATE, FlightJoystick::VERTICAL_THRUST, FlightJoystick::YAW_RATE,
          FlightJoystick::HORIZONTAL_GROUND, FlightJoystick::STABLE_DISABLE},
         0xE8},
        // Only the low bits of a value reach the byte.
        {{static_cast<FlightJoystick::HorizontalLogic>(6), static_cast<FlightJoystick::VerticalLogic>(5),
          static_cast<FlightJoystick::YawLogic>(2), static_cast<FlightJoystick::HorizontalCoordinate>(4),
          static_cast<FlightJoystick::StableMode>(3)},
         0x91},
    };
    // One controller serves all cases, so each setter must clear its old bits before writing.
    // Going from 0x4A to 0x91, a setter that only added bits would leave 0xDB.
    FlightController controller(nullptr);
    for (const auto &c : cases) {
        controller.setJoystickMode(c.mode);
        FlightJoystick::ControlMode mode{};
        controller.getJoystickMode(mode);
        EXPECT_EQ(FlightJoystick::modeByte(mode), c.byte);
    }
    FlightController::JoystickCommand cmd{1.0f, 2.0f, -1.5f, 0.5f};
    controller.setJoystickCommand(cmd);
    FlightController::JoystickCommand back{};
    controller.getJoystickCommand(back);
    // Comparing bytes checks that the floats pass through unchanged, without rounding or
    // reordering.
    EXPECT_EQ(std::memcmp(&cmd, &back, sizeof cmd), 0);
}

TEST(FlightCallbackSlots, HandedOutInAFixedCycleFromSlotOne) {
    FlightActions actions(nullptr);
    FlightAssistant assistant(nullptr);
    std::vector<int> seen;
    // Hand-out i, counted from 0, gets slot (i + 1) mod 32: i = 30 gives 31, i = 31 wraps to 0 and
    // i = 32 is back at 1. Going one past a full cycle shows the wrap and the restart.
    for (int i = 0; i < 33; ++i) {
        seen.push_back(FlightActions::slotTable().indexOf(actions.allocUCBHandler(nullptr, nullptr)));
    }
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[30], 31);
    EXPECT_EQ(seen[31], 0);
    EXPECT_EQ(seen[32], 1);
    // The assistant's cycle is its own.
    EXPECT_EQ(FlightAssistant::slotTable().indexOf(assistant.allocUCBHandler(nullptr, nullptr)), 1);
}

TEST(FlightCallbackSlots, CountersAreSharedAcrossThreadsWithoutLoss) {
    FlightActions actions(nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // If two threads could read the same counter value, an increment would be lost and the
            // next slot would fall short of 1. A loss of exactly 32, or a multiple of it, would
            // not show here.
            for (int i = 0; i < 320; ++i) actions.allocUCBHandler(nullptr, nullptr);
        });
    }
    // All threads must be finished before the next slot is taken, or their remaining hand-outs
    // would shift it.
    for (auto &t : threads) t.join();
    // 1280 hand-outs are 40 whole cycles: the next one is slot 1 again.
    EXPECT_EQ(FlightActions::slotTable().indexOf(actions.allocUCBHandler(nullptr, nullptr)), 1);
}

namespace {
// Plain ints suffice, because the test calls the decoders itself and the callbacks run on its own
// thread.
struct KindCalls {
    int reads = 0;
    int writes = 0;
};
void readCallback(ErrorCode::ErrorCodeType, FlightAssistant::RtkEnableData, UserData ud) {
    ++static_cast<KindCalls *>(ud)->reads;
}
void writeCallback(ErrorCode::ErrorCodeType, UserData ud) { ++static_cast<KindCalls *>(ud)->writes; }
}  // namespace

// More than 32 requests outstanding: a read's slot is taken again by a write, and the read's late
// reply finds a slot of the other kind. It calls nothing instead of calling the write's
// two-argument callback through the read's three-argument type.
TEST(FlightCallbackSlots, ALateReadReplyInASlotRetakenByAWriteCallsNothing) {
    FlightAssistant assistant(nullptr);
    KindCalls calls;
    UCBRetCodeHandler *readSlot = assistant.allocUCBHandler(readCallback, &calls);
    UCBRetCodeHandler *last = nullptr;
    // After the read took its slot, maxSize further hand-outs go once round the table, so the last
    // write lands in the read's slot and replaces its callback.
    for (int i = 0; i < FlightAssistant::maxSize; ++i) last = assistant.allocUCBHandler(writeCallback, &calls);
    // The rest of the test depends on both pointers naming the same slot, so it stops here if the
    // cycle length and maxSize disagree.
    ASSERT_EQ(last, readSlot);
    RecvContainer frame;
    std::memset(&frame, 0, sizeof frame);
    // No link fills in the frame, so its length is set by hand; everything else stays zero.
    frame.recvInfo.len = ACK::ENTRY_LENGTH_BASE + 2;
    // Both decoders are of the read kind and must refuse the write now in the slot: the one that
    // matches the original read, and one for another value type.
    FlightAssistant::getRtkEnableDecoder(nullptr, frame, readSlot);
    FlightAssistant::getGoHomeAltitudeDecoder(nullptr, frame, readSlot);
    EXPECT_EQ(calls.reads, 0);
    EXPECT_EQ(calls.writes, 0);
    // The write's own reply reaches the write's callback.
    FlightAssistant::setParameterDecoder(nullptr, frame, readSlot);
    // This also shows that the two refused decodes left the slot intact, since the write callback
    // can still be reached through it.
    EXPECT_EQ(calls.writes, 1);
    // And a read slot is read back by a read decoder of its own value type only.
    UCBRetCodeHandler *again = assistant.allocUCBHandler(readCallback, &calls);
    // The value type is checked as well as the kind: a read registered for the RTK value is not
    // called by the altitude decoder, and the refusal again leaves it usable for the right one.
    FlightAssistant::getGoHomeAltitudeDecoder(nullptr, frame, again);
    EXPECT_EQ(calls.reads, 0);
    FlightAssistant::getRtkEnableDecoder(nullptr, frame, again);
    EXPECT_EQ(calls.reads, 1);
}

TEST(FlightControllerMissing, MissingModulesAnswerAtOnceOnTheCallersThread) {
    LiveStdout out;
    FlightController controller(nullptr);
    delete controller.flightActions;
    // Each pointer is set to null after its delete, so the controller sees a missing module and
    // not a dangling address.
    controller.flightActions = nullptr;
    delete controller.flightAssistant;
    controller.flightAssistant = nullptr;
    delete controller.flightJoystick;
    controller.flightJoystick = nullptr;
    Result r;
    controller.startTakeoffAsync(onResult, &r);
    // The count is checked without waiting, which shows that the callback ran before the
    // asynchronous call returned.
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.code, ErrorCode::SysCommonErr::AllocMemoryFailed);
    // With neither module nor callback there is nobody to tell; the call just has to return.
    controller.startTakeoffAsync(nullptr, nullptr);
    EXPECT_EQ(controller.startTakeoffSync(1), ErrorCode::SysCommonErr::AllocMemoryFailed);
    Result g;
    controller.getGoHomeAltitudeAsync(onValue<uint16_t>, &g);
    EXPECT_EQ(g.calls, 1);
    // The value started at -1, so 0 proves that the callback was handed a value along with the
    // error code.
    EXPECT_EQ(g.value, 0);
    EXPECT_EQ(controller.killSwitch(FlightActions::ENABLE, 1, nullptr), ErrorCode::SysCommonErr::AllocMemoryFailed);
    // This call yields no code to compare, so its failure is checked through the log text.
    controller.joystickAction();
    const std::string text = out.text();
    EXPECT_NE(text.find("Kill switch fail, Alloc memory failed"), std::string::npos);
    EXPECT_NE(text.find("Joystick action fail, Alloc memory failed"), std::string::npos);
}

TEST(FlightAssistantChecks, GoHomeAltitudeFrom20To500) {
    LiveStdout out;
    struct Case {
        uint16_t altitude;
        bool valid;
    } cases[] = {{19, false}, {20, true}, {100, true}, {500, true}, {501, false}, {0, false}};
    for (const auto &c : cases) EXPECT_EQ(FlightAssistant::goHomeAltitudeValidCheck(c.altitude), c.valid) << c.altitude;
    EXPECT_NE(out.text().find("Go home altitude is not in between MIN_GO_HOME_HEIGHT and  MAX_FLIGHT_HEIGHT:501"),
              std::string::npos);
}

// ---- against the simulated aircraft ----

TEST_F(FlightSim, ModulesStartInTheirRows) {
    EXPECT_NE(fc->flightActions, nullptr);
    EXPECT_NE(fc->flightAssistant, nullptr);
    EXPECT_NE(fc->flightJoystick, nullptr);
    EXPECT_NE(bench->vehicle->waypointV2Mission, nullptr);
    EXPECT_NE(bench->vehicle->missionManager, nullptr);
}

TEST(FlightSimKX09, ModulesStartInTheirRowsOnAKX09) {
    // Builds its own bench because the shared fixture is fixed to the other aircraft model.
    ControlBench bench(sim::Model::kx09());
    ASSERT_TRUE(bench.ready()) << bench.error;
    EXPECT_NE(bench.vehicle->flightController, nullptr);
    EXPECT_NE(bench.vehicle->waypointV2Mission, nullptr);
    EXPECT_NE(bench.vehicle->missionManager, nullptr);
    EXPECT_NE(bench.vehicle->flightController->flightAssistant, nullptr);
}

TEST_F(FlightSim, TakeOffAndLandingMoveTheAircraft) {
    ASSERT_EQ(fc->turnOnMotorsSync(1), kOk);
    ASSERT_EQ(fc->startTakeoffSync(1), kOk);
    // With the default service options the simulated state has already changed when the blocking
    // call returns, so no wait is needed here. The telemetry test sets a transition time to change
    // that.
    EXPECT_EQ(services->flight(), sim::FlightServices::Flight::InAir);
    EXPECT_EQ(fc->turnOffMotorsSync(1), ErrorCode::getErrorCode(11, 0, 2));  // not while flying
    ASSERT_EQ(fc->startLandingSync(1), kOk);
    ASSERT_EQ(fc->startConfirmLandingSync(1), kOk);
    EXPECT_EQ(services->flight(), sim::FlightServices::Flight::OnGround);
    ASSERT_EQ(fc->startGoHomeSync(1), kOk);
    ASSERT_EQ(fc->cancelGoHomeSync(1), kOk);
    ASSERT_EQ(fc->cancelLandingSync(1), kOk);
    ASSERT_EQ(fc->startForceLandingSync(1), kOk);
    // One number per call, in call order. The refused motor stop is in the list too, as 8, because
    // the aircraft records a task before the outcome matters to the caller.
    EXPECT_EQ(services->tasks(), (std::vector<uint8_t>{7, 1, 8, 2, 30, 6, 12, 14, 31}));
}

TEST_F(FlightSim, TaskCallbacksFireOnceWithTheDecodedCode) {
    struct Case {
        // The one reply byte is the raw code. It is combined with module 11 and function 0, so
        // 0x05 becomes getErrorCode(11, 0, 5), while 0 stays plain success and an empty reply has
        // no code to decode.
        Bytes reply;
        ErrorCode::ErrorCodeType expected;
    } cases[] = {{{0x00}, kOk}, {{0x05}, ErrorCode::getErrorCode(11, 0, 5)}, {{}, kMismatch}};
    for (const auto &c : cases) {
        LiveStdout out;
        bench->aircraft.setAnswerData(sim::fc::kTask, c.reply);
        Result r;
        fc->startTakeoffAsync(onResult, &r);
        ASSERT_TRUE(waitUntil([&] { return r.calls > 0; }, milliseconds(3000)));
        // The blocking form must decode the same scripted reply to the same code as the callback
        // form.
        EXPECT_EQ(fc->startTakeoffSync(1), c.expected);
        // Leaves time for a second callback to show up before the count is checked.
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.code, c.expected);
        const bool logged = out.text().find("ACK is exception, data len 0 (expect >= 1)") != std::string::npos;
        EXPECT_EQ(logged, c.reply.empty());
    }
    // A null callback: the task goes out, the reply is dropped.
    bench->clearLog();
    // The empty answer of the last case is still set, so this also covers a malformed reply
    // without a callback.
    fc->startTakeoffAsync(nullptr, nullptr);
    EXPECT_EQ(bench->waitRequests(sim::fc::kTask, 1, milliseconds(2000)).size(), 1u);
}

TEST_F(FlightSim, AsynchronousTasksWait2000MsOnceAndBlockingOnes500MsTwice) {
    silence(sim::fc::kTask);
    Result r;
    const auto asyncStart = sim::Clock::now();
    fc->startConfirmLandingAsync(onResult, &r);
    const auto syncStart = sim::Clock::now();
    // Issued while the callback request is still waiting for its answer, so the two resend
    // schedules overlap and have to be separated afterwards.
    EXPECT_EQ(fc->startConfirmLandingSync(1), kMismatch);
    const auto syncEnd = sim::Clock::now();
    EXPECT_TRUE(waitUntil([&] { return bench->copies(sim::fc::kTask).size() >= 5; }, milliseconds(20000)));
    // No further copy within the 3 s after the blocking call that the count has always allowed.
    std::this_thread::sleep_until(syncEnd + milliseconds(3000));
    auto copies = bench->copies(sim::fc::kTask);
    ASSERT_EQ(copies.size(), 5u);  // async: 2 copies; blocking: 3 copies
    std::vector<sim::Frame> async, sync;
    // A resend keeps its sequence number. The callback request went out first, so the first copy's
    // number marks its group and all other copies belong to the blocking call.
    for (const auto &f : copies) (f.seq == copies[0].seq ? async : sync).push_back(f);
    ASSERT_EQ(async.size(), 2u);
    ASSERT_EQ(sync.size(), 3u);
    EXPECT_EQ(sim::hex(async[0].data), "1e");
    // Arrival stamps of a late reader bunch up, but no copy arrives before it was due: copy n of a
    // call no sooner than n waits after the call. Gaps get room for a busy machine (2x + 1 s).
    auto since = [](sim::Clock::time_point from, const sim::Frame &f) {
        return static_cast<long>(std::chrono::duration_cast<milliseconds>(f.at - from).count());
    };
    // The lower bounds are measured from the start of the call: 2000 ms for the one callback
    // resend, 500 and 1000 ms for the two blocking ones, each with 20 ms of tolerance.
    EXPECT_GE(since(asyncStart, async[1]), 2000 - 20);
    EXPECT_GE(since(syncStart, sync[1]), 500 - 20);
    EXPECT_GE(since(syncStart, sync[2]), 2 * 500 - 20);
    // The upper bounds come to 2 * 2150 + 1000 = 5300 ms here and 2 * 650 + 1000 = 2300 ms for
    // each blocking gap.
    EXPECT_LE(gapMs(async[0], async[1]), 2 * (2000 + 150) + 1000);
    EXPECT_LE(gapMs(sync[0], sync[1]), 2 * (500 + 150) + 1000);
    EXPECT_LE(gapMs(sync[1], sync[2]), 2 * (500 + 150) + 1000);
    EXPECT_EQ(r.calls, 0);  // a time-out never reaches the callback
}

TEST_F(FlightSim, KillSwitchSendsOnAnyFirmware) {
    bench->pretend("RQ252", 3, 1, 0, 0);
    // Thirteen characters, longer than the ten the record has room for, so the text must be cut
    // after '9'.
    char text[] = "0123456789ABC";
    EXPECT_EQ(fc->killSwitch(FlightActions::ENABLE, 1, text), kOk);
    auto f = onlyRequest(sim::fc::kKillSwitch);
    // Two leading bytes, ten text bytes and the switch value make 13 bytes. ENABLE ends the record
    // with 01, DISABLE with 02.
    EXPECT_EQ(sim::hex(f.data), "01 01 30 31 32 33 34 35 36 37 38 39 01");
    EXPECT_EQ(services->killSwitch(), (std::vector<uint8_t>{1}));
    // A short or missing text never reads beyond itself; the switch still goes out.
    bench->clearLog();
    char shortText[] = "ab";
    EXPECT_EQ(fc->killSwitch(FlightActions::DISABLE, 1, shortText), kOk);
    EXPECT_EQ(fc->killSwitch(FlightActions::DISABLE, 1, nullptr), kOk);
    // Two separate calls are expected in the log, so it is read directly; onlyRequest would report
    // the second as a failure. Unused text bytes are sent as zeros.
    auto r = bench->requests(sim::fc::kKillSwitch);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(sim::hex(r[0].data), "01 01 61 62 00 00 00 00 00 00 00 00 02");
    EXPECT_EQ(sim::hex(r[1].data), "01 01 00 00 00 00 00 00 00 00 00 00 02");
    bench->aircraft.setAnswerData(sim::fc::kKillSwitch, {0x03});
    EXPECT_EQ(fc->killSwitch(FlightActions::ENABLE, 1, text), ErrorCode::getErrorCode(11, 7, 3));
}

TEST_F(FlightSim, EmergencyBrakeDecodesWithFunctionSeven) {
    EXPECT_EQ(fc->flightActions->EmergencyBrakeActionSync(1, 1), kOk);
    EXPECT_EQ(services->brakes(), 1u);
    bench->aircraft.setAnswerData(sim::fc::kEmergencyBrake, {0x09});
    // The raw code 9 is combined with function 7, as for the kill switch, and not with the
    // function 0 of the ordinary tasks.
    EXPECT_EQ(fc->flightActions->EmergencyBrakeActionSync(1, 1), ErrorCode::getErrorCode(11, 7, 9));
}

TEST_F(FlightSim, JoystickSendsItsRecordWithoutAskingForAReply) {
    // The first action sends the untouched default record, which gives the second one something to
    // differ from.
    fc->joystickAction();
    FlightController::JoystickMode mode{FlightJoystick::HORIZONTAL_VELOCITY, FlightJoystick::VERTICAL_VELOCITY,
                                        FlightJoystick::YAW_RATE, FlightJoystick::HORIZONTAL_BODY,
                                        FlightJoystick::STABLE_DISABLE};
    fc->setJoystickMode(mode);
    fc->setJoystickCommand({1.0f, 2.0f, -1.5f, 0.5f});
    fc->joystickAction();
    // There is no reply to block on, so the test has to wait for the frames to arrive. Exactly two
    // also shows that the setters change local state without sending.
    auto r = bench->waitRequests(sim::fc::kControl, 2, milliseconds(2000));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(sim::hex(r[0].data), "91 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // The floats follow the mode byte in little-endian order: 1.0 is 0x3f800000 and appears as 00
    // 00 80 3f, -1.5 is 0xbfc00000 and appears as 00 00 c0 bf.
    EXPECT_EQ(sim::hex(r[1].data), "4a 00 00 80 3f 00 00 00 40 00 00 c0 bf 00 00 00 3f");
    EXPECT_FALSE(r[0].wantsAck());
}

TEST_F(FlightSim, ParameterWriteInBlockingAndCallbackForm) {
    EXPECT_EQ(fc->setRtkEnableSync(FlightAssistant::RTK_ENABLE, 1), kOk);
    auto f = onlyRequest(sim::fc::kParamWrite);
    // A write carries the four-byte parameter hash, low byte first, and then the value in its own
    // width: one byte here, two for the altitude below, where 100 is sent as 64 00.
    EXPECT_EQ(sim::hex(f.data), "4b 78 d4 4c 01");
    EXPECT_EQ(services->param(sim::fc::kHashRtk)[0], 1);

    bench->clearLog();
    EXPECT_EQ(fc->setGoHomeAltitudeSync(100, 1), kOk);
    EXPECT_EQ(sim::hex(onlyRequest(sim::fc::kParamWrite).data), "dc 63 cc 38 64 00");
    FlightController::GoHomeHeight height = 0;
    EXPECT_EQ(fc->getGoHomeAltitudeSync(height, 1), kOk);
    EXPECT_EQ(height, 100);
    // A read request carries the hash alone; the value comes back in the reply.
    EXPECT_EQ(sim::hex(onlyRequest(sim::fc::kParamRead).data), "dc 63 cc 38");

    Result r;
    fc->setCollisionAvoidanceEnabledAsync(FlightAssistant::AVOID_DISABLE, onResult, &r);
    ASSERT_TRUE(waitUntil([&] { return r.calls > 0; }, milliseconds(2000)));
    EXPECT_EQ(r.code, kOk);
    // Each asynchronous call gets its own Result, so a repeated or misdirected callback shows in
    // the counts at the end.
    Result g;
    fc->getCollisionAvoidanceEnabledAsync(onValue<FlightAssistant::AvoidEnable>, &g);
    ASSERT_TRUE(waitUntil([&] { return g.calls > 0; }, milliseconds(2000)));
    EXPECT_EQ(g.code, kOk);
    EXPECT_EQ(g.value, 0);
    Result u;
    fc->setUpwardsAvoidanceEnabledAsync(FlightAssistant::UPWARDS_AVOID_ENABLE, onResult, &u);
    ASSERT_TRUE(waitUntil([&] { return u.calls > 0; }, milliseconds(2000)));
    // Starts as the opposite of the value just written, so the later check passes only if the read
    // really stored something.
    FlightAssistant::UpwardsAvoidEnable up = FlightAssistant::UPWARDS_AVOID_DISABLE;
    EXPECT_EQ(fc->getUpwardsAvoidanceEnabledSync(up, 1), kOk);
    EXPECT_EQ(up, FlightAssistant::UPWARDS_AVOID_ENABLE);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(g.calls, 1);
    EXPECT_EQ(u.calls, 1);
}

TEST_F(FlightSim, GoHomeAltitudeOutsideItsRangeIsNeverSent) {
    struct Case {
        uint16_t altitude;
        bool sent;
    } cases[] = {{19, false}, {20, true}, {500, true}, {501, false}};
    for (const auto &c : cases) {
        bench->clearLog();
        EXPECT_EQ(fc->setGoHomeAltitudeSync(c.altitude, 1), c.sent ? kOk : kInvalid) << c.altitude;
        EXPECT_EQ(bench->requests(sim::fc::kParamWrite).size(), c.sent ? 1u : 0u) << c.altitude;
    }
    bench->clearLog();
    Result r;
    fc->setGoHomeAltitudeAsync(10, onResult, &r);
    // The range check answers before anything is sent, so the callback has already run when the
    // call returns and no wait is needed.
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.code, kInvalid);
    fc->setGoHomeAltitudeAsync(10, nullptr, nullptr);
    // Gives a wrongly sent request time to reach the log before it is checked to be empty. The
    // refusal with a null callback must also pass quietly.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(bench->requests(sim::fc::kParamWrite).empty());
}

TEST_F(FlightSim, ParameterWriteRepliesAreJudgedByTheirEcho) {
    // Builds a write reply: code in byte 0, hash in bytes 1 to 4 with the low byte first, value
    // from byte 5, zeros after that. The value is cut at the given size, which must be at least 5
    // for the hash to fit.
    auto reply = [](uint8_t code, uint32_t hash, Bytes value, size_t size = 13) {
        Bytes b(size, 0);
        b[0] = code;
        sim::putLe32(&b[1], hash);
        for (size_t i = 0; i < value.size() && 5 + i < size; ++i) b[5 + i] = value[i];
        return b;
    };
    const uint32_t h = sim::fc::kHashGoHomeAltitude;
    // The sent value is 100, so 64 00 is the right echo and 65 00 is 101. The blocking write
    // succeeds with code 1 when hash and value match, so the echo decides and not the code byte. A
    // wrong hash and a wrong value lead to different errors.
    struct Case {
        const char *name;
        std::optional<Bytes> reply;
        ErrorCode::ErrorCodeType expected;
    } cases[] = {
        {"echo", reply(0, h, {0x64, 0}), kOk},
        {"code 1, right echo", reply(1, h, {0x64, 0}), kOk},
        {"another value", reply(0, h, {0x65, 0}), kMismatch},
        {"another hash", reply(0, 0x12345678, {0x64, 0}), kInvalid},
        {"longer than 13", reply(0, h, {0x64, 0}, 14), kInvalid},
        {"hash only", reply(0, h, {}, 5), kMismatch},
        {"empty", Bytes{}, kMismatch},
        {"none", std::nullopt, ErrorCode::SysCommonErr::ReqTimeout},
    };
    for (const auto &c : cases) {
        if (c.reply) {
            // Lifts a silence left by an earlier case, so a case with a reply can stand after one
            // without.
            bench->aircraft.clearFaults();
            bench->aircraft.setAnswerData(sim::fc::kParamWrite, *c.reply);
        } else {
            silence(sim::fc::kParamWrite);
        }
        EXPECT_EQ(fc->setGoHomeAltitudeSync(100, 1), c.expected) << c.name;
    }
}

TEST_F(FlightSim, ParameterReadRepliesAreJudgedByTheirLength) {
    // A two-byte value needs 1 + 4 + 2 = 7 bytes, and up to 13 are accepted. In the second case 2c
    // 01 reads as 0x012c, which is 300. Lengths 6 and 14 lie just outside.
    struct Case {
        const char *name;
        Bytes reply;
        ErrorCode::ErrorCodeType expected;
        uint16_t altitude;
    } cases[] = {
        {"seven bytes", sim::fromHex("00 dc 63 cc 38 64 00"), kOk, 100},
        {"thirteen bytes", sim::fromHex("00 dc 63 cc 38 2c 01 00 00 00 00 00 00"), kOk, 300},
        {"six bytes", sim::fromHex("00 dc 63 cc 38 64"), kMismatch, 7},
        {"fourteen bytes", sim::fromHex("00 dc 63 cc 38 64 00 00 00 00 00 00 00 00"), kMismatch, 7},
        {"another hash", sim::fromHex("00 4b 78 d4 4c 64 00"), kInvalid, 7},
        {"empty", {}, kMismatch, 7},
    };
    for (const auto &c : cases) {
        bench->aircraft.setAnswerData(sim::fc::kParamRead, c.reply);
        // The start value 7 matches no reply, so finding it again after an error shows that a
        // failed read leaves the caller's variable alone.
        uint16_t altitude = 7;
        EXPECT_EQ(fc->getGoHomeAltitudeSync(altitude, 1), c.expected) << c.name;
        EXPECT_EQ(altitude, c.altitude) << c.name;
    }
}

TEST_F(FlightSim, ParameterReadCallbacksCheckTheViewLength) {
    // The callback form passes the reply's code on as it is: code 2 arrives as 2, together with
    // the value 100. A reply too short to hold the value gives a mismatch and the value 0.
    struct Case {
        const char *name;
        Bytes reply;
        ErrorCode::ErrorCodeType expected;
        int value;
        const char *log;
    } cases[] = {
        {"whole", sim::fromHex("00 dc 63 cc 38 64 00"), kOk, 100, nullptr},
        {"six bytes", sim::fromHex("00 dc 63 cc 38 64"), kMismatch, 0, "ACK is exception, data len 6 (expect >= 7)"},
        {"code 2", sim::fromHex("02 dc 63 cc 38 64 00"), 2, 100, nullptr},
        {"empty", {}, kMismatch, 0, "ACK is exception, data len 0 (expect >= 7)"},
    };
    for (const auto &c : cases) {
        LiveStdout out;
        bench->aircraft.setAnswerData(sim::fc::kParamRead, c.reply);
        Result r;
        fc->getGoHomeAltitudeAsync(onValue<uint16_t>, &r);
        ASSERT_TRUE(waitUntil([&] { return r.calls > 0; }, milliseconds(2000))) << c.name;
        EXPECT_EQ(r.code, c.expected) << c.name;
        EXPECT_EQ(r.value, c.value) << c.name;
        // A null log means that the case makes no demand on the output; it does not check that
        // nothing was printed.
        if (c.log != nullptr) {
            EXPECT_NE(out.text().find(c.log), std::string::npos) << c.name;
        }
    }
    // A write callback with an empty or an overlong reply.
    for (const Bytes &b : {Bytes{}, Bytes(14, 0)}) {
        bench->aircraft.setAnswerData(sim::fc::kParamWrite, b);
        Result w;
        fc->setRtkEnableAsync(FlightAssistant::RTK_ENABLE, onResult, &w);
        ASSERT_TRUE(waitUntil([&] { return w.calls > 0; }, milliseconds(2000)));
        EXPECT_EQ(w.code, kMismatch);
    }
}

TEST_F(FlightSim, HomeLocationRecords) {
    EXPECT_EQ(fc->setHomeLocationUsingCurrentAircraftLocationSync(1), kOk);
    // Using the aircraft's own position needs no coordinates, so the whole 18-byte record is zero.
    EXPECT_EQ(sim::hex(onlyRequest(sim::fc::kSetHome).data), sim::hex(Bytes(18, 0)));
    bench->clearLog();
    FlightController::HomeLocation home{0.39, 1.98};
    EXPECT_EQ(fc->setHomeLocationSync(home, 1), kOk);
    Bytes expected(18, 0);
    // Byte 0 is 3 for a given location, latitude fills bytes 1 to 8, longitude bytes 9 to 16, and
    // byte 17 stays zero.
    expected[0] = 3;
    uint64_t bits;
    // Copying the bytes gets the bit pattern of the double without converting its value, so it can
    // be written low byte first.
    std::memcpy(&bits, &home.latitude, 8);
    sim::putLe64(&expected[1], bits);
    std::memcpy(&bits, &home.longitude, 8);
    sim::putLe64(&expected[9], bits);
    EXPECT_EQ(sim::hex(onlyRequest(sim::fc::kSetHome).data), sim::hex(expected));
    ASSERT_TRUE(services->home().has_value());
    EXPECT_EQ(services->home()->latitude, 0.39);

    LiveStdout out;
    Result r;
    fc->setHomeLocationAsync(home, onResult, &r);
    ASSERT_TRUE(waitUntil([&] { return r.calls > 0; }, milliseconds(2000)));
    EXPECT_EQ(r.code, kOk);
    EXPECT_NE(out.text().find("Set home location async ret code0\n"), std::string::npos);

    // Replies of one or two bytes are accepted and the first byte is the code; empty and
    // three-byte replies are a mismatch. Silence is reported as raw code 0xFF under function 5.
    struct Case {
        const char *name;
        std::optional<Bytes> reply;
        ErrorCode::ErrorCodeType expected;
    } cases[] = {
        {"code 4", Bytes{4}, ErrorCode::getErrorCode(11, 5, 4)},
        {"two bytes", Bytes{0, 9}, kOk},
        {"three bytes", Bytes{0, 0, 0}, kMismatch},
        {"empty", Bytes{}, kMismatch},
        {"none", std::nullopt, ErrorCode::getErrorCode(11, 5, 0xFF)},
    };
    for (const auto &c : cases) {
        if (c.reply) {
            bench->aircraft.setAnswerData(sim::fc::kSetHome, *c.reply);
        } else {
            // Nothing in this loop clears the faults, so the case without a reply has to remain
            // the last one.
            silence(sim::fc::kSetHome);
        }
        EXPECT_EQ(fc->setHomeLocationSync(home, 1), c.expected) << c.name;
    }
}

TEST_F(FlightSim, RepliesAfterTheModuleIsGoneReachNoCallback) {
    sim::Faults slow;
    // Long enough that both modules are destroyed before their replies come back.
    slow.delay = milliseconds(400);
    bench->aircraft.setFaults(sim::fc::kTask, slow);
    bench->aircraft.setFaults(sim::fc::kParamRead, slow);
    // Declared outside the block, so the results outlive the modules and a late callback would be
    // counted instead of writing to dead storage.
    Result task, param;
    {
        FlightActions actions(bench->vehicle);
        FlightAssistant assistant(bench->vehicle);
        actions.actionAsync(FlightActions::TAKE_OFF, FlightActions::commonAckDecoder, onResult, &task, 2000, 1);
        assistant.getGoHomeAltitudeAsync(onValue<uint16_t>, &param);
        // The task request must have reached the aircraft before the modules go, or there would be
        // no late reply to test.
        ASSERT_EQ(bench->waitRequests(sim::fc::kTask, 1, milliseconds(1000)).size(), 1u);
    }
    // Both replies arrive after the modules are gone.
    ASSERT_TRUE(bench->aircraft.waitFor([](const sim::Frame &) { return false; }, milliseconds(800)) == std::nullopt);
    bench->vehicle->getDroneVersion(1000);
    EXPECT_EQ(task.calls, 0);
    EXPECT_EQ(param.calls, 0);
}

// The flight sample follows a take-off and a landing through the flight status and display
// mode topics.
TEST(FlightSimTelemetry, TakeOffAndLandingCanBeFollowedThroughTelemetry) {
    ControlBench bench(sim::Model::kx07v2());
    ASSERT_TRUE(bench.ready()) << bench.error;
    sim::FlightServices::Options o;
    // Slows each change of flight state to 600 ms, so the states in between last long enough to be
    // seen by polling telemetry.
    o.transition = milliseconds(600);
    sim::FlightServices services(bench.aircraft, o);
    // The telemetry service reads the flight services through these lambdas. It is declared after
    // them and so destroyed first, which keeps the captured references valid.
    sim::TelemetryService telemetry(bench.aircraft, [&] { return static_cast<uint8_t>(services.flight()); },
                                    [&] { return services.displayMode(); });
    DataSubscription *sub = bench.vehicle->subscribe;
    ASSERT_NE(sub, nullptr);
    Telemetry::TopicName topics[] = {Telemetry::TOPIC_STATUS_FLIGHT, Telemetry::TOPIC_STATUS_DISPLAYMODE};
    ASSERT_TRUE(sub->initPackageFromTopicList(0, 2, topics, false, 50));
    ASSERT_EQ(v(sub->startPackage(0, 1).data), 0u);
    auto status = [&] { return static_cast<int>(sub->getValue<Telemetry::TOPIC_STATUS_FLIGHT>()); };
    auto mode = [&] { return static_cast<int>(sub->getValue<Telemetry::TOPIC_STATUS_DISPLAYMODE>()); };
    // The starting state has to be visible before any command is sent, or later checks could be
    // reading values from before the stream ran.
    ASSERT_TRUE(waitUntil([&] { return status() == VehicleStatus::STOPED; }, milliseconds(2000)));

    FlightController *fc = bench.vehicle->flightController;
    ASSERT_EQ(fc->turnOnMotorsSync(1), kOk);
    ASSERT_EQ(fc->startTakeoffSync(1), kOk);
    EXPECT_TRUE(waitUntil([&] { return mode() == VehicleStatus::MODE_AUTO_TAKEOFF; }, milliseconds(2000)));
    // Read once, right after the take-off mode appeared: during the transition the mode has
    // already changed while the status still says on the ground.
    EXPECT_EQ(status(), VehicleStatus::ON_GROUND);
    // Status and mode must hold in the same poll, since either could change before the other.
    EXPECT_TRUE(waitUntil([&] { return status() == VehicleStatus::IN_AIR && mode() == VehicleStatus::MODE_P_GPS; },
                          milliseconds(3000)));
    ASSERT_EQ(fc->startLandingSync(1), kOk);
    EXPECT_TRUE(waitUntil([&] { return mode() == VehicleStatus::MODE_AUTO_LANDING; }, milliseconds(2000)));
    EXPECT_TRUE(waitUntil([&] { return status() == VehicleStatus::ON_GROUND; }, milliseconds(3000)));
    EXPECT_GT(telemetry.pushes(0), 10u);
    // Ends the subscription while the bench and telemetry service it uses are still alive.
    sub->removePackage(0, 1);
}

TEST(FlightInterfaceNames, SlotTypesAreNamedThroughTheirClasses) {
    // These checks happen at compile time: a changed decoder signature or two differing slot types
    // stop the build and not just this test.
    static_assert(std::is_same<decltype(&FlightActions::commonAckDecoder),
                               void (*)(Vehicle *, RecvContainer, FlightActions::UCBRetCodeHandler *)>::value,
                  "the decoder takes the slot");
    static_assert(std::is_same<FlightActions::UCBRetCodeHandler, FlightAssistant::UCBRetCodeHandler>::value,
                  "one slot shape");
    FlightActions actions(nullptr);
    FlightActions::UCBRetCodeHandler *slot = actions.allocUCBHandler(nullptr, nullptr);
    EXPECT_NE(slot, nullptr);
    FlightAssistant assistant(nullptr);
    FlightAssistant::UCBRetCodeHandler *other = assistant.allocUCBHandler(nullptr, nullptr);
    EXPECT_NE(other, nullptr);
    // An empty slot is dropped, whatever the reply.
    RecvContainer reply{};
    // Neither a callback nor a vehicle is present, so the decoder must return before using either;
    // the test passes by getting through this call.
    FlightActions::commonAckDecoder(nullptr, reply, slot);
}
