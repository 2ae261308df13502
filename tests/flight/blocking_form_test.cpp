// The blocking forms of the flight modules against the simulated aircraft: the per-try wait they
// work out from the caller's timeout, and how they read replies shorter than their records.
#include "flight/internal/blocking_form.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flight/control_fixture.h"
#include "flight/control.h"
#include "flight/flight_controller.h"
#include "flight/hotpoint_mission.h"
#include "flight/mission_manager.h"
#include "flight/waypoint_mission.h"
#include "flight/waypoint_v2_operator.h"
#include "sim/flight_services.h"
#include "sim/mission_store.h"
#include "sim/older_missions.h"
#include "vehicle/reply_types.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;
using namespace flight_test;
using sim::Bytes;
using std::chrono::milliseconds;

namespace {

constexpr uint32_t kNoResponse = ErrorCode::CommonACK::NO_RESPONSE_ERROR;
constexpr uint32_t kSystemError = ErrorCode::CommonACK::SYSTEM_ERROR;

// Returns a copy. gtest compares through references, and a reference cannot be bound to a field of
// a packed record, so the field is read by value first.
template <typename T>
T v(T x) {
    return x;
}

// Runs a blocking call with a watchdog: a call that never returns fails the test instead of
// hanging it (the thread is left to the process's end).
template <typename R>
bool returnsWithin(std::function<R()> call, milliseconds limit, R &out) {
    // Shared with the detached thread, so the promise still exists when a call finishes after this
    // function has given up on it.
    auto done = std::make_shared<std::promise<R>>();
    std::future<R> result = done->get_future();
    std::thread([call, done] { done->set_value(call()); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) return false;
    out = result.get();
    return true;
}

// Simulated kx07v2 with the mission and flight services answering, and one waypoint and one
// hotpoint mission already created, so that the blocking calls have objects to run on. The members
// are public because the calls in ackForms reach them from outside the class.
class BlockingSim : public ::testing::Test {
public:
    void SetUp() override {
        bench = std::make_unique<ControlBench>(sim::Model::kx07v2());
        ASSERT_TRUE(bench->ready()) << bench->error;
        // The services are built on the bench's aircraft and so need a bench that is up; they also
        // have to be there before init, which waits for an answer.
        missions = std::make_unique<sim::OlderMissions>(bench->aircraft);
        services = std::make_unique<sim::FlightServices>(bench->aircraft);
        manager = bench->vehicle->missionManager;
        ASSERT_NE(manager, nullptr);
        WayPointInitSettings s{};
        s.indexNumber = 2;
        s.maxVelocity = 10.0f;
        s.idleVelocity = 5.0f;
        s.executiveTimes = 1;
        s.altitude = 30.0f;
        ASSERT_EQ(v(manager->init(WAYPOINT, 1, &s).data), 0u);
        manager->init(HOTPOINT, 1, nullptr);
        wp = manager->wpMission;
        hp = manager->hpMission;
        ASSERT_NE(wp, nullptr);
        ASSERT_NE(hp, nullptr);
        HotPointSettings centre{};
        centre.latitude = 0.39;
        centre.longitude = 1.98;
        centre.height = 20;
        centre.radius = 10;
        hp->setData(&centre);
        bench->clearLog();
    }
    // Destroys in the reverse order of SetUp: the services refer to the bench's aircraft and must
    // go before it.
    void TearDown() override {
        services.reset();
        missions.reset();
        bench.reset();
    }

    std::unique_ptr<ControlBench> bench;
    std::unique_ptr<sim::OlderMissions> missions;
    std::unique_ptr<sim::FlightServices> services;
    // Borrowed from the vehicle, which the bench tears down; valid only between SetUp and
    // TearDown.
    MissionManager *manager = nullptr;
    WaypointMission *wp = nullptr;
    HotpointMission *hp = nullptr;
};

// A blocking form that returns an ACK::ErrorCode, the command it sends and the data bytes of the
// record it reads from the answer.
struct AckForm {
    const char *name;
    sim::CommandKey key;
    // Shortest answer that counts as whole: 1 where the code is all there is, otherwise the full
    // size of the record, code included.
    size_t record;
    std::function<uint32_t(BlockingSim &, int timeout)> call;
};

// One table shared by the tests below, so a form added here is run against short replies, negative
// timeouts and huge ones. The start and stop of the waypoint mission go out under the same key.
std::vector<AckForm> ackForms() {
    return {
        {"WaypointMission::init", sim::mission::kWaypointInit, 1,
         [](BlockingSim &t, int timeout) {
             WayPointInitSettings s = t.wp->getInfo();
             return t.wp->init(&s, timeout).data;
         }},
        {"WaypointMission::start", sim::mission::kWaypointStart, 1,
         [](BlockingSim &t, int timeout) { return t.wp->start(timeout).data; }},
        {"WaypointMission::stop", sim::mission::kWaypointStart, 1,
         [](BlockingSim &t, int timeout) { return t.wp->stop(timeout).data; }},
        {"WaypointMission::pause", sim::mission::kWaypointPause, 1,
         [](BlockingSim &t, int timeout) { return t.wp->pause(timeout).data; }},
        {"WaypointMission::getWaypointSettings", sim::mission::kWaypointDownload,
         sizeof(ACK::WayPointInitInternal),
         [](BlockingSim &t, int timeout) { return t.wp->getWaypointSettings(timeout).ack.data; }},
        {"WaypointMission::getIndex", sim::mission::kWaypointIndexDownload, sizeof(ACK::WayPointIndexInternal),
         [](BlockingSim &t, int timeout) { return t.wp->getIndex(0, timeout).ack.data; }},
        {"WaypointMission::uploadIndexData", sim::mission::kWaypointAdd, sizeof(ACK::WayPointAddPointInternal),
         [](BlockingSim &t, int timeout) {
             // Index 0 is the first of the two points announced by indexNumber in SetUp.
             WayPointSettings w{};
             w.index = 0;
             w.altitude = 20.0f;
             return t.wp->uploadIndexData(&w, timeout).ack.data;
         }},
        {"HotpointMission::start", sim::mission::kHotpointStart, 1,
         [](BlockingSim &t, int timeout) { return t.hp->start(timeout).data; }},
        {"HotpointMission::stop", sim::mission::kHotpointStop, 1,
         [](BlockingSim &t, int timeout) { return t.hp->stop(timeout).data; }},
        {"HotpointMission::getHotpointSettings", sim::mission::kHotpointDownload, 1 + sizeof(HotPointSettings),
         [](BlockingSim &t, int timeout) { return t.hp->getHotpointSettings(timeout).ack.data; }},
        {"Control::takeoff", sim::fc::kTask, 1,
         [](BlockingSim &t, int timeout) { return t.bench->control->takeoff(timeout).data; }},
        {"Control::obtainCtrlAuthority", sim::cmd::kSetControl, 1,
         [](BlockingSim &t, int timeout) { return t.bench->control->obtainCtrlAuthority(timeout).data; }},
    };
}

// A whole successful answer of n bytes: okReply(3) is 00 01 01. The filler is not zero, so a code
// read from the wrong place would not pass for success. For n = 0 the answer is empty.
Bytes okReply(size_t n) {
    Bytes b(n, 0x01);
    if (n > 0) b[0] = 0x00;  // the success code leads every record
    return b;
}

}  // namespace

TEST(BlockingForm, TryTimeIsWorkedOutInSixtyFourBitsAndClamped) {
    struct Case {
        int timeout;
        int unitMs;
        bool accepted;
        int tryMs;
    };
    // The wait per try is timeout x unit. 4294967 x 500 = 2147483500 still fits below INT_MAX
    // (2147483647); one more gives 2147484000, which is clamped. A negative timeout is refused,
    // and a zero one is accepted with a wait of 0.
    for (const Case &c : {Case{-1, 500, false, 0}, Case{INT_MIN, 500, false, 0}, Case{0, 500, true, 0},
                          Case{1, 500, true, 500}, Case{10, 100, true, 1000}, Case{4294967, 500, true, 2147483500},
                          Case{4294968, 500, true, INT_MAX}, Case{INT_MAX, 1000, true, INT_MAX}}) {
        // Starts at a value no case expects, so a refused call must have written its 0.
        int ms = -1;
        EXPECT_EQ(blockingTryMs(c.timeout, c.unitMs, ms), c.accepted) << c.timeout << " x " << c.unitMs;
        EXPECT_EQ(ms, c.tryMs) << c.timeout << " x " << c.unitMs;
    }
}

// A short answer must not be taken for success, even when its first byte is the success code,
// because the rest of the record would be missing. Such a reply is reported as no response at all.
TEST_F(BlockingSim, RepliesShorterThanTheirRecordAreFailuresInEveryBlockingForm) {
    for (const AckForm &form : ackForms()) {
        struct Reply {
            const char *what;
            Bytes data;
            uint32_t code;
        };
        // For a one-byte record the single 00 is the whole answer and succeeds; for a longer one
        // it is a cut-off record.
        std::vector<Reply> replies = {
            {"empty", {}, kNoResponse},
            {"one byte", {0x00}, form.record <= 1 ? 0u : kNoResponse},
            {"whole", okReply(form.record), 0u},
        };
        if (form.record > 1) {
            replies.push_back({"one short", okReply(form.record - 1), kNoResponse});
            // A refusal carries its code alone, and keeps it.
            replies.push_back({"refusal", {0xD3}, 0xD3u});
        }
        for (const Reply &r : replies) {
            bench->aircraft.setAnswerData(form.key, r.data);
            EXPECT_EQ(form.call(*this, 1), r.code) << form.name << ", " << r.what << " reply";
        }
    }
}

// Forms returning an ACK report the refusal as SYSTEM_ERROR, those returning an ErrorCodeType as
// InstInitParamInvalid. The watchdog is there because a negative wait could otherwise turn into an
// endless one and hang the whole run.
TEST_F(BlockingSim, NegativeTimeoutsAreRefusedBeforeAnythingIsSent) {
    std::vector<AckForm> forms = ackForms();
    forms.push_back({"Control::setArm", cmdkey::kSetArm, 1,
                     [](BlockingSim &t, int timeout) { return t.bench->control->setArm(true, timeout).data; }});
    for (const AckForm &form : forms) {
        if (std::string(form.name) == "Control::takeoff") continue;  // its task wait is fixed per aircraft
        // The log is not cleared in this loop, so each form is compared with the number of copies
        // already there for its key.
        const size_t before = bench->copies(form.key).size();
        uint32_t code = 0;
        ASSERT_TRUE(returnsWithin<uint32_t>([&] { return form.call(*this, -1); }, milliseconds(10000), code))
            << form.name << " never returned";
        EXPECT_EQ(code, kSystemError) << form.name;
        EXPECT_EQ(bench->copies(form.key).size(), before) << form.name;
    }
    FlightController *fc = bench->vehicle->flightController;
    WaypointV2MissionOperator *op = bench->vehicle->waypointV2Mission;
    ASSERT_NE(fc, nullptr);
    ASSERT_NE(op, nullptr);
    struct CodeForm {
        const char *name;
        std::function<ErrorCode::ErrorCodeType()> call;
    };
    for (const CodeForm &form : std::vector<CodeForm>{
             {"FlightController::startTakeoffSync", [&] { return fc->startTakeoffSync(-1); }},
             {"FlightController::startGoHomeSync", [&] { return fc->startGoHomeSync(INT_MIN); }},
             {"FlightController::setGoHomeAltitudeSync", [&] { return fc->setGoHomeAltitudeSync(100, -1); }},
             {"FlightController::getRtkEnableSync",
              [&] {
                  FlightAssistant::RtkEnableData on{};
                  return fc->getRtkEnableSync(on, -1);
              }},
             {"FlightController::setHomeLocationUsingCurrentAircraftLocationSync",
              [&] { return fc->setHomeLocationUsingCurrentAircraftLocationSync(-1); }},
             {"WaypointV2MissionOperator::start", [&] { return op->start(-1); }},
         }) {
        // Here the log starts empty for each form, so all five keys can be checked, whichever
        // command the form would have sent.
        bench->clearLog();
        ErrorCode::ErrorCodeType code = 0;
        ASSERT_TRUE(returnsWithin<ErrorCode::ErrorCodeType>(form.call, milliseconds(10000), code))
            << form.name << " never returned";
        EXPECT_EQ(code, ErrorCode::SysCommonErr::InstInitParamInvalid) << form.name;
        EXPECT_TRUE(bench->copies(sim::fc::kTask).empty()) << form.name;
        EXPECT_TRUE(bench->copies(sim::fc::kParamRead).empty()) << form.name;
        EXPECT_TRUE(bench->copies(sim::fc::kParamWrite).empty()) << form.name;
        EXPECT_TRUE(bench->copies(sim::fc::kSetHome).empty()) << form.name;
        EXPECT_TRUE(bench->copies(sim::wp2::kStartStop).empty()) << form.name;
    }
}

TEST_F(BlockingSim, HugeTimeoutsAreClampedAndStillAnsweredAtOnce) {
    // timeout x 500 (or x 250, x 100) beyond what an int holds.
    for (const AckForm &form : ackForms()) {
        // With an answer ready the call returns as soon as the reply arrives, so the ten-second
        // watchdog trips only if the huge wait is really spent or never ends.
        bench->aircraft.setAnswerData(form.key, okReply(form.record));
        // Starts at a failure, so the 0 expected below has to come from the call.
        uint32_t code = 1;
        ASSERT_TRUE(returnsWithin<uint32_t>([&] { return form.call(*this, INT_MAX); }, milliseconds(10000), code))
            << form.name;
        EXPECT_EQ(code, 0u) << form.name;
    }
    FlightController *fc = bench->vehicle->flightController;
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(fc->startTakeoffSync(INT_MAX), ErrorCode::SysCommonErr::Success);
}
