// Health monitoring on a started KX09 against the simulated aircraft and its health service,
// in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "health/kro_hms.h"
#include "health/health_sim_fixture.h"
#include "link/log.h"
#include "ulka/ulka.h"
#include "vehicle/data_subscription.h"
#include "vehicle/vehicle.h"
#include "support/watchdog.h"

using namespace KRO::ULKA;
using namespace std::chrono_literals;
using health_test::airLine;
using health_test::alarmLines;
using health_test::groundLine;
using health_test::HealthBench;
using health_test::waitForAlarmLines;
using vehicle_test::LiveStdout;
namespace sim = KRO::ULKA::sim;

namespace {

// A three-byte head followed by one six-byte record. The record opens with the alarm id, lowest
// byte first, so 20 00 08 16 reads as 0x16080020, the code in the expected text; the 03 after it
// is the motor number printed there.
const sim::Bytes kMotorStall = {0x01, 0x00, 0x01, 0x20, 0x00, 0x08, 0x16, 0x03, 0x00};
const std::string kSubscribed = "Subscribe all flight data success!";
const std::string kUnsubscribed = "Unsubscribe all flight data success!";
const std::string kFailed = "Subscribe/Unsubscribe all flight data failed!";

// Returns what the aircraft's request log holds for the subscribe command. Each retry is a
// separate entry and earlier attempts stay in the log, so a test that counts tries has to call
// clearLog() first.
std::vector<sim::Frame> subscriptions(const HealthBench &b) { return b.bench.requests(sim::kHealthSubscribe); }

}  // namespace

TEST(KroHmsSim, SubscribesReceivesPushesAndUnsubscribes) {
    HealthBench b;
    ASSERT_TRUE(b.start());
    KROHMS &hms = *b.hms();
    // Capturing starts before the subscription so that its result message is counted. The counts
    // run on for the whole life of this object: later waits must include the lines already seen.
    LiveStdout out;

    ASSERT_TRUE(hms.subscribeHMSInf(true, 1000));
    EXPECT_EQ(out.count(kSubscribed), 1u);
    EXPECT_TRUE(b.service->subscribed());
    std::vector<sim::Frame> sent = subscriptions(b);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, sim::Bytes{0x01});
    EXPECT_EQ(sent[0].sender, 202);
    EXPECT_EQ(sent[0].receiver, 253);
    EXPECT_EQ(sent[0].needAck, 2);

    ASSERT_TRUE(b.service->pushRaw(kMotorStall));
    ASSERT_TRUE(waitForAlarmLines(out, 1, 3s));
    // A push is stored before it is printed, so once its line has appeared the packet read here is
    // the one that the line's time stamp came from.
    const uint32_t first = hms.getHMSPushPacket().timeStamp;
    EXPECT_EQ(alarmLines(out),
              std::vector<std::string>{groundLine(first, "Motor 3 stalled (0x16080020). Land aircraft immediately")});
    EXPECT_EQ(hms.getDeviceIndex(), 255);

    // Several records in one push, from a camera at position 2.
    ASSERT_TRUE(b.service->push({{0x1C000001, 0, 1}, {0x16070031, 0, 2}}, 65));
    // Three lines in total: the motor alarm from before plus the two records of this push.
    ASSERT_TRUE(waitForAlarmLines(out, 3, 3s));
    const HMSPushPacket p = hms.getHMSPushPacket();
    ASSERT_EQ(p.hmsPushData.errList.size(), 2u);
    EXPECT_EQ(hms.getDeviceIndex(), 2);
    const std::vector<std::string> lines = alarmLines(out);
    // lines[0] is still the motor alarm. Both records of the second push share one time stamp, and
    // the camera number 2 agrees with the component index derived from sender 65, not with the 0
    // and 1 inside the record.
    EXPECT_EQ(lines[1], groundLine(p.timeStamp,
                                   "Camera 2 overheated (0x1C000001). Wait for temperature to return to normal before use"));
    EXPECT_EQ(lines[2], groundLine(p.timeStamp, "Vela-RTK mobile station switched signal source"));

    ASSERT_TRUE(hms.subscribeHMSInf(false, 1000));
    EXPECT_EQ(out.count(kUnsubscribed), 1u);
    EXPECT_FALSE(b.service->subscribed());
    // The service lists the modes in the order it received them: 1 switches the pushes on, 0
    // switches them off.
    EXPECT_EQ(b.service->modes(), (std::vector<uint8_t>{1, 0}));
    // Taken by the link and dropped: nothing printed, nothing stored.
    ASSERT_TRUE(b.service->pushRaw(kMotorStall, 68));
    // Nothing can be waited for when no line is expected, so the pause must outlast the 200 ms
    // hold between storing and printing; a shorter one would pass before a wrong line could
    // appear.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(alarmLines(out).size(), 3u);
    EXPECT_EQ(hms.getDeviceIndex(), 2);
    // The time stamp is the telling value here: sender 68 also maps to index 2, so the index would
    // look the same if the push had been stored.
    EXPECT_EQ(hms.getHMSPushPacket().timeStamp, p.timeStamp);
}

