/*
 * Checks the waypoint and hotpoint missions and their manager at two levels. The first tests work
 * without a vehicle: they call setters and static handlers directly, with reply containers built
 * by hand, and read the stored records or the captured log. The MissionSim tests run the same
 * classes against a simulated aircraft and compare three views: what the call returned, what the
 * aircraft received, and what the mission stored. Blocking calls take a timeout, while callback
 * forms return before the reply, so those tests poll for its effect. Passing a null callback
 * selects the default handler, which writes into the manager's current mission.
 */
#include "flight/mission_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "flight/control_fixture.h"
#include "sim/older_missions.h"
#include "vehicle/vehicle.h"

using namespace KRO::ULKA;
using namespace flight_test;
using sim::Bytes;
using std::chrono::milliseconds;

namespace {

// The gtest macros take their arguments by reference, which can't bind to a field of a packed
// record. Passing the field through here by value gives them an ordinary temporary.
template <typename T>
T v(T x) {
    return x;
}

// T must be trivially copyable. For the packed mission records the result is the very byte
// sequence that goes over the link.
template <typename T>
Bytes bytesOf(const T &record) {
    Bytes b(sizeof record);
    std::memcpy(b.data(), &record, sizeof record);
    return b;
}

// Goes through an integer and memcpy because doubles in these records start at odd offsets such as
// 1 and 9. No bound is checked, so at + 8 must not exceed the size of b.
double f64At(const Bytes &b, size_t at) {
    uint64_t bits = sim::getLe64(&b[at]);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The same for four bytes: 00 00 20 40 is read as 0x40200000, which is 2.5.
float f32At(const Bytes &b, size_t at) {
    uint32_t bits = sim::getLe32(&b[at]);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout. It runs on the calling thread, so whatever it reads must be fit to be changed by
// another thread meanwhile.
bool waitUntil(const std::function<bool()> &cond, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// The reserved bytes are filled with 0xAA on purpose, so that a test can tell whether the library
// cleared them before storing or sending.
WayPointInitSettings missionSettings(uint8_t count) {
    WayPointInitSettings s{};
    s.indexNumber = count;
    s.maxVelocity = 10.0f;
    s.idleVelocity = 5.0f;
    s.finishAction = 1;
    s.executiveTimes = 1;
    s.latitude = 0.39;
    s.longitude = 1.98;
    s.altitude = 30.0f;
    std::memset(s.reserved, 0xAA, sizeof s.reserved);
    return s;
}

// Altitude, latitude and yaw depend on the index, so a record that ends up in the wrong place
// shows: record 3 has altitude 23 and record 5 has 25. The 0x55 in the reserved bytes must not
// survive storing or sending.
WayPointSettings waypointRecord(uint8_t index) {
    WayPointSettings w{};
    w.index = index;
    w.latitude = 0.39 + index * 1e-5;
    w.longitude = 1.98;
    w.altitude = 20.0f + index;
    w.damping = 1.5f;
    w.yaw = static_cast<int16_t>(-90 + index);
    w.turnMode = 1;
    std::memset(w.reserved, 0x55, sizeof w.reserved);
    w.hasAction = 1;
    w.actionTimeLimit = 100;
    w.actionNumber = 2;
    w.actionRepeat = 3;
    w.commandList[0] = 1;
    w.commandParameter[0] = 2000;
    return w;
}

// What a push or reply callback saw.
struct Seen {
    // Atomic because callbacks write these while the test thread polls them.
    std::atomic<int> calls{0};
    // -1 until the first call, so that an empty payload, which gives 0, can be told from no call.
    std::atomic<int> len{-1};
};

// The received length counts 16 bytes besides the payload, so a length of 21 is stored as 5. The
// length is written before the count goes up: a test that has seen the count can rely on the
// length.
void onFrame(Vehicle *, RecvContainer frame, UserData user) {
    auto *s = static_cast<Seen *>(user);
    s->len = frame.recvInfo.len - 16;
    ++s->calls;
}

std::atomic<int> g_initReplies{0};
// Set before the init call, since the reply may arrive at any moment after it and is counted only
// if its user data equals this pointer.
const WayPointInitSettings *g_initSettings = nullptr;

// The init callback's user data is the settings pointer itself.
void onInitReply(Vehicle *, RecvContainer, UserData user) {
    if (user == g_initSettings) ++g_initReplies;
}

// The length field always states the full payload size plus 16, even where the copy is cut to the
// size of the receive buffer. The sequence number 7 is the one that the expected log lines name.
RecvContainer container(uint8_t cmdSet, uint8_t cmdId, const Bytes &payload) {
    RecvContainer c;
    std::memset(&c, 0, sizeof c);
    c.recvInfo.cmd_set = cmdSet;
    c.recvInfo.cmd_id = cmdId;
    c.recvInfo.len = static_cast<uint16_t>(payload.size() + 16);
    std::memcpy(c.recvData.raw_ack_array, payload.data(), std::min<size_t>(payload.size(), sizeof c.recvData));
    c.recvInfo.seqNumber = 7;
    return c;
}

class MissionSim : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests may use the manager
    // without checking it. The log is cleared last, which leaves only a test's own requests to be
    // counted.
    void SetUp() override {
        bench = std::make_unique<ControlBench>(sim::Model::kx07v2());
        ASSERT_TRUE(bench->ready()) << bench->error;
        manager = bench->vehicle->missionManager;
        ASSERT_NE(manager, nullptr);
        missions = std::make_unique<sim::OlderMissions>(bench->aircraft);
        bench->clearLog();
    }
    // The mission simulation was built on the bench's aircraft, so it has to go before the bench
    // does.
    void TearDown() override {
        missions.reset();
        bench.reset();
    }
    std::vector<sim::Frame> requests(const sim::CommandKey &key) const { return bench->requests(key); }

    std::unique_ptr<ControlBench> bench;
    std::unique_ptr<sim::OlderMissions> missions;
    // Borrowed from the bench's vehicle and not deleted here; it is valid only while the bench
    // exists.
    MissionManager *manager = nullptr;
};

}  // namespace

// These records are copied to and from the link as raw bytes, so any padding would shift every
// later field. The reply forms add their leading bytes: 51 + 1 for the settings and 90 + 1 for a
// waypoint.
TEST(MissionRecords, OlderMissionRecordsHaveTheirSizes) {
    EXPECT_EQ(sizeof(WayPointInitSettings), 51u);
    EXPECT_EQ(sizeof(WayPointSettings), 90u);
    EXPECT_EQ(sizeof(HotPointSettings), 51u);
    EXPECT_EQ(sizeof(ACK::HotPointReadInternal), 53u);
    EXPECT_EQ(sizeof(ACK::WayPointIndexInternal), 91u);
    EXPECT_EQ(sizeof(ACK::WayPointInitInternal), 52u);
}

// With a null vehicle, success shows that hotpoint init needs no exchange with an aircraft: it
// only creates the mission and fills in its defaults.
TEST(MissionManagerAlone, HotpointInitSendsNothingAndAppliesTheDefaults) {
    MissionManager manager(nullptr);
    ACK::ErrorCode ack = manager.init(HOTPOINT, 5, nullptr);
    EXPECT_EQ(v(ack.data), 0u);
    EXPECT_EQ(ack.info.cmd_set, 0x03);
    ASSERT_NE(manager.hpMission, nullptr);
    HotPointSettings d = manager.hpMission->getData();
    EXPECT_EQ(v(d.radius), 10.0);
    EXPECT_EQ(v(d.yawRate), 15.0f);
    EXPECT_EQ(d.clockwise, 1);
    EXPECT_EQ(d.startPoint, 4);
    EXPECT_EQ(d.yawMode, 1);
    EXPECT_EQ(v(d.latitude), 0.0);  // value-initialised, not garbage
    // The defaults don't count as a centre, and start refuses until one has been set.
    EXPECT_FALSE(manager.hpMission->hasCentre());
}

// The value 2 is neither mission type. The blocking form reports the refusal in its return value
// and the callback form only in the log, hence two log lines for the two calls.
TEST(MissionManagerAlone, UnknownTypeIsRefusedWithInvalidCommand) {
    LiveStdout out;
    MissionManager manager(nullptr);
    ACK::ErrorCode ack = manager.init(static_cast<KRO_MISSION_TYPE>(2), 1, nullptr);
    EXPECT_EQ(v(ack.data), 0xF4u);
    EXPECT_EQ(ack.info.cmd_set, 0x03);
    manager.init(static_cast<KRO_MISSION_TYPE>(2), nullptr, nullptr);
    EXPECT_EQ(out.count("ERRORLOG init: Cannot recognize the mission type provided"), 2u) << out.text();
}

// Each init adds a mission instead of replacing the last, and wpMission follows the newest. After
// two calls positions 0 and 1 exist, 1 is the current one, and 2 gives null.
TEST(MissionManagerAlone, MissionsAreReachedByTheirPosition) {
    LiveStdout out;
    MissionManager manager(nullptr);
    EXPECT_EQ(manager.getWaypt(0), nullptr);
    EXPECT_EQ(manager.getHotpt(-1), nullptr);
    manager.initWayptMission(1, nullptr);
    manager.initWayptMission(1, nullptr);
    EXPECT_EQ(manager.getWaypt(1), manager.wpMission);
    EXPECT_NE(manager.getWaypt(0), manager.wpMission);
    EXPECT_EQ(manager.getWaypt(2), nullptr);
    manager.printInfo();
    const std::string text = out.text();
    EXPECT_NE(text.find("The waypt index does not exist in Mission Manager"), std::string::npos);
    EXPECT_NE(text.find("The hotpt index does not exist in Mission Manager"), std::string::npos);
    EXPECT_NE(text.find("There are 2 waypt missions and 0 hotpoint missions"), std::string::npos);
}

// The 18 zero bytes would read as success by their first byte, so it must be the length that has
// them refused. The single byte is a whole code reply and is decoded.
TEST(MissionManagerAlone, DefaultHandlerTakesCodeRepliesOnly) {
    LiveStdout out;
    MissionManager::missionCallback(nullptr, container(0x03, 0x12, Bytes(18, 0)), nullptr);
    MissionManager::missionCallback(nullptr, container(0x03, 0x12, Bytes{0xD4}), nullptr);
    const std::string text = out.text();
    EXPECT_NE(text.find("ACK is exception,sequence 7"), std::string::npos);
    EXPECT_NE(text.find("missionCallback"), std::string::npos);
}

// The count in the settings sets which positions are valid. It goes from 3 to 6 and then to 2, and
// each step tries the first or last position at the new limit.
TEST(WaypointMissionAlone, ArrayFollowsTheCountAndRefusesPositionsOutsideIt) {
    WaypointMission mission(nullptr);
    WayPointInitSettings s = missionSettings(3);
    mission.setInfo(s);
    EXPECT_EQ(mission.getInfo().reserved[0], 0);
    for (uint8_t i = 0; i < 3; ++i) {
        WayPointSettings w = waypointRecord(i);
        EXPECT_TRUE(mission.setIndex(&w, i));
    }
    WayPointSettings w = waypointRecord(3);
    EXPECT_FALSE(mission.setIndex(&w, 3));
    s.indexNumber = 6;
    mission.setInfo(s);
    w = waypointRecord(5);
    EXPECT_TRUE(mission.setIndex(&w, 5));  // the array grows with the count
    WayPointSettings back{};
    ASSERT_TRUE(mission.getStoredIndex(1, back));
    EXPECT_EQ(v(back.altitude), 21.0f);  // kept across the growth
    EXPECT_EQ(back.reserved[0], 0);
    // Shrinking must move the limit as well: position 2 was valid under both earlier counts and is
    // now the first one outside.
    s.indexNumber = 2;
    mission.setInfo(s);
    w = waypointRecord(2);
    EXPECT_FALSE(mission.setIndex(&w, 2));
    EXPECT_FALSE(mission.setIndex(&w, 200));
}

TEST(WaypointMissionAlone, HandlersCheckTheirReplyLengths) {
    LiveStdout out;
    // Handlers write into the manager's current mission; with none they only log.
    WaypointMission::getWaypointSettingsCallback(nullptr, container(0x03, 0x14, Bytes(69, 0)), nullptr);
    // 108 bytes against the 91 of a whole waypoint reply. All payloads in this test are zeros,
    // which would pass as success if the handlers looked at the code before the length.
    WaypointMission::getIndexCallback(nullptr, container(0x03, 0x15, Bytes(108, 0)), nullptr);
    WaypointMission::idleVelocityCallback(nullptr, container(0x03, 0x17, Bytes(6, 0)), nullptr);
    WaypointMission::uploadIndexDataCallback(nullptr, container(0x03, 0x11, Bytes(3, 0)), nullptr);
    EXPECT_EQ(out.count("ERRORLOG getWaypointSettingsCallback: ACK is exception, sequence 7"), 1u) << out.text();
    EXPECT_EQ(out.count("ERRORLOG getIndexCallback: ACK is exception, sequence 7"), 1u);
    EXPECT_EQ(out.count("ERRORLOG idleVelocityCallback: ACK is exception, sequence 7"), 1u);
    EXPECT_EQ(out.count("ERRORLOG uploadIndexDataCallback: ACK is exception, sequence 7"), 1u);
}

TEST(HotpointMissionAlone, SettersFillTheRecord) {
    HotpointMission mission(nullptr);
    // The arguments are longitude, latitude, height, whereas the record holds latitude first.
    mission.setHotPoint(1.5, 0.25, 40.0);
    HotPointSettings d = mission.getData();
    EXPECT_EQ(v(d.longitude), 1.5);
    EXPECT_EQ(v(d.latitude), 0.25);
    EXPECT_EQ(v(d.height), 40.0);
    Telemetry::GlobalPosition gps{};
    gps.latitude = 0.3;
    gps.longitude = 1.9;
    gps.altitude = 12.5f;
    mission.setHotPoint(gps);
    d = mission.getData();
    EXPECT_EQ(v(d.height), 12.5);
    HotPointSettings in = d;
    // The version is not the caller's to choose: setData takes over the record but leaves 0 in
    // this field.
    in.version = 3;
    mission.setData(&in);
    EXPECT_EQ(mission.getData().version, 0);
    // A direction of 5 is stored as 1. The simulated flight further down shows that the aircraft
    // is nevertheless sent the 5 as given.
    HotpointMission::YawRate rate{5, 30.0f};
    mission.updateYawRate(rate);
    EXPECT_EQ(mission.getData().clockwise, 1);
    EXPECT_EQ(v(mission.getData().yawRate), 30.0f);
    // Changing the radius in flight leaves the stored record as it was, unlike the yaw rate above.
    mission.updateRadius(20.0f);
    EXPECT_EQ(v(mission.getData().radius), v(in.radius));
}

TEST(HotpointMissionAlone, SettingsHandlerChecksItsLength) {
    LiveStdout out;
    // One byte longer than the 53 of a whole reply, so it is refused. The lone 0xD3 after it is
    // accepted as a failure code.
    HotpointMission::getHotpointSettingsCallback(nullptr, container(0x03, 0x26, Bytes(54, 0)), nullptr);
    HotpointMission::getHotpointSettingsCallback(nullptr, container(0x03, 0x26, Bytes{0xD3}), nullptr);
    HotpointMission::startCallback(container(0x03, 0x20, Bytes(6, 0)), nullptr);
    // A zero code followed by a little-endian float: 00 00 FA 43 is 0x43FA0000, or 500.0. The
    // 6-byte reply before it is one byte too long for this form.
    HotpointMission::startCallback(container(0x03, 0x20, Bytes{0x00, 0x00, 0x00, 0xFA, 0x43}), nullptr);
    const std::string text = out.text();
    EXPECT_EQ(out.count("ERRORLOG getHotpointSettingsCallback: ACK is exception, sequence 7"), 1u) << text;
    EXPECT_NE(text.find("Decod ACK error 0xD3"), std::string::npos);
    EXPECT_NE(text.find("Start ack has max radius: 500.000000, ACK 0x0"), std::string::npos);
}

// ---- against the simulated aircraft ----

TEST_F(MissionSim, WaypointMissionRunsThroughTheAircraft) {
    WayPointInitSettings s = missionSettings(5);
    ACK::ErrorCode ack = manager->init(WAYPOINT, 1, &s);
    EXPECT_EQ(v(ack.data), 0u);
    WaypointMission *m = manager->wpMission;
    ASSERT_NE(m, nullptr);
    auto settings = missions->waypointSettings();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)[0], 5);
    EXPECT_EQ((*settings)[35], 0);  // reserved bytes cleared

