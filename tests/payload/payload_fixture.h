// The payload modules on a real link to the simulated aircraft: the Linux tables, the link
// core on both pseudo-terminal lines, a Vehicle that has not run its start-up, and the
// aircraft's cameras (an R11 at position 1), gimbals and payload device.
#ifndef ULKA_TESTS_PAYLOAD_FIXTURE_H
#define ULKA_TESTS_PAYLOAD_FIXTURE_H

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/linker.h"
#include "sim/aircraft.h"
#include "sim/camera_service.h"
#include "sim/gimbal_service.h"
#include "sim/payload_device_service.h"
#include "support/sim_bench.h"
#include "support/stdout_capture.h"
#include "vehicle/error_code.h"
#include "vehicle/vehicle.h"

namespace payload_test {

namespace sim = KRO::ULKA::sim;
using KRO::ULKA::ErrorCode;

void registerLinuxTables();

// The model with cameras at positions 0 ("ulka-sim-cam") and 1 ("vk355-sim", named R11).
sim::Model withCameras(sim::Model model);

// The shared bench (both lines open, no firewall) with the aircraft's payload services; start()
// brings up the aircraft and the link, requests() counts one per sequence number.
class Bench : public ulka_test::SimBench {
public:
    explicit Bench(sim::Model model = sim::Model::kx07v2());
    ~Bench() override;

    // Gives the Vehicle a LegacyLinker, for the modules that send through it.
    void addLegacyLinker();
    // Any camera-set command to a camera at all (the version polls are set 0x00).
    size_t cameraCommands() const;

    std::unique_ptr<sim::CameraService> cameras;
    std::unique_ptr<sim::GimbalService> gimbals;
    std::unique_ptr<sim::PayloadDeviceService> device;
};

// Counts the calls of a result callback and keeps the last result, for exactly-once checks.
template <typename T = int>
struct Result {
    std::mutex mutex;
    std::atomic<int> calls{0};
    ErrorCode::ErrorCodeType code = -1;
    T value{};

    Result() = default;
    // A callback may still be releasing the lock when its count is seen.
    ~Result() { std::lock_guard<std::mutex> g(mutex); }

    bool wait(std::chrono::milliseconds timeout, int n = 1) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (calls.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> g(mutex);
        return true;
    }
    static void onCode(ErrorCode::ErrorCodeType c, KRO::ULKA::UserData u) {
        auto *r = static_cast<Result *>(u);
        std::lock_guard<std::mutex> g(r->mutex);
        r->code = c;
        r->calls.fetch_add(1);
    }
    template <typename V>
    static void onValue(ErrorCode::ErrorCodeType c, V v, KRO::ULKA::UserData u) {
        auto *r = static_cast<Result *>(u);
        std::lock_guard<std::mutex> g(r->mutex);
        r->code = c;
        r->value = static_cast<T>(v);
        r->calls.fetch_add(1);
    }
};

// The shared capture of standard output, read as Log lines.
class LiveStdout : public ulka_test::StdoutCapture {
public:
    // Lines whose message (after the log head) equals `message`.
    size_t count(const std::string &message) const;
    bool waitFor(const std::string &message, std::chrono::milliseconds timeout) const;
};

sim::CommandKey cameraKey(uint8_t cmdId);
sim::CommandKey gimbalKey(uint8_t cmdId);

}  // namespace payload_test

#endif  // ULKA_TESTS_PAYLOAD_FIXTURE_H
