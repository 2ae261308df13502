// The LegacyLinker's sends, push slots and camera-enable task against the simulated aircraft.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/legacy_linker.h"
#include "vehicle/vehicle_fixture.h"
#include "support/watchdog.h"

using namespace KRO::ULKA;
using namespace std::chrono_literals;
using vehicle_test::LiveStdout;
using vehicle_test::SimVehicle;
using vehicle_test::SimVehicleOptions;
namespace sim = KRO::ULKA::sim;
using CMDSet = OpenProtocolCMD::CMDSet;

// Fields of packed records are compared by value (unary +), so no reference binds to them.
namespace {

// Each test gets a started aircraft and a vehicle with its legacy linker. The legacy pointer is
// borrowed from the vehicle and is good for as long as that vehicle lives.
class LegacyLinkerOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.vehicle->initLegacyLinker());
        legacy = s.vehicle->legacyLinker;
    }
    SimVehicle s;
    LegacyLinker *legacy = nullptr;
};

// What a callback saw. The plain fields carry no protection of their own: they may be read once
// count has been seen to rise, because count is raised after they are written.
struct Calls {
    std::atomic<int> count{0};
    std::atomic<Vehicle *> vehicle{nullptr};
    uint8_t cmdSet = 0, cmdId = 0;
    uint16_t len = 0;
    uint8_t first = 0;
};

void countCall(Vehicle *vehicle, RecvContainer frame, UserData userData) {
    auto *calls = static_cast<Calls *>(userData);
    calls->cmdSet = frame.recvInfo.cmd_set;
    calls->cmdId = frame.recvInfo.cmd_id;
    calls->len = frame.recvInfo.len;
    calls->first = frame.recvData.raw_ack_array[0];
    calls->vehicle = vehicle;
    // This must stay the last statement. A waiting test reads the other fields as soon as the
    // count changes, and an earlier increment would let it read them half written.
    ++calls->count;
}

