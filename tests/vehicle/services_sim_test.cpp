// The telemetry and service modules in the vehicle's start-up, against the simulated aircraft.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "link/log.h"
#include "vehicle/services_env.h"
#include "vehicle/services_sim.h"
#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/battery.h"
#include "vehicle/data_broadcast.h"
#include "vehicle/data_subscription.h"
#include "vehicle/firewall.h"
#include "vehicle/hardware_sync.h"
#include "vehicle/mfio.h"
#include "vehicle/mobile_device.h"
#include "vehicle/payload_device.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using namespace KRO::ULKA::Telemetry;
using vehicle_test::Bytes;
using vehicle_test::value;
using vehicle_test::SimVehicle;
namespace sim = KRO::ULKA::sim;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPi = 3.14159265358979323846;
using std::chrono::milliseconds;

TEST(ServicesStartUp, KX07V2StartUpCreatesEveryServiceModuleButTheFirewall) {
    SimVehicle sv;
    ASSERT_TRUE(sv.start());
    // The peer answers the subscription commands of the set-up, so it has to exist first.
    vehicle_test::SubscriptionPeer subscription(sv.aircraft);
    ASSERT_EQ(0, sv.vehicle->functionalSetUp());
    Vehicle &v = *sv.vehicle;
    EXPECT_NE(nullptr, v.subscribe);
    EXPECT_NE(nullptr, v.broadcast);
    EXPECT_NE(nullptr, v.mfio);
    EXPECT_NE(nullptr, v.mobileDevice);
    EXPECT_NE(nullptr, v.payloadDevice);
    EXPECT_NE(nullptr, v.hardSync);
    EXPECT_NE(nullptr, v.kroBattery);
    EXPECT_EQ(nullptr, v.firewall);
}

// Each init call reports success for a module that exists and leaves the pointer alone, so
// pointers taken earlier stay valid.
TEST(ServicesStartUp, SecondCreationKeepsTheFirstModules) {
    SimVehicle sv;
    ASSERT_TRUE(sv.start());
    vehicle_test::SubscriptionPeer subscription(sv.aircraft);
    ASSERT_EQ(0, sv.vehicle->functionalSetUp());
    Vehicle &v = *sv.vehicle;
    DataSubscription *sub = v.subscribe;
    HardwareSync *hs = v.hardSync;
    KROBattery *battery = v.kroBattery;
    vehicle_test::LiveStdout out;
    Singleton<Log>::instance().enableDebugLogging();
    EXPECT_TRUE(v.initSubscriber());
    EXPECT_TRUE(v.initHardSync());
    EXPECT_TRUE(v.initKROBattery());
    Singleton<Log>::instance().disableDebugLogging();
    EXPECT_EQ(sub, v.subscribe);
    EXPECT_EQ(hs, v.hardSync);
    EXPECT_EQ(battery, v.kroBattery);
    EXPECT_EQ(1u, out.count("vehicle->subscribe already initalized!"));
    EXPECT_EQ(1u, out.count("vehicle->hardSync already initalized!"));
    EXPECT_EQ(1u, out.count("vehicle->kroBattery already initalized!"));
}

