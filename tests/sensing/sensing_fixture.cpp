/*
 * Starts a simulated aircraft with a linked vehicle, and lets a test feed USB input and read back
 * what was written. SensingBench registers the host tables before the base bench starts, and its
 * hooks attach the sensing peer and end the receive tasks. Kx07V2Stereo adds a scripted device,
 * and its start() must succeed before facade is used.
 */
#include "sensing/sensing_fixture.h"

#include <gtest/gtest.h>

#include <utility>

#include "link/platform_tables.h"
#include "link/usb_fake.h"
#include "sensing/advanced_sensing.h"
#include "support/linux_tables.h"
#include "support/wait_until.h"
#include "ulka/ulka.h"

namespace sensing_test {

void registerHostTables(bool realUsb) {
    // The static runs once per process, so the first call's realUsb decides and later calls change
    // nothing.
    static const bool done = [realUsb] {
        ulka_test::registerLinuxTablesOnce(ulka_test::kOsal | ulka_test::kUart | (realUsb ? ulka_test::kUsbBulk : 0u));
        if (!realUsb) ulka_test::InstallFakeUsb();
        return true;
    }();
    (void)done;
}

bool Stdout::waitFor(const std::string &needle, std::chrono::milliseconds timeout, size_t times) const {
    return waitUntil([&] { return count(needle) >= times; }, timeout);
}

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    return ulka_test::waitUntil(pred, timeout);
}

SensingBench::SensingBench(BenchOptions o) : SimBench(o), peerOptions_(o.peer), realUsb_(o.realUsb) {}

// Stopping here, not in the base destructor, lets virtual calls still reach this class's hooks
// while peer exists.
SensingBench::~SensingBench() { stop(); }

bool SensingBench::start() {
    registerHostTables(realUsb_);
    return SimBench::start();
}

void SensingBench::aircraftStarted() {
    peer = std::make_unique<sim::SensingPeer>(aircraft, peerOptions_, [](uint16_t ep, const sim::Bytes &chunk) {
        ulka_test::FakeUsbPush(ep, chunk);
    });
}

void SensingBench::linkStopping() {
    linker.destroyLiveViewTask();
    linker.destroyAdvancedSensingTask();
}

void SensingBench::linkStopped() { peer.reset(); }

BenchOptions kx07v2Options() {
    BenchOptions o;
    o.model = sim::Model::kx07v2();
    o.bulk = false;
    return o;
}

BenchOptions kx09VgaOptions() {
    BenchOptions o;
    o.bulk = false;
    o.peer.imageWidth = 640;
    o.peer.imageHeight = 480;
    o.peer.imagePeriod = std::chrono::milliseconds(150);
    return o;
}

Kx07V2Stereo::Kx07V2Stereo() : bench(kx07v2Options()), usb(installFakeUsb()) {
    {
        // The device is listed before start(), so it is already present when the vehicle starts
        // up.
        std::lock_guard<std::mutex> lock(usb.lock);
        usb.devices.push_back({0xFFF0, 0x001F});
    }
    KRO::ULKA::registerVehicleModules();
}

bool Kx07V2Stereo::start() {
    if (!bench.start()) return false;
    const int setUp = bench.vehicle->functionalSetUp();
    EXPECT_EQ(setUp, 0) << "the KX07 V2 start-up failed";
    facade = bench.vehicle->advancedSensing;
    EXPECT_NE(facade, nullptr) << "the start-up built no facade";
    // The expectations above only record failures, so this return is what keeps a null facade from
    // being used.
    if (setUp != 0 || facade == nullptr) return false;
    const bool running = facade->readerRunning();
    EXPECT_TRUE(running) << "the stereo reader does not run";
    return running;
}

void Kx07V2Stereo::feed(std::vector<uint8_t> frame) {
    std::lock_guard<std::mutex> lock(usb.lock);
    usb.in.push_back({std::move(frame), 0});
}

size_t Kx07V2Stereo::writes() {
    std::lock_guard<std::mutex> lock(usb.lock);
    return usb.writes.size();
}

std::vector<std::vector<uint8_t>> Kx07V2Stereo::writesFrom(size_t first) {
    std::lock_guard<std::mutex> lock(usb.lock);
    // Returns a copy, readable without the lock. first must not exceed writes(): with 5 transfers,
    // 3 gives the last two and 5 gives none.
    return std::vector<std::vector<uint8_t>>(usb.writes.begin() + static_cast<long>(first), usb.writes.end());
}

}  // namespace sensing_test