    for (uint8_t i = 0; i < 5; ++i) {
        WayPointSettings w = waypointRecord(i);
        ACK::WayPointIndex r = m->uploadIndexData(&w, 1);
        EXPECT_EQ(v(r.ack.data), 0u);
        EXPECT_EQ(r.data.index, i);
    }
    auto stored = missions->waypoints();
    ASSERT_EQ(stored.size(), 5u);
    // The aircraft must hold the record byte for byte, except that the 0x55 filler has been zeroed
    // on the way.
    WayPointSettings expected = waypointRecord(3);
    std::memset(expected.reserved, 0, sizeof expected.reserved);
    EXPECT_EQ(sim::hex(stored[3]), sim::hex(bytesOf(expected)));

    LiveStdout out;
    // Index 5 is the first outside a mission of five. Both forms must refuse it before sending,
    // and clearing the log first makes an empty request list prove that.
    WayPointSettings beyond = waypointRecord(5);
    bench->clearLog();
    ACK::WayPointIndex refused = m->uploadIndexData(&beyond, 1);
    EXPECT_NE(v(refused.ack.data), 0u);
    EXPECT_FALSE(m->uploadIndexData(&beyond, nullptr, nullptr));
    EXPECT_TRUE(requests(sim::mission::kWaypointAdd).empty());
    EXPECT_NE(out.text().find("Range error"), std::string::npos);

