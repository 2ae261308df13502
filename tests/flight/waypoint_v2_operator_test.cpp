/*
 * Runs the waypoint V2 operator against a simulated aircraft and checks each call from both ends:
 * what it returns, and what the aircraft received or its mission store kept. The usual order is
 * init, upload of waypoints and actions, then start, pause, resume and stop. Downloads ask for the
 * index range, fetch chunks of at most ten waypoints and finish with the settings. Other tests
 * replace the store's answers with short, failing, late or absent ones. State, event and ground
 * station pushes arrive on another thread, so tests poll for their effects instead of expecting
 * them at once.
 */
#include "flight/waypoint_v2_operator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "flight/control_fixture.h"
#include "flight/internal/waypoint_v2_encoding.h"
#include "sim/mission_store.h"
#include "vehicle/vehicle.h"
#include "support/watchdog.h"

using namespace KRO::ULKA;
using namespace flight_test;
using sim::Bytes;
using std::chrono::milliseconds;

namespace {

constexpr double kRefLat = 0.3926990817;
constexpr double kRefLon = 1.9879;
constexpr ErrorCode::ErrorCodeType kOk = ErrorCode::SysCommonErr::Success;

// Returns a copy, because the comparison macros bind references and a packed member may not be
// aligned for one.
template <typename T>
T v(T x) {
    return x;
}

// Cycles through path modes by 3, headings by 4 and cruise flags by 2, so the mix repeats after
// twelve waypoints. Waypoint 7, for example, lies 84 m north and 15 m east, takes a coordinate
// turn with a fixed heading and has its own cruise speed but no maximum speed.
WaypointV2 waypointAt(size_t i) {
    WaypointV2 wp{};
    const double north = 12.0 * static_cast<double>(i);
    const double east = 7.5 * static_cast<double>(i % 5);
    wp.latitude = kRefLat + north / kEarthRadius;
    wp.longitude = kRefLon + east / (kEarthRadius * std::cos(kRefLat));
    wp.relativeHeight = 10.0f + static_cast<float>(i);
    // Every record shape in turn.
    static const KROWaypointV2FlightPathMode modes[] = {KROWaypointV2FlightPathModeGoToPointInAStraightLineAndStop,
                                                        KROWaypointV2FlightPathModeCoordinateTurn,
                                                        KROWaypointV2FlightPathModeStraightOut};
    static const KROWaypointV2HeadingMode headings[] = {KROWaypointV2HeadingModeAuto, KROWaypointV2HeadingWaypointCustom,
                                                        KROWaypointV2HeadingTowardPointOfInterest,
                                                        KROWaypointV2HeadingFixed};
    wp.waypointType = modes[i % 3];
    wp.headingMode = headings[i % 4];
    wp.config.useLocalCruiseVel = (i % 2) ? 1 : 0;
    wp.config.useLocalMaxVel = (i % 3 == 0) ? 1 : 0;
    wp.dampingDistance = static_cast<uint16_t>(20 + i);
    wp.heading = static_cast<float>(i) * 3.0f;
    wp.turnMode = (i % 2) ? KROWaypointV2TurnModeCounterClockwise : KROWaypointV2TurnModeClockwise;
    wp.pointOfInterest = {1.0f * static_cast<float>(i), 2.0f, -3.0f};
    wp.maxFlightSpeed = 10.0f;
    wp.autoFlightSpeed = 2.3f;
    return wp;
}

// Keeps the position of waypointAt but drops every optional field. The record is then the 16-byte
// minimum and chunk sizes do not depend on the index.
WaypointV2 plainAt(size_t i) {
    WaypointV2 wp = waypointAt(i);
    wp.waypointType = KROWaypointV2FlightPathModeGoToPointInAStraightLineAndStop;
    wp.headingMode = KROWaypointV2HeadingModeAuto;
    wp.config = WaypointV2Config{};
    return wp;
}

// The total length has to match the number of waypoints added. The cruise speed of 4.35 is one
// that would truncate to 434 cm/s if converted in double precision.
WayPointV2InitSettings settings(size_t n, bool plain = false) {
    WayPointV2InitSettings s;
    s.missionID = 0x1234;
    s.repeatTimes = 1;
    s.finishedAction = KROWaypointV2MissionFinishedNoAction;
    s.maxFlightSpeed = 10.0f;
    s.autoFlightSpeed = 4.35f;
    s.exitMissionOnRCSignalLost = 1;
    s.gotoFirstWaypointMode = KROWaypointV2MissionGotoFirstWaypointModePointToPoint;
    for (size_t i = 0; i < n; ++i) s.mission.push_back(plain ? plainAt(i) : waypointAt(i));
    s.missTotalLen = static_cast<uint16_t>(n);
    return s;
}

// Each action carries its index both as id and as trigger parameter, so a stored action shows
// which one it was. Every action encodes to 12 bytes.
std::vector<KROWaypointV2Action> photoActions(size_t n) {
    std::vector<KROWaypointV2Action> actions;
    for (size_t i = 0; i < n; ++i) {
        KROWaypointV2SampleReachPointTriggerParam sample{static_cast<uint16_t>(i), 0};
        KROWaypointV2Trigger trigger(KROWaypointV2ActionTriggerTypeSampleReachPoint, &sample);
        KROWaypointV2CameraActuatorParam camera(KROWaypointV2ActionActuatorCameraOperationTypeTakePhoto, nullptr);
        KROWaypointV2Actuator actuator(KROWaypointV2ActionActuatorTypeCamera, 0, &camera);
        actions.emplace_back(static_cast<uint32_t>(i), trigger, actuator);
    }
    return actions;
}

// A reply that holds nothing but a result code, little-endian: 0x10005 becomes 05 00 01 00.
Bytes resultBytes(uint32_t code) {
    Bytes b(4);
    sim::putLe32(b.data(), code);
    return b;
}

const sim::CommandKey kUpload = sim::wp2::kUpload;

// Counts pushes that reach a registered handler.
struct PushLog {
    // The counters are atomic because the push handlers write them on the receive task while the
    // test thread polls them.
    std::atomic<int> states{0};
    std::atomic<int> events{0};
    // Minus one means that no state has arrived yet; a pushed state is a four-bit number and
    // cannot equal it.
    std::atomic<int> lastState{-1};
    std::atomic<int> pauseEvents{0};
    std::atomic<int> finishEvents{0};
    std::atomic<int> shortPushes{0};
};

E_UlkaStat onState(T_CmdHandle *, const T_CmdInfo *info, const uint8_t *data, void *user) {
    auto *log = static_cast<PushLog *>(user);
    if (info == nullptr || data == nullptr || info->dataLen < sizeof(MissionStatePushAck)) {
        ++log->shortPushes;
        return ULKA_STAT_OK;
    }
    // The state sits in the upper half of byte 5, so 0x20 reads as state 2. It is stored before
    // the counter goes up, so a test that has seen the counter move can rely on the state.
    log->lastState = data[5] >> 4;
    ++log->states;
    return ULKA_STAT_OK;
}

// Counts each event of full length and singles out two ids: 0x01 for a pause and 0x03 for the end
// of a mission. Short pushes are counted apart and their bytes are not read.
E_UlkaStat onEvent(T_CmdHandle *, const T_CmdInfo *info, const uint8_t *data, void *user) {
    auto *log = static_cast<PushLog *>(user);
    if (info == nullptr || data == nullptr || info->dataLen < sizeof(MissionEventPushAck)) {
        ++log->shortPushes;
        return ULKA_STAT_OK;
    }
    ++log->events;
    if (data[0] == 0x01) ++log->pauseEvents;
    if (data[0] == 0x03) ++log->finishEvents;
    return ULKA_STAT_OK;
}

// Checks the condition before the clock, so a condition that already holds succeeds whatever the
// timeout. Between checks it sleeps 10 ms, so it can overrun the timeout by about that much.
bool waitUntil(const std::function<bool()> &cond, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// Gives each test its own bench, aircraft and mission store, so faults and canned answers set in
// one test do not carry over to the next.
class WaypointV2Sim : public ::testing::Test {
protected:
    void SetUp() override {
        bench = std::make_unique<ControlBench>(sim::Model::kx07v2());
        ASSERT_TRUE(bench->ready()) << bench->error;
        op = bench->vehicle->waypointV2Mission;
        ASSERT_NE(op, nullptr);
        sim::MissionStore::Options o;
        o.tick = milliseconds(150);
        store = std::make_unique<sim::MissionStore>(bench->aircraft, o);
        // Drops the requests made while the vehicle was coming up, so that the request counts in
        // the tests start from zero.
        bench->clearLog();
    }
    void TearDown() override {
        // The store works on the bench's aircraft and pushes through it, so it has to stop before
        // the bench goes.
        store.reset();
        bench.reset();
    }

    std::vector<sim::Frame> requests(const sim::CommandKey &key) const { return bench->requests(key); }

    // What a test registers with an operator that outlives the test's body: the aircraft's
    // mission store goes on pushing until TearDown stops it, so the log must still be there.
    PushLog pushLog;
    std::unique_ptr<ControlBench> bench;
    // Declared after the bench so that it is also destroyed first if TearDown does not get that
    // far.
    std::unique_ptr<sim::MissionStore> store;
    // Borrowed from the vehicle, not owned here. It dangles in the tests that delete the operator.
    WaypointV2MissionOperator *op = nullptr;
};

}  // namespace

// The full path in one test: altitude push, init, waypoints, actions, then a download compared
// with what was sent.
TEST_F(WaypointV2Sim, MissionWithActionsUploadsAndDownloadsBackFieldByField) {
    // The altitude has to reach the operator before init, because init copies it into the settings
    // record that goes to the aircraft.
    ASSERT_TRUE(store->pushGroundStation(12.5f));
    ASSERT_TRUE(waitUntil([&] { return op->getTakeoffAltitude() == 12.5f; }, milliseconds(2000)));

    WayPointV2InitSettings s = settings(30);
    ASSERT_EQ(op->init(&s, 2), kOk);
    auto init = store->init();
    ASSERT_TRUE(init.has_value());
    ASSERT_EQ(init->raw.size(), 41u);
    EXPECT_EQ(init->raw[9], 2);
    EXPECT_EQ(init->raw[10], 0);
    EXPECT_EQ(init->totalWaypoints, 30);
    EXPECT_EQ(init->missionId, 0x1234u);
    EXPECT_EQ(init->autoSpeed, 435);
    EXPECT_EQ(init->maxSpeed, 1000);
    // Compared for equality, as the reference is the first waypoint's own latitude and goes out as
    // a double without conversion. The other waypoints pass through float metres and are allowed a
    // millimetre.
    EXPECT_EQ(init->refLatitude, v(s.mission[0].latitude));
    EXPECT_EQ(init->refLongitude, v(s.mission[0].longitude));
    EXPECT_EQ(init->refAltitude, 12.5f);

    ASSERT_EQ(op->uploadMission(2), kOk);
    EXPECT_EQ(store->waypoints().size(), 30u);
    std::vector<KROWaypointV2Action> actions = photoActions(20);
    ASSERT_EQ(op->uploadAction(actions, 2), kOk);
    ASSERT_EQ(store->actions().size(), 20u);
    // Action 3 on the wire: id 03 00, trigger type 05 with parameter 03, then the photo actuator.
    EXPECT_EQ(sim::hex(store->actions()[3]), "03 00 05 03 00 00 00 01 00 01 00 03");
    EXPECT_EQ(requests(sim::wp2::kUploadActions).size(), 3u);  // 9 + 9 + 2 actions

    std::vector<WaypointV2> back;
    ASSERT_EQ(op->downloadMission(back, 2), kOk);
    ASSERT_EQ(back.size(), s.mission.size());
    const double millimetre = 1e-3 / kEarthRadius;
    for (size_t i = 0; i < back.size(); ++i) {
        const WaypointV2 &a = s.mission[i];
        const WaypointV2 &b = back[i];
        SCOPED_TRACE(i);
        EXPECT_NEAR(v(b.latitude), v(a.latitude), millimetre);
        EXPECT_NEAR(v(b.longitude), v(a.longitude), millimetre);
        EXPECT_EQ(v(b.relativeHeight), v(a.relativeHeight));
        EXPECT_EQ(v(b.waypointType), v(a.waypointType));
        EXPECT_EQ(v(b.headingMode), v(a.headingMode));
        EXPECT_EQ(b.config.useLocalCruiseVel, a.config.useLocalCruiseVel);
        EXPECT_EQ(b.config.useLocalMaxVel, a.config.useLocalMaxVel);
        // Of the three path modes waypointAt uses, only the coordinate turn and the straight-out
        // mode carry a damping distance. The comparison depends on the numeric order of the
        // enumeration.
        const bool damping = a.waypointType >= KROWaypointV2FlightPathModeCoordinateTurn;
        EXPECT_EQ(v(b.dampingDistance), damping ? v(a.dampingDistance) : 0);
        if (a.headingMode == KROWaypointV2HeadingWaypointCustom) {
            EXPECT_EQ(v(b.heading), v(a.heading));
            EXPECT_EQ(v(b.turnMode), v(a.turnMode));
        }
        if (a.headingMode == KROWaypointV2HeadingTowardPointOfInterest) {
            EXPECT_EQ(v(b.pointOfInterest.positionX), v(a.pointOfInterest.positionX));
            EXPECT_EQ(v(b.pointOfInterest.positionZ), v(a.pointOfInterest.positionZ));
        }
        // A speed whose flag is off is not in the record, so it comes back as zero although the
        // caller had set it.
        EXPECT_FLOAT_EQ(v(b.autoFlightSpeed), a.config.useLocalCruiseVel ? 2.3f : 0.0f);
        EXPECT_FLOAT_EQ(v(b.maxFlightSpeed), a.config.useLocalMaxVel ? 10.0f : 0.0f);
    }
    // At most ten waypoints a request, then the settings.
    auto downloads = requests(sim::wp2::kDownload);
    ASSERT_EQ(downloads.size(), 3u);
    EXPECT_EQ(sim::hex(downloads[0].data), "00 00 09 00");
    EXPECT_EQ(sim::hex(downloads[1].data), "0a 00 13 00");
    EXPECT_EQ(sim::hex(downloads[2].data), "14 00 1d 00");
    EXPECT_EQ(requests(sim::wp2::kDownloadInit).size(), 1u);
}

// The same split the encoder gives on its own, now seen by the aircraft: 13, 13 and 4 records of
// 16 bytes, each chunk with a 4-byte header.
TEST_F(WaypointV2Sim, ThirtyPlainWaypointsTravelInChunksOf212And212And68) {
    WayPointV2InitSettings s = settings(30, true);
    ASSERT_EQ(op->init(&s, 1), kOk);
    ASSERT_EQ(op->uploadMission(1), kOk);
    auto chunks = requests(kUpload);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].data.size(), 212u);
    EXPECT_EQ(chunks[1].data.size(), 212u);
    EXPECT_EQ(chunks[2].data.size(), 68u);
    EXPECT_EQ(chunks[0].receiver, 0xB1);
    EXPECT_EQ(store->uploadChunks(), 3u);
}