TEST(KroHmsSim, TextsFollowTheFlightStatus) {
    HealthBench b;
    ASSERT_TRUE(b.start());
    KROHMS &hms = *b.hms();
    ASSERT_TRUE(hms.subscribeHMSInf(true, 1000));
    // The module picks its text by the subscribed flight status, so this subscription has to stand
    // before setFlightStatus() can steer the cases below.
    ASSERT_TRUE(b.subscribeFlightStatus(sim::kInAir));

    struct Case {
        sim::FlightStatus status;
        sim::Bytes push;
        uint8_t sender;
        std::vector<std::string> texts;  // empty: nothing printed
    };
    const sim::Bytes tunedesk = sim::healthPush({{0x16100002, 0, 0}});
    // The same alarm is sent under different statuses to show the choice of text: in the air it
    // takes the in-flight wording, while on the ground and stopped share the ground wording. An
    // alarm without a text for the current status prints nothing, and id 0 prints nothing in
    // either. The push with two records also fixes the print order, and shows that a text without
    // a code is printed as it stands.
    const Case cases[] = {
        {sim::kOnGround, kMotorStall, 253, {"Motor 3 stalled (0x16080020). Land aircraft immediately"}},
        {sim::kInAir, kMotorStall, 253, {}},  // no in-flight text
        {sim::kInAir, tunedesk, 253, {"Tunedesk connected. Disconnect before taking off (0x16100002)"}},
        {sim::kOnGround, tunedesk, 253, {"Tunedesk connected. Unable to take off. Disconnect before taking off (0x16100002)"}},
        {sim::kStopped, tunedesk, 253, {"Tunedesk connected. Unable to take off. Disconnect before taking off (0x16100002)"}},
        {sim::kInAir, sim::healthPush({{0x16100001, 0, 0}, {0x1C101003, 0, 0}}), 65,
         {"Not Applicable. This string has been deleted",
          "Camera processor overheated (0x1C101003). Return to home or land promptly. Wait for temperature to return to "
          "normal before use"}},
        {sim::kInAir, sim::healthPush({{0, 1, 1}}), 253, {}},
        {sim::kOnGround, sim::healthPush({{0, 1, 1}}), 253, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << +c.status << ", push " << sim::hex(c.push));
        ASSERT_TRUE(b.setFlightStatus(c.status));
        // A fresh capture for each case, so the expected lines can be compared with the whole
        // output and not with a running total.
        LiveStdout out;
        const uint32_t before = hms.getHMSPushPacket().timeStamp;
        ASSERT_TRUE(b.service->pushRaw(c.push, c.sender));
        // Stored first, printed after the hold.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        // The changed time stamp is the sign that the push was stored. It also works for cases
        // that print nothing, where no output line could serve as the signal.
        while (hms.getHMSPushPacket().timeStamp == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        const uint32_t ts = hms.getHMSPushPacket().timeStamp;
        ASSERT_NE(ts, before);
        std::vector<std::string> expected;
        for (const std::string &t : c.texts)
            expected.push_back(c.status == sim::kInAir ? airLine(ts, t) : groundLine(ts, t));
        if (expected.empty()) {
            // Longer than the 200 ms hold, so a line printed by mistake would be out before the
            // comparison.
            std::this_thread::sleep_for(500ms);
        } else {
            ASSERT_TRUE(waitForAlarmLines(out, expected.size(), 3s));
        }
        EXPECT_EQ(alarmLines(out), expected);
        EXPECT_TRUE(out.messages("ERRORLOG").empty());
    }
}

TEST(KroHmsSim, RefusedOrUnansweredSubscriptionsChangeNothing) {
    sim::HealthService::Options refusing;
    refusing.replyCode = 1;
    HealthBench b(refusing);
    ASSERT_TRUE(b.start());
    KROHMS &hms = *b.hms();
    LiveStdout out;
    EXPECT_FALSE(hms.subscribeHMSInf(true, 500));
    EXPECT_EQ(out.count(kFailed), 1u);
    EXPECT_EQ(out.count(kSubscribed), 0u);
    ASSERT_TRUE(b.service->pushRaw(kMotorStall));
    // After a refusal the handler must not be listening. The pause covers the hold before
    // printing, and the empty record list below shows that the push was not stored either.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(alarmLines(out).empty());
    EXPECT_TRUE(hms.getHMSPushPacket().hmsPushData.errList.empty());

    // Nobody answers: three tries of 200 ms, then failure.
    b.bench.aircraft.removeAnswer(sim::kHealthSubscribe);
    // Drops the refused attempt from the log, so the three entries counted below are the tries of
    // the next call alone.
    b.bench.aircraft.clearLog();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hms.subscribeHMSInf(true, 200));
    // The time-out applies to each try: 3 x 200 ms gives the 600 ms lower bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
    EXPECT_EQ(out.count(kFailed), 2u);
    EXPECT_EQ(subscriptions(b).size(), 3u);

    // An answer without its result byte is no success.
    b.bench.aircraft.setAnswer(sim::kHealthSubscribe, [](const sim::Frame &) -> sim::Answer { return sim::Bytes{}; });
    EXPECT_FALSE(hms.subscribeHMSInf(true, 500));
    EXPECT_EQ(out.count(kFailed), 3u);
}

