/*
 * Checks the bytes Control puts on the line and how its calls react to what comes back. The first
 * tests encode records into plain buffers; the others start a ControlBench, set or remove the
 * simulated aircraft's answer for a command where needed, call Control and compare what the
 * aircraft received. Replies to non-blocking calls are handled on the link's receive task, so
 * those tests wait for a logged line or a short pause before they count. Timing checks rest on
 * copies, which hold the repeated tries of one exchange as well.
 */
#include "flight/control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "flight/control_fixture.h"
#include "flight/flight_controller.h"
#include "sim/flight_services.h"
#include "ulka/ulka.h"
#include "vehicle/vehicle_modules.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;
using namespace flight_test;
using sim::Bytes;
using std::chrono::milliseconds;

namespace {

// Little-endian images of a few floats.
const char *const k1 = "00 00 80 3f";
const char *const k2 = "00 00 00 40";
const char *const k3 = "00 00 40 40";
const char *const k4 = "00 00 80 40";
// -1.5 is 0xBFC00000 as an IEEE single; sent lowest byte first it reads 00 00 c0 bf.
const char *const kMinus1_5 = "00 00 c0 bf";
const char *const k0_5 = "00 00 00 3f";
const char *const k0 = "00 00 00 00";

std::string join(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto &p : parts) {
        s += (s.empty() ? "" : " ") + p;
    }
    return s;
}

// N is deduced from the array itself, so the dump covers the whole record buffer, and a wrong size
// constant shows up as missing or extra bytes.
template <size_t N>
std::string hexOf(const uint8_t (&bytes)[N]) {
    return sim::hex(Bytes(bytes, bytes + N));
}

// These lines are logged under the name of the default handler that reports the reply, so counting
// them tells how often that handler reported.
const std::string kAuthorityCallbackHead = "STATUS getErrorCodeMessage: controlAuthorityCallback";
const std::string kActionCallbackHead = "STATUS getErrorCodeMessage: actionCallback";

}  // namespace

// ---- records, without a link ----

TEST(ControlRecords, ControlRecordIsSeventeenLittleEndianBytes) {
    uint8_t out[Control::ctrlDataSize];
    // One flag byte and four floats: 1 + 4 x 4 = 17 bytes, with no padding between the flag and
    // the first float.
    Control::encode(Control::CtrlData(0x91, 1.0f, 2.0f, -1.5f, 0.5f), out);
    EXPECT_EQ(hexOf(out), join({"91", k1, k2, kMinus1_5, k0_5}));
}

TEST(ControlRecords, AdvancedRecordAlwaysCarriesTheAdvancedFlag) {
    uint8_t out[Control::advancedCtrlDataSize];
    // The constructor is given the flag and six floats but no advanced marker; it sets advFlag to
    // 1 itself. The record is 2 + 6 x 4 = 26 bytes.
    Control::AdvancedCtrlData data(0x48, 1.0f, 2.0f, 3.0f, 4.0f, -1.5f, 0.5f);
    EXPECT_EQ(data.advFlag, 1);
    Control::encode(data, out);
    EXPECT_EQ(hexOf(out), join({"48", "01", k1, k2, k3, k4, kMinus1_5, k0_5}));
}

TEST(ControlRecords, KillSwitchRecordPacksItsCommandIntoTwoBits) {
    Control::KillSwitchData data{};
    data.high_version = 1;
    data.low_version = 1;
    // Fills all ten bytes, so the field has no terminator and must be treated as a fixed-size
    // array, not as a string.
    std::memcpy(data.debug_description, "0123456789", 10);
    data.cmd = Control::DISABLE;
    uint8_t out[Control::killSwitchDataSize];
    Control::encode(data, out);
    EXPECT_EQ(hexOf(out), "01 01 30 31 32 33 34 35 36 37 38 39 02");
}

TEST(ControlRecords, FlagValuesSitInTheirBits) {
    // The values are combined with OR, so this pins the whole flag byte rather than each constant.
    // In 0xEA four flags set five bits (1110 1010), so at least one of them takes more than one
    // bit.
    EXPECT_EQ(Control::HORIZONTAL_POSITION | Control::VERTICAL_POSITION | Control::YAW_ANGLE |
                  Control::HORIZONTAL_GROUND | Control::STABLE_ENABLE,
              0x91u);
    EXPECT_EQ(Control::HORIZONTAL_ANGULAR_RATE | Control::VERTICAL_THRUST | Control::YAW_RATE |
                  Control::HORIZONTAL_BODY,
              0xEAu);
}