// Returns true at n or more calls, so it cannot show that a callback ran exactly n times; tests
// that need this pause and read the count again. The count is checked before the deadline, so a
// value already reached succeeds even with no time left.
bool waitCount(const std::atomic<int> &count, int n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count.load() < n) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST_F(LegacyLinkerOnSim, BlockingHeartbeatReturnsItsTypedReply) {
    // Bytes 2 to 5 are the little-endian sequence number, here 0x2A.
    uint8_t pack[14] = {0x81, 0x01, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto *reply = static_cast<ACK::HeartBeatAck *>(legacy->sendSync(CMDSet::Basic::heatBeatCmd, pack, sizeof pack, 500, 2));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(+reply->data.seqNumber, 0x2Au);
    // The length is that of the whole entry: 14 payload bytes plus 16.
    EXPECT_EQ(+reply->info.len, 30);
    ASSERT_NE(+reply->info.buf, nullptr);
    EXPECT_EQ(std::memcmp(reply->info.buf, pack, sizeof pack), 0);
    // The shared slot holds the last reply of its kind as well.
    EXPECT_EQ(+legacy->heartBeatAck.data.seqNumber, 0x2Au);
}

// A heartbeat whose sequence number names its caller and its round; the aircraft echoes it.
std::array<uint8_t, 14> heartbeatOf(uint32_t seq) {
    std::array<uint8_t, 14> pack{0x81, 0x01};
    // The sequence number is laid out low byte first: 0x1111 gives 11 11 00 00.
    for (int i = 0; i < 4; ++i) pack[2 + i] = static_cast<uint8_t>(seq >> (8 * i));
    // The filler also depends on the sequence number, starting at 0x17 for 0x1111. A reply pieced
    // together from two callers' answers therefore fails the byte comparison even when its
    // sequence number looks right.
    for (size_t i = 6; i < pack.size(); ++i) pack[i] = static_cast<uint8_t>(seq + i);
    return pack;
}

// Checks the decoded field and the raw bytes behind info.buf, since either could be overwritten
// while the other stays intact. A null reply counts as a mismatch.
bool isReplyTo(const ACK::HeartBeatAck *reply, uint32_t seq) {
    const auto pack = heartbeatOf(seq);
    return reply != nullptr && reply->data.seqNumber == seq && reply->info.len == 30 && reply->info.buf != nullptr &&
           std::memcmp(reply->info.buf, pack.data(), pack.size()) == 0;
}

TEST_F(LegacyLinkerOnSim, BlockingReplyStaysTheCallersWhileAnotherThreadIsAnswered) {
    auto mine = heartbeatOf(0x1111);
    auto *reply = static_cast<ACK::HeartBeatAck *>(legacy->sendSync(CMDSet::Basic::heatBeatCmd, mine.data(), 14, 500, 2));
    ASSERT_TRUE(isReplyTo(reply, 0x1111));
    std::thread other([&] {
        auto theirs = heartbeatOf(0x2222);
        auto *r = static_cast<ACK::HeartBeatAck *>(legacy->sendSync(CMDSet::Basic::heatBeatCmd, theirs.data(), 14, 500, 2));
        EXPECT_TRUE(isReplyTo(r, 0x2222));
        // The two threads must be given different storage. Comparing addresses catches sharing
        // even if the contents happened to survive.
        EXPECT_NE(static_cast<void *>(r), static_cast<void *>(reply));
    });
    // Joining first makes sure the other thread's answer has come before the first reply is
    // examined again.
    other.join();
    EXPECT_TRUE(isReplyTo(reply, 0x1111)) << "another thread's reply overwrote this caller's";
    // The member slot, unlike the returned pointer, is shared between threads and follows the
    // latest answer.
    EXPECT_EQ(+legacy->heartBeatAck.data.seqNumber, 0x2222u);
}

TEST_F(LegacyLinkerOnSim, ConcurrentBlockingCallersEachReceiveTheirOwnReply) {
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kCalls = 150;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kCalls; ++i) {
                // The upper half names the thread and the lower half the round, so no two calls
                // share a number: thread index 2 in round 5 sends 0x30005. This holds while kCalls
                // fits in 16 bits.
                const uint32_t seq = (t + 1) << 16 | i;
                auto pack = heartbeatOf(seq);
                auto *reply = static_cast<const ACK::HeartBeatAck *>(
                    legacy->sendSync(CMDSet::Basic::heatBeatCmd, pack.data(), pack.size(), 1000, 2));
                // An unanswered call still returns a slot, marked by command set 0xFF, so a null
                // check alone would miss it. Such calls are counted apart from the wrong ones,
                // which tells a lost answer from a mixed-up one.
                if (reply == nullptr || reply->info.cmd_set == 0xFF) {
                    ++failed;
                    continue;
                }
                // Give the other callers time to be answered before this one reads its copy.
                std::this_thread::yield();
                if (!isReplyTo(reply, seq)) ++wrong;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "callers that read another caller's reply";
}

TEST_F(LegacyLinkerOnSim, BlockingVersionReturnsTheRawPayload) {
    uint8_t zero = 0;
    // The version answer comes back as bare payload bytes with no info header in front, unlike the
    // heartbeat, so it must not be cast to an acknowledgement struct.
    auto *raw = static_cast<const uint8_t *>(legacy->sendSync(CMDSet::Basic::getVersion, &zero, 1, 333, 3));
    ASSERT_NE(raw, nullptr);
    const sim::Bytes expected = s.aircraft.model().versionReply();
    // The comparison stops at 107 bytes, or earlier if the model's reply is shorter, so neither
    // buffer is read beyond what is being compared.
    EXPECT_EQ(std::memcmp(raw, expected.data(), std::min<size_t>(expected.size(), 107)), 0);
    EXPECT_EQ(std::memcmp(legacy->rawVersionACK, expected.data(), std::min<size_t>(expected.size(), 107)), 0);
}

TEST_F(LegacyLinkerOnSim, UnansweredBlockingSendsReadNoResponse) {
    struct Case {
        const uint8_t *cmd;
        size_t len;
    };
    s.aircraft.removeAnswer(sim::cmd::kVersion);
    s.aircraft.removeAnswer(sim::cmd::kHeartbeat);
    uint8_t data[14] = {};
    // One command normally returns raw bytes and the other a typed record. Without an answer both
    // must return a slot that can be read as an ErrorCode.
    for (const Case &c : {Case{CMDSet::Basic::getVersion, 1}, Case{CMDSet::Basic::heatBeatCmd, 14}}) {
        auto *slot = static_cast<ACK::ErrorCode *>(legacy->sendSync(c.cmd, data, c.len, 100, 1));
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(+legacy->ackErrorCode.data, 0xFFFFu);
        EXPECT_EQ(+slot->data, 0xFFFFu);
        // Command set and id 0xFF mark a slot that no answer filled, and the length of 16 is an
        // entry with an empty payload.
        EXPECT_EQ(slot->info.cmd_set, 0xFF);
        EXPECT_EQ(slot->info.cmd_id, 0xFF);
        EXPECT_EQ(+slot->info.len, 16);
    }
}

TEST_F(LegacyLinkerOnSim, RefusedBlockingSendReadsSystemError) {
    uint8_t one = 1;
    // A timeout of 0 is refused before anything is sent. The code 0xFF03 tells this apart from
    // 0xFFFF, which stands for a request that went out and got no answer.
    auto *slot = static_cast<ACK::ErrorCode *>(legacy->sendSync(CMDSet::Control::setControl, &one, 1, 0, 2));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(+legacy->ackErrorCode.data, 0xFF03u);
    EXPECT_EQ(+slot->data, 0xFF03u);
    // The absence of a request at the aircraft shows that the refusal happened on the sending
    // side.
    EXPECT_TRUE(s.requests(sim::cmd::kSetControl).empty());
}

TEST_F(LegacyLinkerOnSim, AnsweredCallbackSendCallsBackOnce) {
    Calls calls;
    uint8_t one = 1;
    legacy->sendAsync(CMDSet::Control::setControl, &one, 1, 500, 2, countCall, &calls);
    ASSERT_TRUE(waitCount(calls.count, 1, 3000ms));
    // waitCount returns at the first call, so this pause gives an unwanted second one time to show
    // up.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(calls.count.load(), 1);
    EXPECT_EQ(calls.vehicle.load(), s.vehicle.get());
    EXPECT_EQ(calls.cmdSet, 0x01);
    EXPECT_EQ(calls.cmdId, 0x00);
    EXPECT_EQ(calls.first, 0x02) << "OBTAIN_CONTROL_SUCCESS";
    // Two payload bytes plus 16.
    EXPECT_EQ(calls.len, 18);
    EXPECT_TRUE(s.aircraft.controlAuthority());
}

TEST_F(LegacyLinkerOnSim, TimedOutCallbackSendIsOnlyLogged) {
    s.aircraft.removeAnswer(sim::cmd::kSetControl);
    Calls calls;
    uint8_t one = 1;
    LiveStdout out;
    legacy->sendAsync(CMDSet::Control::setControl, &one, 1, 200, 1, countCall, &calls);
    // The log line is the sole sign of the timeout. Code that waits for its callback to report one
    // would wait for ever.
    ASSERT_TRUE(out.waitFor("wait for callback time out.", 3000ms));
    EXPECT_EQ(calls.count.load(), 0);
    // One retry means two transmissions: the first send and its repeat.
    EXPECT_EQ(s.requests(sim::cmd::kSetControl).size(), 2u);
}

TEST_F(LegacyLinkerOnSim, RefusedCallbackSendIsOnlyLogged) {
    Calls calls;
    uint8_t one = 1;
    LiveStdout out;
    legacy->sendAsync(CMDSet::Control::setControl, &one, 1, 0, 1, countCall, &calls);
    // No waiting is needed, as the refusal is logged before sendAsync returns.
    EXPECT_EQ(out.messages("ERRORLOG"), std::vector<std::string>{"wait for callback error."});
    EXPECT_EQ(calls.count.load(), 0);
}

TEST_F(LegacyLinkerOnSim, PlainSendGoesOutOnceWithoutAcknowledgement) {
    uint8_t one = 1;
    EXPECT_EQ(legacy->send(CMDSet::Control::setControl, &one, 1), ULKA_STAT_OK);
    auto f = s.aircraft.waitFor(sim::requestOf(sim::cmd::kSetControl), 1000ms);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->session, 0) << "no acknowledgement wanted";
    // A send without data is turned down with a parameter error, which is why commands that need
    // no content elsewhere in these tests still pass one byte.
    EXPECT_EQ(legacy->send(CMDSet::Control::setControl, nullptr, 0), ULKA_STAT_ERR_PARAM);
}