TEST(KroHmsSim, AZeroTimeOutFailsBeforeSending) {
    HealthBench b;
    ASSERT_TRUE(b.start());
    // Clears the requests made during start-up, so that an empty log afterwards speaks for this
    // call.
    b.bench.aircraft.clearLog();
    LiveStdout out;
    EXPECT_FALSE(b.hms()->subscribeHMSInf(true, 0));
    EXPECT_EQ(out.count(kFailed), 1u);
    // Gives a request sent by mistake time to reach the simulated aircraft before the log is
    // checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(subscriptions(b).empty());
    EXPECT_TRUE(b.service->modes().empty());
}

TEST(KroHmsSim, ShortLongAndHostilePushesAreReadWithinTheirLength) {
    HealthBench b;
    ASSERT_TRUE(b.start());
    KROHMS &hms = *b.hms();
    ASSERT_TRUE(hms.subscribeHMSInf(true, 1000));
    LiveStdout out;

    for (const sim::Bytes &shortPush : {sim::Bytes{}, sim::Bytes{0x01}, sim::Bytes{0x01, 0x00}})
        ASSERT_TRUE(b.service->pushRaw(shortPush, 65));
    // The pushes are handled in the order sent, so when the message for the last one, of 2 bytes,
    // appears, those for 0 and 1 bytes are already out and can be counted without waiting.
    ASSERT_TRUE(out.waitFor("Health push of 2 bytes has no whole head, ignored.", 3s));
    EXPECT_EQ(out.count("Health push of 0 bytes has no whole head, ignored."), 1u);
    EXPECT_EQ(out.count("Health push of 1 bytes has no whole head, ignored."), 1u);
    // Sender 65 would give index 2, so 255 shows that none of the short pushes got as far as
    // setting it.
    EXPECT_EQ(hms.getDeviceIndex(), 255);  // no push was taken

    // The longest V1 payload: 167 unknown alarms and five spare bytes.
    std::vector<sim::HealthAlarm> many(167, sim::HealthAlarm{0x0BADF00D, 0xFF, 0xFF});
    sim::Bytes longest = sim::healthPush(many);
    // 3 + 167 x 6 = 1005 bytes, and these five make 1010. They are one byte short of a record but
    // begin with the motor stall id, so a reader that rounded up would print an extra alarm.
    longest.insert(longest.end(), {0x20, 0x00, 0x08, 0x16, 0x01});
    ASSERT_EQ(longest.size(), 1010u);
    ASSERT_TRUE(b.service->pushRaw(longest, 68));
    // Records whose bytes spell placeholders and format conversions.
    sim::Bytes hostile = {0x25, 0x73, 0x25};
    // Each group is exactly one record, giving 20 whole records after the head, all with id
    // 0x73256E25, which has no text of its own.
    for (int i = 0; i < 20; ++i) hostile.insert(hostile.end(), {0x25, 0x6E, 0x25, 0x73, 0x25, 0x25});
    ASSERT_TRUE(b.service->pushRaw(hostile, 0xFF));
    // A known alarm sent last marks the end: when its line is out, the two pushes before it have
    // been handled, and the exact comparison below shows that they printed nothing. The wait is
    // longer because each accepted push has its own hold.
    ASSERT_TRUE(b.service->pushRaw(kMotorStall, 100));
    ASSERT_TRUE(waitForAlarmLines(out, 1, 5s));
    const HMSPushPacket p = hms.getHMSPushPacket();
    EXPECT_EQ(alarmLines(out), std::vector<std::string>{
                                   groundLine(p.timeStamp, "Motor 3 stalled (0x16080020). Land aircraft immediately")});
    EXPECT_EQ(p.hmsPushData.errList.size(), 1u);
    EXPECT_EQ(hms.getDeviceIndex(), 255);
}

