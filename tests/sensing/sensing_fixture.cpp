#include "sensing/sensing_fixture.h"

#include "link/platform_tables.h"
#include "link/usb_fake.h"
#include "support/linux_tables.h"
#include "support/wait_until.h"

namespace sensing_test {

void registerHostTables(bool realUsb) {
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

}  // namespace sensing_test