TEST_F(LegacyLinkerOnSim, PushReachesItsBoundCallback) {
    Calls calls;
    VehicleCallBack cb = countCall;
    UserData ud = &calls;
    ASSERT_TRUE(legacy->registerCMDCallback(0x02, 0x00, cb, ud));
    ASSERT_TRUE(s.aircraft.sendSdk(0x02, 0x00, {0x11, 0x22, 0x33}).has_value());
    ASSERT_TRUE(waitCount(calls.count, 1, 2000ms));
    EXPECT_EQ(calls.vehicle.load(), s.vehicle.get());
    EXPECT_EQ(calls.cmdSet, 0x02);
    EXPECT_EQ(calls.first, 0x11);
}

TEST_F(LegacyLinkerOnSim, LastRegistrationOfASlotWins) {
    Calls first, second;
    VehicleCallBack cb = countCall;
    UserData ud1 = &first, ud2 = &second;
    ASSERT_TRUE(legacy->registerCMDCallback(0x04, 0x05, cb, ud1));
    // The second registration replaces the first instead of joining it, so a slot has one receiver
    // at a time.
    ASSERT_TRUE(legacy->registerCMDCallback(0x04, 0x05, cb, ud2));
    s.aircraft.sendSdk(0x04, 0x05, {0x01});
    ASSERT_TRUE(waitCount(second.count, 1, 2000ms));
    EXPECT_EQ(first.count.load(), 0);
}