TEST(KroHmsSim, DestroyingTheModuleUnbindsItsHandler) {
    HealthBench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.hms()->subscribeHMSInf(true, 1000));
    b.destroyHms();
    LiveStdout out;
    // Pushes keep coming; none may reach the freed module.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.service->pushRaw(kMotorStall));
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(alarmLines(out).empty());

    // A new module listens on its own.
    b.bench.vehicle->kroHms = new KROHMS(b.bench.vehicle.get());
    ASSERT_TRUE(b.hms()->subscribeHMSInf(true, 1000));
    ASSERT_TRUE(b.service->pushRaw(kMotorStall, 4));
    ASSERT_TRUE(waitForAlarmLines(out, 1, 3s));
    EXPECT_EQ(b.hms()->getDeviceIndex(), 1);
    b.destroyHms();
}

TEST(KroHmsSim, TheKX09StartUpCreatesItNotListening) {
    HealthBench b;
    ASSERT_TRUE(b.start());
    KROHMS *hms = b.hms();
    EXPECT_EQ(hms->vehicle, b.bench.vehicle.get());
    ASSERT_NE(hms->kroHMSImpl, nullptr);
    LiveStdout out;
    // Nothing is subscribed or bound by the start-up.
    EXPECT_TRUE(subscriptions(b).empty());
    ASSERT_TRUE(b.service->pushRaw(kMotorStall));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(alarmLines(out).empty());
    EXPECT_EQ(hms->getDeviceIndex(), 255);

    // The message expected below is written at debug level. The log is a process-wide singleton,
    // so debug output is switched off again straight after the call and does not leak into other
    // tests.
    Singleton<Log>::instance().enableDebugLogging();
    // A repeated initialisation succeeds but keeps the existing module, so pointers handed out
    // earlier stay valid.
    EXPECT_TRUE(b.bench.vehicle->initKROHms());
    Singleton<Log>::instance().disableDebugLogging();
    EXPECT_EQ(b.hms(), hms);
    EXPECT_EQ(out.count("vehicle->kroHms already initalized!"), 1u);
}