TEST_F(WaypointV2Sim, UploadAbandonedHalfWayThenAFullUploadArrivesWhole) {
    WayPointV2InitSettings s = settings(30, true);
    ASSERT_EQ(op->init(&s, 1), kOk);
    // Makes the aircraft refuse the second chunk, which leaves the encoder's position in the
    // middle of the mission.
    store->failUploadChunk(2, 0x10005);
    EXPECT_EQ(op->uploadMission(1), ErrorCode::getErrorCode(17, 0, 0x10005));
    // The upload stops at the refusal, so the third chunk is not sent. The full upload that
    // follows brings the count to 2 + 3 = 5.
    ASSERT_EQ(requests(kUpload).size(), 2u);
    EXPECT_EQ(op->uploadMission(1), kOk);
    auto chunks = requests(kUpload);
    ASSERT_EQ(chunks.size(), 5u);
    // The second upload starts from the first waypoint again and brings all thirty.
    EXPECT_EQ(sim::hex(Bytes(chunks[2].data.begin(), chunks[2].data.begin() + 4)), "00 00 0c 00");
    auto stored = store->waypoints();
    ASSERT_EQ(stored.size(), 30u);
    EXPECT_EQ(stored.begin()->first, 0);
    EXPECT_EQ(stored.rbegin()->first, 29);

    // A later mission of another size also starts at its first waypoint.
    WayPointV2InitSettings small = settings(5, true);
    ASSERT_EQ(op->init(&small, 1), kOk);
    // The refusal has to meet the first chunk of the thirty-waypoint mission. The five-waypoint
    // mission sent afterwards must then not pick up anything from that broken upload.
    store->failUploadChunk(1, 0x10005);
    WayPointV2InitSettings big = settings(30, true);
    ASSERT_EQ(op->init(&big, 1), kOk);
    EXPECT_NE(op->uploadMission(1), kOk);
    ASSERT_EQ(op->init(&small, 1), kOk);
    EXPECT_EQ(op->uploadMission(1), kOk);
    EXPECT_EQ(store->waypoints().size(), 5u);
}