// Follows one package through its whole life: version check, topic list, start, pushes, removal.
// Start and removal are checked on both sides, by the returned code and by what the peer still
// runs.
TEST(ServicesTelemetry, PackageIsSubscribedStartedReadAndRemoved) {
    SimVehicle sv;
    ASSERT_TRUE(sv.start());
    vehicle_test::SubscriptionPeer peer(sv.aircraft);
    ASSERT_EQ(0, sv.vehicle->functionalSetUp());
    DataSubscription *sub = sv.vehicle->subscribe;
    ASSERT_NE(nullptr, sub);

    EXPECT_EQ(ACK::SUCCESS, ACK::getError(sub->verify(1)));
    TopicName topics[] = {TOPIC_QUATERNION, TOPIC_GPS_FUSED, TOPIC_STATUS_FLIGHT};
    ASSERT_TRUE(sub->initPackageFromTopicList(0, 3, topics, true, 50));
    std::atomic<int> pushes{0};
    sub->registerUserPackageUnpackCallback(
        0, [](Vehicle *, RecvContainer, UserData u) { ++*static_cast<std::atomic<int> *>(u); }, &pushes);
    const ACK::ErrorCode started = sub->startPackage(0, 1);
    ASSERT_EQ(ACK::SUCCESS, ACK::getError(started));
    ASSERT_TRUE(peer.running(0));

    // The peer sends 2 in every push of this topic, so reading it shows that a push has been
    // received and unpacked; only then is the quaternion worth reading.
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return sub->getValue<TOPIC_STATUS_FLIGHT>() == VehicleStatus::IN_AIR; },
                                         milliseconds(10000)));
    const Quaternion q1 = sub->getValue<TOPIC_QUATERNION>();
    // Ten more pushes from here turn the half angle by about 0.05 rad, 0.005 rad each, which makes
    // q3 clearly larger than in q1.
    const int atQ1 = pushes.load();
    std::this_thread::sleep_for(milliseconds(300));
    // 50 Hz for 0.3 s is 15 pushes; a busy machine may deal with them late, not lose them.
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return pushes.load() >= atQ1 + 10; }, milliseconds(10000)))
        << pushes.load() << " pushes";
    const Quaternion q2 = sub->getValue<TOPIC_QUATERNION>();
    // A unit quaternion turning slowly about the vertical axis.
    EXPECT_NEAR(1.0, q2.q0 * q2.q0 + q2.q3 * q2.q3, 1e-5);
    EXPECT_GT(value(q2.q3), value(q1.q3));
    const GPSFused gps = sub->getValue<TOPIC_GPS_FUSED>();
    EXPECT_NEAR(22.5, gps.latitude * 180.0 / kPi, 1e-9);
    EXPECT_EQ(12, value(gps.visibleSatelliteNumber));
    // 50 Hz for about 0.3 s and more: the user callback runs once a push.
    EXPECT_GE(pushes.load(), 10);
    // The peer counts a push before it sends it, so the callback can lag behind that number but
    // not pass it.
    EXPECT_LE(static_cast<size_t>(pushes.load()), peer.pushes(0));

    const ACK::ErrorCode removed = sub->removePackage(0, 1);
    EXPECT_EQ(ACK::SUCCESS, ACK::getError(removed));
    EXPECT_FALSE(peer.running(0));
    // Without a package the topic reads 255 and no longer the last 2, so an old in-air status is
    // not taken for a current one.
    EXPECT_EQ(255, sub->getValue<TOPIC_STATUS_FLIGHT>());
    // The table is global and outlives this vehicle; a row left bound would be seen by the next
    // test in the process.
    EXPECT_EQ(255, TopicDataBase[TOPIC_QUATERNION].pkgID);
}

// Only the linker is set up here and the test owns its DataSubscription, so the sole add request
// in the aircraft's log is the one under test.
TEST(ServicesTelemetry, PackageAddRequestCarriesTheTopicIdentifiers) {
    SimVehicle sv;
    ASSERT_TRUE(sv.start());
    vehicle_test::SubscriptionPeer peer(sv.aircraft);
    ASSERT_TRUE(sv.vehicle->initLegacyLinker());
    DataSubscription sub(sv.vehicle.get());
    TopicName topics[] = {TOPIC_QUATERNION, TOPIC_GPS_FUSED, TOPIC_STATUS_FLIGHT};
    ASSERT_TRUE(sub.initPackageFromTopicList(2, 3, topics, true, 50));
    sub.startPackage(2);  // callback form
    const auto frames =
        sv.aircraft.waitForCount(sim::requestOf({sim::Link::Serial, 0x0B, 0x01}), 1, milliseconds(2000));
    ASSERT_EQ(1u, frames.size());
    // Package 2, frequency 0x0032 = 50 low byte first, time stamp on, three topics, then each
    // identifier low byte first: 0xA493281F goes out as 1F 28 93 A4.
    EXPECT_EQ((Bytes{0x02, 0x32, 0x00, 0x01, 0x03, 0x1F, 0x28, 0x93, 0xA4, 0xC7, 0xA8, 0x19, 0x4B, 0x2A, 0xB0, 0xCF,
                     0x20}),
              frames[0].data);
    // startPackage can return before the answer comes; waiting for the package to be occupied
    // keeps sub alive until that answer has been handled.
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return sub.getPackage(2)->isOccupied(); }, milliseconds(2000)));
}