TEST(KroHmsSim, AKX07V2StartUpHasNone) {
    registerVehicleModules();
    vehicle_test::SimVehicle s;  // KX07 V2
    ASSERT_TRUE(s.start());
    LiveStdout out;
    // Missing health support does not fail the set-up: it returns 0 and leaves kroHms null, so
    // code for several aircraft types must test the pointer before using it.
    ASSERT_EQ(s.vehicle->functionalSetUp(), 0);
    EXPECT_EQ(s.vehicle->kroHms, nullptr);
    EXPECT_EQ(out.count("KRO HMS is not supported on this platform!"), 1u);
}

TEST(KroHmsSim, TheWholeReplyFitsItsBuffer) {
    HealthBench b;
    ASSERT_TRUE(b.start());
    // The result byte followed by the longest data a reply can carry.
    b.bench.aircraft.setAnswer(sim::kHealthSubscribe, [](const sim::Frame &) -> sim::Answer {
        // Only the first byte decides the result, 0 for success. The 0xA5 filler must neither
        // change it nor run past the buffer that receives the reply.
        sim::Bytes reply(1010, 0xA5);
        reply[0] = 0x00;
        return reply;
    });
    LiveStdout out;
    EXPECT_TRUE(b.hms()->subscribeHMSInf(true, 1000));
    EXPECT_EQ(out.count(kSubscribed), 1u);
}

namespace {
// A user's telemetry callback, which runs on the link's receive task as the health push does;
// once armed it does `what` with the vehicle's health monitoring, once.
struct OnTelemetry {
    Vehicle *vehicle = nullptr;
    // Set last by the test thread. `vehicle` and `what` are plain members, and the atomic store is
    // what makes them visible to the receive task.
    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};
    std::function<void(Vehicle &)> what;
    static void cb(Vehicle *, RecvContainer, UserData ud) {
        auto *t = static_cast<OnTelemetry *>(ud);
        if (!t->armed || t->done) return;
        t->what(*t->vehicle);
        // Set after `what` has returned, so a test that sees it may read the plain variables
        // `what` wrote, and the action is not repeated on the next package.
        t->done = true;
    }
};

bool waitFor(const std::atomic<bool> &flag, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Reads the flag once more, so one set just as the deadline passes still counts.
    return flag;
}
}  // namespace

// Deleted from a callback on the receive task, where the engine refuses a new handler table: no
// later push reaches the freed module, and a new module receives them.
TEST(KroHmsSim, ATelemetryCallbackThatDeletesTheModuleEndsAndLaterPushesReachNothing) {
    // Declared before the bench so that it is destroyed after it: the receive task holds its
    // address for as long as the callback is registered.
    OnTelemetry t;
    HealthBench b;
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.hms()->subscribeHMSInf(true, 1000));
    ASSERT_TRUE(b.subscribeFlightStatus(sim::kOnGround));
    Vehicle &v = *b.bench.vehicle;
    t.vehicle = &v;
    t.what = [](Vehicle &veh) {
        delete veh.kroHms;
        veh.kroHms = nullptr;
    };
    // Package 0 carries the flight status subscribed above; its regular pushes are what runs the
    // callback.
    v.subscribe->registerUserPackageUnpackCallback(0, OnTelemetry::cb, &t);
    LiveStdout out;
    ASSERT_TRUE(b.service->pushRaw(kMotorStall));
    ASSERT_TRUE(waitForAlarmLines(out, 1, 3s));
    {
        // A deletion that waited for the receive task from within that task would never end. The
        // watchdog bounds such a hang, and its 30 s leave room for the 20 s wait to fail first.
        ulka_test::Watchdog dog(30, "a telemetry callback deleting health monitoring");
        t.armed = true;
        ASSERT_TRUE(waitFor(t.done, 20s));
    }
    EXPECT_EQ(v.kroHms, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.service->pushRaw(kMotorStall));
    std::this_thread::sleep_for(800ms);
    // Still the one line from before the deletion; the three later pushes added none.
    EXPECT_EQ(alarmLines(out).size(), 1u);

    v.kroHms = new KROHMS(&v);
    ASSERT_TRUE(v.kroHms->subscribeHMSInf(true, 1000));
    ASSERT_TRUE(b.service->pushRaw(kMotorStall, 4));
    ASSERT_TRUE(waitForAlarmLines(out, 2, 3s));
    EXPECT_EQ(v.kroHms->getDeviceIndex(), 1);
    v.subscribe->registerUserPackageUnpackCallback(0, nullptr, nullptr);
}