// ---- against the simulated aircraft ----

class ControlOnAircraft : public testing::Test {
protected:
    // Has to run before b() is used. Clearing the log drops the requests of the start-up, so the
    // counts in a test cover only its own calls.
    void start(const sim::Model &model) {
        bench_ = std::make_unique<ControlBench>(model);
        ASSERT_TRUE(bench_->ready()) << bench_->error;
        bench_->clearLog();
    }
    ControlBench &b() { return *bench_; }
    std::unique_ptr<ControlBench> bench_;
};

TEST_F(ControlOnAircraft, ObtainAnsweredInProgressThenSuccessAsksTwice) {
    start(sim::Model::kx09());
    sim::Faults f;
    // One in-progress answer, then the normal one. The blocking call must ask again by itself and
    // hand back only the final code.
    f.inProgress = 1;
    b().aircraft.setFaults(sim::cmd::kSetControl, f);
    ACK::ErrorCode ack = b().control->obtainCtrlAuthority(1);
    EXPECT_EQ(uint32_t(ack.data), ErrorCode::ControlACK::SetControl::OBTAIN_CONTROL_SUCCESS);
    EXPECT_EQ(ack.info.cmd_set, 0x01);
    EXPECT_EQ(ack.info.cmd_id, 0x00);
    auto r = b().requests(sim::cmd::kSetControl);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(sim::hex(r[0].data), "01");
    EXPECT_EQ(sim::hex(r[1].data), "01");
    EXPECT_TRUE(b().aircraft.controlAuthority());
}

// Code 3 is in-progress for obtain and code 4 for release. A loop that repeated on either code
// would ask again here; instead each call ends after one request and returns the code as it came.
TEST_F(ControlOnAircraft, EachAuthorityLoopReactsOnlyToItsOwnInProgressCode) {
    struct Case {
        const char *name;
        bool obtain;
        Bytes answer;
        uint32_t result;
    };
    const Case cases[] = {
        {"release answered obtain-in-progress", false, {0x03, 0x00}, 3},
        {"obtain answered release-in-progress", true, {0x04, 0x00}, 4},
        {"obtain answered RC mode error", true, {0x00, 0x00}, 0},
    };
    start(sim::Model::kx09());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        b().clearLog();
        b().aircraft.setAnswerData(sim::cmd::kSetControl, c.answer);
        ACK::ErrorCode ack = c.obtain ? b().control->obtainCtrlAuthority(1) : b().control->releaseCtrlAuthority(1);
        EXPECT_EQ(uint32_t(ack.data), c.result);
        auto r = b().requests(sim::cmd::kSetControl);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(sim::hex(r[0].data), c.obtain ? "01" : "00");
    }
}

TEST_F(ControlOnAircraft, ReleaseAnsweredInProgressThenSuccessAsksTwice) {
    start(sim::Model::kx07v2());
    sim::Faults f;
    f.inProgress = 1;
    b().aircraft.setFaults(sim::cmd::kSetControl, f);
    ACK::ErrorCode ack = b().control->releaseCtrlAuthority(1);
    EXPECT_EQ(uint32_t(ack.data), ErrorCode::ControlACK::SetControl::RELEASE_CONTROL_SUCCESS);
    EXPECT_EQ(b().requests(sim::cmd::kSetControl).size(), 2u);
}

TEST_F(ControlOnAircraft, BlockingObtainRepeatsOfInProgressAreBounded) {
    start(sim::Model::kx09());
    // A fixed answer never turns into success, so only the repeat limit ends the call. The total
    // is the first request plus maxInProgressRepeats, and the caller gets the in-progress code
    // back.
    b().aircraft.setAnswerData(sim::cmd::kSetControl, {0x03, 0x00});
    ACK::ErrorCode ack = b().control->obtainCtrlAuthority(1);
    EXPECT_EQ(uint32_t(ack.data), ErrorCode::ControlACK::SetControl::OBTAIN_CONTROL_IN_PROGRESS);
    EXPECT_EQ(b().requests(sim::cmd::kSetControl).size(), size_t(Control::maxInProgressRepeats + 1));
}