// Follows one mission through its states, where 2 is running and 3 is paused. Each command is
// given twice or out of turn once, and the aircraft's refusal has to come back as its own code in
// module 17.
TEST_F(WaypointV2Sim, StartPauseResumeStopReachThePushHandlers) {
    PushLog &log = pushLog;
    op->RegisterMissionStateCallback(&log, onState);
    op->RegisterMissionEventCallback(&log, onEvent);
    WayPointV2InitSettings s = settings(30, true);
    ASSERT_EQ(op->init(&s, 1), kOk);
    ASSERT_EQ(op->uploadMission(1), kOk);

    ASSERT_EQ(op->start(1), kOk);
    // Two pushes are asked for, not one, to show that the state keeps coming while the mission
    // runs.
    ASSERT_TRUE(waitUntil([&] { return log.lastState == 2 && log.states >= 2; }, milliseconds(3000)));
    EXPECT_EQ(op->start(1), ErrorCode::getErrorCode(17, 0, sim::wp2::kAlreadyStarted));

    ASSERT_EQ(op->pause(1), kOk);
    ASSERT_TRUE(waitUntil([&] { return log.lastState == 3; }, milliseconds(3000)));
    EXPECT_EQ(op->pause(1), ErrorCode::getErrorCode(17, 0, sim::wp2::kAlreadyPaused));
    // Taken while the mission stands still. After the resume the waypoint must go beyond it, which
    // shows that the mission really moves on and does not merely report the running state.
    const uint16_t pausedAt = store->currentWaypoint();

    ASSERT_EQ(op->resume(1), kOk);
    ASSERT_TRUE(waitUntil([&] { return log.lastState == 2 && store->currentWaypoint() > pausedAt; },
                          milliseconds(3000)));

    ASSERT_EQ(op->stop(1), kOk);
    ASSERT_TRUE(waitUntil([&] { return log.finishEvents == 1; }, milliseconds(3000)));
    EXPECT_EQ(store->run(), sim::MissionStore::Run::Stopped);
    EXPECT_EQ(op->stop(1), ErrorCode::getErrorCode(17, 0, sim::wp2::kNotRunning));
    // More than two of the store's 150 ms ticks, so that a repeated event would have arrived
    // before the counts are checked.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(log.pauseEvents, 1);
    EXPECT_EQ(log.finishEvents, 1);
    EXPECT_EQ(log.shortPushes, 0);
    EXPECT_EQ(sim::hex(requests(sim::wp2::kStartStop)[0].data), "01");
    EXPECT_EQ(sim::hex(requests(sim::wp2::kPauseResume)[0].data), "01");
}