    EXPECT_EQ(v(m->start(1).data), 0u);
    EXPECT_TRUE(missions->waypointRunning());
    EXPECT_EQ(v(m->pause(1).data), 0u);
    EXPECT_TRUE(missions->waypointPaused());
    EXPECT_EQ(v(m->resume(1).data), 0u);
    EXPECT_FALSE(missions->waypointPaused());
    EXPECT_EQ(v(m->stop(1).data), 0u);
    EXPECT_FALSE(missions->waypointRunning());
    // This second stop does reach the aircraft, and the code returned is the aircraft's own
    // refusal.
    EXPECT_EQ(v(m->stop(1).data), sim::mission::kNotRunning);
    // Start and stop share one command and differ in the payload byte, 00 and 01. Pause and resume
    // do the same below.
    auto starts = requests(sim::mission::kWaypointStart);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(sim::hex(starts[0].data), "00");
    EXPECT_EQ(sim::hex(starts[1].data), "01");
    auto pauses = requests(sim::mission::kWaypointPause);
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_EQ(sim::hex(pauses[0].data), "00");
    EXPECT_EQ(sim::hex(pauses[1].data), "01");

    ACK::WayPointInit readBack = m->getWaypointSettings(1);
    EXPECT_EQ(v(readBack.ack.data), 0u);
    EXPECT_EQ(readBack.data.indexNumber, 5);
    EXPECT_EQ(v(readBack.data.altitude), 30.0f);
    ACK::WayPointIndex point = m->getIndex(3, 1);
    EXPECT_EQ(v(point.ack.data), 0u);
    EXPECT_EQ(v(point.data.altitude), 23.0f);
    // Only indexes 0 to 4 were uploaded. The failure carries no waypoint, and the returned record
    // must then be zeros.
    ACK::WayPointIndex missing = m->getIndex(9, 1);
    EXPECT_EQ(v(missing.ack.data), sim::mission::kWrongIndex);
    EXPECT_EQ(v(missing.data.altitude), 0.0f);
}

