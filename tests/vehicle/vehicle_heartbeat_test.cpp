// The heartbeat to the simulated aircraft, in real time: the record on the wire, the misses and
// the lost-connection report.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vehicle/sim_vehicle_fixture.h"
#include "vehicle/vehicle_fixture.h"

using namespace KRO::ULKA;
using namespace std::chrono_literals;
using vehicle_test::LiveStdout;
using vehicle_test::SimVehicle;
using vehicle_test::SimVehicleOptions;
namespace sim = KRO::ULKA::sim;

namespace {

const std::string kLost = "ULKA lost connection with Drone!";

auto heartbeat = [](const sim::Frame &f) { return f.isRequest(sim::Link::Serial, 0x00, 0xFC); };

uint32_t heartbeatSeq(const sim::Frame &f) { return sim::getLe32(f.data.data() + 2); }

// Distinct heartbeats (by their record's sequence number) the aircraft has seen.
size_t distinctBeats(const sim::Aircraft &a) {
    std::set<uint32_t> seqs;
    for (const sim::Frame &f : a.received())
        if (heartbeat(f)) seqs.insert(heartbeatSeq(f));
    return seqs.size();
}

TEST(VehicleHeartbeat, RecordGoesOutEverySecondWithRisingSequence) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    LiveStdout out;
    const auto t0 = sim::Clock::now();
    ASSERT_TRUE(s.vehicle->initULKAHeartBeatThread());
    const auto beats = s.aircraft.waitForCount(heartbeat, 3, 20000ms);
    ASSERT_EQ(beats.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const sim::Bytes expected = {0x81, 0x01, static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(beats[i].data, expected) << i;
        EXPECT_NE(beats[i].session, 0) << "a heartbeat wants its acknowledgement";
    }
    // A late reader stamps two beats close together, but the third never arrives before it was due.
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(beats[2].at - t0);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(beats[2].at - beats[1].at);
    EXPECT_GE(since.count(), 2 * 950);
    EXPECT_LE(gap.count(), 2 * 1300 + 1000);  // room for a busy machine
    EXPECT_EQ(out.count("ULKA send heart beat to fc task created."), 1u);
    EXPECT_EQ(out.count(kLost), 0u);
    s.vehicle.reset();  // the task owns the count until it is stopped
    EXPECT_EQ(Vehicle::fcLostConnectCount, 0);
}

TEST(VehicleHeartbeat, SilentAircraftIsReportedLostFromTheSixthMissAndReturnResetsIt) {
    SimVehicle s;
    ASSERT_TRUE(s.start());
    sim::Faults silent;
    silent.silent = true;
    s.aircraft.setFaults(sim::cmd::kHeartbeat, silent);
    LiveStdout out;
    ASSERT_TRUE(s.vehicle->initULKAHeartBeatThread());

    // Each miss costs three tries of 500 ms; the sixth completes after about 10 s.
    ASSERT_TRUE(out.waitFor(kLost, 20000ms));
    EXPECT_EQ(distinctBeats(s.aircraft), 6u) << "reported as the sixth miss completed";
    ASSERT_TRUE(out.waitFor(kLost, 4000ms, 2)) << "and again at the seventh";
    EXPECT_EQ(distinctBeats(s.aircraft), 7u);

    // The aircraft answers again: the answered heartbeat clears the count, so the next report
    // needs six fresh misses.
    s.aircraft.clearFaults();
    auto beatAck = [](const sim::Frame &f) {
        return f.ack && f.link == sim::Link::Serial && f.data.size() == 14 && f.data[0] == 0x81;
    };
    const auto acks = s.aircraft.sentWaitForCount(beatAck, 1, 4000ms);
    ASSERT_EQ(acks.size(), 1u);
    s.aircraft.setFaults(sim::cmd::kHeartbeat, silent);
    const uint32_t answeredSeq = heartbeatSeq(acks[0]);
    const size_t reports = out.count(kLost);
    ASSERT_TRUE(out.waitFor(kLost, 15000ms, reports + 1));
    std::set<uint32_t> missed;
    for (const sim::Frame &f : s.aircraft.received())
        if (heartbeat(f) && heartbeatSeq(f) > answeredSeq) missed.insert(heartbeatSeq(f));
    EXPECT_EQ(missed.size(), 6u);
}

TEST(VehicleHeartbeat, NothingIsSentOrCountedWithoutTheSerialLink) {
    vehicle_test::registerLinuxTables();
    Linker linker(42);
    ASSERT_TRUE(linker.init());
    ASSERT_FALSE(linker.isUartPlugged());
    {
        Vehicle v(&linker);
        ASSERT_TRUE(v.initULKAHeartBeatThread());
        std::this_thread::sleep_for(3000ms);
    }
    EXPECT_EQ(Vehicle::fcLostConnectCount, 0);
    EXPECT_EQ(+Vehicle::heartBeatPack.seqNumber, 0u);
    linker.deinit();
}

TEST(VehicleHeartbeat, OneExchangeWithoutALinkerDoesNothing) {
    EXPECT_EQ(Vehicle::sendHeartbeatToFCFunc(nullptr), 0);
    EXPECT_EQ(+Vehicle::heartBeatPack.seqNumber, 0u);
}

}  // namespace