TEST(ServicesTelemetry, RefusedPackageStaysUnbound) {
    SimVehicle sv;
    ASSERT_TRUE(sv.start());
    vehicle_test::SubscriptionPeer peer(sv.aircraft);
    // Package 1 at 10 Hz passes the peer's own checks, so this forced code is what refuses it.
    peer.setAddReply(ErrorCode::SubscribeACK::ILLEGAL_FREQUENCY);
    ASSERT_TRUE(sv.vehicle->initLegacyLinker());
    DataSubscription sub(sv.vehicle.get());
    TopicName topics[] = {TOPIC_STATUS_FLIGHT};
    ASSERT_TRUE(sub.initPackageFromTopicList(1, 1, topics, false, 10));
    const ACK::ErrorCode ack = sub.startPackage(1, 1);
    EXPECT_EQ(ErrorCode::SubscribeACK::ILLEGAL_FREQUENCY, value(ack.data));
    EXPECT_FALSE(sub.getPackage(1)->isOccupied());
    EXPECT_EQ(255, TopicDataBase[TOPIC_STATUS_FLIGHT].pkgID);
}

// The packages are put straight into the peer, so the vehicle has no record of them. None of the
// peer's commands lists what runs, which leaves the pushes themselves as the sign of ids 3 and 5.
TEST(ServicesTelemetry, LeftOverPackagesOfAnEarlierProcessAreRemovedAtStartUp) {
    SimVehicle sv;
    ASSERT_TRUE(sv.start());
    vehicle_test::SubscriptionPeer peer(sv.aircraft);
    peer.runLeftOver(3, 10, {UID_STATUS_FLIGHT, UID_QUATERNION}, false);
    peer.runLeftOver(5, 5, {UID_GPS_DATE}, true);
    ASSERT_EQ(0, sv.vehicle->functionalSetUp());
    EXPECT_FALSE(peer.running(3));
    EXPECT_FALSE(peer.running(5));
    const std::vector<uint8_t> removed = peer.removed();
    // The peer records each removal by id, so this also shows that each package was removed once
    // and not dropped by the reset command, which records nothing.
    EXPECT_EQ((std::vector<uint8_t>{3, 5}), removed);
    EXPECT_FALSE(sv.vehicle->subscribe->getPackage(3)->hasLeftOverData());
    EXPECT_FALSE(sv.vehicle->subscribe->getPackage(5)->hasLeftOverData());
}

// One hand-built frame holds only the blocks its mask announces, one after another with no gaps,
// so a wrong size for one block shifts the values after it.
TEST(ServicesTelemetry, BroadcastsAreDecodedInTheCurrentLayout) {
    SimVehicle sv;
    ASSERT_TRUE(sv.start());
    vehicle_test::SubscriptionPeer peer(sv.aircraft);
    ASSERT_EQ(0, sv.vehicle->functionalSetUp());
    DataBroadcast *bc = sv.vehicle->broadcast;
    ASSERT_NE(nullptr, bc);

    Bytes data;
    // 0x0822 has bits 1, 5 and 11 set. The blocks take 16 bytes for the quaternion, 25 + 25 for
    // global and relative position under the one position bit, and 4 for the status: 72 bytes with
    // the mask.
    vehicle_test::putLe16(data, 0x0822);  // quaternion, position, status
    for (float f : {0.7071f, 0.0f, 0.0f, 0.7071f}) {
        vehicle_test::putF32(data, f);
    }
    // Latitude comes first here, while the subscription's fused GPS topic starts with the
    // longitude.
    vehicle_test::putF64(data, 0.3927);  // latitude
    vehicle_test::putF64(data, 1.9880);  // longitude
    vehicle_test::putF32(data, 120.5f);
    vehicle_test::putF32(data, 20.0f);
    data.push_back(5);
    for (int i = 0; i < 6; ++i) {
        vehicle_test::putF32(data, 3.0f + i);
    }
    data.push_back(0x3F);
    data.insert(data.end(), {2, 6, 0, 0});  // in air, P-GPS
    ASSERT_TRUE(sv.aircraft.sendSdk(0x02, 0x00, data));

    // The pass flag taking the mask's value marks the frame as decoded, so the getters are read
    // only after it.
    ASSERT_TRUE(vehicle_test::waitUntil([&] { return bc->getPassFlag() == 0x0822; }, milliseconds(2000)));
    EXPECT_EQ(0.7071f, value(bc->getQuaternion().q3));
    EXPECT_EQ(0.3927, value(bc->getGlobalPosition().latitude));
    EXPECT_EQ(120.5f, value(bc->getGlobalPosition().altitude));
    EXPECT_EQ(8.0f, value(bc->getRelativePosition().up));
    EXPECT_EQ(1, bc->getRelativePosition().upHealth);
    EXPECT_EQ(2, bc->getStatus().flight);
    EXPECT_EQ(6, bc->getStatus().mode);
}