TEST_F(MissionSim, IdleVelocityReadsReturnTheRealReply) {
    WayPointInitSettings s = missionSettings(2);
    ASSERT_EQ(v(manager->init(WAYPOINT, 1, &s).data), 0u);
    WaypointMission *m = manager->wpMission;
    ACK::WayPointVelocity set = m->updateIdleVelocity(3.5f, 1);
    EXPECT_EQ(v(set.ack.data), 0u);
    EXPECT_EQ(v(set.idleVelocity), 3.5f);
    EXPECT_EQ(missions->idleVelocity(), 3.5f);
    EXPECT_EQ(f32At(requests(sim::mission::kWaypointSetVelocity).back().data, 0), 3.5f);
    // The code byte comes first, then the float. A successful read also updates the idle velocity
    // in the stored settings, which is why getInfo is checked next.
    bench->aircraft.setAnswerData(sim::mission::kWaypointGetVelocity, {0x00, 0x00, 0x00, 0x20, 0x40});  // 2.5
    ACK::ErrorCode read = m->readIdleVelocity(1);
    EXPECT_EQ(v(read.data), 0u);
    EXPECT_EQ(v(m->getInfo().idleVelocity), 2.5f);
    // A reply without the velocity leaves the stored one alone.
    bench->aircraft.setAnswerData(sim::mission::kWaypointGetVelocity, {0xD3});
    EXPECT_EQ(v(m->readIdleVelocity(1).data), 0xD3u);
    EXPECT_EQ(v(m->getInfo().idleVelocity), 2.5f);
}