TEST_F(LegacyLinkerOnSim, NullCallbackKeepsTheSlotAndDropsPushes) {
    Calls calls;
    VehicleCallBack cb = countCall;
    VehicleCallBack none = nullptr;
    UserData ud = &calls;
    // Unsubscribing hardware sync binds a null callback: the push is consumed quietly.
    ASSERT_TRUE(legacy->registerCMDCallback(0x04, 0x07, none, ud));
    LiveStdout out;
    s.aircraft.sendSdk(0x04, 0x07, {0x01});
    // A later push on another slot shows the first has been handled by then.
    ASSERT_TRUE(legacy->registerCMDCallback(0x04, 0x06, cb, ud));
    s.aircraft.sendSdk(0x04, 0x06, {0x02});
    ASSERT_TRUE(waitCount(calls.count, 1, 2000ms));
    EXPECT_EQ(calls.first, 0x02);
    // A slot bound to null is still a known slot: its push is dropped without an error line.
    EXPECT_TRUE(out.messages("ERRORLOG").empty());
}

TEST_F(LegacyLinkerOnSim, PushOutsideTheSlotsIsRefusedAndRegistersNothing) {
    Calls calls;
    VehicleCallBack cb = countCall;
    UserData ud = &calls;
    LiveStdout out;
    // {0x02, 0x01} is a broadcast command without a push slot.
    EXPECT_FALSE(legacy->registerCMDCallback(0x02, 0x01, cb, ud));
    s.aircraft.sendSdk(0x02, 0x01, {0x01});
    // A later push on a bound slot shows the first has been handled by then.
    ASSERT_TRUE(legacy->registerCMDCallback(0x02, 0x00, cb, ud));
    s.aircraft.sendSdk(0x02, 0x00, {0x02});
    ASSERT_TRUE(waitCount(calls.count, 1, 2000ms));
    // waitCount has been satisfied by the second push; the pause lets a stray delivery of the
    // first one raise the count to 2.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.count.load(), 1);
    EXPECT_EQ(calls.cmdId, 0x00);
    EXPECT_EQ(calls.first, 0x02);
    // The list must hold exactly this one line for the refused registration and the push together.
    EXPECT_EQ(out.messages("ERRORLOG"),
              std::vector<std::string>{
                  "This callback is not support in the legacy linker, please use the new linker API."});
}