// Sends default rates through the blocking call, then zero rates through the callback form. As
// calls can be repeated, the number of distinct requests is compared with the number of calls and
// not with a fixed count.
TEST(ServicesTelemetry, BroadcastRatesAreSentAndRefusalsReported) {
    SimVehicle sv;
    ASSERT_TRUE(sv.start());
    ASSERT_TRUE(sv.vehicle->initLegacyLinker());
    DataBroadcast bc(sv.vehicle.get());
    const sim::CommandKey freq{sim::Link::Serial, 0x00, 0x10};

    // A request answered later than its 100 ms try is sent again (one retry), as a copy with
    // its sequence number: one request per call, each copy carrying the call's rates.
    auto requestsBySeq = [&] { return ulka_test::byRequest(sv.requests(freq)); };
    auto expectCopiesOf = [](const std::vector<sim::Frame> &copies, const Bytes &data) {
        EXPECT_LE(copies.size(), 2u);
        for (const sim::Frame &f : copies) EXPECT_EQ(data, f.data);
    };

    // On a busy machine both tries may pass unanswered: the blocking call then reads the
    // time-out, the callback form hears nothing. Such a call is made again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    sv.aircraft.setAnswerData(freq, {0x00, 0x00});
    ACK::ErrorCode ok{};
    size_t calls = 0;
    // Only the time-out value 0xFFFF leads to another call; a real answer, good or bad, ends the
    // loop and is judged below.
    do {
        ok = bc.setBroadcastFreqDefaults(1);
        ++calls;
    } while (value(ok.data) == 0xFFFF && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(0u, value(ok.data));
    auto requests = requestsBySeq();
    ASSERT_EQ(calls, requests.size());
    for (const auto &r : requests) expectCopiesOf(r, Bytes{3, 3, 3, 3, 3, 3, 0, 0, 0, 3, 3, 2, 1, 1, 1, 0});

    // A non-zero answer is a refusal. The callback form returns nothing to the test, so the log
    // line naming its callback is the sign that the refusal arrived.
    sv.aircraft.setAnswerData(freq, {0x01, 0xFF});
    vehicle_test::LiveStdout out;
    size_t zeroCalls = 0;
    bool reported = false;
    do {
        bc.setBroadcastFreqToZero();
        ++zeroCalls;
        // Three seconds is well beyond two tries of 100 ms, so silence until then means that the
        // call went unanswered.
        reported = out.waitFor("setFrequencyCallback", milliseconds(3000));
    } while (!reported && std::chrono::steady_clock::now() < deadline);
    out.stop();  // failures below are printed, not captured
    ASSERT_TRUE(reported);
    requests = requestsBySeq();
    ASSERT_EQ(calls + zeroCalls, requests.size());
    // The log still holds the requests of the first half, so the zero rates start at index calls:
    // with one call of each kind, entry 0 has the defaults and entry 1 has sixteen zeros.
    for (size_t i = calls; i < requests.size(); ++i) expectCopiesOf(requests[i], Bytes(16, 0));
}

TEST(ServicesFirewall, KX09StartUpCompletesThroughThePolicyExchange) {
    vehicle_test::SimVehicleOptions o;
    o.model = sim::Model::kx09();
    o.firewall = false;  // the test brings its own
    SimVehicle sv(o);
    ASSERT_TRUE(sv.start());
    vehicle_test::SubscriptionPeer subscription(sv.aircraft);
    sim::FirewallPeer::Options own;
    own.copy = vehicle_test::policyFileOnDisk();
    // Must be listening before the set-up, which runs the exchange and would otherwise wait out
    // the bound measured in the silent test.
    sim::FirewallPeer firewall(sv.aircraft, own);
    const auto t0 = Clock::now();
    ASSERT_EQ(0, sv.vehicle->functionalSetUp());
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
    // Well under the 44 s or more that an unanswered exchange takes, so the set-up cannot have got
    // here by giving up.
    EXPECT_LT(took.count(), 10000);

    ASSERT_NE(nullptr, sv.vehicle->firewall);
    EXPECT_TRUE(sv.vehicle->firewall->isPolicyUpdated());
    // The firewall counts its exchange once the verdict's acknowledgement is back, which can
    // be after the set-up has returned.
    EXPECT_TRUE(vehicle_test::waitUntil([&] { return firewall.exchanges() >= 1; }, milliseconds(10000)));
    EXPECT_EQ("", firewall.failure());
    EXPECT_TRUE(firewall.challengeAnswered());
    EXPECT_TRUE(firewall.digestMatched());
    EXPECT_EQ(1, firewall.lastVerdict());
    EXPECT_EQ(vehicle_test::policyFileOnDisk(), firewall.received());

    // With the firewall answering, the task only checks the link from now on.
    sv.aircraft.clearLog();
    // Longer than the one-second pace at which requests are repeated to a silent firewall, so a
    // task still asking would show up in the emptied log.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_TRUE(sv.requests({sim::Link::Acm, 0x3C, 0x40}).empty());
    EXPECT_TRUE(sv.vehicle->firewall->isPolicyUpdated());
}

// Without a copy of its own the aircraft's firewall judges the file by the announced digest.
TEST(ServicesFirewall, KX09FirewallWithoutACopyJudgesByTheAnnouncedDigest) {
    struct Case {
        bool corruptCopy;
        uint8_t verdict;
    };
    // Without a copy the announced digest matches and the verdict is 1; a corrupt copy must give
    // 255 although the file itself arrives intact. Each case gets a fresh vehicle and aircraft.
    for (const Case c : {Case{false, 1}, Case{true, 255}}) {
        SCOPED_TRACE(c.corruptCopy ? "corrupt copy" : "no copy");
        vehicle_test::SimVehicleOptions o;
        o.model = sim::Model::kx09();
        o.firewall = false;
        SimVehicle sv(o);
        ASSERT_TRUE(sv.start());
        vehicle_test::SubscriptionPeer subscription(sv.aircraft);
        sim::FirewallPeer::Options own;
        own.corruptCopy = c.corruptCopy;
        own.chunk = 100;
        sim::FirewallPeer firewall(sv.aircraft, own);
        ASSERT_EQ(0, sv.vehicle->functionalSetUp());
        ASSERT_TRUE(vehicle_test::waitUntil([&] { return firewall.exchanges() >= 1; }, milliseconds(10000)));
        EXPECT_EQ("", firewall.failure());
        EXPECT_TRUE(firewall.challengeAnswered());
        EXPECT_EQ(c.verdict == 1, firewall.digestMatched());
        EXPECT_EQ(c.verdict, firewall.lastVerdict());
        EXPECT_EQ(vehicle_test::policyFileOnDisk(), firewall.received());
    }
}

// The firewall peer is there but does not answer, which must delay the start-up by a known time
// and not stop it: functionalSetUp still returns 0.
TEST(ServicesFirewall, KX09WithASilentFirewallReachesItsBoundAndGoesOn) {
    vehicle_test::SimVehicleOptions o;
    o.model = sim::Model::kx09();
    o.firewall = false;  // the test brings its own
    SimVehicle sv(o);
    ASSERT_TRUE(sv.start());
    vehicle_test::SubscriptionPeer subscription(sv.aircraft);
    sim::FirewallPeer::Options silent;
    silent.silent = true;
    silent.copy = vehicle_test::policyFileOnDisk();
    sim::FirewallPeer firewall(sv.aircraft, silent);
    vehicle_test::LiveStdout out;
    const auto t0 = Clock::now();
    ASSERT_EQ(0, sv.vehicle->functionalSetUp());
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
    // 15 requests of a second's sleep and a second's wait, then 15 waits of a second.
    EXPECT_GE(took.count(), 44000);
    // The expected sum is 15 * (1 + 1) + 15 * 1 = 45 s; the limits leave one second below it and
    // fifteen above for a busy machine.
    EXPECT_LT(took.count(), 60000);
    EXPECT_EQ(15u, out.count("ulka policy file updating(1) ......"));
    EXPECT_EQ(15u, out.count("ulka policy file updating(2) ......"));
    ASSERT_NE(nullptr, sv.vehicle->firewall);
    EXPECT_FALSE(sv.vehicle->firewall->isPolicyUpdated());
    EXPECT_NE(nullptr, sv.vehicle->kroBattery);  // the start-up went on past the firewall
}

}  // namespace