TEST_F(MissionSim, DefaultHandlersUpdateTheCurrentMissionOnlyFromWholeReplies) {
    WayPointInitSettings s = missionSettings(4);
    ASSERT_EQ(v(manager->init(WAYPOINT, 1, &s).data), 0u);
    WaypointMission *m = manager->wpMission;
    LiveStdout out;
    // Two nulls select the default handler. The call returns before the reply, so its log line is
    // the sign that it has run.
    m->getWaypointSettings(nullptr, nullptr);
    ASSERT_TRUE(out.waitFor("STATUS getWaypointSettingsCallback: Index number: 4", milliseconds(2000))) << out.text();

    // A short failure reply never overwrites the settings with zeros.
    bench->aircraft.setAnswerData(sim::mission::kWaypointDownload, {0xD3});
    m->getWaypointSettings(nullptr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return out.text().find("MISSION_NOT_INITIALIZED") != std::string::npos; },
                          milliseconds(2000)))
        << out.text();
    EXPECT_EQ(m->getInfo().indexNumber, 4);
    EXPECT_EQ(v(m->getInfo().altitude), 30.0f);

    // A point whose index lies beyond the mission's array is not stored.
    WayPointSettings far = waypointRecord(200);
    Bytes reply{0x00};
    Bytes rec = bytesOf(far);
    // A code byte plus the 90-byte record makes the 91 bytes the handler demands. The index inside
    // the record, here 200, is checked against the mission's count of 4.
    reply.insert(reply.end(), rec.begin(), rec.end());
    bench->aircraft.setAnswerData(sim::mission::kWaypointIndexDownload, reply);
    m->getIndex(200, nullptr, nullptr);
    ASSERT_TRUE(out.waitFor("STATUS getIndexCallback: Index number: 200", milliseconds(2000))) << out.text();
    WayPointSettings back{};
    EXPECT_FALSE(m->getStoredIndex(200, back));
    // One inside it is.
    WayPointSettings near = waypointRecord(2);
    reply = Bytes{0x00};
    rec = bytesOf(near);
    reply.insert(reply.end(), rec.begin(), rec.end());
    bench->aircraft.setAnswerData(sim::mission::kWaypointIndexDownload, reply);
    m->getIndex(2, nullptr, nullptr);
    ASSERT_TRUE(out.waitFor("STATUS getIndexCallback: Index number: 2", milliseconds(2000)));
    ASSERT_TRUE(m->getStoredIndex(2, back));
    EXPECT_EQ(v(back.altitude), 22.0f);
}