TEST_F(ControlOnAircraft, BlockingObtainWithoutAnswerTriesThreeTimesHalfASecondApart) {
    start(sim::Model::kx09());
    b().aircraft.removeAnswer(sim::cmd::kSetControl);
    const auto t0 = std::chrono::steady_clock::now();
    ACK::ErrorCode ack = b().control->obtainCtrlAuthority(1);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(uint32_t(ack.data), ErrorCode::CommonACK::NO_RESPONSE_ERROR);
    auto all = b().waitCopies(sim::cmd::kSetControl, 3, milliseconds(10000));
    ASSERT_EQ(all.size(), 3u);
    // Equal sequence numbers show three tries of one exchange, not three separate requests.
    EXPECT_EQ(all[0].seq, all[1].seq);
    EXPECT_EQ(all[1].seq, all[2].seq);
    // A late reader stamps tries close together, but none arrives before it was due.
    for (size_t i = 1; i < all.size(); ++i) {
        // Try i is due i x 500 ms after the call, less 20 ms of slack: the second not before 480
        // ms, the third not before 960 ms.
        EXPECT_GE(all[i].at - t0, milliseconds(480 * static_cast<int>(i)));
        EXPECT_LE(all[i].at - all[i - 1].at, 2 * milliseconds(700) + milliseconds(1000));  // room for a busy machine
    }
    // The call also waits out its last try: three waits of 500 ms make 1500 ms, less 50 ms of
    // slack.
    EXPECT_GE(took, milliseconds(1450));
}

TEST_F(ControlOnAircraft, NonBlockingReleaseWithoutCallbackReachesNoHandler) {
    start(sim::Model::kx09());
    LiveStdout out;
    // Called with no callback, release does not fall back on the default handler as obtain does.
    // The request is still sent, but its reply ends in the invalid-parameter line.
    b().control->releaseCtrlAuthority();
    EXPECT_TRUE(out.waitFor("ERRORLOG legacyAdaptingAsyncCB: Parameter invalid.", milliseconds(3000)))
        << out.text();
    auto r = b().requests(sim::cmd::kSetControl);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(sim::hex(r[0].data), "00");
    EXPECT_EQ(out.count(kAuthorityCallbackHead), 0u);
}

TEST_F(ControlOnAircraft, NonBlockingObtainWithoutCallbackAsksAgainWhileInProgress) {
    start(sim::Model::kx09());
    sim::Faults f;
    // Two in-progress answers and a success make three requests and three handler reports, two of
    // them in-progress.
    f.inProgress = 2;
    b().aircraft.setFaults(sim::cmd::kSetControl, f);
    LiveStdout out;
    b().control->obtainCtrlAuthority();
    ASSERT_TRUE(out.waitFor("STATUS getCMDIDSetControlMSG: OBTAIN_CONTROL_SUCCESS", milliseconds(5000)))
        << out.text();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(b().requests(sim::cmd::kSetControl).size(), 3u);
    EXPECT_EQ(out.count(kAuthorityCallbackHead), 3u);
    EXPECT_EQ(out.count("STATUS getCMDIDSetControlMSG: OBTAIN_CONTROL_IN_PROGRESS"), 2u);
}

TEST_F(ControlOnAircraft, NonBlockingObtainRepeatsOfInProgressAreBounded) {
    start(sim::Model::kx09());
    b().aircraft.setAnswerData(sim::cmd::kSetControl, {0x03, 0x00});
    LiveStdout out;
    b().control->obtainCtrlAuthority();
    const size_t all = size_t(Control::maxInProgressRepeats + 1);
    ASSERT_TRUE(out.waitFor(kAuthorityCallbackHead, milliseconds(10000), all)) << out.text();
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(b().requests(sim::cmd::kSetControl).size(), all);
    EXPECT_EQ(out.count(kAuthorityCallbackHead), all);

    // A new exchange starts a new count.
    b().clearLog();
    b().control->obtainCtrlAuthority();
    EXPECT_EQ(b().waitRequests(sim::cmd::kSetControl, all, milliseconds(10000)).size(), all);
}

TEST_F(ControlOnAircraft, NonBlockingReleaseWithDefaultHandlerAsksAgainWhileInProgress) {
    start(sim::Model::kx09());
    sim::Faults f;
    f.inProgress = 1;
    b().aircraft.setFaults(sim::cmd::kSetControl, f);
    LiveStdout out;
    // Here the handler is passed by name, which gives release the same asking again that obtain
    // has by default.
    b().control->releaseCtrlAuthority(Control::controlAuthorityCallback, nullptr);
    ASSERT_TRUE(out.waitFor("STATUS getCMDIDSetControlMSG: RELEASE_CONTROL_SUCCESS", milliseconds(5000)))
        << out.text();
    EXPECT_EQ(b().requests(sim::cmd::kSetControl).size(), 2u);
}