TEST(LegacyLinkerTeardown, DestroyedVehicleGetsNoMorePushes) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.vehicle->initLegacyLinker());
    Calls calls;
    VehicleCallBack cb = countCall;
    UserData ud = &calls;
    ASSERT_TRUE(s.vehicle->legacyLinker->registerCMDCallback(0x02, 0x05, cb, ud));
    s.aircraft.sendSdk(0x02, 0x05, {0x01});
    ASSERT_TRUE(waitCount(calls.count, 1, 2000ms));

    // The link core and the aircraft outlive the vehicle, so pushes can still arrive for slots
    // that this vehicle had bound.
    s.vehicle.reset();
    LiveStdout out;
    s.aircraft.sendSdk(0x02, 0x05, {0x02});
    // The test bound no callback to this slot, so it also covers pushes that the vehicle's own
    // set-up may have handled.
    s.aircraft.sendSdk(0x02, 0x00, {0x03});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(calls.count.load(), 1);
    EXPECT_TRUE(out.messages("ERRORLOG").empty()) << "the slot was replaced, not left pointing at nobody";

    // A new Vehicle binds the slot again.
    Vehicle second(&s.linker);
    ASSERT_TRUE(second.initLegacyLinker());
    ASSERT_TRUE(second.legacyLinker->registerCMDCallback(0x02, 0x05, cb, ud));
    s.aircraft.sendSdk(0x02, 0x05, {0x04});
    ASSERT_TRUE(waitCount(calls.count, 2, 2000ms));
    // The callback must be given the new vehicle. The old address here would mean that the binding
    // had kept a pointer to the destroyed one.
    EXPECT_EQ(calls.vehicle.load(), &second);
}

TEST(LegacyLinkerTeardown, NewerBindingSurvivesTheOlderVehicle) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.vehicle->initLegacyLinker());
    Calls older, newer;
    VehicleCallBack cb = countCall;
    UserData udOld = &older, udNew = &newer;
    ASSERT_TRUE(s.vehicle->legacyLinker->registerCMDCallback(0x02, 0x05, cb, udOld));
    // Declared after s, so it is destroyed first, while the linker it uses still exists.
    Vehicle second(&s.linker);
    ASSERT_TRUE(second.initLegacyLinker());
    ASSERT_TRUE(second.legacyLinker->registerCMDCallback(0x02, 0x05, cb, udNew));

    // The older vehicle's teardown may release a slot only if the slot is still its own. Clearing
    // by command set and id alone would cut off the newer vehicle, and the push below would be
    // lost.
    s.vehicle.reset();
    s.aircraft.sendSdk(0x02, 0x05, {0x07});
    ASSERT_TRUE(waitCount(newer.count, 1, 2000ms));
    EXPECT_EQ(newer.vehicle.load(), &second);
    EXPECT_EQ(older.count.load(), 0);
}

TEST(LegacyLinkerCameraEnable, SendsOnlyOnceTheUsbLinkIsOpen) {
    SimVehicleOptions o;
    // The USB link stays closed at start, so the task is created with nowhere to send.
    o.openAcm = false;
    SimVehicle s(o);
    ASSERT_TRUE(s.start());
    LiveStdout out;
    ASSERT_TRUE(s.vehicle->initLegacyLinker());
    auto enableFrame = [](const sim::Frame &f) { return f.isRequest(sim::Link::Acm, 0x00, 0x01) && f.receiver == 0; };
    // This covers more than two of the task's 500 ms periods, so a task that ignored the closed
    // link would have sent by now.
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(s.aircraft.received().empty());
    EXPECT_EQ(out.count("Legacy C7T Enable task created."), 1u);

    // The time is taken before the link is opened, so no frame can be stamped earlier than it and
    // the differences below cannot be negative.
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.openAcm());
    const auto frames = s.aircraft.waitForCount(enableFrame, 3, 20000ms);
    ASSERT_EQ(frames.size(), 3u);
    auto sinceOpen = [&](const sim::Frame &f) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(f.at - opened).count();
    };
    EXPECT_LE(sinceOpen(frames[0]), 2 * 600 + 1000);  // room for a busy machine
    // A late reader stamps frames close together, but none arrives before it was due: each send
    // follows the last by a 500 ms sleep, the first one the opening.
    EXPECT_GE(sinceOpen(frames[1]), 500 - 50);
    // The third send follows two full sleeps, so it is due no earlier than 1000 ms after the
    // opening; 50 ms are allowed for clock differences, which gives 950.
    EXPECT_GE(sinceOpen(frames[2]), 2 * 500 - 50);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(frames[2].at - frames[1].at);
    // The gap has an upper bound and no lower one, because a delayed reader can stamp two frames
    // almost together.
    EXPECT_LE(gap.count(), 2 * 700 + 1000);
    EXPECT_EQ(frames[0].data, sim::Bytes{0x02});
    EXPECT_EQ(frames[0].sender, 42);
    EXPECT_EQ(frames[0].needAck, 2);
}

}  // namespace