// Called from the receive task, the module answers at once: a subscription cannot wait there for
// its reply and fails, the readings work, and the pushes that follow are handled.
TEST(KroHmsSim, ATelemetryCallbackThatCallsIntoTheModuleEndsAndPushesGoOn) {
    OnTelemetry t;
    HealthBench b;
    ASSERT_TRUE(b.start());
    KROHMS &hms = *b.hms();
    ASSERT_TRUE(hms.subscribeHMSInf(true, 1000));
    ASSERT_TRUE(b.subscribeFlightStatus(sim::kOnGround));
    Vehicle &v = *b.bench.vehicle;
    LiveStdout out;
    ASSERT_TRUE(b.service->pushRaw(kMotorStall, 68));
    ASSERT_TRUE(waitForAlarmLines(out, 1, 3s));
    // Starts as true, the opposite of the expected result, so the check below also proves that the
    // callback wrote it.
    bool unsubscribed = true;
    size_t records = 0;
    uint8_t index = 0;
    t.vehicle = &v;
    t.what = [&](Vehicle &veh) {
        // The reply would have to be read by the very task that is making this call, so waiting
        // for it here could not succeed.
        unsubscribed = veh.kroHms->subscribeHMSInf(false, 1000);
        records = veh.kroHms->getHMSPushPacket().hmsPushData.errList.size();
        index = veh.kroHms->getDeviceIndex();
    };
    v.subscribe->registerUserPackageUnpackCallback(0, OnTelemetry::cb, &t);
    {
        ulka_test::Watchdog dog(30, "a telemetry callback calling into health monitoring");
        t.armed = true;
        ASSERT_TRUE(waitFor(t.done, 20s));
    }
    v.subscribe->registerUserPackageUnpackCallback(0, nullptr, nullptr);
    EXPECT_FALSE(unsubscribed);
    EXPECT_EQ(out.count(kFailed), 1u);
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(index, 2);
    // The failed call leaves the subscription as it was on the aircraft's side too, which is why
    // the next push is still printed.
    EXPECT_TRUE(b.service->subscribed());
    ASSERT_TRUE(b.service->pushRaw(kMotorStall, 4));
    ASSERT_TRUE(waitForAlarmLines(out, 2, 3s));
    EXPECT_EQ(hms.getDeviceIndex(), 1);
}

// A module destroyed while the receive task holds one of its pushes waits for that push, which
// prints its alarm; nothing after it is printed.
TEST(KroHmsSim, DestroyingTheModuleDuringAPushWaitsForThatPushOnly) {
    HealthBench b;
    ASSERT_TRUE(b.start());
    KROHMS &hms = *b.hms();
    ASSERT_TRUE(hms.subscribeHMSInf(true, 1000));
    LiveStdout out;
    const uint32_t before = hms.getHMSPushPacket().timeStamp;
    ASSERT_TRUE(b.service->pushRaw(kMotorStall));
    // Stored, and then held before printing.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The list is empty until the push is stored, so leaving this loop means the handler is inside
    // its 200 ms hold. Polling every 1 ms leaves nearly all of that time for the destruction to
    // overlap it.
    while (hms.getHMSPushPacket().hmsPushData.errList.empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_NE(hms.getHMSPushPacket().timeStamp, before);
    ulka_test::finishesWithin(30, "destroying health monitoring during a push", [&] { b.destroyHms(); });
    // Checked without waiting: the destruction returns after the push has finished, so its line
    // must already be out.
    EXPECT_EQ(alarmLines(out).size(), 1u);
    ASSERT_TRUE(b.service->pushRaw(kMotorStall));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(alarmLines(out).size(), 1u);
}