// An error the aircraft reports is combined with module 17: 0x11 goes above bit 40 and the code
// 0x10001 stays in the low bits. A missing answer is an error of the link and comes back as the
// plain timeout code.
TEST_F(WaypointV2Sim, ResultCodesBecomeModuleSeventeenAndLinkFailuresModuleZero) {
    bench->aircraft.setAnswerData(sim::wp2::kStartStop, resultBytes(0x10001));
    EXPECT_EQ(op->start(1), 0x110000010001LL);
    sim::Faults silent;
    silent.silent = true;
    bench->aircraft.setFaults(sim::wp2::kStartStop, silent);
    EXPECT_EQ(op->stop(1), ErrorCode::SysCommonErr::ReqTimeout);
    // Start and stop share this command, so there are two requests. Resent copies are counted only
    // by waitCopies, which sees every frame on the line.
    EXPECT_EQ(requests(sim::wp2::kStartStop).size(), 2u);
    EXPECT_EQ(bench->waitCopies(sim::wp2::kStartStop, 6, milliseconds(10000)).size(), 1u + 5u);  // the first, then 4 retries
}

// 2.5 m/s becomes 250, or fa 00 on the wire. NaN is refused before anything is sent, since the
// conversion would turn it into an order to fly at speed zero.
TEST_F(WaypointV2Sim, CruiseSpeedTravelsInCentimetres) {
    ASSERT_EQ(op->setGlobalCruiseSpeed(2.5f, 1), kOk);
    EXPECT_EQ(sim::hex(requests(sim::wp2::kSetSpeed).back().data), "fa 00");
    EXPECT_EQ(store->cruiseSpeed(), 250);
    GlobalCruiseSpeed speed = 0;
    ASSERT_EQ(op->getGlobalCruiseSpeed(speed, 1), kOk);
    EXPECT_FLOAT_EQ(speed, 2.5f);
    EXPECT_EQ(op->setGlobalCruiseSpeed(std::numeric_limits<float>::quiet_NaN(), 1),
              ErrorCode::SysCommonErr::InstInitParamInvalid);
    EXPECT_EQ(requests(sim::wp2::kSetSpeed).size(), 1u);
}