TEST_F(MissionSim, CallbackFormsReachTheCallerOnce) {
    WayPointInitSettings s = missionSettings(2);
    g_initSettings = &s;
    // The settings' address doubles as the user data, so s has to stay alive until the reply is
    // in.
    manager->init(WAYPOINT, onInitReply, &s);
    ASSERT_TRUE(waitUntil([&] { return g_initReplies == 1; }, milliseconds(2000)));
    Seen start, velocity;
    ASSERT_TRUE(waitUntil([&] { return missions->waypointSettings().has_value(); }, milliseconds(2000)));
    WaypointMission *m = manager->wpMission;
    for (uint8_t i = 0; i < 2; ++i) {
        WayPointSettings w = waypointRecord(i);
        EXPECT_TRUE(m->uploadIndexData(&w, onFrame, &start));
    }
    ASSERT_TRUE(waitUntil([&] { return start.calls == 2; }, milliseconds(3000)));
    m->readIdleVelocity(onFrame, &velocity);
    ASSERT_TRUE(waitUntil([&] { return velocity.calls == 1; }, milliseconds(2000)));
    // A repeated callback can't be waited for, so this pause gives one time to arrive before the
    // counts are checked again.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(g_initReplies, 1);
    EXPECT_EQ(start.calls, 2);
    EXPECT_EQ(velocity.calls, 1);
    // One code byte and a four-byte float.
    EXPECT_EQ(velocity.len, 5);
}

