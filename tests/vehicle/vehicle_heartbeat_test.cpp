// The heartbeat to the simulated aircraft, in real time: the record on the wire, the misses and
// the lost-connection report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

// The log stamp ("[seconds.millis]", the monotonic clock in ms modulo 2^32) of the n-th loss
// report in the captured text.
bool reportStampMs(const std::string &text, size_t n, uint32_t *ms) {
    size_t seen = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.find(kLost) == std::string::npos || ++seen < n) continue;
        unsigned long sec = 0, milli = 0;
        if (std::sscanf(line.c_str(), "[%lu.%lu]", &sec, &milli) != 2) return false;
        *ms = static_cast<uint32_t>(sec * 1000 + milli);
        return true;
    }
    return false;
}

// The n-th loss report came as the miss of beat `lastMissed` completed: that beat and the five
// before it reached the aircraft (however late its reader), and none after it arrived before the
// report was logged (the task logs, then sends the next). Arrival stamps are on the same clock.
void expectReportedAfterBeat(const sim::Aircraft &a, const std::string &text, size_t n, uint32_t lastMissed) {
    uint32_t reportMs = 0;
    ASSERT_TRUE(reportStampMs(text, n, &reportMs)) << text;
    std::set<uint32_t> missed;
    const auto deadline = sim::Clock::now() + 10s;
    for (;;) {
        missed.clear();
        for (const sim::Frame &f : a.received()) {
            if (!heartbeat(f)) continue;
            const uint32_t seq = heartbeatSeq(f);
            if (seq <= lastMissed) {
                if (seq + 6 > lastMissed) missed.insert(seq);
                continue;
            }
            const auto ms = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(f.at.time_since_epoch()).count());
            EXPECT_GE(static_cast<int32_t>(ms - reportMs), 0) << "beat " << seq << " came before report " << n;
        }
        if (missed.size() >= 6 || sim::Clock::now() > deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(missed.size(), 6u) << "the six misses before report " << n;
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
    expectReportedAfterBeat(s.aircraft, out.text(), 1, 5);  // as the sixth miss completed
    ASSERT_TRUE(out.waitFor(kLost, 2 * 4000ms + 1000ms, 2)) << "and again at the seventh";
    expectReportedAfterBeat(s.aircraft, out.text(), 2, 6);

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
    expectReportedAfterBeat(s.aircraft, out.text(), reports + 1, answeredSeq + 6);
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