// Callback sends whose Vehicle is deleted before the aircraft answers: the late answers find
// their contexts orphaned and call nothing (under AddressSanitizer, the version reply written
// into the freed Vehicle would end the case).
TEST(LegacyLinkerTeardown, AnAnswerAfterTheVehicleWentCallsNothing) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.vehicle->initLegacyLinker());
    // The version request has 4 tries of 100 ms: its first copy is answered within them.
    sim::Faults version;
    // Four tries of 100 ms keep the request open for about 400 ms, so an answer at 350 ms still
    // finds it waiting.
    version.lateAck = 350ms;
    s.aircraft.setFaults(sim::cmd::kVersion, version);
    sim::Faults control;
    // The answer is held for 2000 ms while the send below waits 4000 ms with no retry. The request
    // is therefore still open when the vehicle is deleted and when the answer comes.
    control.delay = 2000ms;
    s.aircraft.setFaults(sim::cmd::kSetControl, control);
    s.vehicle->getDroneVersion(nullptr, nullptr);
    Calls calls;
    uint8_t one = 1;
    s.vehicle->legacyLinker->sendAsync(CMDSet::Control::setControl, &one, 1, 4000, 0, countCall, &calls);
    // Both sends must be pending at this point; if either had already finished, the deletion would
    // not exercise a late answer.
    EXPECT_EQ(s.vehicle->legacyLinker->pendingSendCount(), 2u);
    s.vehicle.reset();
    // The answers come now; then a new Vehicle's own request is answered as usual.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The aircraft's delay starts when it gets the request, so the test waits until the request
    // has been seen.
    while (s.requests(sim::cmd::kSetControl).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // 2500 ms outlasts the 2000 ms delay, so the late answer has come and gone before the count is
    // read.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(calls.count.load(), 0);
    // If the delay stayed in place, the answer would take longer than the 1000 ms that a try of
    // the next request allows.
    s.aircraft.clearFaults();
    Vehicle second(&s.linker);
    ASSERT_TRUE(second.initLegacyLinker());
    Calls answered;
    second.legacyLinker->sendAsync(CMDSet::Control::setControl, &one, 1, 1000, 2, countCall, &answered);
    ASSERT_TRUE(waitCount(answered.count, 1, 5000ms));
    EXPECT_EQ(answered.vehicle.load(), &second);
    // The context of an answered send has been released by the time its callback has been counted.
    EXPECT_EQ(second.legacyLinker->pendingSendCount(), 0u);
}

namespace {
// A push callback that, on its first push, registers its own slot again from inside: to a second
// callback, or with a null callback (the unsubscription of hardware sync).
struct Rebinder {
    LegacyLinker *legacy = nullptr;
    uint8_t cmdSet = 0, cmdId = 0;
    VehicleCallBack next = nullptr;
    UserData nextData = nullptr;
    std::atomic<int> calls{0};
    // -1 means that the callback has not registered yet; afterwards it holds the result, 1 for
    // accepted and 0 for refused.
    std::atomic<int> registered{-1};
    static void cb(Vehicle *, RecvContainer, UserData ud) {
        auto *r = static_cast<Rebinder *>(ud);
        // The count rises before the registration runs, so a test must also wait for registered to
        // leave -1 before it relies on the new binding.
        if (r->calls++ == 0) r->registered = r->legacy->registerCMDCallback(r->cmdSet, r->cmdId, r->next, r->nextData);
    }
};
}  // namespace