namespace {
// Filled on the thread that runs the callback and polled by the test, hence the atomics. It must
// outlive the exchange, since the callback gets only a pointer to it.
struct CallbackLog {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> code{0};
    std::atomic<Vehicle *> vehicle{nullptr};
};

void countingCallback(Vehicle *vehicle, RecvContainer frame, UserData userData) {
    auto *log = static_cast<CallbackLog *>(userData);
    // Joins two reply bytes with the low one first: 03 00 gives 0x03 | (0x00 << 8) = 3. The answer
    // set by the test must therefore hold both.
    log->code = static_cast<uint32_t>(frame.recvData.raw_ack_array[0] | (frame.recvData.raw_ack_array[1] << 8));
    log->vehicle = vehicle;
    // Raised last: once the test sees a call counted, the code and the vehicle are stored too.
    log->calls++;
}
}  // namespace

TEST_F(ControlOnAircraft, OwnCallbackGetsEveryReplyAndNoRepeat) {
    start(sim::Model::kx09());
    // In-progress is the answer that makes the default handler ask again. With the caller's own
    // callback the reply is only delivered, and any repeat is the caller's business.
    b().aircraft.setAnswerData(sim::cmd::kSetControl, {0x03, 0x00});
    CallbackLog log;
    b().control->obtainCtrlAuthority(countingCallback, &log);
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(3000);
    while (log.calls == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_EQ(log.calls.load(), 1);
    EXPECT_EQ(log.code.load(), 3u);
    EXPECT_EQ(log.vehicle.load(), b().vehicle);
    EXPECT_EQ(b().requests(sim::cmd::kSetControl).size(), 1u);
}

TEST_F(ControlOnAircraft, TakeoffOnKx09SendsOneTaskByte) {
    start(sim::Model::kx09());
    b().aircraft.removeAnswer(cmdkey::kTask);
    const auto t0 = std::chrono::steady_clock::now();
    b().control->takeoff(7);  // the timeout argument changes nothing
    auto all = b().waitCopies(cmdkey::kTask, 3, milliseconds(10000));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(sim::hex(all[0].data), "01");
    // A late reader stamps tries close together, but none arrives before it was due.
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i].at - t0, milliseconds(480 * static_cast<int>(i)));
        EXPECT_LE(all[i].at - all[i - 1].at, 2 * milliseconds(700) + milliseconds(1000));  // room for a busy machine
    }
}

TEST_F(ControlOnAircraft, TasksOnKx04CarryTheLegacySequenceAndWaitLess) {
    start(sim::Model::kx09());
    // Changes only what the vehicle believes; the simulated aircraft stays a KX09. Control picks
    // the task format and the try time from this belief.
    b().pretend("KX04", 3, 1, 10, 0);
    ASSERT_TRUE(b().vehicle->isKX04());
    b().aircraft.removeAnswer(cmdkey::kTask);
    const auto t0 = std::chrono::steady_clock::now();
    b().control->takeoff(1);
    auto all = b().waitCopies(cmdkey::kTask, 4, milliseconds(10000));
    ASSERT_EQ(all.size(), 4u);  // 100 ms a try, 3 retries
    // The legacy payload is a running number and then the task code, here number 1 and code 4 for
    // take-off.
    EXPECT_EQ(sim::hex(all[0].data), "01 04");
    // A late reader stamps tries close together, but none arrives before it was due.
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i].at - t0, milliseconds(90 * static_cast<int>(i)));
        EXPECT_LE(all[i].at - all[i - 1].at, 2 * milliseconds(300) + milliseconds(1000));  // room for a busy machine
    }
    b().aircraft.setAnswerData(cmdkey::kTask, {0x02});
    b().clearLog();
    b().control->land(1);
    b().control->goHome(1);
    auto r = b().requests(cmdkey::kTask);
    ASSERT_EQ(r.size(), 2u);
    // The four tries of the take-off used up only number 1, so land gets 02 and goHome 03: the
    // number advances per task, not per try.
    EXPECT_EQ(sim::hex(r[0].data), "02 06");
    EXPECT_EQ(sim::hex(r[1].data), "03 01");
}