TEST_F(MissionSim, HotpointNeedsItsCentreThenFliesWithTheDefaults) {
    ASSERT_EQ(v(manager->init(HOTPOINT, 1, nullptr).data), 0u);
    HotpointMission *h = manager->hpMission;
    LiveStdout out;
    // Refused locally with 0xA3. The callback form returns no code here, so its refusal shows as
    // the second log line, and no request may reach the aircraft from either.
    ACK::ErrorCode refused = h->start(1);
    EXPECT_EQ(v(refused.data), 0xA3u);
    h->start(nullptr, nullptr);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(requests(sim::mission::kHotpointStart).empty());
    EXPECT_EQ(out.count("ERRORLOG start: Hotpoint centre is not set"), 2u) << out.text();

    h->setHotPoint(1.98, 0.39, 25.0);
    EXPECT_EQ(v(h->start(1).data), 0u);
    auto sent = missions->hotpoint();
    ASSERT_TRUE(sent.has_value());
    const Bytes &d = *sent;
    ASSERT_EQ(d.size(), 51u);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(f64At(d, 1), 0.39);   // latitude
    EXPECT_EQ(f64At(d, 9), 1.98);   // longitude
    EXPECT_EQ(f64At(d, 17), 25.0);  // height
    EXPECT_EQ(f64At(d, 25), 10.0);  // radius
    EXPECT_EQ(f32At(d, 33), 15.0f);
    EXPECT_EQ(d[37], 1);
    EXPECT_EQ(d[38], 4);
    EXPECT_EQ(d[39], 1);

    EXPECT_EQ(v(h->pause(1).data), 0u);
    EXPECT_EQ(v(h->resume(1).data), 0u);
    auto pauses = requests(sim::mission::kHotpointPause);
    ASSERT_EQ(pauses.size(), 2u);
    EXPECT_EQ(sim::hex(pauses[0].data), "00");
    EXPECT_EQ(sim::hex(pauses[1].data), "01");
    EXPECT_EQ(v(h->resetYaw(1).data), 0u);

    HotpointMission::YawRate rate{5, 20.0f};
    h->updateYawRate(rate);
    h->updateRadius(20.0f);
    // Neither update returns a result, so the aircraft's record is polled. The radius was sent
    // after the yaw rate, so its arrival is taken to mean that both are in.
    ASSERT_TRUE(waitUntil([&] { return !missions->radii().empty(); }, milliseconds(2000)));
    ASSERT_EQ(missions->yawRates().size(), 1u);
    EXPECT_EQ(missions->yawRates()[0][0], 5);
    EXPECT_EQ(missions->radii()[0], 20.0f);
    // The aircraft has 20 while the stored record keeps 10.
    EXPECT_EQ(v(h->getData().radius), 10.0);
    EXPECT_FALSE(requests(sim::mission::kHotpointRadius)[0].wantsAck());

    ACK::HotPointRead read = h->getHotpointSettings(1);
    EXPECT_EQ(v(read.ack.data), 0u);
    EXPECT_EQ(v(read.data.height), 25.0);
    EXPECT_EQ(v(h->stop(1).data), 0u);
    // A bare failure code: the height must come back as 0, not as the 25 read just before.
    bench->aircraft.setAnswerData(sim::mission::kHotpointDownload, {0xD3});
    read = h->getHotpointSettings(1);
    EXPECT_EQ(v(read.ack.data), 0xD3u);
    EXPECT_EQ(v(read.data.height), 0.0);
}

