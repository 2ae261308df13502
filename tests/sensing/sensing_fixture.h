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
#include "sim/sensing_peer.h"
#include "vehicle/vehicle.h"

namespace sensing_test {

namespace sim = KRO::ULKA::sim;

// Standard output into a file while the capture lives; readable at any time.
class Stdout {
public:
    Stdout();
    ~Stdout();
    Stdout(const Stdout &) = delete;
    Stdout &operator=(const Stdout &) = delete;
    std::string text() const;
    size_t count(const std::string &needle) const;
    bool waitFor(const std::string &needle, std::chrono::milliseconds timeout, size_t times = 1) const;

private:
    int savedFd_ = -1;
    int fileFd_ = -1;
};

struct BenchOptions {
    sim::Model model = sim::Model::kx09();
    sim::SensingPeer::Options peer;
    bool bulk = true;  // open the bulk channels and their tasks
    // The link core reaches USB through libusb, which finds no aircraft here, instead of the
    // scripted table.
    bool realUsb = false;
    // A KX09's firewall, for a start-up through every module.
    bool firewall = false;
};

class SensingBench {
public:
    explicit SensingBench(BenchOptions options = {});
    ~SensingBench();
    SensingBench(const SensingBench &) = delete;
    SensingBench &operator=(const SensingBench &) = delete;

    // Aircraft, link, handshake; false with a test failure when a step fails.
    bool start();
    std::vector<sim::Frame> requests(const sim::CommandKey &key) const;

    BenchOptions options;
    sim::Aircraft aircraft;
    std::unique_ptr<sim::SensingPeer> peer;
    std::unique_ptr<sim::FirewallPeer> firewall;
    KRO::ULKA::Linker linker{42};
    std::unique_ptr<KRO::ULKA::Vehicle> vehicle;
};

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout);
void registerHostTables(bool realUsb = false);

}  // namespace sensing_test

#endif  // ULKA_TESTS_SENSING_FIXTURE_H