// The tasks share one command and differ by their code, while setArm has a command of its own with
// 01 for on and 00 for off, so each case names the key its request is looked up under.
TEST_F(ControlOnAircraft, TaskCodesPerAircraft) {
    struct Case {
        const char *name;
        std::function<ACK::ErrorCode(Control &)> call;
        sim::CommandKey key;
        const char *data;
    };
    const Case cases[] = {
        {"takeoff", [](Control &c) { return c.takeoff(1); }, cmdkey::kTask, "01"},
        {"land", [](Control &c) { return c.land(1); }, cmdkey::kTask, "02"},
        {"goHome", [](Control &c) { return c.goHome(1); }, cmdkey::kTask, "06"},
        {"armMotors", [](Control &c) { return c.armMotors(1); }, cmdkey::kTask, "07"},
        {"disArmMotors", [](Control &c) { return c.disArmMotors(1); }, cmdkey::kTask, "08"},
        {"setArm on", [](Control &c) { return c.setArm(true, 1); }, cmdkey::kSetArm, "01"},
        {"setArm off", [](Control &c) { return c.setArm(false, 1); }, cmdkey::kSetArm, "00"},
    };
    start(sim::Model::kx07v2());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        b().clearLog();
        ACK::ErrorCode ack = c.call(*b().control);
        EXPECT_EQ(uint32_t(ack.data), 0u);
        auto r = b().requests(c.key);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(sim::hex(r[0].data), c.data);
        EXPECT_EQ(r[0].session != 0, true);  // a reply is asked for
    }
}

TEST_F(ControlOnAircraft, ArmingOnKx04UsesSetArm) {
    start(sim::Model::kx09());
    b().pretend("KX04", 3, 1, 10, 0);
    // On this aircraft arming the motors is turned into setArm, so the task command must stay
    // unused.
    EXPECT_EQ(uint32_t(b().control->armMotors(1).data), 0u);
    EXPECT_EQ(uint32_t(b().control->disArmMotors(1).data), 0u);
    auto r = b().requests(cmdkey::kSetArm);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(sim::hex(r[0].data), "01");
    EXPECT_EQ(sim::hex(r[1].data), "00");
    EXPECT_TRUE(b().requests(cmdkey::kTask).empty());
}

TEST_F(ControlOnAircraft, LegacyKx02TasksUseTheLegacyCodes) {
    start(sim::Model::kx09());
    // This hardware name and firmware make the vehicle count as a legacy KX02, which uses the
    // numbered format with the same 01 04 for take-off as a KX04.
    b().pretend("RQ781V3", 3, 2, 15, 62);
    ASSERT_TRUE(b().vehicle->isLegacyKX02());
    b().aircraft.setAnswerData(cmdkey::kTask, {0x02});
    b().control->takeoff(1);
    auto r = b().requests(cmdkey::kTask);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(sim::hex(r[0].data), "01 04");
}

TEST_F(ControlOnAircraft, LegacySequenceWrapsFrom255ToZero) {
    start(sim::Model::kx09());
    b().pretend("KX04", 3, 1, 10, 0);
    // The number is one byte and is raised before use, so the first task carries 01, the 255th ff
    // and the 256th 00. Zero is not skipped.
    for (int i = 0; i < 256; ++i) {
        b().control->action(4, 1);
    }
    auto r = b().requests(cmdkey::kTask);
    ASSERT_EQ(r.size(), 256u);
    EXPECT_EQ(sim::hex(r[0].data), "01 04");
    EXPECT_EQ(sim::hex(r[254].data), "ff 04");
    EXPECT_EQ(sim::hex(r[255].data), "00 04");
}

TEST_F(ControlOnAircraft, NonBlockingSetArmTriesEveryTenMillisecondsTenTimes) {
    start(sim::Model::kx09());
    b().aircraft.removeAnswer(cmdkey::kSetArm);
    LiveStdout out;
    const auto t0 = sim::Clock::now();
    b().control->setArm(true);
    ASSERT_TRUE(out.waitFor("ERRORLOG legacyAdaptingAsyncCB: wait for callback time out.", milliseconds(10000)))
        << out.text();
    // The first try and ten repeats make eleven. With 10 ms between them the last is due 100 ms
    // after the call, and 20 ms less is accepted.
    auto all = b().waitCopies(cmdkey::kSetArm, 11, milliseconds(10000));
    ASSERT_EQ(all.size(), 11u);
    // No try arrives before it was due; the span gets room for a busy machine.
    EXPECT_GE(all.back().at - t0, milliseconds(10 * 10 - 20));
    EXPECT_LE(all.back().at - all.front().at, milliseconds(2 * 600 + 1000));
}