TEST_F(MissionSim, WaypointPushReachesItsCallbackUntilTheMissionIsGone) {
    Seen seen;
    // Made outside the manager, so the test owns it and can delete it while the vehicle lives on.
    auto *mission = new WaypointMission(bench->vehicle);
    mission->setWaypointEventCallback(onFrame, &seen);
    ASSERT_TRUE(missions->pushWaypointEvent({0, 2, 1, 0, 0}));
    ASSERT_TRUE(waitUntil([&] { return seen.calls == 1; }, milliseconds(2000)));
    EXPECT_GE(seen.len, 5);
    // Deleting the mission must also end its push callback: the next event still arrives, but the
    // count has to stay at 1.
    delete mission;
    ASSERT_TRUE(missions->pushWaypointEvent({0, 3, 1, 0, 0}));
    std::this_thread::sleep_for(milliseconds(300));
    bench->vehicle->getDroneVersion(1000);
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(MissionSim, CurrentMissionReplacedWhileItsReplyHandlersRun) {
    WayPointInitSettings s = missionSettings(3);
    ASSERT_EQ(v(manager->init(WAYPOINT, 1, &s).data), 0u);
    std::atomic<bool> stop{false};
    // Settings replies keep the default handler busy on the receive task, each one writing into
    // whatever mission is current when it lands.
    std::thread asker([&] {
        while (!stop) {
            // The pointer is read once per round and may be replaced before it is used. That works
            // only because the manager keeps earlier missions alive in its vector.
            WaypointMission *m = manager->wpMission;
            m->getWaypointSettings(nullptr, nullptr);
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    std::vector<WaypointMission *> made;
    // Thirty replacements 20 ms apart, while a settings request goes out about every 2 ms, so
    // replies keep landing around the moments of change.
    for (int i = 0; i < 30; ++i) {
        manager->initWayptMission(nullptr, &s);
        made.push_back(manager->wpMission);
        std::this_thread::sleep_for(milliseconds(20));
    }
    stop = true;
    // Joined before the first ASSERT: a failed one returns at once, and destroying a thread that
    // is still joinable would end the whole process.
    asker.join();
    // The mission from the blocking init plus the thirty made in the loop.
    ASSERT_EQ(manager->wpMissionVector.size(), 31u);
    EXPECT_EQ(static_cast<WaypointMission *>(manager->wpMission), made.back());
    // Every mission made was handed over whole: each holds the settings it was built with.
    for (WaypointMission *m : made) EXPECT_EQ(m->getInfo().indexNumber, 3);
    // And the handlers still reach the current one.
    bench->aircraft.setAnswerData(sim::mission::kWaypointDownload, [] {
        // A count of 5 differs from the 3 that every mission was built with, so seeing it proves
        // that the handler wrote into the newest one.
        WayPointInitSettings five = missionSettings(5);
        Bytes reply{0x00};
        Bytes rec = bytesOf(five);
        reply.insert(reply.end(), rec.begin(), rec.end());
        return reply;
    }());
    manager->wpMission->getWaypointSettings(nullptr, nullptr);
    EXPECT_TRUE(waitUntil([&] { return manager->wpMission->getInfo().indexNumber == 5; }, milliseconds(3000)));
}