TEST_F(LegacyLinkerOnSim, APushCallbackThatRegistersItsSlotAgainEndsAndTheNextPushGoesToTheNewCallback) {
    struct Case {
        const char *what;
        bool toNull;
    } cases[] = {{"re-bound to another callback", false}, {"unbound with a null callback", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Calls after;
        Rebinder r;
        r.legacy = legacy;
        r.cmdSet = 0x04;
        r.cmdId = 0x05;
        // The same sequence runs with a real successor and with null, as unbinding from inside the
        // callback goes through the same registration call.
        r.next = c.toNull ? nullptr : countCall;
        r.nextData = &after;
        VehicleCallBack cb = Rebinder::cb;
        UserData ud = &r;
        ASSERT_TRUE(legacy->registerCMDCallback(0x04, 0x05, cb, ud));
        LiveStdout out;
        {
            // If the dispatcher held a lock during the callback that registration also takes, the
            // callback would not return. The watchdog turns such a hang into a failure.
            ulka_test::Watchdog dog(30, "a push callback registering its own slot again");
            s.aircraft.sendSdk(0x04, 0x05, {0x01});
            ASSERT_TRUE(waitCount(r.calls, 1, 5000ms));
            while (r.registered < 0) std::this_thread::sleep_for(1ms);
        }
        // The slot's table was in place: the new binding took effect without a new one.
        EXPECT_EQ(r.registered, 1);
        s.aircraft.sendSdk(0x04, 0x05, {0x02});
        // A push on another slot shows the second one has been handled by then.
        Calls marker;
        VehicleCallBack mark = countCall;
        UserData markData = &marker;
        ASSERT_TRUE(legacy->registerCMDCallback(0x04, 0x06, mark, markData));
        s.aircraft.sendSdk(0x04, 0x06, {0x03});
        ASSERT_TRUE(waitCount(marker.count, 1, 5000ms));
        // The marker has already been handled, so a zero count is final here and no further wait
        // is needed.
        if (c.toNull) {
            EXPECT_EQ(after.count.load(), 0);
        } else {
            ASSERT_TRUE(waitCount(after.count, 1, 5000ms));
            EXPECT_EQ(after.first, 0x02);
        }
        // The old callback saw the first push and not the second, so the change took effect from
        // the very next push.
        EXPECT_EQ(r.calls.load(), 1);
        EXPECT_TRUE(out.messages("ERRORLOG").empty());
    }
}

namespace {
// Deletes the Vehicle it was given from inside its first push, as a program that ends on a
// broadcast would.
struct VehicleDeleter {
    std::atomic<int> calls{0};
    // Set once the destructor has returned, so the test can tell a finished deletion from one
    // stuck inside the callback. The flag lives outside the Vehicle and may be written after it is
    // gone.
    std::atomic<bool> deleted{false};
    static void cb(Vehicle *vehicle, RecvContainer, UserData ud) {
        auto *d = static_cast<VehicleDeleter *>(ud);
        // A later push that still reached this callback would otherwise delete the same Vehicle
        // twice.
        if (d->calls++ == 0) {
            delete vehicle;
            d->deleted = true;
        }
    }
};
}  // namespace

TEST(LegacyLinkerTeardown, APushCallbackThatDeletesItsVehicleEndsAndTheNextPushReachesTheNewOne) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.vehicle->initLegacyLinker());
    VehicleDeleter d;
    VehicleCallBack cb = VehicleDeleter::cb;
    UserData ud = &d;
    ASSERT_TRUE(s.vehicle->legacyLinker->registerCMDCallback(0x02, 0x00, cb, ud));
    // The callback owns the Vehicle from here on.
    Vehicle *doomed = s.vehicle.release();
    (void)doomed;
    {
        // The destructor runs inside the dispatch of a push. If it waited for that dispatch to
        // finish, neither could go on.
        ulka_test::Watchdog dog(60, "a push callback deleting its Vehicle");
        s.aircraft.sendSdk(0x02, 0x00, {0x01});
        // This deadline is shorter than the watchdog's limit, so a flag that is not set in time
        // fails the assertion below first.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!d.deleted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(d.deleted);
    }
    // Later pushes reach nothing of the Vehicle that went.
    for (uint8_t i = 2; i < 5; ++i) s.aircraft.sendSdk(0x02, 0x00, {i});
    std::this_thread::sleep_for(500ms);
    // Three more pushes went to the slot, so a binding that had survived would show a count of up
    // to 4.
    EXPECT_EQ(d.calls.load(), 1);

    Vehicle second(&s.linker);
    ASSERT_TRUE(second.initLegacyLinker());
    Calls calls;
    VehicleCallBack count = countCall;
    UserData countData = &calls;
    // The same slot is used again, which shows that deleting the vehicle from inside its callback
    // left the slot fit for a new binding.
    ASSERT_TRUE(second.legacyLinker->registerCMDCallback(0x02, 0x00, count, countData));
    s.aircraft.sendSdk(0x02, 0x00, {0x09});
    ASSERT_TRUE(waitCount(calls.count, 1, 5000ms));
    EXPECT_EQ(calls.vehicle.load(), &second);
    // 0x09 differs from the earlier bytes 1 to 4, so a leftover push cannot pass for the new one.
    EXPECT_EQ(calls.first, 0x09);
}