TEST_F(ControlOnAircraft, BlockingSetArmWaitsATenthOfTheTimeoutPerTry) {
    start(sim::Model::kx09());
    b().aircraft.removeAnswer(cmdkey::kSetArm);
    const auto t0 = sim::Clock::now();
    // A timeout of 1 gives 100 ms per try. The eleventh copy is due after 10 x 100 = 1000 ms,
    // checked with 50 ms of slack.
    ACK::ErrorCode ack = b().control->setArm(true, 1);
    EXPECT_EQ(uint32_t(ack.data), ErrorCode::CommonACK::NO_RESPONSE_ERROR);
    auto all = b().waitCopies(cmdkey::kSetArm, 11, milliseconds(10000));
    ASSERT_EQ(all.size(), 11u);
    // From the call: a reader late for the first copy would shorten a span between arrivals.
    EXPECT_GE(all.back().at - t0, milliseconds(950));
}

TEST_F(ControlOnAircraft, DefaultActionHandlerPrintsFailuresOnly) {
    start(sim::Model::kx09());
    LiveStdout out;
    b().control->takeoff();  // answered 0: success, nothing printed
    ASSERT_EQ(b().waitRequests(cmdkey::kTask, 1, milliseconds(2000)).size(), 1u);
    // The aircraft has the request, but the reply may still be on its way to the handler; without
    // the pause a wrongly printed line could be missed.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(out.count(kActionCallbackHead), 0u);

    b().aircraft.setAnswerData(cmdkey::kTask, {0x03});
    b().control->land();
    EXPECT_TRUE(out.waitFor(kActionCallbackHead, milliseconds(2000))) << out.text();
}

