// What the simulated aircraft does for the telemetry and service modules, installed on it by
// the tests: the subscription commands with running packages and broadcasts. A KX09's firewall
// is the aircraft's own (sim/firewall_peer.h).
#ifndef ULKA_TESTS_VEHICLE_SERVICES_SIM_H
#define ULKA_TESTS_VEHICLE_SERVICES_SIM_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/aircraft.h"
#include "sim/firewall_peer.h"

namespace vehicle_test {

namespace sim = KRO::ULKA::sim;

// Answers command set 0x0B and pushes every accepted package on {0x02, 0x05} at its rate.
// Values are plausible and change with every push: the quaternion is a slow yaw rotation
// (q0 = cos, q3 = sin of a growing angle), the flight status is "in air" and every other
// topic's bytes count up with the push number.
class SubscriptionPeer {
public:
    explicit SubscriptionPeer(sim::Aircraft &aircraft);
    // Stops pushing; the answers stay with the aircraft and keep working on the peer's state.
    ~SubscriptionPeer();
    SubscriptionPeer(const SubscriptionPeer &) = delete;
    SubscriptionPeer &operator=(const SubscriptionPeer &) = delete;

    // A package left running by an earlier process: pushed from now on, before anyone asks.
    void runLeftOver(uint8_t id, uint16_t freq, const std::vector<uint32_t> &uids, bool timeStamp);
    // The code addPackage is answered with; 0 accepts.
    void setAddReply(uint8_t code);

    bool running(uint8_t id) const;
    std::vector<uint8_t> removed() const;  // ids of the removals, in order
    size_t pushes(uint8_t id) const;       // pushes sent for the package so far

    struct Package {
        uint16_t freq = 0;
        bool timeStamp = false;
        std::vector<uint32_t> uids;
        std::chrono::steady_clock::time_point next;
        size_t count = 0;
    };
    // Shared with the answers, which the aircraft may call after the peer is gone.
    struct State {
        std::mutex mutex;
        std::map<uint8_t, Package> packages;
        std::vector<uint8_t> removed;
        std::map<uint8_t, size_t> pushes;
        uint8_t addReply = 0;
    };

private:
    void run();

    sim::Aircraft &m_aircraft;
    std::shared_ptr<State> m_state;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The policy file as the repository holds it.
sim::Bytes policyFileOnDisk();

// Bytes of an MD5 digest.
sim::Bytes md5(const sim::Bytes &data);

}  // namespace vehicle_test

#endif  // ULKA_TESTS_VEHICLE_SERVICES_SIM_H