// Twelve waypoints have indexes 0 to 11, the end included. Four photo actions of 12 bytes take 48
// from the store's 2048.
TEST_F(WaypointV2Sim, IndexRangeAndFreeMemoryComeFromTheStore) {
    WayPointV2InitSettings s = settings(12, true);
    ASSERT_EQ(op->init(&s, 1), kOk);
    ASSERT_EQ(op->uploadMission(1), kOk);
    GetWaypontStartEndIndexAck range{};
    ASSERT_EQ(op->getWaypointIndexInList(range, 1), kOk);
    EXPECT_EQ(v(range.startIndex), 0);
    EXPECT_EQ(v(range.endIndex), 11);
    std::vector<KROWaypointV2Action> actions = photoActions(4);
    ASSERT_EQ(op->uploadAction(actions, 1), kOk);
    GetRemainRamAck ram{};
    ASSERT_EQ(op->getActionRemainMemory(ram, 1), kOk);
    EXPECT_EQ(v(ram.totalMemory), 2048);
    EXPECT_EQ(v(ram.remainMemory), 2048 - 48);
}

// An answer slower than every try: the upload goes out again with its sequence number, and the
// store keeps the actions once; the same actions sent again later are a new request and add up.
TEST_F(WaypointV2Sim, ResentActionUploadIsStoredOnceAndANewOneAddsUp) {
    WayPointV2InitSettings s = settings(12, true);
    ASSERT_EQ(op->init(&s, 1), kOk);
    ASSERT_EQ(op->uploadMission(1), kOk);
    sim::Faults late;
    // Longer than the 1250 ms that all tries take together, so the caller gives up although the
    // aircraft did receive the request.
    late.delay = milliseconds(3000);  // the five tries of 250 ms have ended by then
    bench->aircraft.setFaults(sim::wp2::kUploadActions, late);
    std::vector<KROWaypointV2Action> actions = photoActions(4);
    EXPECT_EQ(op->uploadAction(actions, 1), ErrorCode::SysCommonErr::ReqTimeout);
    // Copies counts every frame sent and requests counts distinct ones, so several copies of one
    // request show that the sequence number stayed the same.
    EXPECT_GE(bench->copies(sim::wp2::kUploadActions).size(), 2u);
    EXPECT_EQ(requests(sim::wp2::kUploadActions).size(), 1u);
    // Answered after every copy came in: the line keeps order.
    GetRemainRamAck ram{};
    ASSERT_EQ(op->getActionRemainMemory(ram, 1), kOk);
    EXPECT_EQ(v(ram.remainMemory), 2048 - 48);
    EXPECT_EQ(store->actions().size(), 4u);

    bench->aircraft.setFaults(sim::wp2::kUploadActions, sim::Faults{});
    ASSERT_EQ(op->uploadAction(actions, 1), kOk);
    ASSERT_EQ(op->getActionRemainMemory(ram, 1), kOk);
    // Now eight actions are stored, 8 * 12 = 96 bytes, because a new sequence number makes this a
    // second upload.
    EXPECT_EQ(v(ram.remainMemory), 2048 - 96);
    EXPECT_EQ(store->actions().size(), 8u);
}