TEST_F(ControlOnAircraft, DefaultHandlersRefuseRepliesOfMoreThanTwoBytes) {
    start(sim::Model::kx09());
    // Both answers begin with 03, which obtain's handler would take for in-progress in a two-byte
    // reply. With a third byte the reply is refused instead, so no code is reported and obtain is
    // not asked again.
    b().aircraft.setAnswerData(sim::cmd::kSetControl, {0x03, 0x00, 0x00});
    b().aircraft.setAnswerData(cmdkey::kTask, {0x03, 0x00, 0x00});
    LiveStdout out;
    b().control->obtainCtrlAuthority();
    b().control->takeoff();
    std::this_thread::sleep_for(milliseconds(800));
    size_t authority = 0;
    size_t action = 0;
    for (const auto &l : out.lines()) {
        authority += l.rfind("ERRORLOG controlAuthorityCallback: ACK is exception, sequence ", 0) == 0 ? 1 : 0;
        action += l.rfind("ERRORLOG actionCallback: ACK is exception, sequence ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(authority, 1u) << out.text();
    EXPECT_EQ(action, 1u) << out.text();
    EXPECT_EQ(out.count(kAuthorityCallbackHead), 0u);
    EXPECT_EQ(out.count(kActionCallbackHead), 0u);
    EXPECT_EQ(b().requests(sim::cmd::kSetControl).size(), 1u);
}

TEST_F(ControlOnAircraft, PresetsSendTheirFlagAndOrderWithoutAskingForAReply) {
    struct Case {
        const char *name;
        std::function<void(Control &)> call;
        std::string data;
    };
    // The arguments 1 to 4 all differ, so a swapped pair shows in the bytes. Calls using the basic
    // record send 17 bytes; the advanced flightCtrl and emergencyBrake send 26, with 01 after the
    // flag.
    const Case cases[] = {
        {"positionAndYawCtrl", [](Control &c) { c.positionAndYawCtrl(1, 2, 3, 4); }, join({"91", k1, k2, k3, k4})},
        {"velocityAndYawRateCtrl", [](Control &c) { c.velocityAndYawRateCtrl(1, 2, 3, 4); },
         join({"48", k1, k2, k3, k4})},
        // z goes third and yaw fourth.
        {"attitudeAndVertPosCtrl", [](Control &c) { c.attitudeAndVertPosCtrl(1, 2, 3, 4); },
         join({"12", k1, k2, k4, k3})},
        {"angularRateAndVertPosCtrl", [](Control &c) { c.angularRateAndVertPosCtrl(1, 2, 3, 4); },
         join({"da", k1, k2, k4, k3})},
        {"flightCtrl", [](Control &c) { c.flightCtrl(Control::CtrlData(0x22, -1.5f, 0.5f, 0, 1)); },
         join({"22", kMinus1_5, k0_5, k0, k1})},
        {"advanced flightCtrl",
         [](Control &c) { c.flightCtrl(Control::AdvancedCtrlData(0x40, 1, 2, 3, 4, 0.5f, -1.5f)); },
         join({"40", "01", k1, k2, k3, k4, k0_5, kMinus1_5})},
        {"emergencyBrake", [](Control &c) { c.emergencyBrake(); }, join({"48", "01", k0, k0, k0, k0, k0, k0})},
    };
    start(sim::Model::kx09());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        b().clearLog();
        c.call(*b().control);
        auto r = b().waitRequests(cmdkey::kControl, 1, milliseconds(2000));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(sim::hex(r[0].data), c.data);
        EXPECT_EQ(r[0].session, 0);  // no reply asked
    }
}

TEST_F(ControlOnAircraft, AdvancedRecordsNeedFirmwareNewerThan3_2_36_6) {
    struct Case {
        const char *name;
        std::function<void(Control &)> call;
        const char *kx04Line;
        const char *otherLine;
    };
    const Case cases[] = {
        {"advanced flightCtrl", [](Control &c) { c.flightCtrl(Control::AdvancedCtrlData(0x48, 0, 0, 0, 0, 0, 0)); },
         "ERRORLOG flightCtrl: Advanced flight control not supported on KX04!",
         "ERRORLOG flightCtrl: This advanced Flight Control feature is only supported on newer version of firmware."},
        {"angularRateAndVertPosCtrl", [](Control &c) { c.angularRateAndVertPosCtrl(1, 2, 3, 4); },
         "ERRORLOG angularRateAndVertPosCtrl: angularRateAndVertPosCtrl not supported on KX04!",
         "ERRORLOG angularRateAndVertPosCtrl: angularRateAndVertPosCtrl is only supported on newer firmware."},
        {"emergencyBrake", [](Control &c) { c.emergencyBrake(); },
         "ERRORLOG emergencyBrake: emergencyBrake not supported on KX04!",
         "ERRORLOG emergencyBrake: emergencyBrake is only supported on newer firmware for your product."},
    };
    start(sim::Model::kx09());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool kx04 : {true, false}) {
            b().pretend(kx04 ? "KX04" : "RQ253", 3, 2, 36, 6);
            b().clearLog();
            LiveStdout out;
            c.call(*b().control);
            std::this_thread::sleep_for(milliseconds(100));
            EXPECT_EQ(out.count(kx04 ? c.kx04Line : c.otherLine), 1u) << out.text();
            EXPECT_TRUE(b().copies(cmdkey::kControl).empty());
        }
        // One step up in the last number is enough, so the limit is a strict comparison with
        // 3.2.36.6.
        b().pretend("RQ253", 3, 2, 36, 7);
        b().clearLog();
        c.call(*b().control);
        EXPECT_EQ(b().waitRequests(cmdkey::kControl, 1, milliseconds(2000)).size(), 1u);
    }
}

TEST_F(ControlOnAircraft, KillSwitchNeedsFirmware3_3_0_0) {
    start(sim::Model::kx09());
    char text[] = "emergency!";
    b().pretend("RQ253", 3, 2, 255, 255);
    {
        LiveStdout out;
        ACK::ErrorCode ack = b().control->killSwitch(Control::ENABLE, 1, text);
        // The refusal is made up locally: it names the command, 01 and 06, but has length 0
        // because no reply was received.
        EXPECT_EQ(uint32_t(ack.data), uint32_t(ACK::FAIL));
        EXPECT_EQ(ack.info.cmd_set, 0x01);
        EXPECT_EQ(ack.info.cmd_id, 0x06);
        EXPECT_EQ(uint16_t(ack.info.len), 0);
        b().control->killSwitch(Control::ENABLE, text);
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(out.count("ERRORLOG killSwitch: killSwitch() is not supported for this version of FW."), 2u)
            << out.text();
        EXPECT_TRUE(b().copies(cmdkey::kKillSwitch).empty());
    }
    b().pretend("RQ253", 3, 3, 0, 0);
    ACK::ErrorCode ack = b().control->killSwitch(Control::ENABLE, 1, text);
    EXPECT_EQ(uint32_t(ack.data), 0u);
    auto r = b().requests(cmdkey::kKillSwitch);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(sim::hex(r[0].data), "01 01 65 6d 65 72 67 65 6e 63 79 21 01");
}

