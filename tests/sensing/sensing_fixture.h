// A Vehicle that has shaken hands with the simulated aircraft over pseudo-terminals, with the
// aircraft's advanced-sensing service feeding the scripted USB table; the two bulk channels
// and their receive tasks are opened as the facade opens them on a KX09.
#ifndef ULKA_TESTS_SENSING_FIXTURE_H
#define ULKA_TESTS_SENSING_FIXTURE_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/linker.h"
#include "sim/aircraft.h"
#include "sim/firewall_peer.h"
#include "sensing/usb_fake.h"
#include "sim/sensing_peer.h"
#include "support/sim_bench.h"
#include "support/stdout_capture.h"
#include "vehicle/vehicle.h"

namespace KRO {
namespace ULKA {
class AdvancedSensing;
}
}  // namespace KRO

namespace sensing_test {

namespace sim = KRO::ULKA::sim;

// The shared capture of standard output; what it took goes on to the real output at the end,
// test failures among it.
class Stdout : public ulka_test::StdoutCapture {
public:
    Stdout() : StdoutCapture(Options{true}) {}
    bool waitFor(const std::string &needle, std::chrono::milliseconds timeout, size_t times = 1) const;
};

// The shared bench's options with this folder's defaults: a KX09, the bulk channels open, the
// version handshake done; firewall is a KX09's, for a start-up through every module.
struct BenchOptions : ulka_test::SimBenchOptions {
    BenchOptions() {
        model = sim::Model::kx09();
        bulk = true;
        handshake = true;
    }
    sim::SensingPeer::Options peer;
    // The link core reaches USB through libusb, which finds no aircraft here, instead of the
    // scripted table.
    bool realUsb = false;
};

class SensingBench : public ulka_test::SimBench {
public:
    explicit SensingBench(BenchOptions options = {});
    ~SensingBench() override;

    // Aircraft, link, handshake; false with a test failure when a step fails.
    bool start();
    // Every copy of a command's requests.
    std::vector<sim::Frame> requests(const sim::CommandKey &key) const { return copies(key); }

    std::unique_ptr<sim::SensingPeer> peer;

protected:
    void aircraftStarted() override;
    void linkStopping() override;
    void linkStopped() override;

private:
    sim::SensingPeer::Options peerOptions_;
    bool realUsb_;
};

// A KX07 V2, which has no bulk channels.
BenchOptions kx07v2Options();
// A KX09 whose peer plays VGA stereo pairs every 150 ms, with no bulk channels opened by the bench.
BenchOptions kx09VgaOptions();

// A KX07 V2 whose stereo device is attached to the scripted libusb, started through the module
// table; the facade is the one the start-up built.
struct Kx07V2Stereo {
    Kx07V2Stereo();
    // Aircraft, link, handshake, the Vehicle's start-up, and the facade's reader running; false
    // with a test failure when a step fails.
    bool start();
    // One IN transfer of the stereo device.
    void feed(std::vector<uint8_t> frame);
    // The OUT transfers so far, and those from `first` on.
    size_t writes();
    std::vector<std::vector<uint8_t>> writesFrom(size_t first);

    SensingBench bench;
    FakeUsbState &usb;
    KRO::ULKA::AdvancedSensing *facade = nullptr;
};

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout);
void registerHostTables(bool realUsb = false);

}  // namespace sensing_test

#endif  // ULKA_TESTS_SENSING_FIXTURE_H