// Init checks the mission before it sends anything, and a rejected mission is not kept. An upload
// after it is refused as well, instead of sending half-checked data.
TEST_F(WaypointV2Sim, InitNeedsTwoWaypointsAndFiniteSpeeds) {
    WayPointV2InitSettings one = settings(1);
    EXPECT_EQ(op->init(&one, 1), ErrorCode::SysCommonErr::ReqNotSupported);
    WayPointV2InitSettings nan = settings(3);
    // Waypoint 1 has its cruise flag set, so this speed would be part of the record.
    nan.mission[1].autoFlightSpeed = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(op->init(&nan, 1), ErrorCode::SysCommonErr::InstInitParamInvalid);
    EXPECT_TRUE(requests(sim::wp2::kInit).empty());
    // No mission kept: nothing to upload, nothing sent.
    EXPECT_EQ(op->uploadMission(1), ErrorCode::SysCommonErr::ReqNotSupported);
    EXPECT_TRUE(requests(kUpload).empty());
    std::vector<KROWaypointV2Action> none;
    // Having no actions to upload is not an error: the call succeeds and sends no request.
    EXPECT_EQ(op->uploadAction(none, 1), kOk);
    EXPECT_TRUE(requests(sim::wp2::kUploadActions).empty());
}

// Init does not wait for a ground station push. Without one the reference altitude in the record
// is 0.
TEST_F(WaypointV2Sim, InitSentBeforeAnyGroundStationPushCarriesAltitudeZero) {
    WayPointV2InitSettings s = settings(2);
    ASSERT_EQ(op->init(&s, 1), kOk);
    EXPECT_EQ(store->init()->refAltitude, 0.0f);
}

// The arguments are altitude, sender and length. The flight controller is sender 3, and a push
// must hold the whole 66-byte record, so 60 bytes are not enough.
TEST_F(WaypointV2Sim, TakeOffAltitudeIsTakenOnlyFromTheFlightControllersWholePush) {
    ASSERT_TRUE(store->pushGroundStation(30.0f));
    ASSERT_TRUE(waitUntil([&] { return op->getTakeoffAltitude() == 30.0f; }, milliseconds(2000)));
    ASSERT_TRUE(store->pushGroundStation(99.0f, 0x0A));       // another sender
    ASSERT_TRUE(store->pushGroundStation(77.0f, 3, 60));      // too short for the record
    ASSERT_TRUE(store->pushGroundStation(31.0f));             // the one that counts, sent last
    ASSERT_TRUE(waitUntil([&] { return op->getTakeoffAltitude() == 31.0f; }, milliseconds(2000)));
    WayPointV2InitSettings s = settings(2);
    ASSERT_EQ(op->init(&s, 1), kOk);
    EXPECT_EQ(store->init()->refAltitude, 31.0f);
}

TEST_F(WaypointV2Sim, DownloadChunkOtherThanAskedFailsAndKeepsTheCallersMission) {
    WayPointV2InitSettings s = settings(25, true);
    ASSERT_EQ(op->init(&s, 1), kOk);
    ASSERT_EQ(op->uploadMission(1), kOk);
    // The caller's vector starts with a waypoint of its own, to show that a failed download leaves
    // it as it was.
    std::vector<WaypointV2> mine = {plainAt(7)};
    // The aircraft answers the second request with the first chunk again.
    std::vector<Bytes> answers;
    bench->aircraft.setAnswer(sim::wp2::kDownload, [&](const sim::Frame &f) -> sim::Answer {
        Bytes reply = resultBytes(0);
        // The answer names indexes 0 to 9 whatever was asked. That fits the first request, but the
        // second asks for 10 to 19 and has to fail, although the reply is well formed and its
        // result is success.
        reply.insert(reply.end(), {0, 0, 9, 0});
        for (int i = 0; i < 10; ++i) {
            Bytes rec(16, 0);
            reply.insert(reply.end(), rec.begin(), rec.end());
        }
        (void)f;
        return reply;
    });
    EXPECT_EQ(op->downloadMission(mine, 1), ErrorCode::SysCommonErr::UnpackDataMismatch);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(v(mine[0].relativeHeight), v(plainAt(7).relativeHeight));
    EXPECT_EQ(requests(sim::wp2::kDownload).size(), 2u);
    // The settings are asked for only once every chunk has arrived, so a failure among the chunks
    // ends the download earlier.
    EXPECT_TRUE(requests(sim::wp2::kDownloadInit).empty());
}

// The last request is cut to what is left: 0 to 9, 10 to 19, then 20 to 24, where 18 is 24 in
// hexadecimal.
TEST_F(WaypointV2Sim, DownloadOfTwentyFiveAsksForThreeChunksThenTheSettings) {
    WayPointV2InitSettings s = settings(25, true);
    ASSERT_EQ(op->init(&s, 1), kOk);
    ASSERT_EQ(op->uploadMission(1), kOk);
    std::vector<WaypointV2> back;
    ASSERT_EQ(op->downloadMission(back, 1), kOk);
    EXPECT_EQ(back.size(), 25u);
    auto d = requests(sim::wp2::kDownload);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(sim::hex(d[0].data), "00 00 09 00");
    EXPECT_EQ(sim::hex(d[1].data), "0a 00 13 00");
    EXPECT_EQ(sim::hex(d[2].data), "14 00 18 00");
}