TEST_F(ControlOnAircraft, KillSwitchCopiesAtMostTheCallersText) {
    struct Case {
        const char *name;
        const char *text;
        Control::KillSwitch cmd;
        const char *data;
    };
    // Ten text bytes are sent whatever the length: abc gives three characters and seven zeros, and
    // sixteen characters lose their last six. The command keeps its two low bits, 7 & 3 = 3.
    const Case cases[] = {
        {"short text is zero-padded", "abc", Control::DISABLE, "01 01 61 62 63 00 00 00 00 00 00 00 02"},
        {"empty text", "", Control::ENABLE, "01 01 00 00 00 00 00 00 00 00 00 00 01"},
        {"long text is cut to ten bytes", "0123456789ABCDEF", Control::ENABLE,
         "01 01 30 31 32 33 34 35 36 37 38 39 01"},
        {"command masked to two bits", "x", static_cast<Control::KillSwitch>(7), "01 01 78 00 00 00 00 00 00 00 00 00 03"},
    };
    start(sim::Model::kx09());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        b().clearLog();
        // Only the text and its terminator belong to the string, so a fixed copy of ten bytes
        // would take in whatever follows a short one.
        std::string text = c.text;
        EXPECT_EQ(uint32_t(b().control->killSwitch(c.cmd, 1, text.data()).data), 0u);
        auto r = b().requests(cmdkey::kKillSwitch);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(sim::hex(r[0].data), c.data);
    }
}

TEST_F(ControlOnAircraft, KillSwitchRefusesANullText) {
    start(sim::Model::kx09());
    LiveStdout out;
    ACK::ErrorCode ack = b().control->killSwitch(Control::ENABLE, 1, nullptr);
    EXPECT_EQ(uint32_t(ack.data), uint32_t(ACK::FAIL));
    b().control->killSwitch(Control::ENABLE, nullptr);
    std::this_thread::sleep_for(milliseconds(100));
    // Both forms refuse a null text before sending, each with its own line, whereas an empty text
    // is sent as ten zeros.
    EXPECT_EQ(out.count("ERRORLOG killSwitch: killSwitch() needs a debug text."), 2u) << out.text();
    EXPECT_TRUE(b().copies(cmdkey::kKillSwitch).empty());
}

TEST_F(ControlOnAircraft, NonBlockingKillSwitchReportsFailuresThroughTheDefaultHandler) {
    start(sim::Model::kx09());
    b().aircraft.setAnswerData(cmdkey::kKillSwitch, {0x01});
    LiveStdout out;
    char text[] = "stop now!!";
    b().control->killSwitch(Control::ENABLE, text);
    EXPECT_TRUE(out.waitFor(kActionCallbackHead, milliseconds(2000))) << out.text();
    auto all = b().copies(cmdkey::kKillSwitch);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(sim::hex(all[0].data), "01 01 73 74 6f 70 20 6e 6f 77 21 21 01");
}

TEST_F(ControlOnAircraft, ControlDestroyedWhileItsAuthorityHandlerRepeatsIsNeverReachedAgain) {
    start(sim::Model::kx09());
    // This answer keeps the default handler asking again, so the module is destroyed in the middle
    // of its repeats.
    b().aircraft.setAnswerData(sim::cmd::kSetControl, {0x03, 0x00});
    VehicleModuleTable table{};
    // Fills a table with the flight modules' functions, so that Control alone can be destroyed
    // while the vehicle and its link live on.
    fillFlightModules(table);
    Vehicle &vehicle = *b().vehicle;
    vehicle.control->obtainCtrlAuthority();
    // The default handler asks again on the receive task while the module goes.
    ASSERT_GE(b().waitRequests(sim::cmd::kSetControl, 3, milliseconds(5000)).size(), 3u);
    table.control.destroy(vehicle);
    EXPECT_EQ(vehicle.control, nullptr);
    const size_t sent = b().requests(sim::cmd::kSetControl).size();
    std::this_thread::sleep_for(milliseconds(500));
    // At most the repeat a handler had under way; none after it.
    EXPECT_LE(b().requests(sim::cmd::kSetControl).size(), sent + 1);
    // The link goes on answering.
    sim::FlightServices services(b().aircraft);
    ASSERT_NE(vehicle.flightController, nullptr);
    // A blocking call completes only if the receive task still handles replies, so success here
    // shows that it outlived the module whose handler it was running.
    EXPECT_EQ(vehicle.flightController->turnOnMotorsSync(1), ErrorCode::SysCommonErr::Success);
}