TEST_F(WaypointV2Sim, DownloadOfOneIndexAsksOnce) {
    // Four bytes of result, then start 3 and end 3: a list of one waypoint that does not begin at
    // zero. The request must use these indexes and not count from 0.
    bench->aircraft.setAnswerData(sim::wp2::kIndexRange, {0, 0, 0, 0, 3, 0, 3, 0});
    Bytes chunk = resultBytes(0);
    chunk.insert(chunk.end(), {3, 0, 3, 0});
    Bytes rec(16, 0);
    // Offset 12 of a record is its flight path mode; 2 is the straight line with a stop.
    rec[12] = 2;
    chunk.insert(chunk.end(), rec.begin(), rec.end());
    bench->aircraft.setAnswerData(sim::wp2::kDownload, chunk);
    WayPointV2InitSettings s = settings(2);
    ASSERT_EQ(op->init(&s, 1), kOk);
    std::vector<WaypointV2> back;
    ASSERT_EQ(op->downloadMission(back, 1), kOk);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(v(back[0].waypointType), KROWaypointV2FlightPathModeGoToPointInAStraightLineAndStop);
    auto d = requests(sim::wp2::kDownload);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(sim::hex(d[0].data), "03 00 03 00");
}

// Every reply handler fed short, long and failing replies.
TEST_F(WaypointV2Sim, RepliesThatDoNotFitNeverReadAsSuccess) {
    const auto mismatch = ErrorCode::SysCommonErr::UnpackDataMismatch;
    const auto failed = ErrorCode::getErrorCode(17, 0, 0x1001E);
    // Each case names a command, the reply to give and the error to expect. A failure code wins
    // over a wrong length, so a reply with only the four result bytes still brings the aircraft's
    // own error. A successful result with missing data is a mismatch, and surplus bytes after a
    // complete reply are ignored.
    struct Case {
        const char *name;
        sim::CommandKey key;
        Bytes reply;
        ErrorCode::ErrorCodeType expected;
    } cases[] = {
        {"start, empty", sim::wp2::kStartStop, {}, mismatch},
        {"start, three bytes", sim::wp2::kStartStop, {0, 0, 0}, mismatch},
        {"start, long", sim::wp2::kStartStop, Bytes(200, 0), kOk},
        {"speed read, five bytes", sim::wp2::kGetSpeed, {0, 0, 0, 0, 0xFA}, mismatch},
        {"speed read, failure", sim::wp2::kGetSpeed, resultBytes(0x1001E), failed},
        {"range, seven bytes", sim::wp2::kIndexRange, {0, 0, 0, 0, 1, 0, 2}, mismatch},
        {"range, failure", sim::wp2::kIndexRange, resultBytes(0x1001E), failed},
        {"settings, short failure", sim::wp2::kDownloadInit, resultBytes(0x1001E), failed},
        {"settings, 44 bytes", sim::wp2::kDownloadInit, Bytes(44, 0), mismatch},
        {"memory, three bytes", sim::wp2::kRemainSpace, {1, 2, 3}, mismatch},
        {"memory, empty", sim::wp2::kRemainSpace, {}, mismatch},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bench->aircraft.setAnswerData(c.key, c.reply);
        ErrorCode::ErrorCodeType got = 0;
        if (c.key == sim::wp2::kStartStop) {
            got = op->start(1);
        } else if (c.key == sim::wp2::kGetSpeed) {
            // The output starts with a value no reply contains, so a handler that writes before it
            // has checked the reply is noticed. The branches below do the same with their own
            // values.
            GlobalCruiseSpeed speed = 7.5f;
            got = op->getGlobalCruiseSpeed(speed, 1);
            EXPECT_EQ(speed, 7.5f);
        } else if (c.key == sim::wp2::kIndexRange) {
            GetWaypontStartEndIndexAck range{9, 9, 9};
            got = op->getWaypointIndexInList(range, 1);
            EXPECT_EQ(v(range.startIndex), 9);
            EXPECT_EQ(v(range.endIndex), 9);
        } else if (c.key == sim::wp2::kDownloadInit) {
            WayPointV2InitSettingsInternal info;
            info.missionID = 77;
            info.refLati = 0.5;
            got = op->downloadInitSetting(info, 1);
            EXPECT_EQ(v(info.missionID), 77u);
            EXPECT_EQ(v(info.refLati), 0.5);
        } else {
            GetRemainRamAck ram{5, 6};
            got = op->getActionRemainMemory(ram, 1);
            EXPECT_EQ(v(ram.totalMemory), 5);
        }
        EXPECT_EQ(got, c.expected);
    }
    // A chunk reply without its result, and an upload refused by the aircraft.
    WayPointV2InitSettings s = settings(3, true);
    ASSERT_EQ(op->init(&s, 1), kOk);
    // Two bytes are fewer than the result itself needs, so they cannot count as success even
    // though both are zero.
    bench->aircraft.setAnswerData(kUpload, {0, 0});
    EXPECT_EQ(op->uploadMission(1), mismatch);
    bench->aircraft.setAnswerData(sim::wp2::kUploadActions, {});
    std::vector<KROWaypointV2Action> actions = photoActions(2);
    EXPECT_EQ(op->uploadAction(actions, 1), mismatch);
}

TEST_F(WaypointV2Sim, PushesAfterTheOperatorIsGoneReachNothing) {
    PushLog &log = pushLog;
    op->RegisterMissionStateCallback(&log, onState);
    op->RegisterMissionEventCallback(&log, onEvent);
    const Bytes state{1, 6, 0, 0, 0, 0x20, 0, 0, 0};
    const Bytes event{0x10, 0, 0, 0, 0, 1, 0};
    ASSERT_TRUE(bench->aircraft.sendV1(3, bench->aircraft.programId(), 0x22, 0x1B, state));
    ASSERT_TRUE(bench->aircraft.sendV1(3, bench->aircraft.programId(), 0x22, 0x1C, event));
    // Both pushes must arrive while the operator lives. Otherwise the silence after its deletion
    // would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return log.states == 1 && log.events == 1; }, milliseconds(2000)));

    delete bench->vehicle->waypointV2Mission;
    // Cleared by hand, because the vehicle's pointer would otherwise still name the deleted
    // operator.
    bench->vehicle->waypointV2Mission = nullptr;
    ASSERT_TRUE(bench->aircraft.sendV1(3, bench->aircraft.programId(), 0x22, 0x1B, state));
    ASSERT_TRUE(bench->aircraft.sendV1(3, bench->aircraft.programId(), 0x22, 0x1C, event));
    // The ground station push has a handler of its own, which writes the take-off altitude into
    // the operator, so it has to be unbound as well.
    ASSERT_TRUE(store->pushGroundStation(5.0f));
    // A V1 exchange after the pushes: once it is answered, the receive task has passed them.
    GetRemainRamAck ram{};
    WaypointV2MissionOperator probe(bench->vehicle);
    ASSERT_EQ(probe.getActionRemainMemory(ram, 1), kOk);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(log.states, 1);
    EXPECT_EQ(log.events, 1);
}

namespace {
// What the deleting callback needs from the test and reports back to it. The flag is atomic and
// set last, so once the test sees it, the deletion is over and the vehicle's pointer is null.
struct Deleter {
    Vehicle *vehicle = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> deleted{false};
};
E_UlkaStat deleteOperatorInside(T_CmdHandle *, const T_CmdInfo *, const uint8_t *, void *user) {
    auto *d = static_cast<Deleter *>(user);
    ++d->calls;
    // The operator goes from inside its own push callback, on the receive task.
    delete d->vehicle->waypointV2Mission;
    d->vehicle->waypointV2Mission = nullptr;
    d->deleted = true;
    return ULKA_STAT_OK;
}
}  // namespace

TEST_F(WaypointV2Sim, AStateCallbackThatDeletesItsOperatorEndsAndTheNextPushReachesTheNewOne) {
    // If the deletion waited for the running callback to end, it would wait for itself. The
    // watchdog turns such a hang into a failure after 60 seconds.
    ulka_test::Watchdog dog(60, "a waypoint-v2 push callback deleting its operator");
    Deleter d;
    d.vehicle = bench->vehicle;
    op->RegisterMissionStateCallback(&d, deleteOperatorInside);
    const Bytes state{1, 6, 0, 0, 0, 0x20, 0, 0, 0};
    ASSERT_TRUE(bench->aircraft.sendV1(3, bench->aircraft.programId(), 0x22, 0x1B, state));
    ASSERT_TRUE(waitUntil([&] { return d.deleted.load(); }, milliseconds(5000)));
    // Reaches nobody, or the new operator below when it comes late.
    ASSERT_TRUE(bench->aircraft.sendV1(3, bench->aircraft.programId(), 0x22, 0x1B, state));

    // A new operator binds the push; the next state reaches it, and the deleted one's never again.
    auto *next = new WaypointV2MissionOperator(bench->vehicle);
    // Handed to the vehicle in place of the deleted operator, so the vehicle again has one to work
    // with and to clean up.
    bench->vehicle->waypointV2Mission = next;
    PushLog &log = pushLog;
    next->RegisterMissionStateCallback(&log, onState);
    ASSERT_TRUE(bench->aircraft.sendV1(3, bench->aircraft.programId(), 0x22, 0x1B, state));
    // At least one, not exactly one: the push sent before this operator existed may arrive late
    // and count too.
    ASSERT_TRUE(waitUntil([&] { return log.states >= 1; }, milliseconds(5000)));
    std::this_thread::sleep_for(milliseconds(200));
    // Three states were sent, but the deleted operator's callback ran only for the first.
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(log.lastState, 2);
}
